// lmvod-merge's host layer on Linux: argv as it is, and signal handlers that
// remove the partial output (unlink is safe in a handler), then end the
// process by the same signal.
#include "merge_host.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace lmvod::merge::host {

namespace {

// Written once before any handler is installed, read only by the handler.
char g_removePath[4096];

void OnInterrupt(int sig) {
    if (g_removePath[0] != '\0') unlink(g_removePath);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool RemoveOnInterrupt(const std::string& path) {
    if (path.size() >= sizeof g_removePath) return false;
    std::memcpy(g_removePath, path.c_str(), path.size() + 1);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnInterrupt);
    return true;
}

}  // namespace lmvod::merge::host
