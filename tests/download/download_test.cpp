// Whole downloads through the public interface, against the stand-in
// accelerator and content network over real sockets, with titles made by
// ffmpeg: the callbacks a host sees, the finished file, abort and resume,
// the stop codes, and the resume decision.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <netdb.h>
#include <netinet/in.h>

#include "stand_in_json.h"
#include "standin_process.h"
#include "support/closed_port.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_host.h"

namespace lmvod::dtest {
namespace {

using itest::Json;
using itest::JsonArray;
using itest::JsonDouble;
using itest::JsonInt;
using itest::JsonString;
using itest::ParseJson;
using itest::RunProgram;
using itest::StandInProcess;

constexpr char kSecret[] = "It5Gr8x";
constexpr int kRun = 60000;  // longest wait for one download, ms

std::string TitlesDir() { return LMVOD_BINARY_DIR "/integration_titles"; }

struct PlayInfo {
    std::string serverHost;
    double serverTimeDate = 0;
    int32_t bwType = 0;
    std::string segmentList, type, vvid, k;
    int64_t totalSize = 0;
    int segments = 0;
};

class DownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
        s_titlesError = itest::MakeTitles(TitlesDir(), {"av_noedit", "bframes", "av2", "pcm"});
    }

    void SetUp() override {
        ASSERT_EQ(s_titlesError, "");
        setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
        ASSERT_EQ(m_library.Load(LMVOD_LIBRARY), "");
        m_dir = std::make_unique<test_support::TempDir>();
        ASSERT_EQ(StartStandIn(StandInOptions()), "");
        m_object = m_library.Create();
        ASSERT_NE(m_object, nullptr);
    }

    void TearDown() override {
        if (m_object) {
            m_object->Abort();
            m_object->Release();
        }
        // The callback lives in this fixture: wait until every worker has
        // dropped its reference, as a host must before it frees a callback
        // that does not count its references.
        PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 15000);
        m_standIn.Stop();
    }

    std::string StartStandIn(const std::vector<std::string>& options) {
        return m_standIn.Start(TitlesDir(), options);
    }
    // The options of the stand-in that SetUp starts.
    virtual std::vector<std::string> StandInOptions() const { return {}; }

    int Ruvo() const { return m_standIn.GetPorts().ruvo; }
    int Control() const { return m_standIn.GetPorts().control; }
    std::string Save(const std::string& name = "out.mp4") const { return m_dir->Path().string() + "/" + name; }

    PlayInfo ReadPlayInfo(const std::string& title) {
        const std::string text = HttpRequest(Control(), "GET", "/play/" + title);
        const Json json = ParseJson(text);
        EXPECT_TRUE(json.is_object()) << text;
        return PlayInfoOf(json);
    }
    static PlayInfo PlayInfoOf(const Json& json) {
        PlayInfo info;
        info.serverHost = JsonString(json, "server_host");
        info.serverTimeDate = JsonDouble(json, "server_time_oadate");
        info.bwType = static_cast<int32_t>(JsonInt(json, "bwtype"));
        info.segmentList = JsonString(json, "segment_list");
        info.type = JsonString(json, "type");
        info.vvid = JsonString(json, "vvid");
        info.k = JsonString(json, "k");
        info.totalSize = JsonInt(json, "total_size");
        info.segments = static_cast<int>(JsonArray(json, "segments").size());
        return info;
    }

    // SetPlayInfo and SetUrlInfo of a title, as a host does before a start.
    PlayInfo GivePlayInfo(const std::string& title) {
        const std::string text = GiveStandInPlayInfo(m_object, Control(), title);
        EXPECT_NE(text, "") << title;
        return PlayInfoOf(ParseJson(text));
    }

    HRESULT Start(const std::string& link, const std::string& save, int port = -1) {
        BSTR url = Bstr(link), path = Bstr(save);
        const HRESULT hr = m_object->StartDownload(url, port < 0 ? Ruvo() : port, path, &m_callBack);
        SysFreeString(url);
        SysFreeString(path);
        return hr;
    }

    // Pumps until the download reports its end.
    bool RunToStop(int stops = 1) {
        return PumpUntil(m_library, [&] { return m_callBack.Stops() >= stops; }, kRun);
    }

    void AddFault(const std::string& json) {
        int status = 0;
        HttpRequest(Control(), "POST", "/faults", json, &status);
        ASSERT_EQ(status, 200) << json;
    }

    // The record of requests to one server (ruvo or cdn), oldest first.
    Json Requests(const std::string& server = "ruvo") {
        const std::string text = HttpRequest(Control(), "GET", "/requests?server=" + server);
        const Json json = ParseJson(text);
        EXPECT_TRUE(json.is_object()) << text;
        return JsonArray(json, "requests");
    }

    // Body bytes the accelerator sent for requests of one kind since the
    // record was last reset.
    int64_t BytesSent(const std::string& kind) {
        int64_t sum = 0;
        for (const Json& r : Requests())
            if (JsonString(r, "kind") == kind) sum += JsonInt(r, "body_bytes_sent", 0);
        return sum;
    }

    // A kind-2 result plays: full decode, packets equal to the source's.
    void ExpectPlaysAsSource(const std::string& title, const std::string& path) {
        const std::string log = m_dir->Path().string() + "/verify.log";
        const int rc = RunProgram({LMVOD_PYTHON, LMVOD_SOURCE_DIR "/tests/mp4_e2e/verify.py",
                                   TitlesDir() + "/" + title + "/source.mp4", path},
                                  log);
        EXPECT_EQ(rc, 0) << ReadText(log);
    }

    // What a host that asks reads through ILmDownloadStopDetail now.
    struct StopDetailRead {
        HRESULT textResult = E_FAIL;
        HRESULT causeResult = E_FAIL;
        bool nullText = false;
        std::string text;
        int32_t cause = -1, httpStatus = -1, systemError = -1;
    };
    StopDetailRead ReadStopDetail() {
        StopDetailRead d;
        ILmDownloadStopDetail* part = nullptr;
        EXPECT_EQ(m_object->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&part)), S_OK);
        if (!part) return d;
        BSTR text = nullptr;
        d.textResult = part->GetStopDetail(&text);
        d.nullText = text == nullptr;
        d.text = FromBstr(text);
        SysFreeString(text);
        d.causeResult = part->GetStopCause(&d.cause, &d.httpStatus, &d.systemError);
        part->Release();
        return d;
    }

    void ExpectSideFilesGone(const std::string& save) {
        EXPECT_FALSE(FileExists(save + ".lmd"));
        EXPECT_FALSE(FileExists(save + ".lmd.cfg"));
    }

    // A plain file under the titles folder, served by the content network.
    std::string MakePlainFile(size_t size) {
        const std::string name = "plain-" + std::to_string(getpid()) + ".bin";
        std::vector<char> bytes(size);
        std::mt19937 random(static_cast<uint32_t>(size));
        for (char& b : bytes) b = static_cast<char>(random());
        std::ofstream(TitlesDir() + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        m_plainFile = TitlesDir() + "/" + name;
        return name;
    }
    std::string PlainLink(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(m_standIn.GetPorts().cdn) + "/" + name;
    }

    ~DownloadTest() override {
        if (!m_plainFile.empty()) std::remove(m_plainFile.c_str());
    }

    static std::string s_titlesError;
    ComponentLibrary m_library;
    StandInProcess m_standIn;
    std::unique_ptr<test_support::TempDir> m_dir;
    ILmDownload* m_object = nullptr;
    RecordingCallBack m_callBack;
    std::string m_plainFile;
};

std::string DownloadTest::s_titlesError;

bool AllOnHostThread(const RecordingCallBack& cb) {
    for (const Event& e : cb.events)
        if (!e.onHostThread) return false;
    return true;
}

TEST_F(DownloadTest, SegmentedTitleDownloadsWholeAndPlays) {
    const PlayInfo info = GivePlayInfo("av_noedit");
    const std::string save = Save();
    ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
    ASSERT_TRUE(RunToStop());
    const Event* stop = m_callBack.LastStop();
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->code, 0);
    EXPECT_EQ(stop->text, "Download successfully");
    EXPECT_EQ(m_callBack.events.front().kind, Event::kStart);
    // Head requests report progress only when one lasts 200 ms or more.
    const std::vector<uint32_t> run = m_callBack.StatusRun();
    EXPECT_TRUE(run == (std::vector<uint32_t>{2, 3, 8, 10, 7, 8, 11, 12}) ||
                run == (std::vector<uint32_t>{2, 3, 8, 10, 7, 11, 8, 11, 12}))
        << ::testing::PrintToString(run);
    const Event& end = m_callBack.events[m_callBack.events.size() - 2];
    EXPECT_EQ(end.status, 12u);
    EXPECT_EQ(end.progress, end.progressMax);
    EXPECT_EQ(static_cast<int64_t>(end.progressMax), info.totalSize);
    EXPECT_EQ(m_callBack.Stops(), 1);
    EXPECT_TRUE(AllOnHostThread(m_callBack));
    ExpectSideFilesGone(save);
    ExpectPlaysAsSource("av_noedit", save);
    // The object takes one reference on the callback per task and gives it
    // back when the worker ends.
    EXPECT_TRUE(PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 5000));
}

TEST_F(DownloadTest, PlainLinkIsByteIdenticalAndWrittenInPieces) {
    const size_t size = 3 * 1048576 + 12345;
    const std::string name = MakePlainFile(size);
    const std::string save = Save("plain.bin");
    ASSERT_EQ(Start(PlainLink(name), save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 7, 8, 10, 11, 12}));
    EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    ExpectSideFilesGone(save);
    // The write lines in the download's log: 1 MiB pieces and a smaller last.
    const std::string log = ReadText(save + ".log");
    EXPECT_NE(log.find("len:1048576"), std::string::npos);
    EXPECT_NE(log.find("len:12345"), std::string::npos);
}

// Abort at each stage: exactly one OnStopBinding(-1, "Abort") and nothing
// after it; then Resume finishes the same file, fetching only what was
// missing.
struct AbortCase {
    const char* name;
    // When to abort: 0 before the worker runs, else on the first progress
    // report of the given status after the given marker status has come
    // `markers` times (a new title's data file is sized twice, "Create
    // download file": before its heads and for its plan).
    uint32_t status;
    uint32_t afterStatus;
    int markers = 1;
};

class AbortTest : public DownloadTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, ExactlyOneAbortReportThenResumeFetchesOnlyTheMissingBytes) {
    const AbortCase c = GetParam();
    const PlayInfo info = GivePlayInfo("av_noedit");
    const std::string save = Save();
    // Slow enough that an abort lands inside a transfer.
    AddFault(R"({"kind":"rate","bytes_per_second":40000})");
    int markers = c.afterStatus == 0 ? c.markers : 0;
    bool aborted = false;
    m_callBack.onEvent = [&](const Event& e) {
        if (aborted || e.kind != Event::kProgress) return;
        if (e.status == c.afterStatus) ++markers;
        if (markers >= c.markers && e.status == c.status && e.status != c.afterStatus) {
            aborted = true;
            m_object->Abort();  // from inside a callback, as hosts do
        }
    };
    ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
    if (c.status == 0) {
        aborted = true;
        m_object->Abort();
    }
    ASSERT_TRUE(RunToStop());
    ASSERT_TRUE(aborted);
    m_library.Pump(700);  // anything the worker still sends must be dropped
    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, -1);
    EXPECT_EQ(m_callBack.LastStop()->text, "Abort");
    EXPECT_EQ(m_callBack.events.back().kind, Event::kStop) << "a callback came after the abort report";

    HttpRequest(Control(), "POST", "/faults/reset");
    HttpRequest(Control(), "POST", "/requests/reset");
    m_callBack.onEvent = nullptr;
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    ExpectPlaysAsSource("av_noedit", save);
    // A stored plan resumes: "Begin download data" with what was done, and
    // only the missing media bytes are fetched.
    for (const Event& e : m_callBack.events) {
        if (e.kind != Event::kProgress || e.status != 10) continue;
        if (c.status == 11 && c.afterStatus == 8) {
            EXPECT_EQ(BytesSent("headonly"), 0);
            EXPECT_EQ(BytesSent("play"), static_cast<int64_t>(e.progressMax) - e.progress);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, AbortTest,
                         ::testing::Values(AbortCase{"BeforeTheWorkerRuns", 0, 0},
                                           AbortCase{"DuringTheHeadRequests", 11, 7},
                                           AbortCase{"DuringTheSegmentLoop", 11, 8, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

// Requests in flight (LMVOD_IN_FLIGHT), with 1 and with 4.
class InFlightTest : public DownloadTest, public ::testing::WithParamInterface<int> {
protected:
    // The record's entries of one kind, by segment. An entry the stand-in
    // is still reading has its kind before its segment: it is left out until
    // the segment is known.
    std::map<int64_t, Json> BySegment(const std::string& kind) {
        std::map<int64_t, Json> entries;
        for (const Json& r : Requests())
            if (JsonString(r, "kind") == kind && JsonInt(r, "segment") >= 0)
                entries.emplace(JsonInt(r, "segment"), r);
        return entries;
    }
};

// A request head with its access key blanked (the key carries the time).
std::string WithoutKey(std::string head) {
    const size_t at = head.find("key%3D");
    if (at != std::string::npos) head.replace(at + 6, 32, 32, '.');
    return head;
}

// One head-only request per segment, each with the request bytes of one at
// a time; the heads merged in segment order
// into the same file; and "Downloading data" never going back.
TEST_P(InFlightTest, HeadsAskedWithTheSameBytesReadOnlyTheHeadAndProgressCountsUp) {
    std::map<int, std::map<int64_t, std::string>> heads;  // by setting, by segment
    std::map<int, std::vector<uint8_t>> files;
    for (const int inFlight : {1, GetParam()}) {
        test_support::ScopedEnv env("LMVOD_IN_FLIGHT", std::to_string(inFlight));
        HttpRequest(Control(), "POST", "/requests/reset");
        m_callBack.Clear();
        const PlayInfo info = GivePlayInfo("av_noedit");
        const std::string save = Save("in-flight-" + std::to_string(inFlight) + ".mp4");
        // Segment 1's head comes slowly, and its first answer breaks off
        // inside the head: the retry starts its count again.
        HttpRequest(Control(), "POST", "/faults/reset");
        AddFault(R"({"kind":"rate","bytes_per_second":2000,"match":"headonly","segment":1})");
        AddFault(R"({"kind":"close_after","bytes":1200,"match":"headonly","segment":1,"times":1})");
        ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        files[inFlight] = ReadFileBytes(save);
        uint32_t shown = 0;
        for (const Event& e : m_callBack.events) {
            if (e.kind != Event::kProgress || e.status != 11) continue;
            EXPECT_GE(e.progress, shown) << "in flight " << inFlight;
            shown = e.progress;
        }
        const std::map<int64_t, Json> asked = BySegment("headonly");
        ASSERT_EQ(static_cast<int>(asked.size()), info.segments);
        // A head and a range each, and the retried head.
        ASSERT_EQ(static_cast<int>(Requests().size()), 2 * info.segments + 1);
        for (const auto& [segment, r] : asked) {
            EXPECT_TRUE(JsonArray(r, "problems").empty()) << r.dump();
            heads[inFlight][segment] = WithoutKey(JsonString(r, "head"));
        }
    }
    EXPECT_EQ(heads[GetParam()], heads[1]);
    EXPECT_TRUE(files[GetParam()] == files[1]);
}

// While segment 0's answers are held, the requests of the next segments
// go out only with more than one in flight: heads first, then the media.
TEST_P(InFlightTest, OtherSegmentsAreAskedWhileOneIsHeldAndAbortBreaksThemAll) {
    const int inFlight = GetParam();
    test_support::ScopedEnv env("LMVOD_IN_FLIGHT", std::to_string(inFlight));
    for (const char* kind : {"headonly", "play"}) {
        SCOPED_TRACE(kind);
        HttpRequest(Control(), "POST", "/reset");
        m_callBack.Clear();
        GivePlayInfo("av_noedit");
        const std::string save = Save(std::string(kind) + ".mp4");
        AddFault(std::string(R"({"kind":"stall","before_head":true,"seconds":60,"segment":0,"match":")") + kind +
                 R"("})");
        ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
        // Held: segment 0's answer; with one in flight nothing else is
        // asked meanwhile, with more every other segment's request goes out
        // and ends while 0 is held.
        const size_t expected = inFlight == 1 ? 1 : 8;
        auto held = [&] {
            const std::map<int64_t, Json> asked = BySegment(kind);
            return asked.count(0) == 1 && JsonInt(asked.at(0), "status", 0) == 0 && asked.size() >= expected;
        };
        ASSERT_TRUE(PumpUntil(m_library, held, kRun));
        m_library.Pump(300);
        EXPECT_EQ(BySegment(kind).size(), expected);
        // Abort reaches every connection in flight at once: the held answer
        // and all the others end long before the stall would.
        m_object->Abort();
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -1);
        ASSERT_TRUE(PumpUntil(
            m_library,
            [&] {
                for (const auto& [segment, r] : BySegment(kind))
                    if (!r.contains("done") || !r["done"].is_boolean() || !r["done"].get<bool>()) return false;
                return true;
            },
            20000))
            << "a connection in flight outlived the abort";
        HttpRequest(Control(), "POST", "/faults/reset");
        m_callBack.Clear();
        ASSERT_EQ(m_object->Resume(), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        ExpectPlaysAsSource("av_noedit", save);
    }
}

// The rate limit holds per download, whatever the requests in flight: a
// title of 15 segments (about 14 MB) under LMVOD_LIMIT_RATE takes at least
// its size over the rate (5 % allowed for), at 1 and at 4 in flight; a pacer
// per request would let 4 in flight take up to 4 times the rate. A lower
// bound on the time only, which a loaded machine cannot break; the rate
// held is recorded (held_over_asked), and the benchmark measures it.
TEST_P(InFlightTest, TheRateLimitHoldsForTheWholeDownload) {
    constexpr int64_t kRate = 6 << 20;
    test_support::ScopedEnv env("LMVOD_IN_FLIGHT", std::to_string(GetParam()));
    test_support::ScopedEnv limit("LMVOD_LIMIT_RATE", std::to_string(kRate));
    GivePlayInfo("pcm");
    const std::string save = Save("paced.mp4");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Start("lmvoddownload://pcm", save), 0);
    ASSERT_TRUE(RunToStop());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    const auto size = static_cast<double>(std::filesystem::file_size(save));
    ASSERT_GT(size, 10e6);
    const double held = size / seconds / static_cast<double>(kRate);
    RecordProperty("held_over_asked", std::to_string(held));
    std::printf("in flight %d: %.0f bytes in %.3f s, %.3f of the rate asked\n", GetParam(), size, seconds, held);
    EXPECT_LE(held, 1.05) << seconds << " s";
    EXPECT_LT(seconds, 4 * size / static_cast<double>(kRate) + 20);
}

INSTANTIATE_TEST_SUITE_P(Settings, InFlightTest, ::testing::Values(1, 4),
                         [](const auto& p) { return "InFlight" + std::to_string(p.param); });

// What a host sees of "Downloading data" (status 11) at 1 and at 4 in
// flight: nothing before data came, and at most one report per 200 ms plus
// one at the end of each segment.
class HostViewTest : public InFlightTest {
protected:
    using Clock = std::chrono::steady_clock;

    // The host's times of the status 10 and status 11 reports of the next
    // download.
    void TimeReports() {
        m_times.clear();
        m_callBack.onEvent = [this](const Event& e) {
            if (e.kind == Event::kProgress && (e.status == 10 || e.status == 11)) m_times.push_back({e.status, Clock::now()});
        };
    }
    std::vector<Clock::time_point> TimesOf(uint32_t status) const {
        std::vector<Clock::time_point> times;
        for (const auto& [s, t] : m_times)
            if (s == status) times.push_back(t);
        return times;
    }
    // The status 11 reports fit one per 200 ms between the first and the
    // last (with 50 ms for the delivery), plus ends more; their bytes never
    // pass the total and never go back.
    void ExpectPaced(int ends) {
        const std::vector<Clock::time_point> times = TimesOf(11);
        ASSERT_FALSE(times.empty());
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(times.back() - times.front()).count();
        EXPECT_LE(static_cast<int64_t>(times.size()), (span + 50) / 200 + 1 + ends)
            << times.size() << " reports in " << span << " ms";
        uint32_t shown = 0;
        for (const Event& e : m_callBack.events) {
            if (e.kind != Event::kProgress || e.status != 11) continue;
            EXPECT_LE(e.progress, e.progressMax);
            EXPECT_GE(e.progress, shown);
            shown = e.progress;
        }
    }

    std::vector<std::pair<uint32_t, Clock::time_point>> m_times;
};

TEST_P(HostViewTest, DownloadingDataOnlyOnceDataCameAndAtMostEvery200Ms) {
    test_support::ScopedEnv env("LMVOD_IN_FLIGHT", std::to_string(GetParam()));
    // The accelerator is not running: no byte ever comes.
    {
        SCOPED_TRACE("no accelerator, plain link");
        const std::string link = PlainLink(MakePlainFile(100000));
        ASSERT_EQ(Start(link, Save("none.bin"), test_support::ClosedPort()), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -16);
        EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 7, 8, 10}));
    }
    {
        SCOPED_TRACE("no accelerator, title");
        m_callBack.Clear();
        GivePlayInfo("av_noedit");
        ASSERT_EQ(Start("lmvoddownload://av_noedit", Save("none.mp4"), test_support::ClosedPort()), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -19);
        EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 8, 10, 7}));
    }
    // The media answer's head comes after 1.5 s: nothing is reported
    // before it.
    {
        SCOPED_TRACE("media answer held");
        m_callBack.Clear();
        AddFault(R"({"kind":"stall","before_head":true,"seconds":1.5,"match":"download"})");
        TimeReports();
        ASSERT_EQ(Start(PlainLink(MakePlainFile(3 * 1048576)), Save("held.bin")), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        const std::vector<Clock::time_point> begin = TimesOf(10), data = TimesOf(11);
        ASSERT_EQ(begin.size(), 1u);
        ASSERT_FALSE(data.empty());
        EXPECT_GE(data.front() - begin.front(), std::chrono::milliseconds(1400));
        HttpRequest(Control(), "POST", "/faults/reset");
    }
    // A plain link of 32 MiB (one segment) and a title.
    {
        SCOPED_TRACE("32 MiB plain link");
        m_callBack.Clear();
        TimeReports();
        const std::string save = Save("big.bin");
        ASSERT_EQ(Start(PlainLink(MakePlainFile(32 * 1048576)), save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        ExpectPaced(1);
        EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    }
    {
        SCOPED_TRACE("title");
        m_callBack.Clear();
        const PlayInfo info = GivePlayInfo("av_noedit");
        TimeReports();
        ASSERT_EQ(Start("lmvoddownload://av_noedit", Save("title.mp4")), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        if (!TimesOf(11).empty()) ExpectPaced(info.segments);
    }
    m_callBack.onEvent = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Settings, HostViewTest, ::testing::Values(1, 4),
                         [](const auto& p) { return "InFlight" + std::to_string(p.param); });

// With requests in flight the heads are asked in segment order: while the
// heads of segments 4 to 7 are held, the first four asked are those of 0
// to 3 (held a moment too, so that no helper is free for another before
// all four are asked).
TEST_F(DownloadTest, HeadsInFlightAreAskedInSegmentOrder) {
    test_support::ScopedEnv env("LMVOD_IN_FLIGHT", "4");
    const PlayInfo info = GivePlayInfo("av_noedit");
    ASSERT_GE(info.segments, 8);
    for (int segment = 0; segment < 8; ++segment)
        AddFault(R"({"kind":"stall","before_head":true,"match":"headonly","seconds":)" +
                 std::string(segment < 4 ? "1" : "60") + R"(,"segment":)" + std::to_string(segment) + "}");
    ASSERT_EQ(Start("lmvoddownload://av_noedit", Save()), 0);
    std::vector<int64_t> asked;
    ASSERT_TRUE(PumpUntil(m_library, [&] {
        asked.clear();
        // A request the stand-in is still reading has its kind before its
        // segment (-1 until then): it counts once its segment is known.
        for (const Json& r : Requests())
            if (JsonString(r, "kind") == "headonly" && JsonInt(r, "segment") >= 0)
                asked.push_back(JsonInt(r, "segment"));
        return asked.size() >= 4;
    }, kRun));
    asked.resize(4);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<int64_t>{0, 1, 2, 3}));
    m_object->Abort();
    ASSERT_TRUE(RunToStop());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Bytes the process holds on its heap (the sanitizer's allocator).
int64_t HeapInUse() { return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()); }
#else
// Bytes of the blocks of 256 KiB and more the process holds: the data
// buffers of the downloads (each block mapped on its own).
int64_t HeapInUse() {
    static const bool mapped = mallopt(M_MMAP_THRESHOLD, 256 * 1024) == 1;
    (void)mapped;
    return static_cast<int64_t>(mallinfo2().hblkhd);
}
#endif

// While the host thread is held inside a callback, a request in flight
// stops receiving once its pieces wait for the host: the download holds at
// most the request's own buffer and two pieces of 1 MiB.
TEST_F(DownloadTest, HostHeldInACallbackHoldsAtMostTwoPiecesPerRequest) {
    test_support::ScopedEnv env("LMVOD_IN_FLIGHT", "4");
    constexpr int64_t kMiB = 1048576;
    AddFault(R"({"kind":"rate","bytes_per_second":33554432,"match":"download"})");
    const std::string save = Save("held.bin");
    const std::string link = PlainLink(MakePlainFile(64 * kMiB));
    const int64_t before = HeapInUse();
    int64_t held = -1;
    m_callBack.onEvent = [&](const Event& e) {
        if (e.kind != Event::kProgress || e.status != 11 || held >= 0) return;
        // Held until what the download holds stays the same for 700 ms.
        int64_t last = HeapInUse();
        auto still = std::chrono::steady_clock::now();
        const auto end = still + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end &&
               std::chrono::steady_clock::now() - still < std::chrono::milliseconds(700)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int64_t now = HeapInUse();
            if (now != last) {
                last = now;
                still = std::chrono::steady_clock::now();
            }
        }
        held = last - before;
    };
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStop());
    m_callBack.onEvent = nullptr;
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    ASSERT_GE(held, 0) << "no Downloading data report while the segment streamed";
    EXPECT_GE(held, 2 * kMiB) << "the request did not go on receiving while the host was held";
    EXPECT_LE(held, 3 * kMiB + kMiB / 2) << held << " bytes held";
}

// The download's log holds every line of every request, with requests in
// flight as with one at a time, and names the task's thread in them.
struct LogCase {
    const char* name;
    enum Setup { kPlain, kTitle, kTitleResumed, kHeadsAborted } setup;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogLinesTest : public DownloadTest, public ::testing::WithParamInterface<LogCase> {};

// The lines of a log text that contain piece.
int CountLines(const std::string& log, const std::string& piece) {
    int n = 0;
    for (size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + piece.size())) ++n;
    return n;
}

TEST_P(LogLinesTest, EveryRequestHasItsLinesWithTheTasksThread) {
    test_support::ScopedEnv env("LMVOD_IN_FLIGHT", "4");
    const LogCase::Setup setup = GetParam().setup;
    const std::string save = Save(setup == LogCase::kPlain ? "log.bin" : "log.mp4");
    int segments = 1;
    std::string link;
    if (setup == LogCase::kPlain) {
        link = PlainLink(MakePlainFile(3 * 1048576 + 17));
    } else {
        segments = GivePlayInfo("av_noedit").segments;
        link = "lmvoddownload://av_noedit";
    }
    size_t from = 0;  // where the run under test begins in the log
    if (setup == LogCase::kTitleResumed) {
        // Every segment but 5 ends; then the download is aborted.
        AddFault(R"({"kind":"stall","before_head":true,"seconds":60,"match":"play","segment":5})");
        ASSERT_EQ(Start(link, save), 0);
        ASSERT_TRUE(PumpUntil(m_library, [&] {
            int done = 0;
            for (const Json& r : Requests())
                if (JsonString(r, "kind") == "play" && r.contains("done") && r["done"] == true) ++done;
            return done == segments - 1;
        }, kRun));
        m_library.Pump(300);
        m_object->Abort();
        ASSERT_TRUE(RunToStop());
        // The aborted worker's last lines come after its stop report.
        ASSERT_TRUE(PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 15000));
        HttpRequest(Control(), "POST", "/faults/reset");
        from = ReadText(save + ".log").size();
        m_callBack.Clear();
    }
    if (setup == LogCase::kHeadsAborted)
        AddFault(R"({"kind":"stall","before_head":true,"seconds":60,"match":"headonly","segment":0})");
    ASSERT_EQ(Start(link, save), 0);
    if (setup == LogCase::kHeadsAborted) {
        ASSERT_TRUE(PumpUntil(m_library, [&] { return Requests().size() >= 8; }, kRun));
        m_object->Abort();
    }
    ASSERT_TRUE(RunToStop());
    const int32_t code = m_callBack.LastStop()->code;
    ASSERT_EQ(code, setup == LogCase::kHeadsAborted ? -1 : 0) << m_callBack.LastStop()->text;
    // The log file is the worker's: its lines end before its stop report.
    ASSERT_TRUE(PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 15000));
    const std::string log = ReadText(save + ".log").substr(from);

    // The worker's thread: the one the window's lines name.
    const std::string tag = "[THREADID:";
    const size_t at = log.find(tag);
    ASSERT_NE(at, std::string::npos);
    const std::string worker = log.substr(at + tag.size(), log.find(']', at) - at - tag.size());
    EXPECT_EQ(CountLines(log, "ABORT id:"), CountLines(log, "ABORT id:" + worker + "\t"));

    // Requests run: one per head and per segment (a plain link: its head
    // request and its one segment); on a resume, every segment again, the
    // complete ones too.
    const int requests = setup == LogCase::kTitleResumed ? segments : 2 * segments;
    const int entries = CountLines(log, "CLmDownloadManage::StartDownload LPVOID:");
    if (setup == LogCase::kHeadsAborted) {
        EXPECT_GE(CountLines(log, "DownloadMp4HeadProc ABORT id:" + worker + "\t"), 1) << log;
        EXPECT_GE(entries, 1);
    } else {
        EXPECT_EQ(entries, requests) << log;
        EXPECT_EQ(CountLines(log, "StartDownloadThreadProc  Download segment try:"), segments) << log;
        // A resume asks again only for what its segments lack.
        if (setup == LogCase::kTitleResumed) {
            EXPECT_GE(CountLines(log, "DownloadSegmentProc RequestHead:"), 1);
            EXPECT_LT(CountLines(log, "DownloadSegmentProc RequestHead:"), segments);
        } else {
            EXPECT_EQ(CountLines(log, "DownloadSegmentProc RequestHead:"), segments);
        }
        EXPECT_EQ(CountLines(log, "CheckMp4Head OK"), setup == LogCase::kTitle ? segments : 0);
        EXPECT_EQ(CountLines(log, "CLmDownloadManage::StartDownload bReturn:1"), requests) << log;
    }
    EXPECT_EQ(CountLines(log, "CLmDownloadManage::StartDownload nReturn:"), entries) << log;
    EXPECT_EQ(CountLines(log, "CLmDownloadManage::StartDownload bReturn:"), entries) << log;
    EXPECT_GE(CountLines(log, "CLmDownloadManage::StartDownload try num:1\t"), entries) << log;
}

INSTANTIATE_TEST_SUITE_P(InFlight4, LogLinesTest,
                         ::testing::Values(LogCase{"PlainLink", LogCase::kPlain},
                                           LogCase{"Title", LogCase::kTitle},
                                           LogCase{"TitleResumed", LogCase::kTitleResumed},
                                           LogCase{"HeadsAborted", LogCase::kHeadsAborted}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DownloadTest, StartCodesWithoutAWorker) {
    struct Case {
        const char* link;
        const char* save;
        HRESULT code;
    } cases[] = {{"", "x.mp4", -5}, {"http://127.0.0.1/x", "", -6}};
    for (const Case& c : cases) {
        EXPECT_EQ(Start(c.link, *c.save ? Save(c.save) : std::string()), c.code) << c.link;
    }
    m_library.Pump(100);
    EXPECT_TRUE(m_callBack.events.empty());
}

// Stop codes a task reports, each provoked for real, with the requests of
// the failing kind that it made before it gave up: every request is tried
// three times (with more than one in flight, other segments' requests may
// have run meanwhile, each at most three times too).
struct StopCase {
    const char* name;
    const char* fault;  // fault to inject, or ""
    bool segmented;
    int32_t code;
    const char* textStart;
    const char* server;  // where the failing requests went
    const char* kind;    // their kind in the stand-in's record
    int requests;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopCodeTest : public DownloadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopCodeTest, EndsWithItsCodeAndText) {
    const StopCase c = GetParam();
    std::string link;
    if (c.segmented) {
        GivePlayInfo("av2");
        link = "lmvoddownload://av2";
    } else {
        link = PlainLink(MakePlainFile(5000));
    }
    if (*c.fault) AddFault(c.fault);
    const std::string save = Save();
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, c.code);
    EXPECT_EQ(m_callBack.LastStop()->text.rfind(c.textStart, 0), 0u) << m_callBack.LastStop()->text;
    std::map<int64_t, int> requests;  // by segment (-1: not a segment)
    for (const Json& r : Requests(c.server))
        if (JsonString(r, "kind") == c.kind) ++requests[JsonInt(r, "segment")];
    int most = 0;
    for (const auto& [segment, count] : requests) {
        EXPECT_LE(count, c.requests) << c.kind << " requests to " << c.server << " for segment " << segment;
        most = std::max(most, count);
    }
    EXPECT_EQ(most, c.requests) << c.kind << " requests to " << c.server;
    if (!c.segmented) {
        EXPECT_EQ(requests.size(), 1u);
    }
    // The object accepts a new start afterwards.
    HttpRequest(Control(), "POST", "/faults/reset");
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StopCodeTest,
    ::testing::Values(
        StopCase{"SegmentFailsThreeTimes", R"({"kind":"status","status":404,"match":"play"})", true, -16,
                 "Download segment error", "ruvo", "play", 3},
        StopCase{"PlainSegmentFailsThreeTimes", R"({"kind":"status","status":500,"match":"download"})",
                 false, -16, "Download segment error", "ruvo", "download", 3},
        StopCase{"HeadRequestOfAPlainLinkFails", R"({"kind":"status","status":404,"target":"cdn"})", false,
                 -18, "Download request head error", "cdn", "file", 3},
        StopCase{"Mp4HeadRequestFails", R"({"kind":"status","status":500,"match":"headonly"})", true, -19,
                 "Download mp4 head error", "ruvo", "headonly", 3},
        StopCase{"Mp4HeadWithoutContentLength", R"({"kind":"no_content_length","match":"headonly"})", true,
                 -19, "Download mp4 head error", "ruvo", "headonly", 3}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DownloadTest, StopCodesOfTheSideFilesThePlanAndTheSettings) {
    // -8 and -9: a side file that cannot be opened (a folder in its place).
    {
        const std::string save = Save("cfg.mp4");
        std::filesystem::create_directories(save + ".lmd.cfg");
        std::ofstream(save + ".lmd").put('x');
        ASSERT_EQ(Start(PlainLink(MakePlainFile(100)), save), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -8);
        EXPECT_EQ(m_callBack.LastStop()->text, "Create config file error");
        EXPECT_EQ(ReadStopDetail().text, save + ".lmd.cfg is not a regular file");
    }
    {
        m_callBack.Clear();
        const std::string save = Save("data.mp4");
        std::filesystem::create_directories(save + ".lmd");
        ASSERT_EQ(Start(PlainLink(MakePlainFile(100)), save), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -9);
        EXPECT_EQ(m_callBack.LastStop()->text, "create file error");
        EXPECT_EQ(ReadStopDetail().text, save + ".lmd is not a regular file");
    }
    // -14: a segmented title without play information.
    {
        m_callBack.Clear();
        ILmDownload* fresh = m_library.Create();
        std::swap(fresh, m_object);
        ASSERT_EQ(Start("lmvoddownload://av2", Save("noplay.mp4")), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -14);
        EXPECT_EQ(m_callBack.LastStop()->text, "Parser Play file error");
        EXPECT_EQ(ReadStopDetail().text, "no play information was given");
        EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3}));
        // A segment list without any segment is refused the same way, and
        // the object takes the next start.
        m_callBack.Clear();
        VARIANT time;
        time.vt = VT_DATE;
        time.date = 45000.0;
        BSTR host = Bstr("127.0.0.1:1"), list = Bstr(";;");
        m_object->SetPlayInfo(host, time, 1, list, 0);
        SysFreeString(host);
        SysFreeString(list);
        ASSERT_EQ(Start("lmvoddownload://av2", Save("empty.mp4")), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -14);
        std::swap(fresh, m_object);
        fresh->Release();
    }
    // -25: a segmented title without an access secret requests nothing.
    {
        m_callBack.Clear();
        GivePlayInfo("av2");
        unsetenv("LMVOD_ACCESS_SECRET");
        HttpRequest(Control(), "POST", "/requests/reset");
        ASSERT_EQ(Start("lmvoddownload://av2", Save("nosecret.mp4")), 0);
        ASSERT_TRUE(RunToStop());
        setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
        EXPECT_EQ(m_callBack.LastStop()->code, -25);
        EXPECT_EQ(m_callBack.LastStop()->text, "Access secret error");
        EXPECT_TRUE(Requests().empty());
    }
    // -24: a plain link too long for the request is refused before any
    // request.
    {
        m_callBack.Clear();
        HttpRequest(Control(), "POST", "/requests/reset");
        ASSERT_EQ(Start(PlainLink(std::string(400, '~')), Save("long.bin")), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -24);
        EXPECT_EQ(m_callBack.LastStop()->text, "Link too long");
        EXPECT_TRUE(Requests().empty());
    }
    // -23: the finished data cannot be moved onto the save path (a folder
    // took its place while the download ran); the partial file and its
    // record stay, and a later start finishes without fetching again.
    {
        m_callBack.Clear();
        const std::string name = MakePlainFile(200000);
        const std::string save = Save("blocked.bin");
        m_callBack.onEvent = [&](const Event& e) {
            if (e.kind != Event::kProgress || e.status != 10) return;
            std::filesystem::remove(save);
            std::filesystem::create_directories(save + "/inside");
        };
        ASSERT_EQ(Start(PlainLink(name), save), 0);
        ASSERT_TRUE(RunToStop());
        m_callBack.onEvent = nullptr;
        EXPECT_EQ(m_callBack.LastStop()->code, -23);
        EXPECT_EQ(m_callBack.LastStop()->text, "Move file error");
        const StopDetailRead detail = ReadStopDetail();
        EXPECT_EQ(detail.text, "moving " + save + ".lmd onto " + save + " failed: is a directory");
        EXPECT_EQ(detail.cause, kStopCauseFile);
        EXPECT_EQ(detail.systemError, EISDIR);
        EXPECT_TRUE(FileExists(save + ".lmd"));
        EXPECT_TRUE(FileExists(save + ".lmd.cfg"));
        std::filesystem::remove_all(save);
        HttpRequest(Control(), "POST", "/requests/reset");
        m_callBack.Clear();
        ASSERT_EQ(m_object->Resume(), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, 0);
        EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
        EXPECT_EQ(BytesSent("download"), 0);
    }
}

// A title's saved plan outlives a segment that fails before any media byte
// arrived (-16): the partial file with the joined head and the record stay,
// and the next start takes the plan over without asking any head again.
TEST_F(DownloadTest, ASavedTitlePlanOutlivesASegmentFailureBeforeAnyMediaByte) {
    GivePlayInfo("av_noedit");
    const std::string save = Save();
    AddFault(R"({"kind":"status","status":404,"match":"play"})");
    ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, -16) << m_callBack.LastStop()->text;
    EXPECT_TRUE(FileExists(save + ".lmd"));
    EXPECT_TRUE(FileExists(save + ".lmd.cfg"));
    HttpRequest(Control(), "POST", "/reset");
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_EQ(m_callBack.StatusRun().front(), 2u);
    int heads = 0;
    for (const Json& r : Requests()) heads += JsonString(r, "kind") == "headonly";
    EXPECT_EQ(heads, 0) << "the heads were asked again";
    ExpectPlaysAsSource("av_noedit", save);
}

// Descriptors of this process that lead to path.
int DescriptorsOn(const std::string& path) {
    const std::filesystem::path want = std::filesystem::weakly_canonical(path);
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == want) ++n;
    }
    return n;
}

// An Abort that lands before the worker has opened the side files (inside
// the start report) or after (inside the first progress report): once the
// -1 is in and the worker has ended, no descriptor of the process leads to
// either side file, and the next start finishes.
TEST_F(DownloadTest, AnAbortedStartClosesTheSideFilesItOpened) {
    const std::string name = MakePlainFile(300000);
    for (const bool atStartReport : {true, false}) {
        SCOPED_TRACE(atStartReport ? "at the start report" : "at the first progress report");
        const std::string save = Save(atStartReport ? "start.bin" : "progress.bin");
        m_callBack.Clear();
        bool aborted = false;
        m_callBack.onEvent = [&](const Event& e) {
            if (aborted) return;
            if (atStartReport ? e.kind != Event::kStart : e.kind != Event::kProgress) return;
            aborted = true;
            m_object->Abort();
        };
        ASSERT_EQ(Start(PlainLink(name), save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_TRUE(PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 15000));
        m_callBack.onEvent = nullptr;
        ASSERT_TRUE(aborted);
        EXPECT_EQ(m_callBack.LastStop()->code, -1);
        EXPECT_EQ(m_callBack.Stops(), 1);
        ASSERT_TRUE(FileExists(save + ".lmd.cfg"));
        EXPECT_EQ(DescriptorsOn(save + ".lmd"), 0);
        EXPECT_EQ(DescriptorsOn(save + ".lmd.cfg"), 0);
        m_callBack.Clear();
        ASSERT_EQ(m_object->Resume(), 0);
        ASSERT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    }
}

TEST_F(DownloadTest, DiskSpaceThatRunsOutWhileSizingGivesTheSize) {
    // A file-size limit stands in for a small volume: sizing the data file
    // beyond it fails like a full disk.
    signal(SIGXFSZ, SIG_IGN);
    const std::string name = MakePlainFile(300000);
    rlimit limit{200000, 200000};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(Start(PlainLink(name), Save("big.bin")), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.LastStop()->code, -15);
    EXPECT_EQ(m_callBack.LastStop()->text, "Disk space is not enough:300000");
}

TEST_F(DownloadTest, PeerWindowGivesThePortOrTheStartFails) {
    // The peer window has one fixed name for the whole machine: the test runs
    // in a network namespace of its own, where nothing else can hold it.
    LMVOD_IN_PRIVATE_NETWORK();
    m_standIn.Stop();
    const std::string link = "lmvoddownload://av2";
    EXPECT_EQ(Start(link, Save(), 0), -4) << "no peer window";
    ASSERT_EQ(StartStandIn({"--peer-name", "MeshKeeper_XXXX"}), "");
    HttpRequest(Control(), "POST", "/peer", R"({"delay":1.0})");
    EXPECT_EQ(Start(link, Save(), 0), -22) << "a peer that does not answer in time";
    HttpRequest(Control(), "POST", "/peer/reset");
    GivePlayInfo("av2");
    ASSERT_EQ(Start(link, Save(), 0), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.LastStop()->code, 0);
}

// The resume decision: a stored plan is taken over only when it is this
// title's, whole and consistent; otherwise a new plan (status 7) is made,
// and the file is right either way.
TEST_F(DownloadTest, ResumeDecision) {
    const std::string save = Save();
    auto interrupted = [&](const std::string& title) {
        m_callBack.Clear();
        GivePlayInfo(title);
        AddFault(R"({"kind":"close_after","bytes":1000,"match":"play","segment":3})");
        EXPECT_EQ(Start("lmvoddownload://" + title, save), 0);
        EXPECT_TRUE(RunToStop());
        EXPECT_EQ(m_callBack.LastStop()->code, -16);
        HttpRequest(Control(), "POST", "/faults/reset");
    };
    auto finish = [&](const std::string& title, bool expectResume) {
        m_callBack.Clear();
        GivePlayInfo(title);
        ASSERT_EQ(Start("lmvoddownload://" + title, save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        const std::vector<uint32_t> run = m_callBack.StatusRun();
        const bool newPlan = std::find(run.begin(), run.end(), 7u) != run.end();
        EXPECT_EQ(!newPlan, expectResume) << title;
        ExpectPlaysAsSource(title, save);
        std::remove(save.c_str());
    };
    // Changes the five counters of record 0 in the record file (after the
    // 1087-byte head, the length field and the url): curdownloadbytes,
    // totaldownloadbytes, beginfileoffset, curfileoffset, endfileoffset.
    auto editRecord0 = [&](const std::function<void(int64_t*)>& edit) {
        std::fstream f(save + ".lmd.cfg", std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(1087);
        int32_t len = 0;
        f.read(reinterpret_cast<char*>(&len), 4);
        const std::streamoff counters = 1087 + 4 + len + 1;
        int64_t v[5] = {};
        f.seekg(counters);
        f.read(reinterpret_cast<char*>(v), sizeof v);
        edit(v);
        f.seekp(counters);
        f.write(reinterpret_cast<const char*>(v), sizeof v);
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* second;  // the title started after the interruption
        bool resumes;
    } cases[] = {
        {"same title", [] {}, "av_noedit", true},
        {"another title with the same segment count", [] {}, "bframes", false},
        {"another segment count", [] {}, "av2", false},
        {"data file without its record", [&] { std::remove((save + ".lmd.cfg").c_str()); }, "av_noedit", false},
        {"record without its data file", [&] { std::remove((save + ".lmd").c_str()); }, "av_noedit", false},
        {"counters beyond the segment", [&] { editRecord0([](int64_t* v) { v[0] = int64_t{1} << 40; }); },
         "av_noedit", false},
        {"data file of another length",
         [&] { std::filesystem::resize_file(save + ".lmd", std::filesystem::file_size(save + ".lmd") + 1); },
         "av_noedit", false},
        // Record 0 (complete) made 1000 bytes shorter, counters and region
        // alike: each record stays consistent in itself, but nothing covers
        // the 1000 bytes before record 1.
        {"a gap between two records",
         [&] { editRecord0([](int64_t* v) { for (int i : {0, 1, 3, 4}) v[i] -= 1000; }); }, "av_noedit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        interrupted("av_noedit");
        c.damage();
        finish(c.second, c.resumes);
        std::remove((save + ".lmd").c_str());
        std::remove((save + ".lmd.cfg").c_str());
    }
}

// The resume decision of a plain link: the stored plan goes on only while
// the server's file still has the length it was planned for.
TEST_F(DownloadTest, ResumeDecisionOfAPlainLink) {
    constexpr size_t kSize = 600000;
    struct Case {
        const char* name;
        size_t sizeNow;  // the file's length on the server at the second start
        bool resumes;
    } cases[] = {{"the same length", kSize, true}, {"another length", kSize + 5000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string save = Save(std::string("plain-") + (c.resumes ? "same" : "other") + ".bin");
        const std::string link = PlainLink(MakePlainFile(kSize));
        m_callBack.Clear();
        AddFault(R"({"kind":"close_after","bytes":100000,"match":"download"})");
        ASSERT_EQ(Start(link, save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, -16);
        HttpRequest(Control(), "POST", "/faults/reset");
        MakePlainFile(c.sizeNow);

        m_callBack.Clear();
        ASSERT_EQ(Start(link, save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        const std::vector<uint32_t> run = m_callBack.StatusRun();
        EXPECT_EQ(std::find(run.begin(), run.end(), 7u) == run.end(), c.resumes) << ::testing::PrintToString(run);
        EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    }
}

// Plain links beyond http to an IPv4 host: https (certificate checked against
// the system's store and the LMVOD_CA_FILE setting, for the link's host),
// redirects on the direct head request, and hosts on IPv6. The stand-in
// serves its content network over TLS and on ::1 as well. A link that works
// downloads byte for byte, and the accelerator still gets the link as the
// host gave it; one that does not ends with -18 before anything is fetched,
// and the download's log says why.
struct LinkCase {
    const char* name;
    // The link, with {cdn}, {cdn6}, {https}, {https6}, {wrong}, {self} for
    // the stand-in's ports and {file} for the file's name.
    const char* link;
    const char* caFile;   // LMVOD_CA_FILE: "" none, "test" the test CA, else this path
    int32_t code;         // the stop code
    const char* logLine;  // a text the download's log holds, or ""
    int redirects;        // redirect answers the head request met (once)
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

// True when host resolves to ::1 and nothing else.
bool ResolvesToIpv6LoopbackOnly(const char* host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
    bool only = true;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        only = only && ai->ai_family == AF_INET6 &&
               IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
    freeaddrinfo(list);
    return only;
}

class LinkFixture : public DownloadTest {
protected:
    std::vector<std::string> StandInOptions() const override {
        return {"--ipv6", "--tls-dir", s_tls.Path().string()};
    }

    // The link template with the stand-in's ports and the file's name.
    std::string LinkOf(const std::string& pattern, const std::string& file) const {
        const StandInProcess::Ports& p = m_standIn.GetPorts();
        const std::map<std::string, std::string> values = {
            {"{cdn}", std::to_string(p.cdn)},           {"{cdn6}", std::to_string(p.cdn6)},
            {"{https}", std::to_string(p.cdnHttps)},    {"{https6}", std::to_string(p.cdn6Https)},
            {"{wrong}", std::to_string(p.cdnHttpsWrongHost)}, {"{self}", std::to_string(p.cdnHttpsSelfSigned)},
            {"{file}", file}};
        std::string link = pattern;
        for (const auto& [key, value] : values) {
            for (size_t at = link.find(key); at != std::string::npos; at = link.find(key, at)) link.replace(at, key.size(), value);
        }
        return link;
    }

    static test_support::TempDir s_tls;  // the test certificates, made by the first stand-in
};

test_support::TempDir LinkFixture::s_tls;

class LinkTest : public LinkFixture, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkTest, DownloadsByteForByteOrEndsBeforeFetching) {
    const LinkCase& c = GetParam();
    if (std::string(c.link).find("ip6-localhost") != std::string::npos &&
        !ResolvesToIpv6LoopbackOnly("ip6-localhost")) {
        // This machine's hosts file lacks the name: the test runs again where
        // a hosts file of its own names it, and so does its stand-in.
        const std::string hosts = m_dir->Path().string() + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n::1 ip6-localhost\n";
        LMVOD_IN_PRIVATE_NETWORK_WITH_FILES((std::vector<::test_support::FileOverlay>{{"/etc/hosts", hosts}}));
        ASSERT_TRUE(ResolvesToIpv6LoopbackOnly("ip6-localhost"));
    }
    const std::string file = MakePlainFile(1048576 + 4321);
    const std::string link = LinkOf(c.link, file);
    SCOPED_TRACE(link);
    const std::string caFile = std::string(c.caFile) == "test" ? m_standIn.GetPorts().tlsCaFile : c.caFile;
    test_support::ScopedEnv ca("LMVOD_CA_FILE", caFile.empty() ? std::nullopt : std::optional<std::string>(caFile));
    const std::string save = Save("linked.bin");
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, c.code) << m_callBack.LastStop()->text;
    if (*c.logLine) {
        EXPECT_NE(ReadText(save + ".log").find(c.logLine), std::string::npos) << ReadText(save + ".log");
    }
    // A host that asks reads why; a refused certificate in the log's words.
    const StopDetailRead detail = ReadStopDetail();
    EXPECT_EQ(detail.text.empty(), c.code == 0) << detail.text;
    if (std::string(c.logLine).rfind("failed: certificate refused", 0) == 0) {
        EXPECT_NE(detail.text.find(c.logLine), std::string::npos) << detail.text;
        EXPECT_EQ(detail.cause, kStopCauseTls);
    }

    int downloads = 0;
    for (const Json& r : Requests()) {
        if (JsonString(r, "kind") != "download") continue;
        ++downloads;
        EXPECT_EQ(JsonString(r, "url"), link) << "the accelerator gets the link as the host gave it";
        EXPECT_TRUE(JsonArray(r, "problems").empty()) << "the request form is the one of every plain link";
    }
    int redirects = 0;
    for (const Json& r : Requests("cdn")) redirects += JsonString(r, "kind") == "redirect" ? 1 : 0;
    if (c.code == 0) {
        EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
        EXPECT_EQ(downloads, 1);
        // One head request through the chain, and the accelerator's own
        // fetch through it once more.
        EXPECT_EQ(redirects, 2 * c.redirects);
    } else {
        EXPECT_EQ(m_callBack.LastStop()->text, "Download request head error");
        EXPECT_EQ(downloads, 0) << "nothing is fetched";
        EXPECT_TRUE(ReadFileBytes(save).empty());
        ExpectSideFilesGone(save);
        // Each of the three attempts meets the same chain.
        EXPECT_EQ(redirects, 3 * c.redirects);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkTest,
    ::testing::Values(
        LinkCase{"Https", "https://127.0.0.1:{https}/{file}", "test", 0, "", 0},
        LinkCase{"HttpsByName", "https://localhost:{https}/{file}", "test", 0, "", 0},
        LinkCase{"HttpsForAnotherHostName", "https://localhost:{wrong}/{file}", "test", -18,
                 "failed: certificate refused: hostname mismatch", 0},
        LinkCase{"HttpsForAnotherAddress", "https://127.0.0.1:{wrong}/{file}", "test", -18,
                 "failed: certificate refused: IP address mismatch", 0},
        LinkCase{"HttpsSelfSignedWithoutTheCaSetting", "https://127.0.0.1:{self}/{file}", "", -18,
                 "failed: certificate refused: self-signed certificate", 0},
        LinkCase{"HttpsOfTheTestCaWithoutTheCaSetting", "https://127.0.0.1:{https}/{file}", "", -18,
                 "failed: certificate refused: unable to get local issuer certificate", 0},
        LinkCase{"HttpsWithAnUnreadableCaFile", "https://127.0.0.1:{https}/{file}", "/nonexistent/ca.pem", -18,
                 "CA file /nonexistent/ca.pem not loaded", 0},
        LinkCase{"OneRedirect", "http://127.0.0.1:{cdn}/_redirect/302/1/abs/{file}", "", 0,
                 "RequestHeadProc redirect 1 of at most 5: 302 to http://127.0.0.1:", 1},
        LinkCase{"ChainOfFiveRedirects", "http://127.0.0.1:{cdn}/_redirect/301/5/abs/{file}", "", 0,
                 "RequestHeadProc redirect 5 of at most 5: 301 to http://127.0.0.1:", 5},
        LinkCase{"SixRedirects", "http://127.0.0.1:{cdn}/_redirect/307/6/abs/{file}", "", -18,
                 "RequestHeadProc more than 5 redirects error", 6},
        LinkCase{"RedirectLoop", "http://127.0.0.1:{cdn}/_redirect/302/loop/abs/{file}", "", -18,
                 "RequestHeadProc redirect loop: http://127.0.0.1:", 1},
        LinkCase{"RelativeLocationFromTheRoot", "http://127.0.0.1:{cdn}/_redirect/303/2/rel/{file}", "", 0,
                 "RequestHeadProc redirect 2 of at most 5: 303 to http://127.0.0.1:", 2},
        LinkCase{"RelativeLocationWithDots", "http://127.0.0.1:{cdn}/_redirect/308/3/dots/{file}", "", 0,
                 "RequestHeadProc redirect 3 of at most 5: 308 to http://127.0.0.1:", 3},
        LinkCase{"RedirectFromHttpToHttps", "http://127.0.0.1:{cdn}/_redirect/301/1/https/{file}", "test", 0,
                 "RequestHeadProc redirect 1 of at most 5: 301 to https://127.0.0.1:", 1},
        LinkCase{"RedirectFromHttpsToHttp", "https://127.0.0.1:{https}/_redirect/302/1/http/{file}", "test", 0,
                 "RequestHeadProc redirect 1 of at most 5: 302 to http://127.0.0.1:", 1},
        LinkCase{"Ipv6Literal", "http://[::1]:{cdn6}/{file}", "", 0, "", 0},
        LinkCase{"HttpsOnIpv6Literal", "https://[::1]:{https6}/{file}", "test", 0, "", 0},
        LinkCase{"HostNameOnlyOnIpv6", "http://ip6-localhost:{cdn6}/{file}", "", 0, "", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// An interrupted download of an https link behind a redirect resumes: the
// resume check asks the same chain for the length again.
TEST_F(LinkFixture, AnHttpsLinkBehindARedirectResumes) {
    test_support::ScopedEnv ca("LMVOD_CA_FILE", m_standIn.GetPorts().tlsCaFile);
    const std::string link = LinkOf("https://127.0.0.1:{https}/_redirect/302/1/rel/{file}", MakePlainFile(600000));
    const std::string save = Save("resumed.bin");
    AddFault(R"({"kind":"close_after","bytes":100000,"match":"download"})");
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, -16);
    HttpRequest(Control(), "POST", "/faults/reset");
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    const std::vector<uint32_t> run = m_callBack.StatusRun();
    EXPECT_EQ(std::find(run.begin(), run.end(), 7u), run.end()) << "the stored plan goes on";
    EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
}

// --- Files past 4 GiB --------------------------------------------------------

// A plain file of 5 GiB that takes no room: a sparse file served by the
// content network, and a stored plan of it (the partial file sparse too)
// with all but its last 200000 bytes done, as an interrupted download of a
// big file leaves it. The start takes the plan over at once, so the first
// byte counts are already past 4 GiB, and only the last 200000 bytes are
// fetched and written.
class BigFileTest : public DownloadTest {
protected:
    static constexpr int64_t kTotal = (int64_t{5} << 30) + 12345;
    static constexpr int64_t kDone = kTotal - 200000;

    ~BigFileTest() override {
        if (!m_bigFile.empty()) std::remove(m_bigFile.c_str());
    }

    // The sparse file under the titles folder; its name.
    std::string MakeSparseFile() {
        const std::string name = "sparse-" + std::to_string(getpid()) + ".bin";
        m_bigFile = TitlesDir() + "/" + name;
        std::ofstream(m_bigFile, std::ios::binary).close();
        std::filesystem::resize_file(m_bigFile, static_cast<uintmax_t>(kTotal));
        return name;
    }

    // Beside save: the partial file (sparse, the whole length) and the resume
    // record of a download of link stopped at kDone, in the record's layout
    // (docs/files.md).
    static void StorePlan(const std::string& link, const std::string& save) {
        std::ofstream(save + ".lmd", std::ios::binary).close();
        std::filesystem::resize_file(save + ".lmd", static_cast<uintmax_t>(kTotal));
        std::string record(1087, '\0');
        const std::string sign = "Lumora LmVodDownload";
        record.replace(0, sign.size(), sign);
        const auto put = [](std::string& out, size_t at, uint64_t value, int bytes) {
            if (out.size() < at + static_cast<size_t>(bytes)) out.resize(at + static_cast<size_t>(bytes));
            for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
        };
        put(record, 50, 2, 4);  // version
        record.replace(54, link.size(), link);
        const std::string guid = "0123456789ABCDEF0123456789abcdef";
        record.replace(1054, guid.size(), guid);
        put(record, record.size(), link.size(), 4);
        record += link;
        record += '\0';
        for (const int64_t value : {kDone, kTotal, int64_t{0}, kDone, kTotal})
            put(record, record.size(), static_cast<uint64_t>(value), 8);
        put(record, record.size(), 0, 4);  // taskid
        std::ofstream(save + ".lmd.cfg", std::ios::binary).write(record.data(), static_cast<std::streamsize>(record.size()));
    }

    std::string m_bigFile;
};

// A host whose callback takes the 64-bit progress interface sees the exact
// counts; a host of the original interface sees exactly their low 32 bits,
// through OnProgress, as before.
TEST_F(BigFileTest, EachHostSeesTheCountsItAskedFor) {
    const std::string link = PlainLink(MakeSparseFile());
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "a host of ILmDownloadCallBack2" : "a host of ILmDownloadCallBack only");
        m_callBack.Clear();
        m_callBack.SetWideProgress(wide);
        HttpRequest(Control(), "POST", "/requests/reset");
        const std::string save = Save(wide ? "wide.bin" : "narrow.bin");
        StorePlan(link, save);
        ASSERT_EQ(Start(link, save), 0);
        ASSERT_TRUE(RunToStop());
        ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
        EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 6, 10, 11, 12}));
        for (const Event& e : m_callBack.events) {
            if (e.kind != Event::kProgress) continue;
            EXPECT_EQ(e.wide, wide) << "status " << e.status;
            // The report in full: the 64-bit host gets these, the other
            // their low 32 bits.
            int64_t done = 0, total = 0;
            if (e.status == 10) {
                done = kDone;
                total = kTotal;
            } else if (e.status == 11) {
                done = wide ? e.progress64 : kTotal - (static_cast<uint32_t>(kTotal) - e.progress);
                total = kTotal;
                EXPECT_GE(done, kDone);
                EXPECT_LE(done, kTotal);
            } else if (e.status == 12) {
                done = kTotal;
                total = kTotal;
            }
            if (wide) {
                EXPECT_EQ(e.progress64, done) << "status " << e.status;
                EXPECT_EQ(e.progressMax64, total) << "status " << e.status;
            }
            EXPECT_EQ(e.progress, static_cast<uint32_t>(done)) << "status " << e.status;
            EXPECT_EQ(e.progressMax, static_cast<uint32_t>(total)) << "status " << e.status;
        }
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(save)), kTotal);
        EXPECT_EQ(BytesSent("download"), 200000) << "only the missing bytes";
        std::filesystem::remove(save);
    }
}

// --- What failed -------------------------------------------------------------

// Each kind of failure provoked for real: the stop report is the one every
// host gets, and a host that asks for the stop detail reads what failed.
enum class Provoke { kNotFound, kRefused, kSilentServer, kShortSegment, kWriteFails, kMergeRefused };

struct DetailCase {
    const char* name;
    Provoke provoke;
    int32_t code;
    const char* text;  // of the stop report
    int32_t cause;
    int32_t httpStatus;
    int32_t systemError;
    // The detail, with {cdn}, {port}, {save}, {address} and {need} for the
    // values of the run; a final "*": the detail starts so (and goes on).
    const char* detail;
};

void PrintTo(const DetailCase& c, std::ostream* out) { *out << c.name; }

class StopDetailTest : public DownloadTest, public ::testing::WithParamInterface<DetailCase> {
protected:
    ~StopDetailTest() override {
        if (!m_mixedTitle.empty()) std::filesystem::remove_all(m_mixedTitle);
    }

    // Arranges the failure; the link to start, with *values for the detail.
    std::string Arrange(Provoke provoke, std::map<std::string, std::string>* values) {
        switch (provoke) {
            case Provoke::kNotFound:
                return PlainLink("missing.mp4");
            case Provoke::kRefused:
                (*values)["{port}"] = std::to_string(test_support::ClosedPort());
                return "http://127.0.0.1:" + (*values)["{port}"] + "/movie.mp4";
            case Provoke::kSilentServer:
                m_idle.emplace("LMVOD_IDLE_TIMEOUT", "1");
                AddFault(R"({"kind":"stall","seconds":3,"before_head":true,"target":"cdn","match":"file"})");
                return PlainLink(MakePlainFile(5000));
            case Provoke::kShortSegment: {
                // Segment 1 ends after 1000 bytes every time: the third try
                // asks for what the first two left.
                GivePlayInfo("av2");
                AddFault(R"({"kind":"close_after","bytes":1000,"match":"play","segment":1})");
                const Json segment = JsonArray(ParseJson(HttpRequest(Control(), "GET", "/play/av2")), "segments")[1];
                (*values)["{address}"] = JsonString(segment, "plain_address");
                (*values)["{need}"] =
                    std::to_string(JsonInt(segment, "size") - JsonInt(segment, "head_length") - 2000);
                return "lmvoddownload://av2";
            }
            case Provoke::kWriteFails:
                // A file-size limit of 1.5 MiB, set once the data file is
                // sized: the second 1 MiB piece fails like a full disk.
                signal(SIGXFSZ, SIG_IGN);
                m_callBack.onEvent = [](const Event& e) {
                    if (e.kind != Event::kProgress || e.status != 10) return;
                    rlimit limit{1572864, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &limit);
                };
                return PlainLink(MakePlainFile(3 << 20));
            case Provoke::kMergeRefused: {
                // Segment 0 has video and audio, segment 1 audio only.
                const std::string title = "mixed-" + std::to_string(getpid());
                m_mixedTitle = TitlesDir() + "/" + title;
                std::filesystem::create_directories(m_mixedTitle + "/segments");
                std::filesystem::copy_file(TitlesDir() + "/av2/segments/0.mp4", m_mixedTitle + "/segments/0.mp4");
                std::filesystem::copy_file(LMVOD_SOURCE_DIR "/tests/fixtures/mp4/audio/segments/1.mp4",
                                           m_mixedTitle + "/segments/1.mp4");
                GivePlayInfo(title);
                const Json segment = JsonArray(ParseJson(HttpRequest(Control(), "GET", "/play/" + title)), "segments")[1];
                (*values)["{address}"] = JsonString(segment, "plain_address");
                return "lmvoddownload://" + title;
            }
        }
        return {};
    }

    std::optional<test_support::ScopedEnv> m_idle;
    std::string m_mixedTitle;
};

TEST_P(StopDetailTest, SaysWhatFailed) {
    const DetailCase& c = GetParam();
    const std::string save = Save("detail.bin");
    std::map<std::string, std::string> values = {{"{cdn}", std::to_string(m_standIn.GetPorts().cdn)},
                                                 {"{save}", save}};
    const std::string link = Arrange(c.provoke, &values);
    // Asked from within OnStopBinding, as a host may.
    StopDetailRead inside;
    auto arranged = m_callBack.onEvent;
    m_callBack.onEvent = [&](const Event& e) {
        if (arranged) arranged(e);
        if (e.kind == Event::kStop) inside = ReadStopDetail();
    };
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStop());
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &unlimited);
    m_callBack.onEvent = nullptr;

    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, c.code);
    EXPECT_EQ(m_callBack.LastStop()->text, c.text);
    std::string expected = c.detail;
    for (const auto& [key, value] : values)
        for (size_t at = expected.find(key); at != std::string::npos; at = expected.find(key, at))
            expected.replace(at, key.size(), value);
    const StopDetailRead after = ReadStopDetail();
    if (!expected.empty() && expected.back() == '*') {
        expected.pop_back();
        EXPECT_EQ(after.text.rfind(expected, 0), 0u) << after.text;
        EXPECT_GT(after.text.size(), expected.size()) << "a reason follows";
    } else {
        EXPECT_EQ(after.text, expected);
    }
    EXPECT_EQ(after.textResult, S_OK);
    EXPECT_EQ(after.causeResult, S_OK);
    EXPECT_EQ(after.cause, c.cause);
    EXPECT_EQ(after.httpStatus, c.httpStatus);
    EXPECT_EQ(after.systemError, c.systemError);
    EXPECT_EQ(inside.text, after.text) << "the same inside the stop report";
    EXPECT_EQ(inside.cause, after.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StopDetailTest,
    ::testing::Values(
        DetailCase{"NotFoundFromAPlainLinksServer", Provoke::kNotFound, -18, "Download request head error",
                   kStopCauseHttpStatus, 404, 0, "404 Not Found from 127.0.0.1:{cdn} for /missing.mp4"},
        DetailCase{"ConnectionRefused", Provoke::kRefused, -18, "Download request head error", kStopCauseNetwork, 0,
                   ECONNREFUSED, "connection refused by 127.0.0.1:{port}"},
        DetailCase{"IdleTimeOut", Provoke::kSilentServer, -18, "Download request head error", kStopCauseNetwork, 0, 0,
                   "no answer head from 127.0.0.1:{cdn} within 1 s"},
        DetailCase{"ShortSegmentAnswer", Provoke::kShortSegment, -16, "Download segment error", kStopCauseAnswer, 0,
                   0, "segment 2 of 2 ({address}): the answer ended after 1000 of {need} bytes"},
        DetailCase{"WriteFails", Provoke::kWriteFails, -16, "Download segment error", kStopCauseFile, 0, EFBIG,
                   "writing 1048576 bytes at offset 1048576 of {save}.lmd failed: file too large"},
        DetailCase{"MergeRefused", Provoke::kMergeRefused, -19, "Download mp4 head error", kStopCauseMedia, 0, 0,
                   "segment 2 of 2 ({address}): its MP4 head cannot be merged with the others: *"}),
    [](const auto& p) { return std::string(p.param.name); });

// The detail is the last stop report's: none before the first, none after
// success or Abort, and an accepted start clears the one before. The part
// is the object (one identity), and the callbacks of every download are the
// ones a host without it gets.
TEST_F(DownloadTest, StopDetailBelongsToTheLastStopReport) {
    const StopDetailRead fresh = ReadStopDetail();
    EXPECT_EQ(fresh.textResult, S_FALSE);
    EXPECT_TRUE(fresh.nullText);
    EXPECT_EQ(fresh.causeResult, S_FALSE);
    EXPECT_EQ(fresh.cause, kStopCauseNone);
    EXPECT_EQ(fresh.httpStatus, 0);
    EXPECT_EQ(fresh.systemError, 0);
    {
        ILmDownloadStopDetail* part = nullptr;
        ASSERT_EQ(m_object->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&part)), S_OK);
        IUnknown *a = nullptr, *b = nullptr;
        m_object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
        part->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
        EXPECT_EQ(a, b);
        EXPECT_EQ(part->GetStopDetail(nullptr), E_POINTER);
        EXPECT_EQ(part->GetStopCause(nullptr, nullptr, nullptr), S_FALSE);
        a->Release();
        b->Release();
        part->Release();
    }

    ASSERT_EQ(Start(PlainLink("missing.bin"), Save("a.bin")), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 7}));
    EXPECT_EQ(ReadStopDetail().httpStatus, 404);

    m_callBack.Clear();
    const std::string name = MakePlainFile(400000);
    AddFault(R"({"kind":"rate","bytes_per_second":200000})");
    ASSERT_EQ(Start(PlainLink(name), Save("b.bin")), 0);
    EXPECT_EQ(ReadStopDetail().textResult, S_FALSE) << "an accepted start clears the last stop's";
    ASSERT_TRUE(PumpUntil(
        m_library, [&] { return !m_callBack.StatusRun().empty() && m_callBack.StatusRun().back() == 11; }, kRun));
    m_object->Abort();
    EXPECT_EQ(m_callBack.LastStop()->code, -1);
    EXPECT_EQ(ReadStopDetail().textResult, S_FALSE) << "Abort has nothing to add";

    HttpRequest(Control(), "POST", "/faults/reset");
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.LastStop()->code, 0);
    EXPECT_EQ(ReadStopDetail().textResult, S_FALSE) << "success has nothing to add";
}

// A host that asks sees a request being tried again while the download runs:
// the attempt under way, the most, and what the attempt before failed on;
// nothing before the start or after the stop. The callbacks are those a
// host that does not ask gets.
TEST_F(DownloadTest, RetryTellsWhichAttemptARequestIsOn) {
    ILmDownloadRetry* retry = nullptr;
    ASSERT_EQ(m_object->QueryInterface(IID_ILmDownloadRetry, reinterpret_cast<void**>(&retry)), S_OK);
    int32_t attempt = -1, attempts = -1;
    BSTR failure = nullptr;
    EXPECT_EQ(retry->GetRetry(&attempt, &attempts, &failure), S_FALSE);
    EXPECT_EQ(attempt, 0);
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(failure, nullptr);

    const std::string port = std::to_string(test_support::ClosedPort());
    ASSERT_EQ(Start("http://127.0.0.1:" + port + "/movie.mp4", Save("retry.bin")), 0);
    std::vector<int32_t> seen;
    std::vector<std::string> texts;
    ASSERT_TRUE(PumpUntil(
        m_library,
        [&] {
            int32_t a = 0, n = 0;
            BSTR f = nullptr;
            if (retry->GetRetry(&a, &n, &f) == S_OK && (seen.empty() || seen.back() != a)) {
                seen.push_back(a);
                EXPECT_EQ(n, 3);
                texts.push_back(FromBstr(f));
            }
            SysFreeString(f);
            return m_callBack.LastStop() != nullptr;
        },
        kRun));
    EXPECT_EQ(seen, (std::vector<int32_t>{2, 3}));
    for (const std::string& text : texts) EXPECT_EQ(text, "connection refused by 127.0.0.1:" + port);
    EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 7}));
    EXPECT_EQ(m_callBack.LastStop()->code, -18);
    EXPECT_EQ(retry->GetRetry(nullptr, nullptr, nullptr), S_FALSE);
    retry->Release();
}

TEST_F(DownloadTest, DispatchCallersReachTheOperationsByName) {
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(m_object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    char16_t* names[] = {const_cast<char16_t*>(u"SetVipChannel")};
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    VARIANT argument;
    argument.vt = VT_I4;
    argument.lVal = 7;
    DISPPARAMS params;
    params.rgvarg = &argument;
    params.cArgs = 1;
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                               nullptr),
              S_OK);
    int32_t channel = 0;
    m_object->GetVipChannel(&channel);
    EXPECT_EQ(channel, 7);
    dispatch->Release();
}

TEST_F(DownloadTest, ModuleStaysLoadableWhileObjectsLive) {
    EXPECT_EQ(m_library.CanUnloadNow(), S_FALSE);
    m_object->Release();
    m_object = nullptr;
    EXPECT_EQ(m_library.CanUnloadNow(), S_OK);
}

}  // namespace
}  // namespace lmvod::dtest
