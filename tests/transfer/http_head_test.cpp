/*
 * Feeds literal HTTP heads to the parser and to the small classifiers around it, then compares
 * whole results: the field map, the log lines, the status code and the body framing. The parser
 * treats line zero as the first line and files it under the key the caller passes; later lines are
 * split at a colon into name and value. The last test drives the same parsing through a socket
 * object, where the text must be complete before it is parsed and logged.
 */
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
    // Each row aims at one rule: a colon inside the first line, a repeated name in two spellings,
    // blanks around name and value, an inner tab, a line without a colon, an empty value and an
    // empty name.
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

    // Names are one field in any letter case; the last value counts.
    const HttpHeadMap expected = {
        {"Status-Line", "HTTP/1.1 206 Partial: Content"},
        {"Content-Length", "20"},
        {"X-Spaces", "a\tb"},
        {"Empty", ""},
        {"", "novalue-name"},
    };
    // The first line keeps its own colon because it is stored whole, and the line without a colon
    // leaves no entry. The three lengths 10, 99 and 20 collapse to the last.
    EXPECT_EQ(map, expected);
    // Indexing a map adds a missing name, so the comparison of the whole map has to come first.
    EXPECT_EQ(StringToInt64(map["Content-Length"].c_str(), 10), 20);
    EXPECT_EQ(map.find("CONTENT-LENGTH"), map.find("Content-Length"));
    EXPECT_EQ(map.find("x-spaces")->first, "X-Spaces");

    // A field gives two log lines, the raw line and then the split pair, with the name spelled as
    // received. Replaced values are logged too (10, then 99, then 20), a line without a colon
    // gives only the raw line, and the closing empty line shows as the bare prefix with its space.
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
    // Text with no CR LF holds no finished line, so the parse fails and leaves the map empty.
    EXPECT_FALSE(ParseHttpHead("HTTP/1.1 200 OK", "P", kStatusLineKey, map));
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(ParseHttpHead("", "P", kStatusLineKey, map));

    // Without a first line of its own the status line is read as a header.
    HttpHeadMap shifted;
    // The leading CR LF makes line zero empty, so the status line lands at index one. It has no
    // colon and adds nothing, which leaves only A.
    EXPECT_TRUE(ParseHttpHead("\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\n", "P", kStatusLineKey, shifted));
    EXPECT_EQ(shifted, (HttpHeadMap{{"A", "b"}}));

    // LF alone does not end a line.
    HttpHeadMap lf;
    // Everything up to the first CR LF is line zero, so the colon of "A: b" never splits a field
    // here.
    EXPECT_TRUE(ParseHttpHead("HTTP/1.1 200 OK\nA: b\r\n\r\n", "P", kStatusLineKey, lf));
    EXPECT_EQ(lf, (HttpHeadMap{{"Status-Line", "HTTP/1.1 200 OK\nA: b"}}));
}

TEST(HttpHeadTest, StatusCodeFromStatusLine) {
    // The reader skips leading blanks and the first word, then takes digits up to the first other
    // character, so "200OK" gives 200. A sign or a letter in front gives 0. Too large a number
    // stops at INT32_MAX, so 2147483647 and 2147483648 give the same result. The \x01 literal is
    // split because a hex escape would otherwise swallow the digits after it.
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
    // Accepted means 200 to 299 inclusive; 199 and 300 pin both edges, and 0, the result for a
    // line without a code, is refused.
    const struct {
        int32_t code;
        bool accepted;
    } cases[] = {{200, true},  {206, true},  {299, true},  {300, false},       {199, false},       {301, false},
                 {0, false},   {-1, false},  {404, false}, {INT32_MAX, false}, {INT32_MIN, false}, {100, false}};
    for (const auto& c : cases) EXPECT_EQ(IsAcceptedStatusCode(c.code), c.accepted) << c.code;
}

// A field cannot stand in for the first line, whatever its letter case.
TEST(HttpHeadTest, AFieldNamedLikeTheFirstLineIsIgnored) {
    LogCapture log;
    HttpHeadMap map;
    // Since the last value normally wins, a field with this name would otherwise turn the 404 into
    // a 200.
    ASSERT_TRUE(ParseHttpHead("HTTP/1.1 404 Not Found\r\nstatus-line: HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "P",
                              kStatusLineKey, map));
    EXPECT_EQ(map, (HttpHeadMap{{"Status-Line", "HTTP/1.1 404 Not Found"}, {"A", "b"}}));
    EXPECT_EQ(log.Count("key:status-line value:HTTP/1.1 200 OK"), 1);  // logged like any line
}

TEST(HttpHeadTest, Http1StatusLines) {
    // This check is stricter than reading the code: "HTTP/1.1 200OK" and a line with leading
    // blanks yield 200 there but fail here. It wants upper-case HTTP, a version of 1 with one
    // digit after the dot, and exactly three code digits followed by a blank or the end.
    const struct {
        const char* line;
        bool ok;
    } cases[] = {
        {"HTTP/1.1 200 OK", true},      {"HTTP/1.0 206 Partial Content", true}, {"HTTP/1.1 404", true},
        {"HTTP/1.1\t200\tOK", true},    {"HTTP/1.1  200 OK", true},             {"HTTP/1.1 200OK", false},
        {"HTTP/1.1 2000 OK", false},    {"HTTP/1.1 20 OK", false},              {"HTTP/2 200 OK", false},
        {"HTTP/1.x 200 OK", false},     {"http/1.1 200 OK", false},             {"ICY 200 OK", false},
        {"HTTP/1.11 200 OK", false},    {"HTTP/1.1", false},                    {"", false},
        {" HTTP/1.1 200 OK", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsHttp1StatusLine(c.line), c.ok) << c.line;
}

// Every Content-Length and Transfer-Encoding field counts, in any letter
// case: a framing that is not one plain length, or no length at all, is
// told apart.
TEST(HttpHeadTest, BodyFramingFromEveryField) {
    using F = HttpBodyFraming;
    // The value column holds the text that spoiled the framing and stays empty for a good length;
    // length is -1 unless the framing is kLength. Transfer-Encoding outranks even a bad length,
    // and a bad length outranks a conflict: 1, 2, x reports x. Equal repeats agree, leading zeros
    // are allowed, and one past INT64_MAX is bad. A tab before the digit is not stripped, so it
    // spoils the number.
    const struct {
        const char* fields;
        F framing;
        int64_t length;
        const char* value;
    } cases[] = {
        {"Content-Length: 900\r\n", F::kLength, 900, ""},
        {"content-length: 900\r\n", F::kLength, 900, ""},
        {"Content-Length: 0\r\n", F::kLength, 0, ""},
        {"Content-Length: 00900\r\n", F::kLength, 900, ""},
        {"Content-Length: 9223372036854775807\r\n", F::kLength, INT64_MAX, ""},
        {"Content-Length: 900\r\nCONTENT-LENGTH: 900\r\n", F::kLength, 900, ""},
        {"X-Content-Length: 5\r\n", F::kNoLength, -1, ""},
        {"", F::kNoLength, -1, ""},
        {"Content-Length: 900\r\ncontent-length: 901\r\n", F::kConflictingLengths, -1, "901"},
        {"Content-Length: -1\r\n", F::kBadLength, -1, "-1"},
        {"Content-Length: +5\r\n", F::kBadLength, -1, "+5"},
        {"Content-Length:\r\n", F::kBadLength, -1, ""},
        {"Content-Length: 5, 5\r\n", F::kBadLength, -1, "5, 5"},
        {"Content-Length: 5 5\r\n", F::kBadLength, -1, "5 5"},
        {"Content-Length: \t5\r\n", F::kBadLength, -1, "\t5"},
        {"Content-Length: 9223372036854775808\r\n", F::kBadLength, -1, "9223372036854775808"},
        {"Content-Length: 0x10\r\n", F::kBadLength, -1, "0x10"},
        {"Transfer-Encoding: chunked\r\n", F::kTransferEncoding, -1, "chunked"},
        {"transfer-encoding: gzip, chunked\r\n", F::kTransferEncoding, -1, "gzip, chunked"},
        {"Content-Length: 900\r\nTransfer-Encoding: identity\r\n", F::kTransferEncoding, -1, "identity"},
        {"Content-Length: -1\r\nTransfer-Encoding: chunked\r\n", F::kTransferEncoding, -1, "chunked"},
        {"Content-Length: 1\r\nContent-Length: 2\r\nContent-Length: x\r\n", F::kBadLength, -1, "x"},
    };
    for (const auto& c : cases) {
        const HttpBodyLength body = ReadBodyFraming(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n");
        EXPECT_EQ(body.framing, c.framing) << c.fields;
        EXPECT_EQ(body.length, c.length) << c.fields;
        EXPECT_EQ(body.value, c.value) << c.fields;
    }
    // The first line is no field, even with a colon.
    EXPECT_EQ(ReadBodyFraming("Content-Length: 5\r\n\r\n").framing, F::kNoLength);
}

TEST(HttpHeadTest, RequestHeadCheckAndParse) {
    LogCapture log;
    CLmDownloadSocket sock;
    // The text ends after a field line without the empty line that closes a head, so the check
    // must fail and log nothing.
    sock.SetRequestText("GET /ruvoplaybyopen?url=a:b HTTP/1.1\r\nAccept: */*\r\nRange:bytes=5-\r\n");
    EXPECT_FALSE(sock.CheckRequestHead());
    EXPECT_FALSE(sock.IsRequestHeadComplete());
    EXPECT_TRUE(log.Lines().empty());

    // The same text plus one CR LF now ends in an empty line, which is all that was lacking.
    sock.SetRequestText(sock.GetRequestText() + "\r\n");
    EXPECT_TRUE(sock.CheckRequestHead());
    EXPECT_TRUE(sock.IsRequestHeadComplete());
    // The request line is kept whole despite the colon in its query, and Range needs no blank
    // after its colon.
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
