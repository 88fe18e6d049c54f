// COM strings (BSTR) to and from the component's UTF-8 text, the one place
// where interface strings are converted, in both directions. A BSTR's
// characters are UTF-16 on both homes (char16_t in the POSIX home's model,
// the system's wchar_t on Windows); the bytes are copied, never reinterpreted
// in place. Unpaired surrogates and invalid UTF-8 become U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lmvod/automation.h"

namespace lmvod::platform {

// The text of text (a null BSTR is the empty text), embedded 0 characters
// kept. May throw std::bad_alloc.
std::string BstrToUtf8(BSTR text);

// A new BSTR of text, which the caller frees with SysFreeString; null when
// memory runs out or the text is too long for a BSTR. Throws nothing.
BSTR Utf8ToBstr(std::string_view text);

}  // namespace lmvod::platform
