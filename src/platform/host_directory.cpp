// The host executable's folder (system.h), the same on both homes: the
// folder part of GetHostExecutablePath, which each home reads from its
// system, or the folder a test put in its place.
#include <mutex>

#include "platform/file_system.h"
#include "platform/system.h"

namespace lmvod::platform {

namespace {
std::mutex g_hostDirMutex;
std::string g_hostDirOverride;
}  // namespace

std::string GetHostExecutableDirectory() {
    {
        std::lock_guard<std::mutex> lock(g_hostDirMutex);
        if (!g_hostDirOverride.empty()) return g_hostDirOverride;
    }
    std::string path = GetHostExecutablePath();
    const auto separator = path.find_last_of(kPathSeparators);
    if (separator == std::string::npos) return {};
    path.resize(separator + 1);
    return path;
}

void SetHostExecutableDirectoryForTesting(std::string dir) {
    std::lock_guard<std::mutex> lock(g_hostDirMutex);
    g_hostDirOverride = std::move(dir);
}

}  // namespace lmvod::platform
