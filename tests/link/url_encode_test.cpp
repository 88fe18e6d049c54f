// The two percent-encoders side by side, and the bounded output of the one
// that writes into the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/url_encode.h"

namespace lmvod {
namespace {

std::string KeepMarks(const std::string& text) {
    std::string out(3 * text.size() + 1, '\x7f');
    EXPECT_TRUE(UrlEncodeKeepMarks(text, out.data(), out.size()));
    return std::string(out.c_str());
}

TEST(UrlEncoders, BothOnTheSameInputs) {
    struct Case {
        std::string text;
        const char* encoded;    // UrlEncode
        const char* keepMarks;  // UrlEncodeKeepMarks
    };
    const Case cases[] = {
        {"", "", ""},
        {"AZaz09", "AZaz09", "AZaz09"},
        {"a-b_c.d", "a%2Db%5Fc%2Ed", "a-b_c.d"},
        {"---___...", "%2D%2D%2D%5F%5F%5F%2E%2E%2E", "---___..."},
        {"a b\tc\nd\ve\ff\rg", "a+b+c+d+e+f+g", "a+b+c+d+e+f+g"},
        {"http://h.test:80/0/f.mp4?k=1&t=2", "http%3A%2F%2Fh%2Etest%3A80%2F0%2Ff%2Emp4%3Fk%3D1%26t%3D2",
         "http%3A%2F%2Fh.test%3A80%2F0%2Ff.mp4%3Fk%3D1%26t%3D2"},
        {"~+%/", "%7E%2B%25%2F", "%7E%2B%25%2F"},
        {"\xE4\xB8\xAD\xC3\xA9", "%E4%B8%AD%C3%A9", "%E4%B8%AD%C3%A9"},
        {std::string("a\0b", 3), "a%00b", "a%00b"},
        {"\x7F\x80\xFF", "%7F%80%FF", "%7F%80%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
        EXPECT_EQ(KeepMarks(c.text), c.keepMarks) << c.text;
        EXPECT_EQ(UrlEncodeKeepMarksLength(c.text), std::strlen(c.keepMarks));
    }
}

TEST(UrlEncoders, KeepMarksRefusesWhatDoesNotFitAndWritesNothing) {
    const std::string text = "a b/\xC3\xA9";  // encodes to "a+b%2F%C3%A9": 12 characters
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(UrlEncodeKeepMarks(text, buffer, 12));  // no room for the terminator
    EXPECT_FALSE(UrlEncodeKeepMarks(text, buffer, 0));
    EXPECT_FALSE(UrlEncodeKeepMarks(text, nullptr, 100));
    for (const char c : buffer) EXPECT_EQ(c, '#');

    ASSERT_TRUE(UrlEncodeKeepMarks(text, buffer, 13));  // exact fit
    EXPECT_STREQ(buffer, "a+b%2F%C3%A9");
    EXPECT_EQ(buffer[13], '#');

    ASSERT_TRUE(UrlEncodeKeepMarks("", buffer, 1));
    EXPECT_EQ(buffer[0], '\0');
}

TEST(UrlEncoders, KeepMarksWithTheTaskBufferOf1000Bytes) {
    // A plain link is encoded into a 1000-byte buffer: 333 bytes that all need
    // escaping fit (999 + terminator), 334 do not.
    char buffer[1000];
    EXPECT_TRUE(UrlEncodeKeepMarks(std::string(333, '/'), buffer, sizeof buffer));
    EXPECT_EQ(std::strlen(buffer), 999u);
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_FALSE(UrlEncodeKeepMarks(std::string(334, '/'), buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_TRUE(UrlEncodeKeepMarks(std::string(999, 'a'), buffer, sizeof buffer));
    EXPECT_FALSE(UrlEncodeKeepMarks(std::string(1000, 'a'), buffer, sizeof buffer));
}

}  // namespace
}  // namespace lmvod
