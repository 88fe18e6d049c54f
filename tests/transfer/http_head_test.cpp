#include "transfer/http_head.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "log/text_routines.h"
#include "support/log_capture.h"
#include "transfer/download_socket.h"

namespace lmvod {
namespace {

using test_support::LogCapture;

TEST(HttpHeadTest, ParsesNamesValuesAndTheFirstLine) {
    LogCapture log;
    HttpHeadMap map;
    const std::string head =
        "HTTP/1.1 206 Partial: Content \r\n"
        "Content-Length: 10\r\n"
        "content-length: 99\r\n"
        "Content-Length:   20  \r\n"
        "  X-Spaces   :   a\tb  \r\n"
        "no colon here\r\n"
        "Empty:\r\n"
        ":novalue-name\r\n"
        "\r\n";
    ASSERT_TRUE(ParseHttpHead(head, "ParserResponseHead", kStatusLineKey, map));

    const HttpHeadMap expected = {
        {"Status-Line", "HTTP/1.1 206 Partial: Content"},
        {"Content-Length", "20"},
        {"content-length", "99"},
        {"X-Spaces", "a\tb"},
        {"Empty", ""},
        {"", "novalue-name"},
    };
    EXPECT_EQ(map, expected);
    EXPECT_EQ(StringToInt64(map["Content-Length"].c_str(), 10), 20);

    const std::vector<std::string> lines = {
        "ParserResponseHead HTTP/1.1 206 Partial: Content",
        "key:Status-Line value:HTTP/1.1 206 Partial: Content",
        "ParserResponseHead Content-Length: 10",
        "key:Content-Length value:10",
        "ParserResponseHead content-length: 99",
        "key:content-length value:99",
        "ParserResponseHead Content-Length:   20",
        "key:Content-Length value:20",
        "ParserResponseHead X-Spaces   :   a\tb",
        "key:X-Spaces value:a\tb",
        "ParserResponseHead no colon here",
        "ParserResponseHead Empty:",
        "key:Empty value:",
        "ParserResponseHead :novalue-name",
        "key: value:novalue-name",
        "ParserResponseHead ",
    };
    EXPECT_EQ(log.Lines(), lines);
}

TEST(HttpHeadTest, LinesNeedCrLfAndAnEmptyFirstLineShiftsTheIndex) {
    LogCapture log;
    HttpHeadMap map;
    EXPECT_FALSE(ParseHttpHead("HTTP/1.1 200 OK", "P", kStatusLineKey, map));
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(ParseHttpHead("", "P", kStatusLineKey, map));

    // Without a first line of its own the status line is read as a header.
    HttpHeadMap shifted;
    EXPECT_TRUE(ParseHttpHead("\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", "P", kStatusLineKey, shifted));
    EXPECT_EQ(shifted, (HttpHeadMap{{"A", "b"}}));

    // LF alone does not end a line.
    HttpHeadMap lf;
    EXPECT_TRUE(ParseHttpHead("HTTP/1.1 200 OK\nA: b\r\n\r\n", "P", kStatusLineKey, lf));
    EXPECT_EQ(lf, (HttpHeadMap{{"Status-Line", "HTTP/1.1 200 OK\nA: b"}}));
}

TEST(HttpHeadTest, StatusCodeFromStatusLine) {
    const struct {
        const char* line;
        int32_t code;
    } cases[] = {
        {"HTTP/1.1 206 Partial Content", 206},
        {"HTTP/1.1\t404\tNot Found", 404},
        {"  HTTP/1.0   200", 200},
        {"HTTP/1.1 200OK", 200},
        {"HTTP/1.1", 0},
        {"", 0},
        {"HTTP/1.1 OK 200", 0},
        {"HTTP/1.1 -200 x", 0},
        {"HTTP/1.1 +200 x", 0},
        {"HTTP/1.1 99999999999999999999 x", INT32_MAX},
        {"HTTP/1.1 2147483647 x", INT32_MAX},
        {"HTTP/1.1 2147483648 x", INT32_MAX},
        {"HTTP/1.1 \x01" "200", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusCodeFromStatusLine(c.line), c.code) << c.line;
}

TEST(HttpHeadTest, AcceptanceRule) {
    const struct {
        int32_t code;
        bool accepted;
    } cases[] = {{200, true}, {206, true}, {300, true}, {199, false}, {301, false},
                 {0, false},  {-1, false}, {404, false}, {INT32_MAX, false}, {INT32_MIN, false}};
    for (const auto& c : cases) EXPECT_EQ(IsAcceptedStatusCode(c.code), c.accepted) << c.code;
}

TEST(HttpHeadTest, RequestHeadCheckAndParse) {
    LogCapture log;
    CLmDownloadSocket sock;
    sock.SetRequestText("GET /ruvoplaybyopen?url=a:b HTTP/1.1\r\nAccept: */*\r\nRange:bytes=5-\r\n");
    EXPECT_FALSE(sock.CheckRequestHead());
    EXPECT_FALSE(sock.IsRequestHeadComplete());
    EXPECT_TRUE(log.Lines().empty());

    sock.SetRequestText(sock.GetRequestText() + "\r\n");
    EXPECT_TRUE(sock.CheckRequestHead());
    EXPECT_TRUE(sock.IsRequestHeadComplete());
    EXPECT_EQ(sock.GetRequestHeadMap(), (HttpHeadMap{{"Request-Line", "GET /ruvoplaybyopen?url=a:b HTTP/1.1"},
                                                     {"Accept", "*/*"},
                                                     {"Range", "bytes=5-"}}));
    const std::vector<std::string> lines = {
        "CheckRequestHead OK!",
        "ParserRequestHead GET /ruvoplaybyopen?url=a:b HTTP/1.1",
        "key:Request-Line value:GET /ruvoplaybyopen?url=a:b HTTP/1.1",
        "ParserRequestHead Accept: */*",
        "key:Accept value:*/*",
        "ParserRequestHead Range:bytes=5-",
        "key:Range value:bytes=5-",
        "ParserRequestHead ",
    };
    EXPECT_EQ(log.Lines(), lines);
    // The response side is untouched.
    EXPECT_TRUE(sock.GetResponseHeadMap().empty());
    EXPECT_EQ(sock.GetStatusCode(), 0);
}

}  // namespace
}  // namespace lmvod
