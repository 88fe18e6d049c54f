#include "platform/com_strings.h"

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/text_encoding.h"

namespace lmvod::platform {

static_assert(sizeof(OLECHAR) == sizeof(char16_t), "a BSTR holds UTF-16 code units");

std::string BstrToUtf8(BSTR text) {
    const size_t length = SysStringLen(text);
    std::u16string wide(length, u'\0');
    if (length != 0) std::memcpy(wide.data(), text, length * sizeof(char16_t));
    return Utf16ToUtf8(wide);
}

BSTR Utf8ToBstr(std::string_view text) {
    try {
        const std::u16string wide = Utf8ToUtf16(text);
        if (wide.size() > static_cast<size_t>(INT_MAX / 2 - 8)) return nullptr;
        BSTR copy = SysAllocStringLen(nullptr, static_cast<unsigned>(wide.size()));
        if (!copy) return nullptr;
        if (!wide.empty()) std::memcpy(copy, wide.data(), wide.size() * sizeof(char16_t));
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

}  // namespace lmvod::platform
