// Text at the system calls of lmvod-download's Windows files (the tool does
// not link the component's own platform layer): UTF-8 to UTF-16 and back,
// and the system's words for an error. Defined in host_system_win32.cpp.
#pragma once

#include <string>

namespace lmvod::cli::host::win32 {

std::wstring Wide(const std::string& utf8);
// length < 0: up to the terminating NUL.
std::string Utf8(const wchar_t* text, int length = -1);
// The system's text for an error code (FormatMessageW) without its final
// period and line end; "" when the system has none.
std::string SystemMessage(unsigned long error);

}  // namespace lmvod::cli::host::win32
