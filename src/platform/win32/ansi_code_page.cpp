// The ANSI code page of the Win32 home (text_encoding.h):
// MultiByteToWideChar and WideCharToMultiByte with CP_ACP, through UTF-16.
#include <windows.h>

#include "platform/text_encoding.h"
#include "platform/win32/win32_text.h"

namespace lmvod::platform {

// Measures first, then fills a string of exactly that size. Under code page 1252, byte E9 becomes
// U+00E9, then the UTF-8 bytes C3 A9.
std::string AnsiToUtf8(std::string_view text) {
    if (text.empty()) return {};
    // The length is passed explicitly because a string_view need not end in a null; n therefore
    // counts no terminator.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return win32::Utf8(wide);
}

std::string Utf8ToAnsi(std::string_view text) {
    const std::wstring wide = win32::Wide(text);
    if (wide.empty()) return {};
    // Characters the code page lacks are replaced, and the null last argument means the caller is
    // not told.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return {};
    std::string ansi(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), n, nullptr, nullptr);
    return ansi;
}

}  // namespace lmvod::platform
