// Conversions between the component's UTF-8 text and the UTF-16 text of
// interface strings. Never fail: an unpaired surrogate or an invalid UTF-8
// sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace lmvod::platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace lmvod::platform
