// Helpers the Win32 home shares among its files: the component's UTF-8 text
// converted at the system calls (wide calls for every path and title), and
// the C library's errno set from the system's last error, which is how the
// file layer reports failure on both homes.
#pragma once

#include <string>
#include <string_view>

namespace lmvod::platform::win32 {

// UTF-8 to UTF-16 (MultiByteToWideChar, CP_UTF8) and back
// (WideCharToMultiByte); invalid sequences become U+FFFD.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// Sets errno from a system error code (GetLastError) and returns it.
int SetErrnoFromSystemError(unsigned long error);

}  // namespace lmvod::platform::win32
