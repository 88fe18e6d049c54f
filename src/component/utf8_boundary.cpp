// The exported UTF-8 helpers of the public header: conversions between a
// host's UTF-8 text and the BSTRs of the interfaces.
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lmvod/lmvod_download.h"
#include "platform/com_strings.h"

extern "C" {

LMVOD_EXPORT lmvod::BSTR LmVodBstrFromUtf8(const char* text, size_t length) {
    if (!text && length != 0) return nullptr;
    return lmvod::platform::Utf8ToBstr(text ? std::string_view(text, length) : std::string_view());
}

LMVOD_EXPORT char* LmVodUtf8FromBstr(lmvod::BSTR text, size_t* length) {
    if (length) *length = 0;
    try {
        const std::string narrow = lmvod::platform::BstrToUtf8(text);
        auto* copy = static_cast<char*>(std::malloc(narrow.size() + 1));
        if (!copy) return nullptr;
        std::memcpy(copy, narrow.data(), narrow.size());
        copy[narrow.size()] = '\0';
        if (length) *length = narrow.size();
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

LMVOD_EXPORT void LmVodFreeUtf8(char* text) { std::free(text); }

}
