// The component's own DLL, held for threads that may outlive every object of
// the host (own_module.h): references are LoadLibraryW /
// GetModuleHandleExW references, and a thread hands its last one to
// FreeLibraryAndExitThread (threads.cpp), the system's way of dropping the
// library that holds the code a thread runs as it ends.
#include "platform/own_module.h"

#include <windows.h>

#include <vector>

#include "platform/win32/module_references.h"
#include "platform/win32/win32_text.h"

namespace lmvod::platform {

namespace win32 {
std::vector<HMODULE>& ThreadModuleReferences() {
    thread_local std::vector<HMODULE> references;
    return references;
}
}  // namespace win32

namespace {
HMODULE OwnModuleHandle(DWORD flags) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                              reinterpret_cast<LPCWSTR>(&OwnModuleHandle), &module))
        return nullptr;
    return module;
}
}  // namespace

std::string OwnModulePath() {
    HMODULE module = OwnModuleHandle(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
    if (module == nullptr) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::Utf8(buffer);
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

void* LoadModuleReference(const std::string& path) {
    if (path.empty()) return nullptr;
    return ::LoadLibraryW(win32::Wide(path).c_str());
}

void* HoldOwnModule() {
    return OwnModuleHandle(0);
}

void DropModuleReference(void* handle) {
    if (handle != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle));
}

void ReleaseModuleAtThreadExit(void* handle) {
    if (handle == nullptr) return;
    win32::ThreadModuleReferences().push_back(static_cast<HMODULE>(handle));
}

}  // namespace lmvod::platform
