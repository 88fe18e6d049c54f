#include "platform/text_encoding.h"

#include <gtest/gtest.h>

namespace lmvod::platform {
namespace {

TEST(TextEncoding, RoundTripsEveryPlane) {
    const std::string utf8 = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
    const std::u16string utf16 = u"a\u00E9\u4E2D\U0001F600z";
    EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
    EXPECT_EQ(Utf8ToUtf16(""), u"");
}

TEST(TextEncoding, UnpairedSurrogatesBecomeReplacementCharacter) {
    const std::u16string lone_high = {u'a', char16_t(0xD83D), u'b'};
    const std::u16string lone_low = {char16_t(0xDE00), u'c'};
    const std::u16string high_at_end = {u'x', char16_t(0xD800)};
    EXPECT_EQ(Utf16ToUtf8(lone_high), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Utf16ToUtf8(lone_low), "\xEF\xBF\xBD" "c");
    EXPECT_EQ(Utf16ToUtf8(high_at_end), "x\xEF\xBF\xBD");
}

TEST(TextEncoding, InvalidUtf8BecomesReplacementCharacter) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"\xFF", u"\uFFFD"},                        // never a lead byte
        {"\x80" "a", u"\uFFFDa"},                   // stray continuation
        {"\xC3", u"\uFFFD"},                        // truncated at the end
        {"\xC3" "a", u"\uFFFDa"},                   // continuation missing
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                    // overlong "/"
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},          // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98" "a", u"\uFFFDa"},                 // four-byte form cut short
        {"\xE4\xB8" "a", u"\uFFFDa"},               // three-byte form cut short
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace lmvod::platform
