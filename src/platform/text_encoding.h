// Conversions between the component's UTF-8 text and the UTF-16 text of
// interface strings. Never fail: an unpaired surrogate or an invalid UTF-8
// sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace lmvod::platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Conversions between UTF-8 and the system's 8-bit (ANSI) code page, for
// 8-bit text that comes from or goes to the system or another program. On
// Windows that is the process's ANSI code page (characters it lacks become
// its default character); elsewhere it is UTF-8 itself, and the text passes
// unchanged.
std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

}  // namespace lmvod::platform
