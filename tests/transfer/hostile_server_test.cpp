// The request procedures against a peer that answers every way an HTTP/1.1
// peer can go wrong: framings the component does not read, statuses that do
// not carry the file, field names in another letter case, lengths that
// disagree or do not fit, broken and oversized heads, wrong ranges, early
// ends, silence and trickles. Each row names the answer, the procedure's
// result and what reached the data file (or the head object, or the
// response fields), over real sockets with the real notification window.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/text_routines.h"
#include "mp4/mp4_head.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/download_socket.h"
#include "transfer/proc_fixture.h"
#include "transfer/request_procs.h"
#include "transfer/request_settings.h"
#include "transfer/scripted_server.h"
#include "transfer/segment_file.h"

namespace lmvod {
namespace {

using test_support::LogCapture;
using test_support::ScopedEnv;
using testing::Answer;
using testing::AnsweringServer;

// The literal lengths and ranges in the rows are worked out from this 100: a request from byte 40
// misses 100 - 40 = 60 bytes, the range 40-99/100. Changing the size means changing those strings
// too.
constexpr int64_t kSize = 100;  // the segment of the segment rows
// Means that the error is not checked at all, not that it must be 0; ExpectLineAndError skips the
// comparison.
constexpr int kNone = 0;        // no particular socket error expected

// Each field passed in must bring its own line break, because only the blank line that ends the
// head is added here. Ok("") gives a status line followed at once by that blank line, a complete
// head without fields.
std::string Ok(const std::string& fields) {
    return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
}

// The whole body goes out as one chunk, followed by the zero-size chunk that ends it. The size is
// written in hex, so 100 bytes give "64", a line break, the bytes, a line break and the closing
// "0" chunk.
std::string Chunked(const std::string& body) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return size + body + "\r\n0\r\n\r\n";
}

// rfind with position 0 can only match at the start of a line, so text further along does not
// count. An empty prefix would match whichever line comes first, which is why ExpectLineAndError
// tests for it before calling.
bool LoggedLineStartingWith(const LogCapture& log, const std::string& prefix) {
    for (const std::string& line : log.Lines())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// The attempt logged a line that starts with line (unless it is empty) and
// ended with the socket error expected (unless that is kNone).
void ExpectLineAndError(const LogCapture& log, const char* line, int error, int expected) {
    // An empty string asks for no check; it does not claim that nothing was logged. The pointer is
    // read here, so a row must give "" and not null.
    if (*line) {
        EXPECT_TRUE(LoggedLineStartingWith(log, line)) << line;
    }
    // The comparison is with the error that RunOnWorker handed back, so a row can tell an early
    // end from a time-out even where the procedure's result is 2 for both.
    if (expected != kNone) {
        EXPECT_EQ(error, expected);
    }
}

// The peer is made silent quickly in these tests: 1 s without a byte.
class HostileServer : public testing::ProcFixture {
protected:
    // The base part has to be set up first; then the source is filled with a pattern that shows
    // misplaced bytes. Since 7 is odd, i * 7 + 1 taken modulo 256 does not repeat within 100
    // bytes: byte 0 is 1, byte 40 is 281 - 256 = 25. A body written at the wrong offset therefore
    // fails the comparison in ExpectArrived.
    void SetUp() override {
        ProcFixture::SetUp();
        m_source.resize(kSize);
        for (int64_t i = 0; i < kSize; ++i) m_source[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    }

    // What a correct peer would send for a request from start. The start must lie within 0 to
    // kSize: Rest(0) is all 100 bytes, Rest(40) the last 60, and Rest(100) is empty.
    std::string Rest(int64_t start) const {
        return std::string(m_source.begin() + start, m_source.end());
    }

    // Every failed attempt says what failed; a success leaves nothing.
    void ExpectDetailOfAFailure(int32_t result) {
        // Result 2 is the failure that must explain itself, with both a cause and a text. Any
        // other result takes the second branch and must leave the detail empty, so text left
        // behind by a successful attempt fails the test as well.
        const StopDetail& detail = Manager().GetStopDetail();
        if (result == 2) {
            EXPECT_NE(detail.cause, kStopCauseNone);
            EXPECT_FALSE(detail.text.empty());
        } else {
            EXPECT_TRUE(detail.Empty()) << detail.text;
        }
    }

    // Runs one attempt of the procedure of kind against port, as the rows
    // of the tables above do; its result.
    int32_t RunKind(int32_t kind, uint16_t port) {
        // The accelerator's port is set for every kind, though the direct head request below also
        // carries the port in its own address. That lets one port argument serve all three
        // procedures.
        Manager().SetPort(port);
        Manager().SetLinkKind(2);
        switch (kind) {
            case kDownloadSegmentProcKind: {
                // The record starts at 40 of 100 bytes, so the procedure asks for 40-99. The
                // segment answers of the detail rows, with their 60 bytes and their ranges, are
                // written for exactly this start.
                PrepareFiles("hostile", 40, kSize);
                Manager().SetHeadLength("0");
                SegmentRequest request = RequestFromRecord("segment");
                return RunOnWorker(&DownloadSegmentProc, &request);
            }
            case kDownloadMp4HeadProcKind: {
                Manager().SetHeadLength("100");
                // The request holds a plain pointer to this object, so both must stay in scope
                // until RunOnWorker has returned the result.
                CLmMp4Head head;
                Mp4HeadRequest request;
                request.address = "segment";
                request.head = &head;
                request.manager = &Manager();
                return RunOnWorker(&DownloadMp4HeadProc, &request);
            }
            // Every kind not named above lands here, so a new procedure kind needs its own case or
            // it will silently be tested as a direct head request.
            default: {
                HeadRequest request;
                request.address = "http://127.0.0.1:" + std::to_string(port) + "/movie.mp4";
                request.manager = &Manager();
                return RunOnWorker(&RequestHeadProc, &request);
            }
        }
    }

    // The detail with "{port}" in text standing for port.
    void ExpectDetail(int32_t cause, std::string text, uint16_t port, int32_t httpStatus, int32_t systemError) {
        // Rows are written before the server has picked its port, so the number is filled in here.
        // Only the first placeholder is replaced, and the 6 is the length of "{port}"; a text that
        // named the port twice would keep the second one and fail.
        const size_t at = text.find("{port}");
        if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
        // All four parts are compared exactly, including the zeros: a detail that carries a status
        // or system error where the caller gives 0 is a failure too.
        const StopDetail& detail = Manager().GetStopDetail();
        EXPECT_EQ(detail.text, text);
        EXPECT_EQ(detail.cause, cause);
        EXPECT_EQ(detail.httpStatus, httpStatus);
        EXPECT_EQ(detail.systemError, systemError);
    }

    // As a member it is in place before SetUp and the test body run. A test that needs another
    // limit declares its own ScopedEnv in the body, which is constructed later and so takes over
    // for that test.
    ScopedEnv m_idle{"LMVOD_IDLE_TIMEOUT", "1"};
    std::vector<uint8_t> m_source;
};

// --- Segment requests -------------------------------------------------------

struct SegmentRow {
    // Becomes part of the test's name through the naming lambda at the end of the table, so it
    // must be unique in the table and hold only letters, digits and underscores, as GoogleTest
    // demands.
    const char* name;
    int32_t linkKind;  // 2: play by open (a title's segment), 1: download by URL (a plain file)
    // Sets both the byte the request asks from and the part of the source that the answer function
    // receives.
    int64_t start;     // the record's curdownloadbytes
    // The answer, given the segment's bytes from start.
    Answer (*answer)(const std::string& rest);
    // 1 is a complete segment and 2 a failed attempt.
    int32_t result;
    // A failed attempt may still have stored good bytes: the rows whose body breaks off after 30
    // bytes expect result 2 and 30 bytes in the file. A refused answer expects 0, which shows that
    // the refusal comes before the first write.
    int64_t written;   // bytes from start that reach the file
    const char* logLine;  // a line that starts so, or ""
    int socketError;      // the last socket error after the attempt, or kNone
};

// The fixture already is a GoogleTest test class, so only the parameter interface is added. The
// leading :: matters in this namespace: ::testing is GoogleTest, while testing without it finds
// the project's own helpers such as ProcFixture and Answer.
class SegmentRows : public HostileServer, public ::testing::WithParamInterface<SegmentRow> {};

// Runs one attempt per row and looks at it from every side: result, file content, log, socket
// error, stop detail, current socket and the request the peer received. The log capture comes
// first so that it covers the whole attempt, and the server must exist before its port can be
// given to the manager.
TEST_P(SegmentRows, OnlyTheRightBytesReachTheFile) {
    const SegmentRow& r = GetParam();
    LogCapture log;
    PrepareFiles("hostile", r.start, kSize);
    // The answer gets only the bytes from the row's start, as a peer that honours the range would
    // send them. A row that answers wrongly has to spoil them itself.
    AnsweringServer server(r.answer(Rest(r.start)));
    Manager().SetPort(server.Port());
    Manager().SetLinkKind(r.linkKind);
    Manager().SetHeadLength("0");
    SegmentRequest request = RequestFromRecord("segment");
    int error = 0;
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request, &error), r.result);
    // Checks the bytes from start up to start + written against the source: for a row with start
    // 40 and 60 written, bytes 40 to 99.
    ExpectArrived(m_source, r.start, r.written);
    ExpectLineAndError(log, r.logLine, error, r.socketError);
    ExpectDetailOfAFailure(r.result);
    // A socket still registered with the manager after the attempt would be left for a later abort
    // to act on, so failures have to clear it just as a success does.
    EXPECT_EQ(Manager().GetCurrentSocket(), 0);
    // The request itself is what a well-behaved peer sees.
    const std::vector<std::string> requests = server.Requests();
    // One attempt means one request, so a failure must not be retried inside the procedure. It is
    // an ASSERT because the next line indexes the first element.
    ASSERT_EQ(requests.size(), 1u);
    // The range is open-ended and is sent even from byte 0, as "bytes=0-". The line breaks on both
    // sides make the match cover a whole field line, so a start of 4 could not pass for 40.
    EXPECT_NE(requests[0].find("\r\nRange:bytes=" + std::to_string(r.start) + "-\r\n"), std::string::npos);
}

// The lengths stand at namespace scope because the answer lambdas convert to plain function
// pointers and so may capture nothing. This one fits a start of 0 and the next one a start of 40.
const std::string kLength100 = "Content-Length: 100\r\n";
const std::string kLength60 = "Content-Length: 60\r\n";

// Most bad rows spoil one thing and keep the rest plausible, so that only the check under test can
// refuse the answer. The idle limit acts differently on the two parts of an answer: in the row
// that sends a byte every 100 ms no gap comes near 1 s, yet it times out because the whole head is
// not there in time, while a body only has to keep bytes coming.
INSTANTIATE_TEST_SUITE_P(
    Hostile, SegmentRows,
    ::testing::Values(
        // Well-behaved answers, for contrast.
        SegmentRow{"WholeSegment", 2, 0, [](const std::string& rest) { return Answer::Close(Ok(kLength100) + rest); },
                   1, kSize, "", kNone},
        SegmentRow{"Http10Answer", 2, 0,
                   [](const std::string& rest) { return Answer::Close("HTTP/1.0 200 OK\r\n" + kLength100 + "\r\n" + rest); },
                   1, kSize, "", kNone},
        SegmentRow{"RangeAnswered", 2, 40,
                   [](const std::string& rest) {
                       // Everything agrees here: the range starts at the byte asked for, 99 - 40 +
                       // 1 = 60 equals the Content-Length, and the total equals the segment's
                       // size. The range rows further down break this agreement in different
                       // places.
                       return Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\n" +
                                            kLength60 + "\r\n" + rest);
                   },
                   1, 60, "", kNone},
        SegmentRow{"SlowButSteadyBody", 2, 0,
                   [](const std::string& rest) { return Answer::Trickle(Ok(kLength100) + rest, 20, 150); }, 1, kSize,
                   "", kNone},
        // Body framings the component does not read.
        SegmentRow{"ChunkedTitleSegment", 2, 0,
                   [](const std::string& rest) { return Answer::Close(Ok("Transfer-Encoding: chunked\r\n") + Chunked(rest)); },
                   2, 0, "DownloadSegmentProc Transfer-Encoding:chunked refused", kNone},
        SegmentRow{"ChunkedPlainFile", 1, 0,
                   [](const std::string& rest) { return Answer::Close(Ok("Transfer-Encoding: chunked\r\n") + Chunked(rest)); },
                   2, 0, "DownloadSegmentProc Transfer-Encoding:chunked refused", kNone},
        SegmentRow{"ChunkedWithALength", 2, 0,
                   [](const std::string& rest) {
                       // A correct length next to the coding does not rescue the answer, since the
                       // body still has chunk sizes mixed into it. The lower-case name must be
                       // recognised as well, and the log spells it in its usual form.
                       return Answer::Close(Ok(kLength100 + "transfer-encoding: chunked\r\n") + Chunked(rest));
                   },
                   2, 0, "DownloadSegmentProc Transfer-Encoding:chunked refused", kNone},
        SegmentRow{"OtherTransferCoding", 2, 0,
                   [](const std::string& rest) { return Answer::Close(Ok(kLength100 + "Transfer-Encoding: gzip\r\n") + rest); },
                   2, 0, "DownloadSegmentProc Transfer-Encoding:gzip refused", kNone},
        // Statuses that do not carry the file.
        SegmentRow{"MultipleChoicesPage", 2, 0,
                   [](const std::string&) {
                       // The page is 12 + 88 + 14 = 114 bytes and its length field is right, so
                       // nothing but the status marks it as something other than the segment. The
                       // row fixes 300 itself as a refused status.
                       const std::string page = "<html><body>" + std::string(88, 'x') + "</body></html>";
                       return Answer::Close("HTTP/1.1 300 Multiple Choices\r\nContent-Length: " +
                                            std::to_string(page.size()) + "\r\n\r\n" + page);
                   },
                   2, 0, "DownloadSegmentProc StatusCode<200||StatusCode>300 error", kNone},
        SegmentRow{"Redirect", 2, 0,
                   [](const std::string& rest) {
                       // The body and length are those of the true segment, so only the status can
                       // stop them from being stored. A segment request does not follow the
                       // Location, unlike the direct head requests further down.
                       return Answer::Close("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\n" + kLength100 +
                                            "\r\n" + rest);
                   },
                   2, 0, "DownloadSegmentProc StatusCode<200||StatusCode>300 error", kNone},
        SegmentRow{"InterimAnswerFirst", 2, 0,
                   [](const std::string& rest) { return Answer::Close("HTTP/1.1 100 Continue\r\n\r\n" + Ok(kLength100) + rest); },
                   2, 0, "DownloadSegmentProc StatusCode<200||StatusCode>300 error", kNone},
        SegmentRow{"FieldPosingAsTheStatusLine", 2, 0,
                   [](const std::string& rest) {
                       // A field that is named like the status line must not replace the real
                       // status. If it did, this 404 would be read as 200 and its body, which has
                       // the right length, would be stored.
                       return Answer::Close("HTTP/1.1 404 Not Found\r\nStatus-Line: HTTP/1.1 200 OK\r\n" + kLength100 +
                                            "\r\n" + rest);
                   },
                   2, 0, "DownloadSegmentProc StatusCode<200||StatusCode>300 error", kNone},
        SegmentRow{"NotAnHttpStatusLine", 2, 0,
                   [](const std::string& rest) { return Answer::Close("ICY 200 OK\r\n" + kLength100 + "\r\n" + rest); }, 2,
                   0, "DownloadSegmentProc not an HTTP/1.x status line: ICY 200 OK", kNone},
        SegmentRow{"StatusWithoutItsBlank", 2, 0,
                   [](const std::string& rest) { return Answer::Close("HTTP/1.1 200OK\r\n" + kLength100 + "\r\n" + rest); },
                   2, 0, "DownloadSegmentProc not an HTTP/1.x status line", kNone},
        // Content-Length in another letter case, twice, or not a length.
        SegmentRow{"LowerCaseLengthFromTheMiddle", 2, 40,
                   [](const std::string& rest) { return Answer::Close(Ok("content-length: 60\r\n") + rest); }, 1, 60, "",
                   kNone},
        SegmentRow{"TwoEqualLengths", 2, 40,
                   [](const std::string& rest) { return Answer::Close(Ok(kLength60 + "CONTENT-LENGTH: 60\r\n") + rest); },
                   1, 60, "", kNone},
        SegmentRow{"TwoLengthsThatDisagree", 2, 40,
                   [](const std::string& rest) { return Answer::Close(Ok(kLength60 + kLength100) + rest); }, 2, 0,
                   "DownloadSegmentProc Content-Length fields disagree (100) error", kNone},
        SegmentRow{"NegativeLength", 2, 0,
                   [](const std::string& rest) { return Answer::Close(Ok("Content-Length: -1\r\n") + rest); }, 2, 0,
                   "DownloadSegmentProc Content-Length:-1 is not a length error", kNone},
        SegmentRow{"LengthBeyond64Bits", 2, 0,
                   [](const std::string& rest) {
                       // This number is 2^64 + 100. Arithmetic that wraps at 64 bits would turn it
                       // into 100, exactly the segment's size, and the answer would pass; the
                       // overflow has to be noticed while the digits are read.
                       return Answer::Close(Ok("Content-Length: 18446744073709551716\r\n") + rest);
                   },
                   2, 0, "DownloadSegmentProc Content-Length:18446744073709551716 is not a length error", kNone},
        SegmentRow{"LengthWithTrailingText", 2, 0,
                   [](const std::string& rest) { return Answer::Close(Ok("Content-Length: 100abc\r\n") + rest); }, 2, 0,
                   "DownloadSegmentProc Content-Length:100abc is not a length error", kNone},
        // Ranges that do not fit the missing bytes.
        SegmentRow{"RangeStartsElsewhere", 2, 40,
                   [](const std::string& rest) {
                       // The range begins one byte late. Stored from position 40, every byte would
                       // be shifted by one against its true place.
                       return Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 41-99/100\r\n" +
                                            kLength60 + "\r\n" + rest);
                   },
                   2, 0, "DownloadSegmentProc Content-Range:bytes 41-99/100 does not fit", kNone},
        SegmentRow{"RangeOfAnotherSize", 2, 40,
                   [](const std::string& rest) {
                       // Start, end and length all fit the request, and only the total of 200
                       // shows that the peer is talking about a file of another size than the 100
                       // bytes on record.
                       return Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/200\r\n" +
                                            kLength60 + "\r\n" + rest);
                   },
                   2, 0, "DownloadSegmentProc Content-Range:bytes 40-99/200 does not fit", kNone},
        SegmentRow{"RangeShorterThanTheLength", 2, 40,
                   [](const std::string& rest) {
                       // The range covers 89 - 40 + 1 = 50 bytes while the length promises 60, so
                       // the two fields contradict each other even though the start and the total
                       // are right.
                       return Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-89/100\r\n" +
                                            kLength60 + "\r\n" + rest);
                   },
                   2, 0, "DownloadSegmentProc Content-Range:bytes 40-89/100 does not fit", kNone},
        SegmentRow{"PartialAnswerToTheWholeSegment", 2, 0,
                   [](const std::string& rest) {
                       // This answer is consistent in itself, 50 bytes for 50-99, but the request
                       // asked from byte 0. Accepting it would put the second half of the segment
                       // at the front of the file.
                       return Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 50-99/100\r\n"
                                            "Content-Length: 50\r\n\r\n" +
                                            rest.substr(50));
                   },
                   2, 0, "DownloadSegmentProc Content-Range:bytes 50-99/100 does not fit", kNone},
        SegmentRow{"RangeNotInBytes", 2, 40,
                   [](const std::string& rest) {
                       // The numbers are the correct ones, so the row fails only if the unit word
                       // is not looked at.
                       return Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: items 40-99/100\r\n" +
                                            kLength60 + "\r\n" + rest);
                   },
                   2, 0, "DownloadSegmentProc Content-Range:items 40-99/100 does not fit", kNone},
        // Broken heads.
        SegmentRow{"Garbage", 2, 0,
                   [](const std::string&) { return Answer::Close(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00", 8)); }, 2,
                   0, "DownloadSegmentProc DOWNLOADPROCFAILED", kNone},
        SegmentRow{"HeadWithoutItsEndThenClose", 2, 0,
                   [](const std::string&) { return Answer::Close("HTTP/1.1 200 OK\r\n" + kLength100); }, 2, 0,
                   "DownloadSegmentProc DOWNLOADPROCFAILED", platform::kSocketErrorEarlyEnd},
        SegmentRow{"OversizedHead", 2, 0,
                   [](const std::string& rest) {
                       // Each padding line is 7 + 60 + 2 = 69 bytes, so the loop stops after 1015
                       // lines at 70035 bytes. The real length field comes after them all.
                       std::string pad;
                       while (pad.size() < 70000) pad += "X-Pad: " + std::string(60, 'p') + "\r\n";
                       // The connection is held open so that the attempt must end through the size
                       // check, with the message-size error, and not because the peer closed.
                       return Answer::Hold(Ok(pad + kLength100) + rest);
                   },
                   2, 0, "CLmDownloadSocket::Recv ResponseHead too long:", platform::kSocketErrorMessageSize},
        SegmentRow{"ClosedBeforeTheLastByte", 2, 0,
                   [](const std::string& rest) { return Answer::Close(Ok(kLength100) + rest.substr(0, 30)); }, 2, 30,
                   "DownloadSegmentProc DOWNLOADPROCFAILED", platform::kSocketErrorEarlyEnd},
        // Silence and trickles: the idle limit ends the attempt.
        SegmentRow{"SilentPeer", 2, 0, [](const std::string&) { return Answer::Hold(""); }, 2, 0,
                   "CLmDownloadSocket::Recv idle time-out: no complete response head", platform::kSocketErrorTimedOut},
        SegmentRow{"HeadWithoutItsEndHeldOpen", 2, 0,
                   [](const std::string&) { return Answer::Hold("HTTP/1.1 200 OK\r\n" + kLength100); }, 2, 0,
                   "CLmDownloadSocket::Recv idle time-out: no complete response head", platform::kSocketErrorTimedOut},
        SegmentRow{"HeadSentAByteAtATime", 2, 0,
                   [](const std::string& rest) { return Answer::Trickle(Ok(kLength100) + rest, 1, 100); }, 2, 0,
                   "CLmDownloadSocket::Recv idle time-out: no complete response head", platform::kSocketErrorTimedOut},
        SegmentRow{"BodyStallsHalfWay", 2, 0,
                   [](const std::string& rest) { return Answer::Hold(Ok(kLength100) + rest.substr(0, 30)); }, 2, 30,
                   "CLmDownloadSocket::Recv idle time-out: no byte", platform::kSocketErrorTimedOut}),
    [](const ::testing::TestParamInfo<SegmentRow>& param) { return std::string(param.param.name); });

// The rate limit's own waits are not the peer's silence. Paced to 20
// bytes/s with an idle limit of 2 s: the answer's head and 20 bytes, then 40
// bytes (received when the first wait ends, about 3 s in), then the peer
// pauses until about 6 s in, the second wait having ended about 5 s in. Counted
// from the last byte the peer was silent past the limit; counted from the end
// of the wait it was not, and the body arrives whole.
TEST_F(HostileServer, ThePacingWaitDoesNotCountAsIdle) {
    // Both settings are in place before the procedure runs. The second replaces the fixture's 1 s
    // limit for this test only.
    ScopedEnv rate("LMVOD_LIMIT_RATE", "20");
    ScopedEnv idle("LMVOD_IDLE_TIMEOUT", "2");
    PrepareFiles("paced", 0, kSize);
    const std::string rest = Rest(0);
    Answer answer;
    // The second value of a step is the pause after it in milliseconds, and 100 + 5900 gives the 6
    // s named above. The pieces are 20 + 40 + 40 = 100 bytes. The long pause is almost three times
    // the limit of 2 s, but only about 1 s of it is left once the second wait is over.
    answer.steps = {{Ok(kLength100) + rest.substr(0, 20), 100}, {rest.substr(20, 40), 5900}, {rest.substr(60), 0}};
    AnsweringServer server(answer);
    Manager().SetPort(server.Port());
    Manager().SetLinkKind(2);
    Manager().SetHeadLength("0");
    SegmentRequest request = RequestFromRecord("segment");
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);
    ExpectArrived(m_source, 0, kSize);
}

// --- Head-only requests ---------------------------------------------------

using testing::SegmentFile;

// A real segment file (made by ffmpeg) and the size of its head.
const SegmentFile& FixtureSegment() {
    // A function-local static reads the file once, at first use, and the reference stays valid for
    // the rest of the run. The head rows all share it, so it is handed out as const.
    static const SegmentFile file = testing::ReadSegmentFile("video", 1);
    return file;
}

struct HeadRow {
    const char* name;
    // A function and not a finished answer, so that the segment file is read when a test runs and
    // not while the table is being built at program start.
    Answer (*answer)(const SegmentFile& segment);
    int32_t result;
    // Looked at only when result is 1; failed rows are instead held to a file size of 0.
    bool sizeIsTheSegments;  // on success: the head object's file size is the segment's
    const char* logLine;
    int socketError;
};

class HeadRows : public HostileServer, public ::testing::WithParamInterface<HeadRow> {};

// The head object must end up either completely filled or untouched. Success is checked through
// its head size and file size, failure through a file size that is still 0, so a caller cannot
// mistake a refused answer for a usable head.
TEST_P(HeadRows, FillTheHeadOnlyFromAnAnswerThatCarriesIt) {
    const HeadRow& r = GetParam();
    const SegmentFile& segment = FixtureSegment();
    // Without a head size from the fixture file the length given to the manager and the comparison
    // below would mean nothing, so the test stops here.
    ASSERT_GT(segment.head, 0);
    LogCapture log;
    AnsweringServer server(r.answer(segment));
    Manager().SetPort(server.Port());
    // The procedure is told the exact size of the real head, which is what a success must report
    // back through GetHeadSize.
    Manager().SetHeadLength(std::to_string(segment.head));
    CLmMp4Head head;
    Mp4HeadRequest request;
    request.address = "segment";
    request.head = &head;
    request.manager = &Manager();
    int error = 0;
    EXPECT_EQ(RunOnWorker(&DownloadMp4HeadProc, &request, &error), r.result);
    if (r.result == 1) {
        EXPECT_EQ(head.GetHeadSize(), static_cast<uint64_t>(segment.head));
        if (r.sizeIsTheSegments) {
            EXPECT_EQ(head.GetFileSize(), segment.bytes.size());
        }
    } else {
        // Holds even where the answer carried a plausible length: the size may not be stored
        // before the answer has been accepted.
        EXPECT_EQ(head.GetFileSize(), 0u);
    }
    ExpectLineAndError(log, r.logLine, error, r.socketError);
    ExpectDetailOfAFailure(r.result);
    EXPECT_EQ(Manager().GetCurrentSocket(), 0);
}

// Takes a signed 64-bit number so that rows can write lengths beyond any segment, up to INT64_MAX,
// as well as true ones.
std::string LengthField(int64_t length) {
    return "Content-Length: " + std::to_string(length) + "\r\n";
}

// The size limit is pinned from both sides: 4294967296, which is 2^32, is refused here, while the
// full-stream test below announces UINT32_MAX, one less, and gets past that check.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HeadRows,
    ::testing::Values(
        HeadRow{"WholeSegment",
                [](const SegmentFile& s) { return Answer::Close(Ok(LengthField(static_cast<int64_t>(s.bytes.size()))) + s.bytes); },
                1, true, "CheckMp4Head OK", kNone},
        HeadRow{"LowerCaseLength",
                [](const SegmentFile& s) {
                    // Only the head's bytes are sent and the connection then stays open. Success
                    // therefore shows that the procedure stops as soon as the head is complete,
                    // and that the file size comes from the length field and not from counting
                    // bytes.
                    return Answer::Hold("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(s.bytes.size()) +
                                        "\r\n\r\n" + s.bytes.substr(0, static_cast<size_t>(s.head)));
                },
                1, true, "CheckMp4Head OK", kNone},
        HeadRow{"Chunked",
                [](const SegmentFile& s) { return Answer::Close(Ok("Transfer-Encoding: chunked\r\n") + Chunked(s.bytes)); },
                2, false, "DownloadMp4HeadProc Transfer-Encoding:chunked refused", kNone},
        HeadRow{"NoLength", [](const SegmentFile& s) { return Answer::Close(Ok("") + s.bytes); }, 2, false,
                "DownloadMp4HeadProc no Content-Length error", kNone},
        HeadRow{"NegativeLength", [](const SegmentFile& s) { return Answer::Close(Ok("Content-Length: -1\r\n") + s.bytes); },
                2, false, "DownloadMp4HeadProc Content-Length:-1 is not a length error", kNone},
        HeadRow{"LengthOfTheLargest64BitNumber",
                [](const SegmentFile& s) { return Answer::Close(Ok(LengthField(INT64_MAX)) + s.bytes); }, 2, false,
                "DownloadMp4HeadProc Content-Length:9223372036854775807 does not fit a segment size error", kNone},
        HeadRow{"LengthOf4GiB", [](const SegmentFile& s) { return Answer::Close(Ok(LengthField(4294967296)) + s.bytes); },
                2, false, "DownloadMp4HeadProc Content-Length:4294967296 does not fit a segment size error", kNone},
        HeadRow{"TwoLengthsThatDisagree",
                [](const SegmentFile& s) {
                    // The first length is the true one and the second is 99, the value the log
                    // line names. Taking the first and ignoring the second would let this answer
                    // through.
                    return Answer::Close(Ok(LengthField(static_cast<int64_t>(s.bytes.size())) + LengthField(99)) + s.bytes);
                },
                2, false, "DownloadMp4HeadProc Content-Length fields disagree (99) error", kNone},
        HeadRow{"MultipleChoices",
                [](const SegmentFile& s) {
                    // The body is the complete, valid segment, so a procedure that looked for the
                    // head before the status would succeed here.
                    return Answer::Close("HTTP/1.1 300 Multiple Choices\r\n" +
                                         LengthField(static_cast<int64_t>(s.bytes.size())) + "\r\n" + s.bytes);
                },
                2, false, "DownloadMp4HeadProc StatusCode<200||StatusCode>300 error", kNone},
        HeadRow{"MoreBytesThanTheLengthWithoutAHead",
                [](const SegmentFile&) {
                    // A free atom that never ends, well past the length the
                    // answer gives.
                    std::string junk("\x00\x10\x00\x00" "free", 8);
                    // With the 8 bytes above this makes 20008 bytes, about four times the 5000 the
                    // answer announces. The procedure has to give up at the announced length,
                    // since no head can follow within it.
                    junk += std::string(20000, '\x33');
                    // Held open, so that the stop comes from counting bytes against the length and
                    // not from the peer's close.
                    return Answer::Hold(Ok(LengthField(5000)) + junk);
                },
                2, false, "DownloadMp4HeadProc no complete head within the 5000 bytes of the segment error", kNone},
        HeadRow{"SilentAfterItsHead",
                [](const SegmentFile& s) {
                    // The 100 bytes must be fewer than the segment's head, or the procedure would
                    // have all it needs and succeed. Because the response head was complete, the
                    // log speaks of no byte and not of a missing response head.
                    return Answer::Hold(Ok(LengthField(static_cast<int64_t>(s.bytes.size()))) + s.bytes.substr(0, 100));
                },
                2, false, "CLmDownloadSocket::Recv idle time-out: no byte", platform::kSocketErrorTimedOut},
        HeadRow{"HeadSentAByteAtATime",
                [](const SegmentFile& s) {
                    // The status line alone is 17 bytes, about 1.7 s at this pace, so the limit of
                    // 1 s always ends the attempt inside the response head.
                    return Answer::Trickle(Ok(LengthField(static_cast<int64_t>(s.bytes.size()))) + s.bytes, 1, 100);
                },
                2, false, "CLmDownloadSocket::Recv idle time-out: no complete response head",
                platform::kSocketErrorTimedOut}),
    [](const ::testing::TestParamInfo<HeadRow>& param) { return std::string(param.param.name); });

// An answer whose head never ends inside the 64 MiB the head stream takes:
// the procedure stops when the stream is full instead of reading on for as
// long as the peer sends.
TEST_F(HostileServer, HeadOnlyAnswerStopsWhenTheHeadStreamIsFull) {
    LogCapture log;
    // A free atom of 2 GiB that the peer goes on sending: 256 MiB in 1 MiB
    // pieces, unless the client goes first.
    Answer endless;
    // The literal is split before "free" because a hex escape takes in all hex digits that follow,
    // and the f would become part of it. The length is the largest that still passes as a segment
    // size, so that the full stream, not the length check, ends the attempt.
    endless.steps.push_back({Ok(LengthField(UINT32_MAX)) + std::string("\x7f\xff\xff\xff" "free", 8), 0, 1});
    // The last value is the number of repeats: 256 pieces of 1 MiB, four times what the stream
    // takes. A procedure that never stopped would end with a different log line instead of running
    // forever.
    endless.steps.push_back({std::string(1 << 20, '\x44'), 0, 256});
    AnsweringServer server(endless);
    EXPECT_EQ(RunKind(kDownloadMp4HeadProcKind, server.Port()), 2);
    // Result 2 alone would not tell this stop from other failures, so the log line has to confirm
    // the reason.
    EXPECT_TRUE(LoggedLineStartingWith(log, "DownloadMp4HeadProc head buffer full at ")) << "no stop at 64 MiB";
    // Stays 0 if no line matches, which then fails the lower bound below. If several lines
    // matched, the last would count.
    int64_t at = 0;
    for (const std::string& line : log.Lines())
        if (line.rfind("DownloadMp4HeadProc head buffer full at ", 0) == 0)
            at = StringToInt64(line.c_str() + std::string("DownloadMp4HeadProc head buffer full at ").size(), 10);
    // The stop may not come early, only within the last 64 KiB below the limit, and may overshoot
    // by at most one data buffer, because bytes arrive in pieces and a piece can cross the limit.
    EXPECT_GT(at, CLmMp4Head::kMaxStreamSize - 65536);
    EXPECT_LE(at, CLmMp4Head::kMaxStreamSize + CLmDownloadSocket::kDataBufferSize);
}

// --- Direct head requests -------------------------------------------------

struct DirectRow {
    const char* name;
    // Stored as a finished value, unlike in the other two tables: these answers are built from
    // literals and need neither the source bytes nor the segment file.
    Answer answer;
    int32_t result;
    // Read only when result is 1; failed rows leave it empty and must give back no fields at all.
    const char* length;  // the Content-Length the fields give on success
    const char* logLine;
    int socketError;
};

class DirectRows : public HostileServer, public ::testing::WithParamInterface<DirectRow> {};

// The caller may see response fields only when the answer is a file's. Many refused rows carry a
// length of their own, and the check for an empty field map proves that none of it leaks out.
TEST_P(DirectRows, TakeTheFieldsOnlyFromAFileAnswer) {
    const DirectRow& r = GetParam();
    LogCapture log;
    AnsweringServer server(r.answer);
    HeadRequest request;
    // The port travels in the address here, so the manager's own port is not set as it is for the
    // accelerator requests.
    request.address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file.bin";
    request.manager = &Manager();
    int error = 0;
    EXPECT_EQ(RunOnWorker(&RequestHeadProc, &request, &error), r.result);
    if (r.result == 1) {
        // The same spelling is looked up for every row, so the lower-case row passes only if the
        // letter case of the peer's field name makes no difference.
        const auto it = request.responseFields.find("Content-Length");
        // Must be an ASSERT, because the next line reads through the iterator.
        ASSERT_NE(it, request.responseFields.end());
        EXPECT_EQ(it->second, r.length);
    } else {
        // Covers followed redirects too: the 900 on the 301 answer must not remain when the
        // request to its Location fails.
        EXPECT_TRUE(request.responseFields.empty());
    }
    ExpectLineAndError(log, r.logLine, error, r.socketError);
    ExpectDetailOfAFailure(r.result);
    EXPECT_EQ(Manager().GetCurrentSocket(), 0);
}

// Most answers are held open without a body, so a success shows that the head alone completes the
// request and that the 900 bytes are not waited for. The followed redirect points to a port where
// the connect is refused; that error, together with the log line, proves that the second
// connection was really tried.
INSTANTIATE_TEST_SUITE_P(
    Hostile, DirectRows,
    ::testing::Values(
        DirectRow{"FileAnswer", Answer::Hold(Ok("Content-Length: 900\r\n")), 1, "900", "", kNone},
        DirectRow{"LowerCaseLength", Answer::Hold(Ok("content-length: 900\r\n")), 1, "900", "", kNone},
        // A redirect is followed; its own fields are never the answer.
        DirectRow{"Redirect",
                  Answer::Hold("HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: "
                               "900\r\n\r\n"),
                  2, "", "RequestHeadProc redirect 1 of at most 5: 301 to http://127.0.0.1:1/",
                  platform::kSocketErrorConnectionRefused},
        // A redirect without a usable Location is no file, whatever its
        // Content-Length says.
        DirectRow{"RedirectWithoutLocation", Answer::Hold("HTTP/1.1 302 Found\r\nContent-Length: 900\r\n\r\n"), 2,
                  "", "RequestHeadProc StatusCode<200||StatusCode>300 error", kNone},
        DirectRow{"RedirectWithAnEmptyLocation",
                  Answer::Hold("HTTP/1.1 301 Moved Permanently\r\nLocation:\r\nContent-Length: 5\r\n\r\nhello"), 2,
                  "", "RequestHeadProc StatusCode<200||StatusCode>300 error", kNone},
        DirectRow{"RedirectWithABlankLocation",
                  Answer::Hold("HTTP/1.1 302 Found\r\nLocation:  \t \r\nContent-Length: 1073741824\r\n\r\n"), 2,
                  "", "RequestHeadProc StatusCode<200||StatusCode>300 error", kNone},
        DirectRow{"SeeOtherWithABlankLocation",
                  Answer::Hold("HTTP/1.1 303 See Other\r\nLocation: \r\nContent-Length: 900\r\n\r\n"), 2, "",
                  "RequestHeadProc StatusCode<200||StatusCode>300 error", kNone},
        DirectRow{"RedirectToAnotherScheme",
                  Answer::Hold("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 900\r\n\r\n"), 2,
                  "", "RequestHeadProc redirect 302 to an unusable Location ftp://127.0.0.1/x error", kNone},
        DirectRow{"RedirectWithAControlCharacter",
                  Answer::Hold("HTTP/1.1 307 Temporary Redirect\r\nLocation: /a\tb\r\n\r\n"), 2, "",
                  "RequestHeadProc redirect 307 to an unusable Location", kNone},
        DirectRow{"NotModifiedIsNoRedirect",
                  Answer::Hold("HTTP/1.1 304 Not Modified\r\nLocation: /file.bin\r\n\r\n"), 2, "",
                  "RequestHeadProc StatusCode<200||StatusCode>300 error", kNone},
        DirectRow{"MultipleChoices", Answer::Hold("HTTP/1.1 300 Multiple Choices\r\nContent-Length: 900\r\n\r\n"), 2, "",
                  "RequestHeadProc StatusCode<200||StatusCode>300 error", kNone},
        DirectRow{"Chunked", Answer::Hold(Ok("Transfer-Encoding: chunked\r\n")), 2, "",
                  "RequestHeadProc Transfer-Encoding:chunked refused", kNone},
        DirectRow{"TwoLengthsThatDisagree", Answer::Hold(Ok("Content-Length: 900\r\ncontent-length: 901\r\n")), 2, "",
                  "RequestHeadProc Content-Length fields disagree (901) error", kNone},
        DirectRow{"NegativeLength", Answer::Hold(Ok("Content-Length: -1\r\n")), 2, "",
                  "RequestHeadProc Content-Length:-1 is not a length error", kNone},
        DirectRow{"ClosedBeforeTheHeadEnds", Answer::Close("HTTP/1.1 200 OK\r\nContent-Le"), 2, "", "",
                  platform::kSocketErrorEarlyEnd},
        DirectRow{"SilentPeer", Answer::Hold(""), 2, "", "CLmDownloadSocket::Recv idle time-out: no complete response head",
                  platform::kSocketErrorTimedOut},
        DirectRow{"HeadSentAByteAtATime", Answer::Trickle(Ok("Content-Length: 900\r\n"), 1, 100), 2, "",
                  "CLmDownloadSocket::Recv idle time-out: no complete response head", platform::kSocketErrorTimedOut}),
    [](const ::testing::TestParamInfo<DirectRow>& param) { return std::string(param.param.name); });

// A redirect whose Location is blank says so in the detail, with who sent it.
TEST_F(HostileServer, ARedirectWithABlankLocationSaysSo) {
    // The three blanks after the colon are trimmed away, which leaves an empty value. The field is
    // present but useless, and the detail has to say that instead of only naming the status.
    AnsweringServer server(Answer::Hold("HTTP/1.1 302 Found\r\nLocation:   \r\nContent-Length: 5\r\n\r\nhello"));
    HeadRequest request;
    request.address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file.bin";
    request.manager = &Manager();
    EXPECT_EQ(RunOnWorker(&RequestHeadProc, &request), 2);
    EXPECT_TRUE(request.responseFields.empty());
    const StopDetail& detail = Manager().GetStopDetail();
    // The cause is the answer and not the HTTP status, since what failed is the missing target of
    // the redirect.
    EXPECT_EQ(detail.cause, kStopCauseAnswer);
    // The text names the sender and the path that was asked for, so a reader can tell which server
    // sent the useless redirect.
    EXPECT_EQ(detail.text, "redirect 302 from 127.0.0.1:" + std::to_string(server.Port()) +
                               " for /file.bin with an empty Location");
}

// A link's fragment stays on the client's side: the request line asks for
// the path (and query) only.
TEST_F(HostileServer, TheFragmentIsNotSent) {
    AnsweringServer server(Answer::Hold(Ok("Content-Length: 900\r\n")));
    HeadRequest request;
    // Holds both a query and a fragment, so the test shows that the cut is made at the # and not
    // already at the question mark.
    request.address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file.bin?v=2#t=10";
    request.manager = &Manager();
    EXPECT_EQ(RunOnWorker(&RequestHeadProc, &request), 1);
    const std::vector<std::string> heads = server.Requests();
    // Guards the access to the first element below.
    ASSERT_EQ(heads.size(), 1u);
    // Comparing the first line up to its line break as a whole also catches a fragment that was
    // encoded or left behind as a lone #.
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /file.bin?v=2 HTTP/1.1");
}

// The idle limit does not stand in the way of an abort: a host's Abort ends
// a request to a silent peer at once, with the default limit of a minute.
TEST_F(HostileServer, AbortEndsARequestToASilentPeerAtOnce) {
    // Takes the variable away for this test, because with the fixture's limit of 1 s the request
    // could end by itself and hide an abort that does not work.
    ScopedEnv defaultIdle("LMVOD_IDLE_TIMEOUT", std::nullopt);
    LogCapture log;
    AnsweringServer server(Answer::Hold(""));
    HeadRequest request;
    request.address = "http://127.0.0.1:" + std::to_string(server.Port()) + "/file.bin";
    request.manager = &Manager();
    Manager().SetReConnectNum(2);
    ASSERT_EQ(Manager().AddDownloadProc(&request, kRequestHeadProcKind), 1);
    // The manager itself runs on the worker, not just the procedure, so that Abort takes the same
    // path as in a host.
    platform::ThreadHandle worker = StartManagerOnWorker();
    ASSERT_TRUE(worker);
    // Kept for the log check below, which expects the abort line to carry exactly this id.
    const uint32_t id = m_workerId;
    const auto start = std::chrono::steady_clock::now();
    // Aborting before the request has reached the peer would test something else, such as an abort
    // during the connect. The loop waits at most 10 s and keeps this thread's messages moving
    // meanwhile.
    while (server.Requests().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        platform::PumpMessages(5);
    // If the request never arrived there is no waiting receive to abort, and the timing below
    // would prove nothing.
    ASSERT_EQ(server.Requests().size(), 1u);
    // Taken just before the call, so the time measured covers the abort and the worker's end but
    // not the start-up above.
    const auto abortAt = std::chrono::steady_clock::now();
    EXPECT_EQ(Manager().Abort(), 1);
    while (platform::WaitForThread(worker, 0) != platform::kWaitObject0) platform::PumpMessages(5);
    // The bound is generous for slow machines yet far below the idle limit of 60 s, so an attempt
    // that ended only through that limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - abortAt, std::chrono::seconds(20));
    // An abort has its own result, 0, apart from the 1 of a success and the 2 of a failure.
    EXPECT_EQ(ManagerResult(), 0);
    EXPECT_EQ(log.Count("RequestHeadProc ABORT id:" + std::to_string(id)), 1);
    // Together with the abort line this shows which of the two ways ended the attempt.
    EXPECT_FALSE(LoggedLineStartingWith(log, "CLmDownloadSocket::Recv idle time-out"));
    // Gives the abort-checking thread up to 5 s to log its return before the objects of this test
    // go out of scope. Nothing is asserted about it, so a late thread does not fail the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.Contains("CheckAbortThreadProc Return") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// --- What a failure says --------------------------------------------------

// The detail that a failed attempt leaves for the stop report, as a host
// reads it (ILmDownloadStopDetail): who refused what, what ended early, who
// went silent. The segment rows ask for bytes 40 to 99 of 100.
struct DetailRow {
    const char* name;
    int32_t kind;  // the procedure
    Answer answer;
    int32_t cause;
    // Compared in full after the port is filled in, so changing the wording of a message means
    // changing its row.
    const char* text;  // "{port}": the peer's port
    // 0 unless the status itself was the reason: the rows that fail in the body of a 206 answer
    // expect 0 here.
    int32_t httpStatus;
};

// GoogleTest finds this overload through the namespace of DetailRow when it prints a parameter.
// Without it the struct would be shown as raw bytes, pointers included.
void PrintTo(const DetailRow& r, std::ostream* out) { *out << r.name; }

class DetailRows : public HostileServer, public ::testing::WithParamInterface<DetailRow> {};

TEST_P(DetailRows, SayWhatFailed) {
    const DetailRow& r = GetParam();
    AnsweringServer server(r.answer);
    EXPECT_EQ(RunKind(r.kind, server.Port()), 2);
    // The system error is 0 for every row, time-outs included, because the idle limit is the
    // component's own decision and not an error of a system call. Errors from the system are
    // tested with the refused connect below.
    ExpectDetail(r.cause, r.text, server.Port(), r.httpStatus, 0);
}

// Two rows send the same 25 of 60 bytes and differ only in what follows: a close is blamed on the
// answer, silence on the network. The "1 s" in the texts is the fixture's idle limit, and the
// redirect loop shows a relative Location turned into a full address before it is compared.
INSTANTIATE_TEST_SUITE_P(
    Hostile, DetailRows,
    ::testing::Values(
        DetailRow{"NotFoundFromTheLinksServer", kRequestHeadProcKind,
                  Answer::Hold("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"), kStopCauseHttpStatus,
                  "404 Not Found from 127.0.0.1:{port} for /movie.mp4", 404},
        DetailRow{"SilentLinkServer", kRequestHeadProcKind, Answer::Hold(""), kStopCauseNetwork,
                  "no answer head from 127.0.0.1:{port} within 1 s", 0},
        DetailRow{"RedirectLoop", kRequestHeadProcKind,
                  Answer::Hold("HTTP/1.1 302 Found\r\nLocation: /movie.mp4\r\n\r\n"), kStopCauseAnswer,
                  "redirect loop: http://127.0.0.1:{port}/movie.mp4 was asked before", 0},
        DetailRow{"ServerErrorFromTheAccelerator", kDownloadSegmentProcKind,
                  Answer::Close("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"),
                  kStopCauseHttpStatus, "503 Service Unavailable from the accelerator at 127.0.0.1:{port}", 503},
        DetailRow{"ShortSegmentAnswer", kDownloadSegmentProcKind,
                  Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\n"
                                "Content-Length: 60\r\n\r\n" + std::string(25, 'x')),
                  kStopCauseAnswer, "the answer ended after 25 of 60 bytes", 0},
        DetailRow{"SegmentBodyStalls", kDownloadSegmentProcKind,
                  Answer::Hold("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\n"
                               "Content-Length: 60\r\n\r\n" + std::string(25, 'x')),
                  kStopCauseNetwork, "the accelerator at 127.0.0.1:{port} sent nothing for 1 s", 0},
        DetailRow{"RangeOfOtherBytes", kDownloadSegmentProcKind,
                  Answer::Close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 41-99/100\r\n"
                                "Content-Length: 60\r\n\r\n"),
                  kStopCauseAnswer, "the answer's Content-Range: bytes 41-99/100 does not fit the missing bytes 40-99/100",
                  0},
        DetailRow{"HeadOnlyAnswerWithoutALength", kDownloadMp4HeadProcKind,
                  Answer::Close("HTTP/1.1 200 OK\r\n\r\n" + std::string(50, 'x')), kStopCauseAnswer,
                  "the head-only answer from the accelerator at 127.0.0.1:{port} has no Content-Length", 0},
        DetailRow{"ClosedWithoutAnAnswer", kDownloadMp4HeadProcKind, Answer::Close(""), kStopCauseAnswer,
                  "the accelerator at 127.0.0.1:{port} closed the connection without an answer", 0}),
    [](const ::testing::TestParamInfo<DetailRow>& param) { return std::string(param.param.name); });

// A connect that nobody takes names the address and carries the system's
// error, to the link's own server and to the accelerator alike.
TEST_F(HostileServer, RefusedConnectSaysByWhom) {
    // Listening once and closing again yields a port number that was free a moment ago, so the
    // connect is refused at once and needs no time-out.
    uint16_t port = 0;
    ::close(testing::ListenOnLoopback(&port));  // a port that nothing listens on
    EXPECT_EQ(RunKind(kRequestHeadProcKind, port), 2);
    ExpectDetail(kStopCauseNetwork, "connection refused by 127.0.0.1:{port}", port, 0, ECONNREFUSED);
    // Runs on the same manager as the first attempt, so the second detail must fully replace the
    // first. The texts differ only in naming the accelerator.
    EXPECT_EQ(RunKind(kDownloadSegmentProcKind, port), 2);
    ExpectDetail(kStopCauseNetwork, "connection refused by the accelerator at 127.0.0.1:{port}", port, 0,
                 ECONNREFUSED);
}

// --- The idle limit setting -----------------------------------------------

TEST(IdleTimeoutSetting, WholeSecondsFromTheEnvironmentOrTheFileElseTheDefault) {
    test_support::TempDir dir;  // no LmVodDownload.ini there yet
    // This directory is where the ini file is looked for. It is a setting of the whole process, so
    // it is put back at the end of the test.
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    // Accepted values run from 1 to 86400 seconds and come back in milliseconds, so "300" gives
    // 300000. Anything else, a leading blank or a fraction included, yields the default of 60000
    // and a log line; an absent variable yields the same default without one.
    const struct {
        std::optional<std::string> value;
        int64_t milliseconds;
        bool refused;
    } cases[] = {
        {std::nullopt, 60000, false}, {"1", 1000, false},   {"300", 300000, false}, {"86400", 86400000, false},
        {"0", 60000, true},           {"-5", 60000, true},  {"1.5", 60000, true},   {"86401", 60000, true},
        {"ten", 60000, true},         {" 5", 60000, true},  {"9999999", 60000, true},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so that a refusal logged for an earlier value cannot
        // satisfy or spoil a later one.
        LogCapture log;
        ScopedEnv env("LMVOD_IDLE_TIMEOUT", c.value);
        EXPECT_EQ(ReadIdleTimeoutSetting(), c.milliseconds) << c.value.value_or("(none)");
        EXPECT_EQ(LoggedLineStartingWith(log, "RequestSettings IdleTimeout refused: "), c.refused)
            << c.value.value_or("(none)");
    }
    // Written only after the loop, since its 7 seconds would otherwise replace the default in the
    // case without a variable.
    dir.Write("LmVodDownload.ini", "[Network]\nIdleTimeout=7\n");
    {
        ScopedEnv env("LMVOD_IDLE_TIMEOUT", std::nullopt);
        EXPECT_EQ(ReadIdleTimeoutSetting(), 7000);
    }
    {
        // The file still says 7 while this runs, so 3000 shows the order in which the two sources
        // are asked.
        ScopedEnv env("LMVOD_IDLE_TIMEOUT", "3");  // the variable wins
        EXPECT_EQ(ReadIdleTimeoutSetting(), 3000);
    }
    // The EXPECT checks above do not leave the test when they fail, so this line is reached either
    // way and later tests do not see the temporary directory.
    platform::SetHostExecutableDirectoryForTesting("");
}

}  // namespace
}  // namespace lmvod
