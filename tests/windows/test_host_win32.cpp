// The test host's system calls on Windows (through win32_calls.h):
// LoadLibraryW and GetProcAddress, the system's thread id, an HTTP exchange
// over Winsock, file checks.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_host.h"
#include "win32_calls.h"

namespace lmvod::dtest {

// This is the calling thread's id, so call it on the thread that is to be identified.
uint32_t HostThreadId() { return wtest::CurrentThreadId(); }

// An empty return means success. On a load failure the text is the one LoadDll wrote, and no
// member has been changed.
std::string ComponentLibrary::Load(const std::string& path) {
    std::string error;
    void* module = wtest::LoadDll(path, &error);
    if (module == nullptr) return error;
    m_handle = module;
    m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(wtest::DllSymbol(module, "DllGetClassObject"));
    m_canUnload = reinterpret_cast<decltype(m_canUnload)>(wtest::DllSymbol(module, "DllCanUnloadNow"));
    m_pump = reinterpret_cast<decltype(m_pump)>(wtest::DllSymbol(module, "LmVodPumpMessages"));
    m_dispatch = reinterpret_cast<decltype(m_dispatch)>(wtest::DllSymbol(module, "LmVodDispatchMessages"));
    m_fd = reinterpret_cast<decltype(m_fd)>(wtest::DllSymbol(module, "LmVodGetMessageFd"));
    // GetProcAddress gives null for a name the DLL does not export, so after an empty return all
    // five pointers can be called without a null check.
    if (!m_getClassObject || !m_canUnload || !m_pump || !m_dispatch || !m_fd) return "an entry point is missing";
    return {};
}

std::string HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                        int* status) {
    return wtest::HttpExchange(port, method, target, body, status);
}

// A missing file, a folder and an empty file all give "", so a caller that must tell them apart
// asks FileExists as well.
std::string ReadText(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return {};
    // Text mode on Windows would turn CR LF into LF, and the result would no longer match the
    // file's bytes.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The link itself is examined, not its target, so a link whose target is gone still counts as
// existing.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace lmvod::dtest
