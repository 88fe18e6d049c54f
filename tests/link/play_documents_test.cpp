// The optional DT and drag play documents, read from real files.
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <string>

#include "link/play_documents.h"
#include "link/url_parser.h"
#include "test_support.h"

namespace lmvod {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

TEST(HttpDate, ThreeFormsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"  Sun, 13 Dec 2026 09:31:33 GMT\r\n", true, 1797154293},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Tuesday, 01-Jan-36 00:00:00 GMT", true, 2082758400},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49:37", false, 0},
        {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT x", false, 0},
        {"784111777", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        int64_t seconds = -7;
        EXPECT_EQ(ParseHttpDate(c.text, seconds), c.ok) << c.text;
        EXPECT_EQ(seconds, c.ok ? c.seconds : -7) << c.text;
    }
}

TEST(PlayDocuments, DTDocumentFillsTheServerValues) {
    TempDir dir;
    const auto path = dir.Write("dt.xml",
                                "<?xml version=\"1.0\"?>\n<play><server_host>cdn.test:81</server_host>"
                                "<server_time>Sun, 13 Dec 2026 09:31:33 GMT</server_time><BWType>4</BWType></play>");
    CLmUrlParser parser;
    parser.SetDTInfo(path, 1234);
    ASSERT_EQ(parser.ParserDT(path), 1);
    EXPECT_EQ(parser.GetServerHost(), "cdn.test:81");
    EXPECT_EQ(parser.GetServerTime(), 1797154293u);
    EXPECT_EQ(parser.GetBWType(), "4");
    EXPECT_EQ(parser.GetServerTimeTick(), 1234u);
    EXPECT_EQ(parser.HasPlayValues(), 1);
    EXPECT_EQ(parser.HasSegmentList(), 0);
}

TEST(PlayDocuments, DTDocumentErrorsChangeNothing) {
    TempDir dir;
    LogCapture log;
    CLmUrlParser parser;
    parser.SetPlayValues("keep.test", 25569.0, 9, 5);
    const std::string missing = (dir.Path() / "none.xml").string();
    EXPECT_EQ(parser.ParserDT(missing), 0);
    const auto broken = dir.Write("broken.xml", "<play><server_host>x</play>");
    EXPECT_EQ(parser.ParserDT(broken), 0);
    const auto noTime = dir.Write("notime.xml", "<play><server_host>x</server_host></play>");
    EXPECT_EQ(parser.ParserDT(noTime), 0);
    const auto badTime =
        dir.Write("badtime.xml", "<play><server_host>x</server_host><server_time>yesterday</server_time></play>");
    EXPECT_EQ(parser.ParserDT(badTime), 0);
    EXPECT_EQ(parser.GetServerHost(), "keep.test");
    EXPECT_EQ(parser.GetBWType(), "9");
    EXPECT_EQ(parser.GetServerTime(), 0u);

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "CLmUrlParser::ParserDT load error path:" + missing +
                            " errorcode:" + std::to_string(tinyxml2::XML_ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(lines[1].rfind("CLmUrlParser::ParserDT load error path:" + broken + " errorcode:", 0), 0u);
    EXPECT_NE(lines[1], "CLmUrlParser::ParserDT load error path:" + broken + " errorcode:0");
    EXPECT_EQ(lines[2], "CLmUrlParser::ParserDT content error path:" + noTime);
    EXPECT_EQ(lines[3], "CLmUrlParser::ParserDT content error path:" + badTime);
}

TEST(PlayDocuments, DragDocumentFillsTheParsedSegments) {
    TempDir dir;
    const auto path = dir.Write("drag.xml",
                                "<drag><video><filesize>123456789</filesize><segments>"
                                "<segment varid=\"rid=ab12&amp;t=1\" headlength=\"0x100\"/>"
                                "<segment varid=\"x=1&amp;rid=cd34\" headlength=\"2048\"/>"
                                "<segment varid=\"plain\"/>"
                                "</segments></video></drag>");
    CLmUrlParser parser;
    parser.SetDragInfo(path);
    ASSERT_EQ(parser.ParserDrag(path), 1);
    EXPECT_EQ(parser.GetSegmentCount(), 3);
    EXPECT_EQ(parser.GetTotalSize(), 123456789);
    const char* varids[] = {"rid=ab12&t=1", "x=1&rid=cd34", "plain"};
    const char* heads[] = {"256", "2048", "0"};
    const char* rids[] = {"ab12", "cd34", ""};
    for (uint32_t i = 0; i < 3; ++i) {
        std::string varid, head, rid;
        ASSERT_EQ(parser.GetVarid(i, varid), 1);
        ASSERT_EQ(parser.GetHeadLength(i, head), 1);
        ASSERT_EQ(parser.GetRid(i, rid), 1);
        EXPECT_EQ(varid, varids[i]);
        EXPECT_EQ(head, heads[i]);
        EXPECT_EQ(rid, rids[i]);
    }
    EXPECT_EQ(parser.HasSegmentList(), 0);  // a download still needs the host's segment list
    parser.Clear();
    std::string rid = "keep";
    EXPECT_EQ(parser.GetRid(0, rid), 0);
    EXPECT_EQ(rid, "keep");
}

TEST(PlayDocuments, DragDocumentErrors) {
    TempDir dir;
    LogCapture log;
    CLmUrlParser parser;
    parser.SetSegmentList("a|1|x|5");
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    const std::string missing = (dir.Path() / "none.xml").string();
    EXPECT_EQ(parser.ParserDrag(missing), 0);
    const auto noVideo = dir.Write("novideo.xml", "<drag><segments/></drag>");
    EXPECT_EQ(parser.ParserDrag(noVideo), 0);
    EXPECT_EQ(parser.GetSegmentCount(), 1);
    EXPECT_EQ(parser.GetTotalSize(), 5);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CLmUrlParser::ParserDrag load error path:" + missing +
                            " errorcode:" + std::to_string(tinyxml2::XML_ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(lines[1], "CLmUrlParser::ParserDrag content error path:" + noVideo);
}

TEST(PlayDocuments, RidOfVarid) {
    EXPECT_EQ(RidOfVarid("rid=abc&x=1"), "abc");
    EXPECT_EQ(RidOfVarid("a=1&rid=abc"), "abc");
    EXPECT_EQ(RidOfVarid("rid=&x"), "");
    EXPECT_EQ(RidOfVarid("noid"), "");
}


// Numbers of the segment list and the play documents: automatic base,
// saturation at the limits, and no binary prefix.
TEST(AutoBaseNumberTest, ReadsTheFormatsNumbersOnly) {
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"1234", 1234},
        {"  \t+77", 77},
        {"-15", -15},
        {"0x1F", 31},
        {"0X1f", 31},
        {"017", 15},
        {"0", 0},
        {"0b101", 0},
        {"0x", 0},
        {"0xg", 0},
        {"089", 0},
        {"12abc", 12},
        {"", 0},
        {"abc", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-99999999999999999999", INT64_MIN},
        {"0xFFFFFFFFFFFFFFFFFF", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseAutoBaseInt64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace lmvod
