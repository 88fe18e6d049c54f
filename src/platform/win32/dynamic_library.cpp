// Run-time loading of the Win32 home: LoadLibraryExW and GetProcAddress.
// A bare name is looked for in the host's folder and the system's folders
// (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), never in the current folder; a name
// with a folder is loaded from there.
#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace lmvod::platform {

namespace {
std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string message = "error " + std::to_string(error);
    if (n > 0 && text != nullptr) {
        std::wstring wide(text, n);
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
            wide.pop_back();
        message += ": " + win32::Utf8(wide);
    }
    if (text != nullptr) ::LocalFree(text);
    return message;
}
}  // namespace

DynamicLibrary::~DynamicLibrary() { Close(); }

bool DynamicLibrary::Open(const std::string& name) {
    Close();
    const bool hasFolder = name.find_first_of("\\/") != std::string::npos;
    const std::wstring wide = win32::Wide(name);
    HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr,
                                      hasFolder ? LOAD_WITH_ALTERED_SEARCH_PATH : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
        m_strLastError = name + ": " + SystemMessage(::GetLastError());
        return false;
    }
    m_handle = module;
    return true;
}

void* DynamicLibrary::GetSymbol(const char* name) {
    if (m_handle == nullptr) {
        m_strLastError = "no library loaded";
        return nullptr;
    }
    FARPROC address = ::GetProcAddress(static_cast<HMODULE>(m_handle), name);
    if (address == nullptr) {
        m_strLastError = std::string(name) + ": " + SystemMessage(::GetLastError());
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void DynamicLibrary::Close() {
    if (m_handle != nullptr) ::FreeLibrary(static_cast<HMODULE>(m_handle));
    m_handle = nullptr;
}

}  // namespace lmvod::platform
