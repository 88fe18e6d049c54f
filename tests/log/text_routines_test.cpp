#include "log/text_routines.h"

#include <cctype>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace lmvod {
namespace {

TEST(MakeGuidText, ThirdGroupLowerCaseOthersUpperCase) {
    char a[33], b[33];
    ASSERT_TRUE(MakeGuidText(a, sizeof a));
    ASSERT_TRUE(MakeGuidText(b, sizeof b));
    EXPECT_EQ(std::strlen(a), 32u);
    EXPECT_STRNE(a, b);
    for (int i = 0; i < 32; ++i) {
        const char c = a[i];
        const bool third = i >= 12 && i < 16;  // characters 13 to 16 counting from 1
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (third ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F')))
            << "position " << i << " in " << a;
    }
}

TEST(MakeGuidText, BufferSizesAreRespected) {
    char small[10];
    std::memset(small, '#', sizeof small);
    ASSERT_TRUE(MakeGuidText(small, sizeof small));
    EXPECT_EQ(std::strlen(small), 9u);

    char large[40];
    std::memset(large, '#', sizeof large);
    ASSERT_TRUE(MakeGuidText(large, sizeof large));
    EXPECT_EQ(std::strlen(large), 32u);

    char one = '#';
    ASSERT_TRUE(MakeGuidText(&one, 1));
    EXPECT_EQ(one, '\0');
    char untouched = '#';
    EXPECT_FALSE(MakeGuidText(&untouched, 0));
    EXPECT_EQ(untouched, '#');
}

TEST(SplitHttpUrl, Cases) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:80/a?b=1", true, "127.0.0.1:80", "/a?b=1"},
        {"http://example.test/", true, "example.test", "/"},
        {"http:///x", true, "", "/x"},
        {"https://example.test/a", false, "old", "old"},
        {"HTTP://example.test/a", false, "old", "old"},
        {"http://example.test", false, "old", "old"},
        {"http:/", false, "old", "old"},
        {"", false, "old", "old"},
    };
    for (const auto& c : cases) {
        std::string host = "old", path = "old";
        EXPECT_EQ(SplitHttpUrl(c.url, host, path), c.ok ? 1 : 0) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(StringToInt64, FormattedInputSemantics) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* text;
        int base;
        int64_t expected;
    };
    const Case cases[] = {
        {"4294967296", 10, 4294967296LL},
        {"", 10, 0},
        {"abc", 10, 0},
        {" 12abc", 10, 12},
        {"\t\n-42", 10, -42},
        {"+7", 10, 7},
        {"007", 10, 7},
        {"9223372036854775807", 10, kMax},
        {"9223372036854775808", 10, kMax},  // saturates
        {"99999999999999999999999", 10, kMax},
        {"-9223372036854775808", 10, kMin},
        {"-9223372036854775809", 10, kMin},
        {"ff", 16, 255},
        {"0x1F", 16, 31},
        {"7fffffffffffffff", 16, kMax},
        {"ffffffffffffffff", 16, -1},
        {"zz", 16, 0},
        {"123", 8, 0},
        {"123", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StringToInt64(c.text, c.base), c.expected) << c.text << " base " << c.base;
    EXPECT_EQ(StringToInt64(nullptr, 10), 0);
}

}  // namespace
}  // namespace lmvod
