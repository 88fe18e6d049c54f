// The three request procedures against the stand-in accelerator and content
// network (tools/standin/lmvod_standin.py) over real sockets, with the real
// notification window on this test's thread (the host thread) and each
// procedure on a worker thread of its own. Every case checks what reached the
// data file and the resume record, not only the result.
#include "transfer/request_procs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_exchange.h"
#include "stand_in_json.h"
#include "standin_process.h"
#include "component/download_object.h"
#include "component/notification_window.h"
#include "link/url_encode.h"
#include "log/text_routines.h"
#include "mp4/mp4_head.h"
#include "platform/dynamic_library.h"
#include "platform/message_window.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/download_manage.h"
#include "transfer/request_settings.h"
#include "transfer/proc_fixture.h"
#include "transfer/scripted_server.h"

namespace lmvod {
namespace {

using itest::Json;
using itest::JsonArray;
using itest::JsonInt;
using itest::JsonString;
using itest::StandInProcess;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;
using testing::ProgressRecorder;
using testing::ReadFileBytes;

constexpr char kTitle[] = "av2";
constexpr char kSmallHeadTitle[] = "video";  // heads of 919 bytes: well inside one receive
constexpr char kBigFile[] = "big.bin";
// 2 MiB + 524288 + 1234 = 2622674 bytes: two whole pieces of 1048576 and a rest of 525522. A size
// that is a multiple of 1 MiB would leave the write of the rest untested.
constexpr int64_t kBigFileSize = 2 * 1048576 + 524288 + 1234;
constexpr char kUserAgent[] = "LmVodDownload-test/2.0";
constexpr char kReferer[] = "http://player.test.invalid/watch";

// Text between the first "url=" and the first of the given marks after it.
std::string UrlParameter(const std::string& address, const std::string& nextMark) {
    // The address must contain "url=": find's npos is not checked. If nextMark is missing, the
    // count becomes huge and substr stops at the end of the string. From "/p?url=abc&headlength=9"
    // with the mark "&headlength=" the result is "abc". The value is cut out as it stands, still
    // percent-encoded, because the procedures put it into their request line unchanged.
    const size_t from = address.find("url=") + 4;
    return address.substr(from, address.find(nextMark, from) - from);
}

struct Suite {
    std::unique_ptr<ScopedEnv> secret;
    TempDir titles;
    StandInProcess standin;
    Json play;       // play information of kTitle
    Json smallPlay;  // of kSmallHeadTitle
    std::vector<uint8_t> bigFile;
};
// Set by SetUpTestSuite and deleted by TearDownTestSuite. The helpers below dereference it without
// a check, so they may be called only between the two.
Suite* g_suite = nullptr;

// Reports a failed exchange with EXPECT, not ASSERT, because ASSERT needs a function that returns
// void. The case therefore runs on with whatever answer came back.
std::string Control(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::string error;
    const std::string answer =
        itest::ControlRequest(g_suite->standin.GetPorts().control, method, target, body, error);
    EXPECT_TRUE(error.empty()) << error;
    return answer;
}

// A text that is not a JSON object fails the case but is still returned, so callers check the
// shape or the size before they index into it.
Json ControlJson(const std::string& target) {
    const std::string text = Control("GET", target);
    Json value = itest::ParseJson(text);
    EXPECT_TRUE(value.is_object()) << text;
    return value;
}

// The accelerator's record, oldest first.
Json RuvoRequests() {
    return JsonArray(ControlJson("/requests?server=ruvo"), "requests");
}

Json CdnRequests() {
    return JsonArray(ControlJson("/requests?server=cdn"), "requests");
}

class RequestProcs : public testing::ProcFixture {
protected:
    static void SetUpTestSuite() {
        g_suite = new Suite;
        g_suite->secret = std::make_unique<ScopedEnv>("LMVOD_ACCESS_SECRET", "It5Gr8x");
        const auto root = g_suite->titles.Path();
        for (const char* title : {kTitle, kSmallHeadTitle})
            std::filesystem::copy(std::filesystem::path(LMVOD_SOURCE_DIR) / "tests/fixtures/mp4" / title,
                                  root / title, std::filesystem::copy_options::recursive);
        g_suite->bigFile.resize(kBigFileSize);
        // A linear congruential generator with a fixed seed, so the file is the same on each run.
        // The arithmetic wraps modulo 2^32. Bits 16 to 23 are taken because the low bits of such a
        // generator repeat after a short period. The first step gives x = 3554416254, and so a
        // first byte of 220. With content like this, a piece written at the wrong offset shows up
        // in the comparison.
        uint32_t x = 12345;
        for (uint8_t& b : g_suite->bigFile) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        std::ofstream(root / kBigFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(g_suite->bigFile.data()), kBigFileSize);

        // Start answers with an error text; an empty one means the process runs. The play
        // information below can be fetched only after that, since it comes over the control port.
        const std::string error = g_suite->standin.Start(root.string(), {});
        ASSERT_TRUE(error.empty()) << error;
        g_suite->play = ControlJson(std::string("/play/") + kTitle);
        g_suite->smallPlay = ControlJson(std::string("/play/") + kSmallHeadTitle);
        ASSERT_TRUE(g_suite->play.is_object() && g_suite->smallPlay.is_object());
        ASSERT_NE(testing::HostWindow(), 0u);
    }

    static void TearDownTestSuite() {
        delete g_suite;
        g_suite = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(g_suite, nullptr);
        ASSERT_TRUE(g_suite->standin.IsRunning());
        Control("POST", "/reset");
        ProcFixture::SetUp();
        Manager().SetPort(g_suite->standin.GetPorts().ruvo);
    }

    // Returns a reference into the Json that the caller passed. The cases pass g_suite's own,
    // which outlives them, so they can hold the reference while the transfer runs.
    static const Json& Segment(const Json& play, size_t index) {
        return play.at("segments").at(index);
    }

    // An empty text adds nothing, which lets a table of cases use "" for an undisturbed answer. A
    // fault has to be added before the procedure connects.
    void AddFault(const std::string& json) {
        if (!json.empty()) Control("POST", "/faults", json);
    }

    // The plain link of kBigFile, and its percent-encoded form as the task
    // driver puts it into a download-by-URL request.
    static std::string BigFileLink() {
        return "http://" + g_suite->standin.GetPorts().serverHost + "/" + std::string(kBigFile);
    }
    static std::string BigFileAddress() {
        const std::string plain = BigFileLink();
        // Percent-encoding turns one byte into at most three, and one more is needed for the
        // terminating zero: a link of 10 characters needs up to 31 bytes. The encoder fills a C
        // buffer, so the string is cut back at the first zero afterwards; otherwise the padding
        // would travel with the address.
        std::string encoded(3 * plain.size() + 1, '\0');
        EXPECT_TRUE(UrlEncodeKeepMarks(plain, encoded.data(), encoded.size()));
        encoded.resize(encoded.find('\0'));
        return encoded;
    }
};

// --- Segments --------------------------------------------------------------

struct SegmentCase {
    const char* name;
    const char* fault;     // a fault for the stand-in, or ""
    double start;          // where the record starts, as a share of the segment
    int64_t sizeDelta;     // added to the record's total (a record the server disagrees with)
    int32_t result;
    const char* written;   // "rest", "none", or a byte count
    const char* logLine;   // a line the attempt must log (prefix), or ""
};

class SegmentAnswers : public RequestProcs, public ::testing::WithParamInterface<SegmentCase> {};

// Runs one attempt against the prepared record and data file, then checks four things: the result,
// the bytes and the saved record, the request the accelerator saw, and the log.
TEST_P(SegmentAnswers, LandBytesOnlyWhereTheyBelong) {
    const SegmentCase& c = GetParam();
    LogCapture log;
    const Json& seg = Segment(g_suite->play, 1);
    const std::vector<uint8_t> source = ReadFileBytes(
        (g_suite->titles.Path() / kTitle / "segments/1.mp4").string());
    const int64_t size = static_cast<int64_t>(source.size());
    // The play information and the fixture file must agree on the size. The start, the record's
    // total and the expected bytes are all worked out from the file, while the addresses come from
    // the play information.
    ASSERT_EQ(JsonInt(seg, "size"), size);
    // The cast drops the fraction: a share of 0.5 of a 1001-byte segment starts the record at byte
    // 500.
    const int64_t start = static_cast<int64_t>(c.start * static_cast<double>(size));
    PrepareFiles("segment 1", start, size + c.sizeDelta);
    // The link kind selects the request form: 2 gives /ruvoplaybyopen, which also carries the head
    // length, and 1 gives /ruvodownloadbyurl, as the byte-for-byte case below shows.
    Manager().SetLinkKind(2);
    Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
    Manager().SetCurrentAddress(JsonString(seg, "plain_address"));
    AddFault(c.fault);

    // Made after PrepareFiles, because the request starts out from the record as it stands at this
    // moment.
    SegmentRequest request = RequestFromRecord(UrlParameter(JsonString(seg, "ruvo_range"), "&headlength="));
    const int32_t result = RunOnWorker(&DownloadSegmentProc, &request);
    EXPECT_EQ(result, c.result);

    int64_t written = 0;
    if (std::string(c.written) == "rest") {
        written = size - start;
    } else if (std::string(c.written) != "none") {
        written = std::stoll(c.written);
    }
    // With a changed total the record no longer describes source, so that case is checked directly
    // on the file and the record instead of through ExpectArrived.
    if (c.sizeDelta == 0) {
        ExpectArrived(source, start, written);
    } else {
        // Nothing may have moved: the file is untouched and the record as
        // it was.
        const std::vector<uint8_t> data = ReadFileBytes(m_dataPath);
        // If the count of fill bytes equals the file's length, no byte was overwritten, neither in
        // the segment's region nor around it.
        EXPECT_EQ(std::count(data.begin(), data.end(), kFill), static_cast<long>(data.size()));
        EXPECT_EQ(RecordOnDisk().curdownloadbytes, start);
        // The two positions move together: curdownloadbytes counts from the start of the segment,
        // curfileoffset from the start of the data file. They differ by kRegionStart.
        EXPECT_EQ(RecordOnDisk().curfileoffset, kRegionStart + start);
    }
    // The request asked for the rest of the segment.
    const Json requests = RuvoRequests();
    // Holds for the refused answers too: they are refused after the request went out, and the
    // procedure does not retry by itself. The check is fatal because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    // The line breaks on both sides make this match a complete header line. Without the closing
    // one, "bytes=50-" would also match a range with an end, such as "bytes=50-99".
    EXPECT_NE(JsonString(requests[0], "head").find("\r\nRange:bytes=" + std::to_string(start) + "-\r\n"),
              std::string::npos);
    if (*c.logLine) {
        bool found = false;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The table can then leave out the variable tail of a log line, such as an address or a
        // count.
        for (const std::string& line : log.Lines()) found = found || line.rfind(c.logLine, 0) == 0;
        EXPECT_TRUE(found) << c.logLine;
    }
    // A request procedure that ends leaves no current socket behind.
    EXPECT_EQ(Manager().GetCurrentSocket(), 0);
}

// RangeIgnored gets the whole segment although half was asked for: the first half is skipped and
// the rest lands where it belongs. ClosedEarly keeps its 5000 bytes although the attempt fails. In
// ContentLengthFitsNothing, take a segment of 1000 bytes: the record says 1010 and starts at 500,
// so 510 are missing, while the server announces 500. That is neither the missing part nor the
// whole, and nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Segment, SegmentAnswers,
    ::testing::Values(
        SegmentCase{"Whole", "", 0.0, 0, 1, "rest", "DownloadSegmentProc RequestHead:GET /ruvoplaybyopen?url="},
        SegmentCase{"ResumedWithRangeHonoured", "", 0.5, 0, 1, "rest", ""},
        SegmentCase{"RangeIgnored", R"({"kind":"ignore_range"})", 0.5, 0, 1, "rest", "SetIgnoreData "},
        SegmentCase{"ClosedEarly", R"({"kind":"close_after","bytes":5000})", 0.0, 0, 2, "5000",
                    "DownloadSegmentProc DOWNLOADPROCFAILED"},
        SegmentCase{"NotFound", R"({"kind":"status","status":404})", 0.25, 0, 2, "none",
                    "DownloadSegmentProc StatusCode<200||StatusCode>300 error"},
        SegmentCase{"NoStatusLine", R"({"kind":"no_status_line"})", 0.25, 0, 2, "none",
                    "DownloadSegmentProc StatusCode<200||StatusCode>300 error"},
        SegmentCase{"WrongContentRange", R"({"kind":"wrong_content_range"})", 0.5, 0, 2, "none",
                    "DownloadSegmentProc Content-Range:"},
        SegmentCase{"ContentLengthFitsNothing", "", 0.5, 10, 2, "none", "DownloadSegmentProc Content-Length:"}),
    [](const ::testing::TestParamInfo<SegmentCase>& param) { return std::string(param.param.name); });

// The accelerator sends the whole body but leaves the connection open, so no end of stream tells
// the procedure that it is done. It has to conclude this from its own count once a receive times
// out.
TEST_F(RequestProcs, SegmentKeptOpenEndsAfterOneTimeOutWithTheCountLine) {
    LogCapture log;
    const Json& seg = Segment(g_suite->play, 0);
    const int64_t size = JsonInt(seg, "size");
    PrepareFiles("segment 0", 0, size);
    Manager().SetLinkKind(2);
    Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
    AddFault(R"({"kind":"keep_open","seconds":20})");
    log.Clear();  // the control request's own exchange
    SegmentRequest request = RequestFromRecord(UrlParameter(JsonString(seg, "ruvo_range"), "&headlength="));
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);
    // The line belongs to a receive time-out. Exactly one with the full count means that the
    // procedure stopped at the first time-out after the last byte and did not wait for another, or
    // for the 20 seconds of the fault.
    EXPECT_EQ(log.Count("nRecv:" + std::to_string(size) + " nNeedDownloadBytes:" + std::to_string(size)), 1);
    EXPECT_FALSE(log.Contains("CLmDownloadSocket::Recv == 0"));  // it never saw the end of the stream
    // Progress went out at the end with the whole count.
    ASSERT_FALSE(m_progress.calls.empty());
    EXPECT_EQ(m_progress.calls.back().progress, static_cast<uint32_t>(size));
    EXPECT_EQ(m_progress.calls.back().maximum, static_cast<uint32_t>(size));
    EXPECT_EQ(m_progress.calls.back().status, kStatusDownloading);
    EXPECT_EQ(m_progress.calls.back().text, kTextDownloading);
}

// Two attempts on the same files: the first is cut off after 3000 bytes, and the second has to go
// on from the saved position without losing or repeating a byte.
TEST_F(RequestProcs, SegmentClosedEarlyIsResumedByTheNextAttemptFromWhereItStopped) {
    LogCapture log;
    const Json& seg = Segment(g_suite->play, 1);
    const std::vector<uint8_t> source = ReadFileBytes((g_suite->titles.Path() / kTitle / "segments/1.mp4").string());
    const int64_t size = static_cast<int64_t>(source.size());
    const int64_t start = JsonInt(seg, "head_length");
    PrepareFiles("segment 1", start, size);
    Manager().SetLinkKind(2);
    Manager().SetHeadLength(std::to_string(start));
    // "times":1 limits the fault to the first request, so the second attempt gets an undisturbed
    // answer.
    AddFault(R"({"kind":"close_after","bytes":3000,"times":1})");
    const std::string url = UrlParameter(JsonString(seg, "ruvo_range"), "&headlength=");

    SegmentRequest first = RequestFromRecord(url);
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &first), 2);
    ExpectArrived(source, start, 3000);
    // The private copy is what moved; the caller's record is unchanged.
    EXPECT_EQ(first.curdownloadbytes, start);

    // A new request has to be taken from the record, because the first one still holds the old
    // start. If the start was 900, the record now says 3900, and the second attempt asks for
    // "bytes=3900-".
    SegmentRequest second = RequestFromRecord(url);
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &second), 1);
    ExpectArrived(source, start, size - start);
    const Json requests = RuvoRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(JsonString(requests[1], "head").find("\r\nRange:bytes=" + std::to_string(start + 3000) + "-\r\n"),
              std::string::npos);
}

TEST_F(RequestProcs, SegmentLargerThanOneMebibyteIsWrittenInWholePiecesAndARest) {
    LogCapture log;
    PrepareFiles(BigFileLink(), 0, kBigFileSize);
    Manager().SetLinkKind(1);

    SegmentRequest request = RequestFromRecord(BigFileAddress());
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);
    ExpectArrived(g_suite->bigFile, 0, kBigFileSize);

    std::vector<std::string> writes;
    // The worker's id in the prefix keeps out write lines logged by other threads. It is known
    // only after RunOnWorker, so the prefix cannot be built earlier.
    const std::string prefix = "[THREADID:" + std::to_string(m_workerId) + "] FILE OPERATION WM_WRITEFILE offset:";
    for (const std::string& line : log.Lines())
        if (line.rfind(prefix, 0) == 0) writes.push_back(line.substr(prefix.size()));
    const int64_t m = 1048576;
    // The logged offset is the position after the piece, not its beginning: the first piece of 1
    // MiB is logged at kRegionStart + 1048576. The third ends at kRegionStart + 2622674 and is
    // 525522 bytes long.
    auto line = [&](int64_t end, int64_t length) {
        return std::to_string(kRegionStart + end) + " len:" + std::to_string(length) + " bEmpty:0";
    };
    EXPECT_EQ(writes, (std::vector<std::string>{line(m, m), line(2 * m, m), line(kBigFileSize, kBigFileSize - 2 * m)}));
    const Json requests = RuvoRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(JsonString(requests[0], "kind"), "download");
}

// A piece the window cannot write ends the attempt, and the record claims
// only what reached the file: it is advanced and saved after each write,
// never before it.
TEST_F(RequestProcs, AFailedWriteLeavesTheRecordAtTheLastPieceWritten) {
    constexpr int64_t kPiece = 1048576;
    // The files must be prepared before the limit is lowered, because the data file is longer than
    // the limit allows and could not be created under it.
    PrepareFiles(BigFileLink(), 0, kBigFileSize);
    Manager().SetLinkKind(1);
    SegmentRequest request = RequestFromRecord(BigFileAddress());
    // A file-size limit fails every write beyond the first piece, like a
    // disk that fills up.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The first piece ends exactly at the limit and still fits; the second begins there and fails.
    // The hard limit stays as it was, since an unprivileged process could not raise it again
    // afterwards.
    const rlimit limit{static_cast<rlim_t>(kRegionStart + kPiece), saved.rlim_max};
    // A write beyond the limit also raises SIGXFSZ, whose default action ends the process.
    // Ignored, it leaves the write to fail with an error. It is set before the limit is lowered
    // and put back after the limit is lifted, so no write under the limit meets the default
    // action.
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int32_t result = RunOnWorker(&DownloadSegmentProc, &request);
    // The limit holds for the whole process, not just for the worker, so it is lifted before the
    // checks, whose outcome may be written to files as well.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(result, 2);
    const std::vector<uint8_t> data = ReadFileBytes(m_dataPath);
    // The file keeps its prepared length, with 512 bytes after the segment's region. The failed
    // attempt neither shortened nor extended it.
    ASSERT_EQ(static_cast<int64_t>(data.size()), kRegionStart + kBigFileSize + 512);
    EXPECT_TRUE(std::equal(g_suite->bigFile.begin(), g_suite->bigFile.begin() + kPiece, data.begin() + kRegionStart));
    EXPECT_EQ(std::count(data.begin() + kRegionStart + kPiece, data.end(), kFill),
              static_cast<long>(data.size() - kRegionStart - kPiece));
    // The record in memory and the one on disk must agree. If either were ahead of the data, a
    // resume would skip bytes that were never written and leave a gap of fill bytes.
    for (const auto& r : {m_owner->m_ConfigFile.m_DataVec2.at(0), RecordOnDisk()}) {
        EXPECT_EQ(r.curdownloadbytes, kPiece);
        EXPECT_EQ(r.curfileoffset, kRegionStart + kPiece);
    }
}

// Progress of a transfer goes out at most every 200 ms, and once more when
// it ends.
TEST_F(RequestProcs, ProgressGoesOutAtMostEveryTwoHundredMilliseconds) {
    PrepareFiles(BigFileLink(), 0, kBigFileSize);
    Manager().SetLinkKind(1);
    AddFault(R"({"kind":"rate","bytes_per_second":1500000})");  // many receives over nearly 2 s
    SegmentRequest request = RequestFromRecord(BigFileAddress());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);
    // Measured around the whole run, so it is no shorter than the transfer itself. A slow machine
    // raises the bound along with the number of reports that are possible, which keeps the upper
    // check from failing on load.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const auto reports = std::count_if(m_progress.calls.begin(), m_progress.calls.end(),
                                       [](const ProgressRecorder::Call& c) { return c.status == kStatusDownloading; });
    EXPECT_GE(reports, 2) << "progress while the bytes arrive";
    // Every report but the last waited 200 ms (by a millisecond counter)
    // since the one before, or since the attempt began.
    EXPECT_LE(reports, elapsed / 200 + 2) << "in " << elapsed << " ms";
    ASSERT_FALSE(m_progress.calls.empty());
    EXPECT_EQ(m_progress.calls.back().progress, static_cast<uint32_t>(kBigFileSize));
}

TEST_F(RequestProcs, CompleteSegmentReturnsAtOnceWithoutTheNetwork) {
    // A record whose start equals its size has nothing missing. The procedure must see this before
    // it asks for an abort or uses the address, which is why an "x" that leads nowhere is enough
    // here.
    PrepareFiles("segment 0", 100, 100);
    Manager().SetAbort(1);  // an abort query would make it 3
    Manager().SetLinkKind(2);
    SegmentRequest request = RequestFromRecord("x");
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);
    EXPECT_TRUE(RuvoRequests().empty());
}

// --- Answers the stand-in never gives, from a scripted accelerator ----------

struct ScriptedCase {
    const char* name;
    int64_t start;
    std::string head;  // the answer's head; the body follows
    int64_t extra;     // bytes sent after the segment's own
    int32_t result;
    int64_t written;
    const char* logLine;
};

class ScriptedAnswers : public RequestProcs, public ::testing::WithParamInterface<ScriptedCase> {};

TEST_P(ScriptedAnswers, NeverWriteOutsideTheSegment) {
    const ScriptedCase& c = GetParam();
    constexpr int64_t kSize = 100;
    std::vector<uint8_t> source(kSize);
    // 7 and 256 have no common factor, so the 100 bytes all differ, and a shift by even one
    // position is noticed. Byte 40 is 281 modulo 256 = 25.
    for (int64_t i = 0; i < kSize; ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    LogCapture log;
    PrepareFiles("scripted", c.start, kSize);
    testing::ScriptedServer server;
    Manager().SetPort(server.Port());
    Manager().SetLinkKind(2);
    Manager().SetHeadLength("0");
    // The body starts at the record's position: for a start of 40 it has 60 bytes. The extra bytes
    // are 0x11, a value the formula above does not give below i = 112, so none of them could pass
    // for a byte of the segment.
    std::string answer = c.head + std::string(source.begin() + c.start, source.end()) +
                         std::string(static_cast<size_t>(c.extra), '\x11');
    // Reads up to the blank line that ends the request head, one byte at a time so as not to read
    // past it. The loop also ends when the peer closes or the receive fails, so a broken
    // connection cannot hang the server.
    server.Post([](int fd) {
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) head.push_back(ch);
    });
    server.PostSend(answer);
    // Ends the stream after the answer, so a client that goes on reading sees its end instead of
    // waiting.
    server.PostShutdownWrite();

    SegmentRequest request = RequestFromRecord("scripted");
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), c.result);
    ExpectArrived(source, c.start, c.written);
    EXPECT_EQ(log.Count(c.logLine), 1) << c.logLine;
}

// The first case sends 150 bytes for 100: the surplus is dropped and the segment still counts as
// done. In the second, nothing tells whether the body begins at byte 0 or at byte 40, so it is
// refused. In the third, a length of 100 would fit an answer that ignored the range, but a 206
// from byte 40 on can carry only 60, so it is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Segment, ScriptedAnswers,
    ::testing::Values(
        ScriptedCase{"BodyLongerThanTheSegment", 0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 50, 1, 100,
                     "DownloadSegmentProc 50 bytes beyond the segment's end dropped"},
        ScriptedCase{"NoContentLengthForARangeFromTheMiddle", 40, "HTTP/1.1 200 OK\r\n\r\n", 0, 2, 0,
                     "DownloadSegmentProc no Content-Length for a Range from 40 error"},
        ScriptedCase{"PartialAnswerWithTheWholeLength", 40,
                     "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 40-99/100\r\nContent-Length: 100\r\n\r\n", 0,
                     2, 0, "DownloadSegmentProc Content-Length:100 fits neither the missing 60 nor the whole 100 bytes error"}),
    [](const ::testing::TestParamInfo<ScriptedCase>& param) { return std::string(param.param.name); });

// --- Abort ---------------------------------------------------------------

TEST_F(RequestProcs, AbortWhileAReceiveBlocksKeepsWhatArrivedAndTheNextAttemptIsAborted) {
    LogCapture log;
    const Json& seg = Segment(g_suite->play, 0);
    const std::vector<uint8_t> source = ReadFileBytes((g_suite->titles.Path() / kTitle / "segments/0.mp4").string());
    PrepareFiles("segment 0", 0, static_cast<int64_t>(source.size()));
    Manager().SetLinkKind(2);
    Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
    // Two attempts, so that the abort meets the first one in its receive and the second before it
    // connects. The log counts below tell the two endings apart.
    Manager().SetReConnectNum(2);
    AddFault(R"({"kind":"stall","after_bytes":3000,"seconds":30})");
    SegmentRequest request = RequestFromRecord(UrlParameter(JsonString(seg, "ruvo_range"), "&headlength="));
    ASSERT_EQ(Manager().AddDownloadProc(&request, kDownloadSegmentProcKind), 1);
    platform::ThreadHandle worker = StartManagerOnWorker();
    ASSERT_TRUE(worker);
    const uint32_t id = m_workerId;

    // Serve the window until the stalled body has been counted (the receive
    // time-out lines show the worker waiting in its receive loop).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The count of 3000 is what the fault lets through before it stalls. Waiting for this line
    // makes the abort arrive during a blocked receive and not while the body is still coming in.
    // The deadline turns a missing line into a failed check instead of a hang.
    while (log.Count("nRecv:3000 nNeedDownloadBytes:" + std::to_string(source.size())) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        platform::PumpMessages(5);
    // After the abort this thread must go on pumping until the worker has ended: the worker's
    // writes and reports go through the window on this thread, and a plain wait could leave both
    // sides waiting for each other.
    EXPECT_EQ(Manager().Abort(), 1);
    while (platform::WaitForThread(worker, 0) != platform::kWaitObject0) platform::PumpMessages(5);

    EXPECT_EQ(ManagerResult(), 0);
    // The interrupted attempt ends as a failed one and the next as an aborted one, each exactly
    // once. The 3000 bytes that came before the abort are kept in the file and in the record.
    EXPECT_EQ(log.Count("DownloadSegmentProc DOWNLOADPROCFAILED"), 1);
    EXPECT_EQ(log.Count("DownloadSegmentProc ABORT id:" + std::to_string(id)), 1);
    EXPECT_EQ(log.Count("CLmDownloadManage::StartDownload try num:2"), 1);
    ExpectArrived(source, 0, 3000);
    EXPECT_EQ(RuvoRequests().size(), 1u);  // the aborted attempt never connected
    // The thread that watches for the abort ends on its own and may still be running when the
    // worker is done. It gets up to 5 seconds to log its return; the check after the loop then
    // looks for a wait that ran out.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.Contains("CheckAbortThreadProc Return") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(log.Contains("CheckAbortThreadProc WaitForSingleObject WAIT_TIMEOUT"));
}

// --- MP4 heads -----------------------------------------------------------

struct HeadCase {
    const char* name;
    bool smallHead;
    const char* fault;
};

class Mp4Heads : public RequestProcs, public ::testing::WithParamInterface<HeadCase> {};

// The procedure feeds a CLmMp4Head instead of the data file and stops as soon as the object's
// check passes. The sizes the object then reports are compared with the play information.
TEST_P(Mp4Heads, FillTheHeadObjectUntilItsCheckPasses) {
    const HeadCase& c = GetParam();
    LogCapture log;
    const Json& seg = Segment(c.smallHead ? g_suite->smallPlay : g_suite->play, 1);
    Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
    Manager().SetCurrentAddress(JsonString(seg, "plain_address"));
    AddFault(c.fault);
    CLmMp4Head head;
    Mp4HeadRequest request;
    // In a head-only request "&headonly=" follows the address, where the segment form has
    // "&headlength=", so the cut is made at another mark.
    request.address = UrlParameter(JsonString(seg, "ruvo_headonly"), "&headonly=");
    request.head = &head;
    // Two easily recognized numbers: the reports have to count on from 1000, not from 0, and to
    // carry 99999 as the maximum instead of the size of the head.
    request.progressStart = 1000;
    request.progressMax = 99999;
    request.manager = &Manager();

    EXPECT_EQ(RunOnWorker(&DownloadMp4HeadProc, &request), 1);
    EXPECT_EQ(log.Count("CheckMp4Head OK"), 1);
    EXPECT_EQ(head.GetHeadSize(), static_cast<uint64_t>(JsonInt(seg, "head_length")));
    EXPECT_EQ(head.GetFileSize(), static_cast<uint64_t>(JsonInt(seg, "size")));
    const Json requests = RuvoRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(JsonString(requests[0], "kind"), "headonly");
    // The loop also passes when there was no report at all, so it constrains the values of the
    // reports and not their number.
    for (const auto& call : m_progress.calls) {
        EXPECT_GE(call.progress, 1000u);
        EXPECT_EQ(call.maximum, 99999u);
    }
}

// ArrivingSlowly passes two faults in one JSON array, written as two adjacent literals that are
// joined into one text. At 8000 bytes per second and with a pause of 0.7 s after 1000 bytes, the
// head comes in parts, and a part of it must not pass the check.
INSTANTIATE_TEST_SUITE_P(
    Head, Mp4Heads,
    ::testing::Values(HeadCase{"WithinTheFirstChunk", true, ""},
                      HeadCase{"ArrivingSlowly", false,
                               R"([{"kind":"rate","bytes_per_second":8000},)"
                               R"({"kind":"stall","after_bytes":1000,"seconds":0.7}])"}),
    [](const ::testing::TestParamInfo<HeadCase>& param) { return std::string(param.param.name); });

// --- Refusals shared by the procedures -----------------------------------

struct RefusalCase {
    const char* name;
    int kind;  // procedure kind
    const char* fault;
    const char* logLine;
};

class Refusals : public RequestProcs, public ::testing::WithParamInterface<RefusalCase> {};

// The MP4 head and the direct head procedure share one rule: a status of 404 or no status line
// ends the attempt with 2, logs one line under the procedure's own name and leaves the result
// object as it was.
TEST_P(Refusals, EndTheAttemptWithItsStatusLine) {
    const RefusalCase& c = GetParam();
    LogCapture log;
    AddFault(c.fault);
    const Json& seg = Segment(g_suite->play, 0);
    Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
    int32_t result = 0;
    if (c.kind == kDownloadMp4HeadProcKind) {
        CLmMp4Head head;
        Mp4HeadRequest request;
        request.address = UrlParameter(JsonString(seg, "ruvo_headonly"), "&headonly=");
        request.head = &head;
        request.manager = &Manager();
        result = RunOnWorker(&DownloadMp4HeadProc, &request);
        EXPECT_EQ(head.IsHeadValid(), 0);
    } else {
        HeadRequest request;
        request.address = JsonString(g_suite->play, "source_url");
        // An entry put in beforehand shows that a failed request neither clears the map nor adds
        // the fields of the refused answer: the size must still be 1.
        request.responseFields["old"] = "kept on failure";
        request.manager = &Manager();
        result = RunOnWorker(&RequestHeadProc, &request);
        EXPECT_EQ(request.responseFields.size(), 1u);
    }
    EXPECT_EQ(result, 2);
    EXPECT_EQ(log.Count(c.logLine), 1);
}

// The faults for RequestHeadProc carry "target":"cdn" because that procedure connects to the
// content server directly; the others act on the accelerator.
INSTANTIATE_TEST_SUITE_P(
    Status, Refusals,
    ::testing::Values(
        RefusalCase{"Mp4HeadNotFound", kDownloadMp4HeadProcKind, R"({"kind":"status","status":404})",
                    "DownloadMp4HeadProc StatusCode<200||StatusCode>300 error"},
        RefusalCase{"Mp4HeadNoStatusLine", kDownloadMp4HeadProcKind, R"({"kind":"no_status_line"})",
                    "DownloadMp4HeadProc StatusCode<200||StatusCode>300 error"},
        RefusalCase{"HeadNotFound", kRequestHeadProcKind, R"({"kind":"status","status":404,"target":"cdn"})",
                    "RequestHeadProc StatusCode<200||StatusCode>300 error"},
        RefusalCase{"HeadNoStatusLine", kRequestHeadProcKind, R"({"kind":"no_status_line","target":"cdn"})",
                    "RequestHeadProc StatusCode<200||StatusCode>300 error"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// --- Direct head requests ------------------------------------------------

TEST_F(RequestProcs, HeadRequestGoesToThePortTheAddressNames) {
    LogCapture log;
    HeadRequest request;
    request.address = JsonString(g_suite->play, "source_url");  // http://127.0.0.1:<cdn>/av2/source.mp4
    request.manager = &Manager();
    ASSERT_EQ(RunOnWorker(&RequestHeadProc, &request), 1);
    EXPECT_EQ(request.responseFields["Content-Length"], std::to_string(JsonInt(g_suite->play, "source_size")));
    const Json requests = CdnRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(JsonString(requests[0], "head").find("\r\nHost: " + g_suite->standin.GetPorts().serverHost + "\r\n"),
              std::string::npos);
}

// Addresses the direct head request refuses before it connects, each with
// the log line that says why ("" for another scheme, which fails without a
// word).
TEST_F(RequestProcs, HeadRequestRefusesABadAddressWithoutConnecting) {
    const std::string base = JsonString(g_suite->play, "source_url");
    const std::string host = g_suite->standin.GetPorts().serverHost;
    const std::string control = "RequestHeadProc address refused: control character in the address";
    const std::string badPort = "RequestHeadProc address refused: no host, or a bad port, in ";
    const struct {
        std::string address;
        std::string logLine;
    } cases[] = {
        {base + "\r\nX-Injected: 1", control},
        {base + std::string(1, '\0') + "x", control},
        {base + "\n", control},
        {base + "\t", control},
        {"HTTP://" + host + "/av2/source.mp4", ""},
        {"ftp://" + host + "/av2/source.mp4", ""},
        {"http://127.0.0.1:99999/x", badPort + "http://127.0.0.1:99999/x"},
        {"http://127.0.0.1:/x", badPort + "http://127.0.0.1:/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        LogCapture log;
        HeadRequest request;
        request.address = c.address;
        request.manager = &Manager();
        EXPECT_EQ(RunOnWorker(&RequestHeadProc, &request), 2);
        const std::vector<std::string> lines = log.Lines();
        // Counts refusal lines by their common beginning, whatever reason they give. An address
        // with two refusals, or one that should fail without a word but logs a line, is noticed as
        // well.
        const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("RequestHeadProc address refused", 0) == 0;
        });
        EXPECT_EQ(refusals, c.logLine.empty() ? 0 : 1);
        if (!c.logLine.empty()) {
            EXPECT_EQ(log.Count(c.logLine), 1);
        }
    }
    // Checked once after the loop, for all the addresses together: a single connection by any of
    // them would leave an entry in the record.
    EXPECT_TRUE(CdnRequests().empty());
}

// --- The request forms, byte for byte ------------------------------------

TEST_F(RequestProcs, EachRequestFormIsSentByteForByte) {
    ScopedEnv userAgent("LMVOD_USER_AGENT", kUserAgent);
    ScopedEnv referer("LMVOD_REFERER", kReferer);
    // nullopt leaves the variable unset, so no host client library can supply another User-Agent
    // in place of the setting above.
    ScopedEnv library("LMVOD_CLIENT_LIBRARY", std::nullopt);
    const int ruvo = g_suite->standin.GetPorts().ruvo;
    // The header lines common to the accelerator forms, in the order they are sent. The Range
    // line, where there is one, comes between these and the referer line; the head-only form has
    // none.
    const std::string common = std::string("Accept: */*\r\nUser-Agent: ") + kUserAgent +
                               "\r\nHost: 127.0.0.1:" + std::to_string(ruvo) +
                               "\r\nConnection: close\r\nCache-Control: no-cache\r\n";
    const std::string refererLine = std::string("referer: ") + kReferer + "\r\n";
    const Json& seg = Segment(g_suite->play, 1);
    const std::string headLength = std::to_string(JsonInt(seg, "head_length"));
    const std::string accelerator = UrlParameter(JsonString(seg, "ruvo_range"), "&headlength=");
    const std::string download = UrlParameter(JsonString(g_suite->play, "ruvo_download"), "&autoclose=");
    const int64_t sourceSize = JsonInt(g_suite->play, "source_size");
    const int64_t segmentSize = JsonInt(seg, "size");

    // Play by open, from the middle of the segment.
    PrepareFiles("segment", 777, segmentSize);
    Manager().SetLinkKind(2);
    Manager().SetHeadLength(headLength);
    SegmentRequest play = RequestFromRecord(accelerator);
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &play), 1);
    // The files that PrepareFiles opened are closed before it is called again below for a record
    // of another size.
    m_owner->m_DownloadFile.Close();
    m_owner->m_ConfigFile.Close();

    // Download by URL, the plain file from byte 0.
    PrepareFiles("plain", 0, sourceSize);
    Manager().SetLinkKind(1);
    SegmentRequest plain = RequestFromRecord(download);
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &plain), 1);

    // Play by open, head only.
    CLmMp4Head head;
    Mp4HeadRequest headOnly;
    headOnly.address = UrlParameter(JsonString(seg, "ruvo_headonly"), "&headonly=");
    headOnly.head = &head;
    headOnly.manager = &Manager();
    EXPECT_EQ(RunOnWorker(&DownloadMp4HeadProc, &headOnly), 1);

    // The direct head request.
    HeadRequest direct;
    direct.address = JsonString(g_suite->play, "source_url");
    direct.manager = &Manager();
    EXPECT_EQ(RunOnWorker(&RequestHeadProc, &direct), 1);

    const Json ruvoRequests = RuvoRequests();
    ASSERT_EQ(ruvoRequests.size(), 3u);
    // Same order as the requests above, since the accelerator's record runs from oldest to newest.
    // The differences are deliberate: the download form has no head length, and the head-only form
    // has neither Range nor autoclose.
    const std::vector<std::string> expected = {
        "GET /ruvoplaybyopen?url=" + accelerator + "&headlength=" + headLength +
            "&autoclose=false&source=7 HTTP/1.1\r\n" + common + "Range:bytes=777-\r\n" + refererLine + "\r\n",
        "GET /ruvodownloadbyurl?url=" + download + "&autoclose=false&source=7 HTTP/1.1\r\n" + common +
            "Range:bytes=0-\r\n" + refererLine + "\r\n",
        "GET /ruvoplaybyopen?url=" + UrlParameter(JsonString(seg, "ruvo_headonly"), "&headonly=") +
            "&headonly=1&headlength=" + headLength + "&source=7 HTTP/1.1\r\n" + common + refererLine + "\r\n",
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(JsonString(ruvoRequests[i], "head"), expected[i]) << i;
        EXPECT_TRUE(JsonArray(ruvoRequests[i], "problems").empty()) << i;
    }

    std::string host;
    std::string path;
    ASSERT_TRUE(SplitHttpUrl(direct.address, host, path));
    const std::string directExpected = "GET " + path + " HTTP/1.1\r\nAccept: */*\r\nUser-Agent: " + kUserAgent +
                                       "\r\nHost: " + host +
                                       "\r\nConnection: close\r\nCache-Control: no-cache\r\n" + refererLine + "\r\n";
    // Looks for one matching request and does not count them, so other entries in the content
    // network's record do no harm here.
    bool found = false;
    for (const Json& r : CdnRequests()) found = found || JsonString(r, "head") == directExpected;
    EXPECT_TRUE(found) << directExpected;
}

// --- The host client library ----------------------------------------------

TEST_F(RequestProcs, HostClientLibrarySuppliesTheUserAgentAndTheSpeedSource) {
    platform::DynamicLibrary fake;  // keeps the library and its counters loaded between attempts
    ASSERT_TRUE(fake.Open(FAKE_CLIENT_PATH)) << fake.LastError();
    auto* liveObjects = reinterpret_cast<int (*)()>(fake.GetSymbol("FakeClientLiveObjects"));
    auto* lastQuery = reinterpret_cast<const char* (*)()>(fake.GetSymbol("FakeClientLastQuery"));
    ASSERT_TRUE(liveObjects && lastQuery);
    ScopedEnv library("LMVOD_CLIENT_LIBRARY", FAKE_CLIENT_PATH);
    ScopedEnv userAgent("LMVOD_USER_AGENT", "SettingAgent/1");
    const Json& seg = Segment(g_suite->play, 0);

    struct Case {
        const char* mode;
        const char* agent;
        const char* progressText;
        bool refused;
    };
    // In "ok" the library supplies both texts. In "crlf" its User-Agent contains a line break,
    // which would start a new header line, so the setting is sent instead, while the speed still
    // comes from the library. In "nosource" the agent is taken but there is no speed object, and
    // the progress text stays without a number.
    for (const Case& c : {Case{"ok", "FakeClient/7.1", "Downloading data speed:4321", false},
                          Case{"crlf", "SettingAgent/1", "Downloading data speed:4321", true},
                          Case{"nosource", "FakeClient/7.1", "Downloading data", false}}) {
        SCOPED_TRACE(c.mode);
        ScopedEnv mode("FAKE_CLIENT_MODE", c.mode);
        // SetUp runs once for the whole case, so each mode has to empty the accelerator's record
        // and the collected progress calls itself. Otherwise the size check and back() would see
        // the mode before.
        Control("POST", "/requests/reset");
        m_progress.calls.clear();
        LogCapture log;
        PrepareFiles("segment 0", 0, JsonInt(seg, "size"));
        Manager().SetLinkKind(2);
        Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
        Manager().SetCurrentAddress(JsonString(seg, "plain_address"));
        SegmentRequest request = RequestFromRecord(UrlParameter(JsonString(seg, "ruvo_range"), "&headlength="));
        EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);

        const Json requests = RuvoRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(JsonString(requests[0], "head").find(std::string("\r\nUser-Agent: ") + c.agent + "\r\n"),
                  std::string::npos);
        ASSERT_FALSE(m_progress.calls.empty());
        EXPECT_EQ(m_progress.calls.back().text, c.progressText);
        EXPECT_EQ(log.Count("RequestSettings UserAgent refused: CR or LF in the text of LmVodGetUserAgent; the "
                            "setting is sent"),
                  c.refused ? 1 : 0);
        EXPECT_EQ(liveObjects(), 0);  // every speed source was released
        // Compared as a std::string, because == on two char pointers compares addresses. The last
        // query shows that the speed source is asked about the manager's current address and not
        // about the encoded one in the request.
        if (std::string(c.mode) == "ok") {
            EXPECT_EQ(std::string(lastQuery()), JsonString(seg, "plain_address"));
        }
    }
}

// The library is optional: if it cannot be opened, the transfer still succeeds, the User-Agent
// comes from the setting and the progress text has no speed. The failure is only logged.
TEST_F(RequestProcs, AMissingHostClientLibraryLeavesTheSettingsInCharge) {
    ScopedEnv library("LMVOD_CLIENT_LIBRARY", (m_dir.Path() / "no-such-library.so").string());
    ScopedEnv userAgent("LMVOD_USER_AGENT", "SettingAgent/1");
    LogCapture log;
    const Json& seg = Segment(g_suite->play, 0);
    PrepareFiles("segment 0", 0, JsonInt(seg, "size"));
    Manager().SetLinkKind(2);
    Manager().SetHeadLength(std::to_string(JsonInt(seg, "head_length")));
    SegmentRequest request = RequestFromRecord(UrlParameter(JsonString(seg, "ruvo_range"), "&headlength="));
    EXPECT_EQ(RunOnWorker(&DownloadSegmentProc, &request), 1);
    const Json requests = RuvoRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(JsonString(requests[0], "head").find("\r\nUser-Agent: SettingAgent/1\r\n"), std::string::npos);
    ASSERT_FALSE(m_progress.calls.empty());
    EXPECT_EQ(m_progress.calls.back().text, kTextDownloading);
    bool logged = false;
    // Matches the beginning alone, because the text after it depends on the path and on the
    // platform's loader.
    for (const std::string& line : log.Lines()) logged = logged || line.rfind("HostClientLibrary open failed: ", 0) == 0;
    EXPECT_TRUE(logged);
}

// --- Settings --------------------------------------------------------------

TEST(RequestSettings, HeaderSettingsComeFromTheEnvironmentOrTheDefaultAndRefuseLineBreaks) {
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        std::string (*read)();
        std::string expected;
        bool refused;
    };
    const Case cases[] = {
        {"LMVOD_REFERER", std::nullopt, &ReadRefererSetting, kDefaultReferer, false},
        {"LMVOD_REFERER", "http://a.example/", &ReadRefererSetting, "http://a.example/", false},
        {"LMVOD_REFERER", "http://a.example/\r\nX-Injected: 1", &ReadRefererSetting, kDefaultReferer, true},
        {"LMVOD_USER_AGENT", std::nullopt, &ReadUserAgentSetting, kDefaultUserAgent, false},
        {"LMVOD_USER_AGENT", "Agent/1", &ReadUserAgentSetting, "Agent/1", false},
        {"LMVOD_USER_AGENT", "Agent/1\nX: y", &ReadUserAgentSetting, kDefaultUserAgent, true},
    };
    TempDir dir;  // no LmVodDownload.ini there
    // Points the search for the settings file at an empty directory, so that a file next to the
    // test program cannot change the expected defaults.
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    for (const Case& c : cases) {
        LogCapture log;
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(c.read(), c.expected) << c.variable;
        int refusals = 0;
        // Counts the refusal lines instead of looking for one, so an accepted or missing value
        // must stay silent and a refused one is reported exactly once.
        for (const std::string& line : log.Lines()) refusals += line.rfind("RequestSettings ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(refusals, c.refused ? 1 : 0) << c.variable;
    }
    // The settings file is read when the variable is missing.
    dir.Write("LmVodDownload.ini", "[Network]\nReferer=http://ini.example/\nUserAgent=IniAgent/3\n");
    // Both variables must be unset here, because a value in the environment comes before the
    // settings file, and one set outside the test would hide it.
    ScopedEnv noReferer("LMVOD_REFERER", std::nullopt);
    ScopedEnv noAgent("LMVOD_USER_AGENT", std::nullopt);
    EXPECT_EQ(ReadRefererSetting(), "http://ini.example/");
    EXPECT_EQ(ReadUserAgentSetting(), "IniAgent/3");
    // The override belongs to the process, not to this case: without this line it would go on
    // naming dir for the tests that follow.
    platform::SetHostExecutableDirectoryForTesting("");
}

}  // namespace
}  // namespace lmvod
