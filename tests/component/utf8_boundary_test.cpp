// The exported UTF-8 helpers: a table of texts each way, and the round trip.
#include <gtest/gtest.h>

#include <string>

#include "lmvod/lmvod_download.h"

namespace lmvod {
namespace {

std::u16string Chars(BSTR text) { return std::u16string(text ? text : u"", SysStringLen(text)); }

TEST(Utf8Boundary, BstrFromUtf8) {
    const struct {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"movie.mp4", u"movie.mp4"},
        {"", u""},
        {"\xE7\x94\xB5\xE5\xBD\xB1 caf\xC3\xA9", u"\u7535\u5F71 caf\u00E9"},
        {"\xF0\x9F\x8E\xAC", u"\U0001F3AC"},              // outside the basic plane: a pair
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // an embedded NUL is kept
        {"x\xC3", u"x\uFFFD"},                              // a cut sequence
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate is not text
    };
    for (const auto& c : cases) {
        BSTR text = LmVodBstrFromUtf8(c.utf8.data(), c.utf8.size());
        ASSERT_NE(text, nullptr) << c.utf8;
        EXPECT_EQ(Chars(text), c.wide) << c.utf8;
        EXPECT_EQ(text[SysStringLen(text)], u'\0');
        SysFreeString(text);
    }
    BSTR empty = LmVodBstrFromUtf8(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    EXPECT_EQ(LmVodBstrFromUtf8(nullptr, 3), nullptr);
}

TEST(Utf8Boundary, Utf8FromBstr) {
    const struct {
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {u"movie.mp4", "movie.mp4"},
        {u"", ""},
        {u"\u7535\u5F71 caf\u00E9", "\xE7\x94\xB5\xE5\xBD\xB1 caf\xC3\xA9"},
        {u"\U0001F3AC", "\xF0\x9F\x8E\xAC"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx"},  // unpaired high surrogate
        {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xEF\xBF\xBD"},  // unpaired low surrogate
    };
    for (const auto& c : cases) {
        BSTR text = SysAllocStringLen(c.wide.data(), static_cast<int32_t>(c.wide.size()));
        size_t length = 99;
        char* utf8 = LmVodUtf8FromBstr(text, &length);
        ASSERT_NE(utf8, nullptr);
        EXPECT_EQ(std::string(utf8, length), c.utf8);
        EXPECT_EQ(utf8[length], '\0');
        LmVodFreeUtf8(utf8);
        SysFreeString(text);
    }
    char* none = LmVodUtf8FromBstr(nullptr, nullptr);  // a null BSTR is the empty text
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
    LmVodFreeUtf8(none);
    LmVodFreeUtf8(nullptr);
}

}  // namespace
}  // namespace lmvod
