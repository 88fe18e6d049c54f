// Who may act for a download: a worker that a later start superseded while it
// waited never runs; an unexpected error inside a task ends it with one stop
// report and the whole clean-up; a worker that the watchdog abandoned can
// change nothing that its successor uses. In-process (the internal library,
// for its test hooks), through the object's interface, pumping the host
// thread's messages, against the stand-in services over real sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "component/download_object.h"
#include "component/notification_window.h"
#include "log/debug_log.h"
#include "platform/message_window.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "stand_in_json.h"
#include "standin_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "task/task_driver.h"
#include "test_host.h"
#include "transfer/download_manage.h"

namespace lmvod {
namespace {

using dtest::Bstr;
using dtest::Event;
using dtest::ReadFileBytes;
using dtest::ReadText;
using dtest::RecordingCallBack;

constexpr char kSecret[] = "It5Gr8x";
constexpr int kRun = 60000;  // longest wait for one download, ms

std::string TitlesDir() { return LMVOD_BINARY_DIR "/integration_titles"; }

// Dispatches the host thread's messages until done() holds or timeoutMs passed.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        platform::PumpMessages(20);
    }
    return true;
}

int Count(const RecordingCallBack& cb, Event::Kind kind) {
    int n = 0;
    for (const Event& e : cb.events) n += e.kind == kind;
    return n;
}

std::vector<int32_t> StopCodes(const RecordingCallBack& cb) {
    std::vector<int32_t> codes;
    for (const Event& e : cb.events)
        if (e.kind == Event::kStop) codes.push_back(e.code);
    return codes;
}

class OwnershipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
        s_titlesError = itest::MakeTitles(TitlesDir(), {"av2"});
    }

    void SetUp() override {
        ASSERT_EQ(s_titlesError, "");
        ASSERT_EQ(m_standIn.Start(TitlesDir(), {}), "");
        m_object = new CLmDownload();
    }

    void TearDown() override {
        m_object->Abort();
        // The callback lives in this fixture: every worker must have dropped
        // its reference first.
        EXPECT_TRUE(PumpUntil([&] { return m_callBack.References() == 1; }, 15000));
        SetTaskStepHookForTesting({});
        CLmDownloadManage::SetAbortWaitForTesting(5000);
        SetPreviousWorkerWaitForTesting(5000);
        m_object->Release();
        m_standIn.Stop();
        if (!m_plainFile.empty()) std::remove(m_plainFile.c_str());
    }

    std::string Save(const std::string& name = "out.mp4") const { return m_dir.Path().string() + "/" + name; }

    HRESULT Start(const std::string& link, const std::string& save) {
        BSTR url = Bstr(link), path = Bstr(save);
        const HRESULT hr = m_object->StartDownload(url, m_standIn.GetPorts().ruvo, path, &m_callBack);
        SysFreeString(url);
        SysFreeString(path);
        return hr;
    }

    bool RunToStops(int stops) {
        return PumpUntil([&] { return m_callBack.Stops() >= stops; }, kRun);
    }

    void AddFault(const std::string& json) {
        int status = 0;
        dtest::HttpRequest(m_standIn.GetPorts().control, "POST", "/faults", json, &status);
        ASSERT_EQ(status, 200) << json;
    }

    // A plain file under the titles folder, served by the content network;
    // its link.
    std::string PlainLink(size_t size) {
        const std::string name = "ownership-" + std::to_string(getpid()) + ".bin";
        std::vector<char> bytes(size);
        std::mt19937 random(static_cast<uint32_t>(size));
        for (char& b : bytes) b = static_cast<char>(random());
        m_plainFile = TitlesDir() + "/" + name;
        std::ofstream(m_plainFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return "http://127.0.0.1:" + std::to_string(m_standIn.GetPorts().cdn) + "/" + name;
    }

    // The play information of a title as a host hands it over; its link.
    std::string GivePlayInfo(const std::string& title) {
        EXPECT_NE(dtest::GiveStandInPlayInfo(m_object, m_standIn.GetPorts().control, title), "") << title;
        return "lmvoddownload://" + title;
    }

    static std::string s_titlesError;
    itest::StandInProcess m_standIn;
    test_support::TempDir m_dir;
    CLmDownload* m_object = nullptr;
    RecordingCallBack m_callBack;
    std::string m_plainFile;
};

std::string OwnershipTest::s_titlesError;

// Suspend, Resume, Suspend, Resume with no message dispatched in between:
// the first worker is held inside its progress report, so the second waits
// for it and the third for the second. When the first ends, the second finds
// that a later start replaced it and ends without a report and without
// touching a file; the third finishes the file.
TEST_F(OwnershipTest, AWorkerSupersededWhileItWaitsNeverRuns) {
    test_support::LogCapture log;
    const std::string link = PlainLink(2 * 1048576 + 777);
    const std::string save = Save("plain.bin");
    AddFault(R"({"kind":"rate","bytes_per_second":4000000})");  // several progress reports
    uint32_t superseded = 0;
    bool restarted = false;
    m_callBack.onEvent = [&](const Event& e) {
        if (restarted || e.kind != Event::kProgress || e.status != kStatusDownloading) return;
        restarted = true;
        m_object->Suspend();
        EXPECT_EQ(m_object->Resume(), 0);
        superseded = m_object->m_dwThreadId.load();
        m_object->Suspend();
        EXPECT_EQ(m_object->Resume(), 0);
    };
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStops(3));
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(PumpUntil([&] { return m_callBack.References() == 1; }, 15000));

    // One stop report per accepted start: the two aborts' and the last
    // start's; starts only from the first and the last worker.
    EXPECT_EQ(StopCodes(m_callBack), (std::vector<int32_t>{-1, -1, 0}));
    EXPECT_EQ(Count(m_callBack, Event::kStart), 2);
    size_t secondAbort = 0;
    for (size_t i = 0, stops = 0; i < m_callBack.events.size(); ++i)
        if (m_callBack.events[i].kind == Event::kStop && ++stops == 2) secondAbort = i;
    ASSERT_LT(secondAbort + 1, m_callBack.events.size());
    EXPECT_EQ(m_callBack.events[secondAbort + 1].kind, Event::kStart);
    EXPECT_EQ(m_callBack.events.back().kind, Event::kStop);

    // The superseded worker went no further than its start check.
    EXPECT_TRUE(log.Contains("StartDownloadThreadProc superseded id:" + std::to_string(superseded)));
    EXPECT_EQ(log.Count("StartDownloadThreadProc 重置m_IsAbort "), 2);
    EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    EXPECT_FALSE(dtest::FileExists(save + ".lmd"));
    EXPECT_FALSE(dtest::FileExists(save + ".lmd.cfg"));
}

// An exception inside the task (as an allocation failure there would throw)
// ends it like any failure: one stop report with its own code, the running
// flag cleared (the next start is taken and finishes), the references on
// the object and the callback given back, and the task's log file no longer
// registered.
struct FailureCase {
    const char* name;
    TaskStep step;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InternalErrorTest : public OwnershipTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InternalErrorTest, EndsTheTaskWithOneReportAndTheWholeCleanUp) {
    test_support::LogCapture log;
    const TaskStep failing = GetParam().step;
    SetTaskStepHookForTesting([failing](TaskStep step, int32_t) {
        if (step == failing) throw std::bad_alloc();
    });
    const std::string link = GivePlayInfo("av2");
    const std::string save = Save();
    ASSERT_EQ(Start(link, save), 0);
    const uint32_t worker = m_object->m_dwThreadId.load();
    ASSERT_TRUE(RunToStops(1));
    ASSERT_TRUE(PumpUntil([&] { return m_callBack.References() == 1; }, 15000));
    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, kStopInternalError);
    EXPECT_EQ(m_callBack.LastStop()->text, "Internal error");
    EXPECT_EQ(m_object->m_IsRunning.load(), 0);
    m_object->AddRef();
    EXPECT_EQ(m_object->Release(), 1u) << "the worker kept its reference on the object";
    // A line for the worker's thread no longer reaches its log file.
    WriteDebugLog("[THREADID:%u] after the end", worker);
    const std::string taskLog = ReadText(save + ".log");
    EXPECT_NE(taskLog.find("StartDownloadThreadProc unexpected error"), std::string::npos);
    EXPECT_EQ(taskLog.find("after the end"), std::string::npos);

    SetTaskStepHookForTesting({});
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStops(1));
    EXPECT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
}

INSTANTIATE_TEST_SUITE_P(Steps, InternalErrorTest,
                         ::testing::Values(FailureCase{"Merge", TaskStep::kMergeSegment},
                                           FailureCase{"BuildHead", TaskStep::kBuildHead},
                                           FailureCase{"HeadBuffer", TaskStep::kHeadBuffer},
                                           FailureCase{"QueuedRequest", TaskStep::kRequestQueued}),
                         [](const auto& p) { return std::string(p.param.name); });

// The first worker is held, as in an uninterruptible step, with its first
// segment request queued; the host aborts it, the watchdog gives it up, and
// the host starts again. The successor, with its own first segment request
// queued, lets the abandoned worker go on and waits until it has ended: that
// worker must not have run, emptied or changed the successor's queue (nor
// anything else the successor uses), so the successor fetches every byte.
struct KindCase {
    const char* name;
    bool segmented;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class AbandonedWorkerTest : public OwnershipTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(AbandonedWorkerTest, CannotDisturbItsSuccessor) {
    test_support::LogCapture log;
    CLmDownloadManage::SetAbortWaitForTesting(200);
    SetPreviousWorkerWaitForTesting(200);
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        uint32_t first = 0;
        platform::ThreadHandle firstThread;
        bool held = false;
        bool released = false;
        bool abandonedWhenReleased = false;
    };
    auto held = std::make_shared<Held>();
    SetTaskStepHookForTesting([held](TaskStep step, int32_t kind) {
        if (step != TaskStep::kRequestQueued || kind != kDownloadSegmentProcKind) return;
        const uint32_t self = platform::GetCurrentThreadId();
        std::unique_lock<std::mutex> lock(held->mutex);
        if (held->first == 0) {
            held->first = self;
            held->firstThread = platform::OpenThread(self);
            held->held = true;
            held->changed.notify_all();
            held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->released; });
        } else if (self != held->first && !held->released) {
            held->released = true;
            held->abandonedWhenReleased = platform::IsThreadAbandoned(held->first);
            held->changed.notify_all();
            const platform::ThreadHandle first = held->firstThread;
            lock.unlock();
            platform::WaitForThread(first, 30000);
        }
    });
    const bool segmented = GetParam().segmented;
    const std::string link = segmented ? GivePlayInfo("av2") : PlainLink(1048576 + 4321);
    const std::string save = Save();

    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(held->mutex);
        return held->held;
    }, kRun));
    m_object->Abort();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStops(2));
    ASSERT_TRUE(PumpUntil([&] { return m_callBack.References() == 1; }, 15000));
    EXPECT_TRUE(held->abandonedWhenReleased);
    // The watchdog marks the worker abandoned before it writes its line, and
    // the successor can end in between: the line is waited for.
    EXPECT_TRUE(PumpUntil([&] { return log.Contains("CheckAbortThreadProc TerminateThread"); }, 15000));
    ASSERT_EQ(StopCodes(m_callBack), (std::vector<int32_t>{-1, 0})) << m_callBack.LastStop()->text;
    {
        // Whatever the abandoned worker met after its release is not the
        // object's to tell: the last stop report was a success.
        ILmDownloadStopDetail* detail = nullptr;
        ASSERT_EQ(m_object->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&detail)), S_OK);
        BSTR text = nullptr;
        EXPECT_EQ(detail->GetStopDetail(&text), S_FALSE) << dtest::FromBstr(text);
        SysFreeString(text);
        detail->Release();
    }

    // The reference: the same link downloaded by a start nobody disturbed.
    std::vector<uint8_t> want;
    if (segmented) {
        m_callBack.Clear();
        ASSERT_EQ(Start(link, Save("reference.mp4")), 0);
        ASSERT_TRUE(RunToStops(1));
        ASSERT_EQ(m_callBack.LastStop()->code, 0);
        want = ReadFileBytes(Save("reference.mp4"));
    } else {
        want = ReadFileBytes(m_plainFile);
    }
    EXPECT_FALSE(want.empty());
    EXPECT_TRUE(ReadFileBytes(save) == want) << "the successor's file differs from an undisturbed download";
}

INSTANTIATE_TEST_SUITE_P(LinkKinds, AbandonedWorkerTest,
                         ::testing::Values(KindCase{"PlainLink", false}, KindCase{"SegmentedTitle", true}),
                         [](const auto& p) { return std::string(p.param.name); });


// A helper thread's failure ends the task as the worker's own would. The
// debug log throws std::bad_alloc on the first line of every helper thread
// (an allocation failure there): the title's head-only requests run on
// helpers, and so do the media requests of a plain link. The task ends with
// exactly one stop report, -26 "Internal error" as with one request in
// flight, gives back its references and its save path, and the next start
// finishes.
class HelperFaultTest : public OwnershipTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(HelperFaultTest, EndsTheTaskWithOneReport) {
    SetDebugLogSwitchForTesting(1);
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
        int thrown = 0;
    };
    auto lines = std::make_shared<Lines>();
    const uint32_t host = platform::GetCurrentThreadId();
    SetDebugOutputSinkForTesting([lines, host](std::string_view line) {
        // The first line of a thread that is not the host, a worker or a
        // watchdog is a helper's first line.
        thread_local bool seen = false;
        const bool first = !seen;
        seen = true;
        const bool ours = line.find("StartDownloadThreadProc") != std::string_view::npos ||
                          line.find("CheckAbortThreadProc") != std::string_view::npos;
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->lines.emplace_back(line);
        if (first && !ours && platform::GetCurrentThreadId() != host) {
            ++lines->thrown;
            throw std::bad_alloc();
        }
    });
    const bool segmented = GetParam().segmented;
    const std::string link = segmented ? GivePlayInfo("av2") : PlainLink(1048576 + 99);
    const std::string save = Save();
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStops(1));
    ASSERT_TRUE(PumpUntil([&] { return m_callBack.References() == 1; }, 15000)) << "the worker never ended";
    // Any further report would come by now.
    PumpUntil([] { return false; }, 300);
    SetDebugOutputSinkForTesting({});
    SetDebugLogSwitchForTesting(0);
    {
        std::lock_guard<std::mutex> lock(lines->mutex);
        EXPECT_GT(lines->thrown, 0) << "no helper ran";
    }
    EXPECT_EQ(StopCodes(m_callBack), (std::vector<int32_t>{kStopInternalError}));
    EXPECT_EQ(m_callBack.LastStop()->text, "Internal error");
    EXPECT_EQ(m_object->m_IsRunning.load(), 0);
    m_object->AddRef();
    EXPECT_EQ(m_object->Release(), 1u) << "the worker kept its reference on the object";

    // The save path is free and nothing of the failed start is in the way.
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStops(1));
    EXPECT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    if (!segmented) {
        EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, HelperFaultTest,
                         ::testing::Values(KindCase{"TitleHeadsAhead", true}, KindCase{"PlainLinkSegments", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Another object starting on a save path right after an Abort of the
// download that holds it: the aborted worker is held (as in an
// uninterruptible step), so it neither ends nor lets the save path go until
// the watchdog abandons it. The second start must get the save path then,
// however its own wait compares with the watchdog's: here it would give up
// long before the watchdog (200 ms against 1500 ms). While the holder runs
// and nobody aborted it, the same start gives up with -27.
TEST_F(OwnershipTest, AStartRightAfterAnAbortGetsTheSavePath) {
    test_support::LogCapture log;
    CLmDownloadManage::SetAbortWaitForTesting(1500);
    SetSavePathWaitForTesting(200);
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        uint32_t first = 0;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    SetTaskStepHookForTesting([held](TaskStep step, int32_t kind) {
        if (step != TaskStep::kRequestQueued || kind != kDownloadSegmentProcKind) return;
        std::unique_lock<std::mutex> lock(held->mutex);
        if (held->first != 0) return;
        held->first = platform::GetCurrentThreadId();
        held->changed.notify_all();
        held->changed.wait_for(lock, std::chrono::seconds(60), [&] { return held->released; });
    });
    auto release = [held] {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    };
    const std::string link = PlainLink(1048576 + 4321);
    const std::string save = Save("shared.bin");
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(PumpUntil([&] {
        std::lock_guard<std::mutex> lock(held->mutex);
        return held->first != 0;
    }, kRun));

    CLmDownload* other = new CLmDownload();
    RecordingCallBack otherCallBack;
    auto startOther = [&] {
        BSTR url = Bstr(link), path = Bstr(save);
        const HRESULT hr = other->StartDownload(url, m_standIn.GetPorts().ruvo, path, &otherCallBack);
        SysFreeString(url);
        SysFreeString(path);
        return hr;
    };
    ASSERT_EQ(startOther(), 0);
    ASSERT_TRUE(PumpUntil([&] { return otherCallBack.Stops() >= 1; }, kRun));
    EXPECT_EQ(otherCallBack.LastStop()->code, kStopSavePathInUse);

    otherCallBack.Clear();
    m_object->Abort();
    ASSERT_EQ(startOther(), 0);
    const bool ended = PumpUntil([&] { return otherCallBack.Stops() >= 1; }, kRun);
    release();
    ASSERT_TRUE(ended);
    EXPECT_EQ(otherCallBack.LastStop()->code, 0) << otherCallBack.LastStop()->text;
    EXPECT_TRUE(log.Contains("CheckAbortThreadProc TerminateThread"));
    EXPECT_EQ(ReadFileBytes(save), ReadFileBytes(m_plainFile));
    EXPECT_TRUE(PumpUntil([&] { return otherCallBack.References() == 1; }, 15000));
    other->Release();
    SetSavePathWaitForTesting(5000);
}

// A kill while a new plan is being made leaves nothing that a later start
// takes for bytes that are no longer there. A stored plan that the start
// refuses (its head in the data file was damaged) gives way to a new plan,
// whose sizing empties the data file and whose head and length are the old
// plan's again; the side files are copied as a kill would leave them just
// before the new plan is saved. A start on the copies must not take over
// the old record (it would resume onto zeros): it makes a new plan and its
// file equals an undisturbed download's.
TEST_F(OwnershipTest, AKillBeforeANewPlanIsSavedLeavesNoRecordToTrust) {
    const std::string link = GivePlayInfo("av2");
    const std::string save = Save("first.mp4");
    // Segment 1 breaks off each time: segment 0 is stored, segment 1 partly.
    AddFault(R"({"kind":"close_after","bytes":2000,"match":"play","segment":1})");
    ASSERT_EQ(Start(link, save), 0);
    ASSERT_TRUE(RunToStops(1));
    ASSERT_EQ(m_callBack.LastStop()->code, -16) << m_callBack.LastStop()->text;
    int status = 0;
    dtest::HttpRequest(m_standIn.GetPorts().control, "POST", "/reset", "", &status);
    ASSERT_EQ(status, 200);
    {
        // The head the stored plan starts behind is damaged.
        std::fstream data(save + ".lmd", std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(data.is_open());
        const std::string zeros(64, '\0');
        data.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }

    const std::string copy = Save("copy.mp4");
    SetTaskStepHookForTesting([save, copy](TaskStep step, int32_t) {
        if (step != TaskStep::kPlanSave) return;
        std::filesystem::copy_file(save + ".lmd", copy + ".lmd");
        std::filesystem::copy_file(save + ".lmd.cfg", copy + ".lmd.cfg");
    });
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStops(1));
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    SetTaskStepHookForTesting({});
    ASSERT_TRUE(dtest::FileExists(copy + ".lmd.cfg"));
    const std::vector<uint8_t> want = ReadFileBytes(save);

    test_support::LogCapture log;
    m_callBack.Clear();
    ASSERT_EQ(Start(link, copy), 0);
    ASSERT_TRUE(RunToStops(1));
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_FALSE(log.Contains("StartDownloadThreadProc bBreakTrans TRUE"));
    EXPECT_TRUE(ReadFileBytes(copy) == want) << "the start on the killed files resumed onto bytes that were gone";
}

}  // namespace
}  // namespace lmvod
