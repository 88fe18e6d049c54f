// The link parser's store: link kinds, what Clear forgets and keeps, the
// segment list text and its accessors.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "link/url_parser.h"
#include "test_support.h"

namespace lmvod {
namespace {

using test_support::LogCapture;

TEST(UrlParserLink, KindAndFileNameTable) {
    struct Case {
        const char* link;
        int kind;
        const char* fileName;
    };
    const Case cases[] = {
        {"lmvoddownload://movie.mp4", 2, "movie.mp4"},
        {"lmvoddownload://", 2, ""},
        {"lmvoddownload://a/b?c=d", 2, "a/b?c=d"},
        {"LmVodDownload://movie.mp4", 1, ""},
        {"xlmvoddownload://movie.mp4", 1, ""},
        {" lmvoddownload://movie.mp4", 1, ""},
        {"lmvoddownload:/movie.mp4", 1, ""},
        {"http://example.test/file.mp4", 1, ""},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        CLmUrlParser parser;
        EXPECT_EQ(parser.SetUrl(c.link), c.kind) << c.link;
        EXPECT_EQ(parser.GetUrl(), c.link);
        EXPECT_EQ(parser.GetFileName(), c.fileName) << c.link;
    }
}

TEST(UrlParserLink, OrdinaryLinkKeepsThePreviousFileNameUntilClear) {
    CLmUrlParser parser;
    ASSERT_EQ(parser.SetUrl("lmvoddownload://first.mp4"), 2);
    EXPECT_EQ(parser.SetUrl("http://example.test/x"), 1);
    EXPECT_EQ(parser.GetFileName(), "first.mp4");
    parser.Clear();
    EXPECT_EQ(parser.GetFileName(), "");
    EXPECT_EQ(parser.GetUrl(), "");
}

TEST(UrlParserLink, FreshParserIsEmpty) {
    CLmUrlParser parser;
    EXPECT_EQ(parser.HasPlayValues(), 0);
    EXPECT_EQ(parser.HasSegmentList(), 0);
    EXPECT_EQ(parser.HasDragInfo(), 0);
    EXPECT_EQ(parser.GetSegmentCount(), 0);
    EXPECT_EQ(parser.GetTotalSize(), 0);
    EXPECT_EQ(parser.GetVip(), 0);
    EXPECT_EQ(parser.GetVipChannel(), 0);
    EXPECT_EQ(parser.GetRUVOPort(), 0);
    EXPECT_EQ(parser.GetServerTime(), 0u);
    EXPECT_EQ(parser.GetServerTimeTick(), 0u);
    EXPECT_TRUE(parser.GetServerHost().empty());
    EXPECT_TRUE(parser.GetBWType().empty());
}

TEST(UrlParserLink, ClearForgetsOneAttemptAndKeepsWhatTheHostSupplied) {
    CLmUrlParser parser;
    parser.SetType("t1");
    parser.SetVvid("v1");
    parser.SetK("k1");
    parser.SetVipChannel(5);
    parser.SetDTInfo("/tmp/dt.xml", 111);
    parser.SetDragInfo("/tmp/drag.xml");
    parser.SetPlayValues("cdn.test", 25569.0 + 1.0, -3, 222);
    parser.SetSegmentList("a|10|x|100;b|20|x|200");
    parser.SetUrl("lmvoddownload://one.mp4");
    EXPECT_EQ(parser.SetRUVOPort(8080), 1);
    parser.SetVip(1);
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    ASSERT_EQ(parser.GetSegmentCount(), 2);

    parser.Clear();
    EXPECT_EQ(parser.SetUrl("lmvoddownload://two.mp4"), 2);
    EXPECT_EQ(parser.GetSegmentCount(), 0);
    EXPECT_EQ(parser.GetTotalSize(), 0);
    EXPECT_EQ(parser.GetRUVOPort(), 0);
    std::string out = "unchanged";
    EXPECT_EQ(parser.GetVarid(0, out), 0);
    EXPECT_EQ(parser.GetHeadLength(0, out), 0);
    EXPECT_EQ(out, "unchanged");

    EXPECT_EQ(parser.GetType(), "t1");
    EXPECT_EQ(parser.GetVvid(), "v1");
    EXPECT_EQ(parser.GetK(), "k1");
    EXPECT_EQ(parser.GetVipChannel(), 5);
    EXPECT_EQ(parser.GetVip(), 1);
    EXPECT_EQ(parser.GetDTPath(), "/tmp/dt.xml");
    EXPECT_EQ(parser.GetDragPath(), "/tmp/drag.xml");
    EXPECT_EQ(parser.GetServerHost(), "cdn.test");
    EXPECT_EQ(parser.GetServerTime(), 86400u);
    EXPECT_EQ(parser.GetServerTimeTick(), 222u);
    EXPECT_EQ(parser.GetBWType(), "-3");
    EXPECT_EQ(parser.GetSegmentListText(), "a|10|x|100;b|20|x|200");
    EXPECT_EQ(parser.HasPlayValues(), 1);
    EXPECT_EQ(parser.HasSegmentList(), 1);
    EXPECT_EQ(parser.HasDragInfo(), 1);

    // The next attempt parses afresh: nothing of the first is left over.
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    EXPECT_EQ(parser.GetSegmentCount(), 2);
    EXPECT_EQ(parser.GetTotalSize(), 300);
}

TEST(UrlParserLink, DTInfoAloneMarksPlayValuesButNoSegmentList) {
    CLmUrlParser parser;
    parser.SetDTInfo("/x/dt.xml", 0xFFFFFFF0u);
    EXPECT_EQ(parser.HasPlayValues(), 1);
    EXPECT_EQ(parser.HasSegmentList(), 0);
    EXPECT_EQ(parser.GetServerTimeTick(), 0xFFFFFFF0u);
}

struct SegmentListCase {
    const char* name;
    const char* text;
    std::vector<std::string> varids;
    std::vector<std::string> headLengths;
    int64_t totalSize;
};

TEST(UrlParserSegmentList, ParsingTable) {
    const SegmentListCase cases[] = {
        {"empty text", "", {}, {}, 0},
        {"only separators", ";;|;|||;", {}, {}, 0},
        {"two records", "v0|100|x|1000;v1|200|y|2000", {"v0", "v1"}, {"100", "200"}, 3000},
        {"separators at the ends", ";;v0|1|x|10;;;v1|2|x|20;", {"v0", "v1"}, {"1", "2"}, 30},
        {"three-field record skipped, neighbours keep order", "a|1|x|10;b|2|20;c|3|x|30", {"a", "c"}, {"1", "3"},
         40},
        {"double separator: four values left, used", "a||1|x|10", {"a"}, {"1"}, 10},
        {"double separator: three values left, skipped", "a||1|10;b|2|x|5", {"b"}, {"2"}, 5},
        {"six fields use the first four", "a|1|x|10|99|98", {"a"}, {"1"}, 10},
        {"hexadecimal and octal head lengths", "a|0x1F|x|0x10;b|010|x|010;c|0X10|x|1", {"a", "b", "c"},
         {"31", "8", "16"}, 16 + 8 + 1},
        {"no digits give 0", "a|abc|x|zz", {"a"}, {"0"}, 0},
        {"signs, blanks and trailing junk normalised", "a| +12kb|x| 7 ;b|-5|x|-2", {"a", "b"}, {"12", "-5"}, 5},
        {"field three may be anything", "a|1|some text, even 0x|2", {"a"}, {"1"}, 2},
        {"saturation at the 64-bit limits", "a|99999999999999999999|x|1;b|-99999999999999999999|x|1", {"a", "b"},
         {"9223372036854775807", "-9223372036854775808"}, 2},
        {"large sizes add as 64-bit", "a|1|x|4294967296;b|1|x|4294967296", {"a", "b"}, {"1", "1"}, 8589934592},
        {"record text kept byte for byte", "rid=\xE4\xB8\xAD&x=1|5|x|5", {"rid=\xE4\xB8\xAD&x=1"}, {"5"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLmUrlParser parser;
        parser.SetSegmentList(c.text);
        ASSERT_EQ(parser.ParserSegmentList(), 1);
        ASSERT_EQ(parser.GetSegmentCount(), static_cast<int32_t>(c.varids.size()));
        for (uint32_t i = 0; i < c.varids.size(); ++i) {
            std::string varid, headLength;
            EXPECT_EQ(parser.GetVarid(i, varid), 1);
            EXPECT_EQ(parser.GetHeadLength(i, headLength), 1);
            EXPECT_EQ(varid, c.varids[i]);
            EXPECT_EQ(headLength, c.headLengths[i]);
        }
        EXPECT_EQ(parser.GetTotalSize(), c.totalSize);
    }
}

TEST(UrlParserSegmentList, AccessorsOutOfRangeAndVaridLogLine) {
    LogCapture log;
    CLmUrlParser parser;
    parser.SetSegmentList("first|1|x|1;second|2|x|2");
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    std::string out = "keep";
    EXPECT_EQ(parser.GetVarid(2, out), 0);
    EXPECT_EQ(parser.GetHeadLength(2, out), 0);
    EXPECT_EQ(parser.GetVarid(UINT32_MAX, out), 0);
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(parser.GetVarid(1, out), 1);
    EXPECT_EQ(out, "second");
    EXPECT_EQ(parser.GetHeadLength(1, out), 1);
    EXPECT_EQ(out, "2");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"CLmUrlParser::GetVarid Varid:second"});
}

TEST(UrlParserSegmentList, SecondParseWithoutClearAppends) {
    CLmUrlParser parser;
    parser.SetSegmentList("a|1|x|10");
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    EXPECT_EQ(parser.GetSegmentCount(), 2);
    EXPECT_EQ(parser.GetTotalSize(), 10);  // the total is set, not added to
}

}  // namespace
}  // namespace lmvod
