// The 8-bit code page of the POSIX home is UTF-8 (text_encoding.h).
#include "platform/text_encoding.h"

namespace lmvod::platform {

std::string AnsiToUtf8(std::string_view text) { return std::string(text); }

std::string Utf8ToAnsi(std::string_view text) { return std::string(text); }

}  // namespace lmvod::platform
