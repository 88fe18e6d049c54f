// The download manager on its own: the queue with its attempt rule, and
// Abort reaching a worker over real threads and a real socket. Procedures
// here are the test's own; the real ones are tested against the stand-in
// (request_procs_test.cpp).
#include "transfer/download_manage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "component/download_object.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "support/log_capture.h"
#include "transfer/download_socket.h"
#include "transfer/scripted_server.h"

namespace lmvod {
namespace {

using test_support::LogCapture;

// A procedure that answers from a script, one result per attempt.
struct ScriptedRecord {
    std::vector<int32_t> results;
    size_t calls = 0;
};

int32_t ScriptedProc(void* record) {
    auto* r = static_cast<ScriptedRecord*>(record);
    const int32_t result = r->calls < r->results.size() ? r->results[r->calls] : 2;
    ++r->calls;
    return result;
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Polls the log for a line for up to five seconds.
bool WaitForLine(const LogCapture& log, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!log.Contains(line)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct AttemptCase {
    const char* name;
    int32_t reconnectNum;
    std::vector<int32_t> results;
    size_t expectedCalls;
    int expectedReturn;
    int expectedRetryLines;  // "i:%d m_ReConnectNum:%d"
    int32_t expectedProcResult;
};

class AttemptRule : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(AttemptRule, TriesAndLogsAsTheRuleSays) {
    const AttemptCase& c = GetParam();
    LogCapture log;
    CLmDownloadManage manager;
    manager.SetReConnectNum(c.reconnectNum);
    ScriptedRecord record{c.results};
    ASSERT_EQ(manager.AddDownloadProcForTesting(&record, &ScriptedProc), 1);

    EXPECT_EQ(manager.StartDownload(), c.expectedReturn);
    EXPECT_EQ(record.calls, c.expectedCalls);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(CountPrefix(lines, "CLmDownloadManage::StartDownload try num:"), static_cast<int>(c.expectedCalls));
    for (size_t i = 1; i <= c.expectedCalls; ++i)
        EXPECT_TRUE(log.Contains("CLmDownloadManage::StartDownload try num:" + std::to_string(i)));
    EXPECT_EQ(CountPrefix(lines, "i:"), c.expectedRetryLines);
    EXPECT_TRUE(log.Contains("CLmDownloadManage::StartDownload nReturn:" + std::to_string(c.expectedProcResult)));
    EXPECT_TRUE(log.Contains("CLmDownloadManage::StartDownload bReturn:" + std::to_string(c.expectedReturn)));
    EXPECT_EQ(CountPrefix(lines, "CLmDownloadManage::StartDownload LPVOID:"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Manager, AttemptRule,
    ::testing::Values(
        AttemptCase{"FailTwiceThenSucceed", 3, {2, 2, 1}, 3, 1, 2, 1},
        AttemptCase{"AbortedStopsAtOnce", 3, {3, 1}, 1, 0, 0, 3},
        AttemptCase{"AttemptsUsedUp", 3, {2, 2, 2, 1}, 3, 0, 3, 2},
        AttemptCase{"AnyOtherResultIsAFailure", 2, {0, 7}, 2, 0, 2, 7},
        AttemptCase{"FirstAttemptRunsWithZeroAttempts", 0, {2, 1}, 1, 0, 1, 2},
        AttemptCase{"FirstAttemptRunsWithNegativeAttempts", -4, {1}, 1, 1, 0, 1}),
    [](const ::testing::TestParamInfo<AttemptCase>& param) { return std::string(param.param.name); });

TEST(Manager, EmptyQueueSucceedsWithOnlyTheResultLine) {
    LogCapture log;
    CLmDownloadManage manager;
    manager.SetCurrentSocket(77);
    EXPECT_EQ(manager.StartDownload(), 1);
    EXPECT_EQ(manager.GetCurrentSocket(), 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"CLmDownloadManage::StartDownload bReturn:1"});
}

TEST(Manager, RunsTheQueueInOrderAndKeepsWhatFollowsAFailure) {
    LogCapture log;
    CLmDownloadManage manager;
    ScriptedRecord first{{1}};
    ScriptedRecord second{{2, 1}};
    ScriptedRecord third{{1}};
    manager.AddDownloadProcForTesting(&first, &ScriptedProc);
    manager.AddDownloadProcForTesting(&second, &ScriptedProc);
    manager.AddDownloadProcForTesting(&third, &ScriptedProc);

    EXPECT_EQ(manager.StartDownload(), 0);
    EXPECT_EQ(first.calls, 1u);
    EXPECT_EQ(second.calls, 1u);
    EXPECT_EQ(third.calls, 0u);
    // The entry after the failure stays queued until ClearDownloadProc.
    EXPECT_EQ(manager.StartDownload(), 1);
    EXPECT_EQ(third.calls, 1u);
    manager.AddDownloadProcForTesting(&first, &ScriptedProc);
    manager.ClearDownloadProc();
    EXPECT_EQ(manager.StartDownload(), 1);
    EXPECT_EQ(first.calls, 1u);
}

// What a host reads through ILmDownloadRetry: while the worker's own request
// is tried again, the attempt under way, the most and what the one before
// failed on; nothing before the first retry, after the request, or for the
// requests of helper threads (which carry their own failure).
struct RetryRecord {
    CLmDownloadManage* manager;
    std::vector<int32_t> results;
    std::vector<CLmDownloadManage::Retry> seen;
};

int32_t RetryWatchingProc(void* record) {
    auto* r = static_cast<RetryRecord*>(record);
    r->seen.push_back(r->manager->GetRetry());
    const size_t call = r->seen.size();
    r->manager->SetStopDetail(MakeStopDetail(kStopCauseNetwork, "failure " + std::to_string(call)));
    return call <= r->results.size() ? r->results[call - 1] : 2;
}

TEST(Manager, ARequestTriedAgainTellsItsAttemptAndTheFailureBefore) {
    CLmDownloadManage manager;
    manager.SetReConnectNum(3);
    RetryRecord record{&manager, {2, 2, 1}, {}};
    ASSERT_EQ(manager.AddDownloadProcForTesting(&record, &RetryWatchingProc), 1);
    EXPECT_EQ(manager.StartDownload(), 1);
    ASSERT_EQ(record.seen.size(), 3u);
    EXPECT_EQ(record.seen[0].attempt, 0);
    EXPECT_EQ(record.seen[1].attempt, 2);
    EXPECT_EQ(record.seen[1].attempts, 3);
    EXPECT_EQ(record.seen[1].failure, "failure 1");
    EXPECT_EQ(record.seen[2].attempt, 3);
    EXPECT_EQ(record.seen[2].failure, "failure 2");
    EXPECT_EQ(manager.GetRetry().attempt, 0);
    EXPECT_EQ(manager.GetRetry().failure, "");

    // A helper's request (its own failure) is not the worker's retry.
    RetryRecord helper{&manager, {2, 1}, {}};
    StopDetail failure;
    EXPECT_EQ(manager.RunWithAttempts(&helper, &RetryWatchingProc, &failure), 1);
    ASSERT_EQ(helper.seen.size(), 2u);
    EXPECT_EQ(helper.seen[1].attempt, 0);
}

TEST(Manager, AddDownloadProcTakesOnlyTheProcedureKinds) {
    CLmDownloadManage manager;
    int dummy = 0;
    for (int32_t kind : {0, 2, 5, -1}) EXPECT_EQ(manager.AddDownloadProc(&dummy, kind), 0) << kind;
    // Nothing was queued: the run finds an empty queue.
    LogCapture log;
    EXPECT_EQ(manager.StartDownload(), 1);
    EXPECT_EQ(log.Lines().size(), 1u);
    for (int32_t kind : {kDownloadSegmentProcKind, kRequestHeadProcKind, kDownloadMp4HeadProcKind})
        EXPECT_EQ(manager.AddDownloadProc(&dummy, kind), 1) << kind;
    manager.ClearDownloadProc();
}

TEST(Manager, ConstructedWithOneAttemptAndNothingSet) {
    CLmDownloadManage manager;
    EXPECT_EQ(manager.GetReConnectNum(), 1);
    EXPECT_EQ(manager.GetAbort(), 0);
    EXPECT_EQ(manager.GetCurrentSocket(), 0);
    EXPECT_EQ(manager.GetWnd(), 0u);
    EXPECT_EQ(manager.GetPort(), 0);
    EXPECT_TRUE(manager.GetHeadLength().empty());
    EXPECT_TRUE(manager.GetCurrentAddress().empty());
}

// --- Abort over real threads -------------------------------------------

// What a worker thread runs: StartDownload of the manager.
uint32_t RunManager(void* argument) {
    static_cast<CLmDownloadManage*>(argument)->StartDownload();
    return 0;
}

// A procedure that connects to a server that never answers, makes its
// socket current and blocks in Recv until the abort breaks it.
struct BlockedReceive {
    CLmDownloadManage* manager = nullptr;
    uint16_t port = 0;
    std::atomic<bool> connected{false};
    std::atomic<int> recvResult{0};
    std::atomic<int> recvError{0};
};

int32_t BlockedReceiveProc(void* record) {
    auto* r = static_cast<BlockedReceive*>(record);
    CLmDownloadSocket socket;
    if (socket.CreateSocket() == -1) return 2;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(r->port);
    r->manager->SetCurrentSocket(socket.GetSocket());
    if (socket.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address, 1) != 0) return 2;
    r->connected = true;
    r->recvResult = socket.Recv();  // no time-out: blocks until the abort
    r->recvError = platform::GetLastSocketError();
    r->manager->ReleaseCurrentSocket(socket.GetSocket());
    return 2;
}

TEST(ManagerAbort, BreaksAReceiveBlockedOnARealSocket) {
    LogCapture log;
    testing::ScriptedServer server;  // accepts and never sends
    CLmDownloadManage manager;
    BlockedReceive record;
    record.manager = &manager;
    record.port = server.Port();
    manager.AddDownloadProcForTesting(&record, &BlockedReceiveProc);

    platform::ThreadHandle worker = platform::CreateThread(&RunManager, &manager, true, nullptr);
    ASSERT_TRUE(worker);
    manager.SetThreadHandle(worker);
    platform::ResumeThread(worker);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!record.connected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(record.connected);

    EXPECT_EQ(manager.Abort(), 1);
    EXPECT_EQ(manager.GetAbort(), 1);
    EXPECT_EQ(manager.GetCurrentSocket(), 0);
    EXPECT_EQ(platform::WaitForThread(worker, 5000), platform::kWaitObject0);
    EXPECT_EQ(record.recvResult, -1);
    EXPECT_EQ(record.recvError, platform::kSocketErrorInterrupted);
    EXPECT_TRUE(log.Contains("CLmDownloadManage::StartDownload bReturn:0"));
    ASSERT_TRUE(WaitForLine(log, "CheckAbortThreadProc Return"));
    EXPECT_FALSE(log.Contains("CheckAbortThreadProc WaitForSingleObject WAIT_TIMEOUT"));
    EXPECT_EQ(CountPrefix(log.Lines(), "CLmDownloadManage::Abort closesocket error"), 0);
}

TEST(ManagerAbort, WithoutATransferLogsTheFailedCloseAndTheWatchdogEndsAtOnce) {
    LogCapture log;
    CLmDownloadManage manager;
    EXPECT_EQ(manager.Abort(), 1);
    EXPECT_EQ(manager.GetAbort(), 1);
    EXPECT_TRUE(log.Contains("CLmDownloadManage::Abort closesocket error:" +
                             std::to_string(platform::kSocketErrorNotSocket)));
    ASSERT_TRUE(WaitForLine(log, "CheckAbortThreadProc Return"));
    EXPECT_FALSE(log.Contains("CheckAbortThreadProc WaitForSingleObject WAIT_TIMEOUT"));
    // The driver clears the flag when its next task begins.
    manager.SetAbort(0);
    EXPECT_EQ(manager.GetAbort(), 0);
}

TEST(ManagerAbort, ASocketGivenUpByItsWorkerIsNeverReached) {
    LogCapture log;
    platform::SOCKET pair[2];
    ASSERT_EQ(platform::CreateSocketPair(pair), 0);
    CLmDownloadManage manager;
    manager.SetCurrentSocket(pair[0]);
    manager.ReleaseCurrentSocket(pair[1]);  // not the current one: no change
    EXPECT_EQ(manager.GetCurrentSocket(), pair[0]);
    manager.ReleaseCurrentSocket(pair[0]);
    EXPECT_EQ(manager.GetCurrentSocket(), 0);
    EXPECT_EQ(manager.Abort(), 1);
    // The socket was not aborted: it still carries bytes.
    char byte = 'x';
    EXPECT_EQ(platform::SendSocket(pair[1], &byte, 1), 1);
    EXPECT_EQ(platform::RecvSocket(pair[0], &byte, 1), 1);
    ASSERT_TRUE(WaitForLine(log, "CheckAbortThreadProc Return"));
    platform::CloseSocket(pair[0]);
    platform::CloseSocket(pair[1]);
}

// A procedure that ignores the abort: it waits until the test lets it go,
// then notes whether it had been abandoned meanwhile.
struct StuckWorker {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> abandonedAtEnd{false};
};

int32_t StuckProc(void* record) {
    auto* r = static_cast<StuckWorker*>(record);
    r->entered = true;
    while (!r->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r->abandonedAtEnd = platform::IsCurrentThreadAbandoned();
    return 2;
}

TEST(ManagerAbort, AWorkerThatIgnoresTheAbortIsAbandonedAfterTheWait) {
    LogCapture log;
    CLmDownloadManage::SetAbortWaitForTesting(100);
    CLmDownloadManage manager;
    StuckWorker record;
    manager.AddDownloadProcForTesting(&record, &StuckProc);
    uint32_t workerId = 0;
    platform::ThreadHandle worker = platform::CreateThread(&RunManager, &manager, false, &workerId);
    ASSERT_TRUE(worker);
    manager.SetThreadHandle(worker);
    while (!record.entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    EXPECT_EQ(manager.Abort(), 1);
    ASSERT_TRUE(WaitForLine(log, "CheckAbortThreadProc Return"));
    EXPECT_EQ(log.Count("CheckAbortThreadProc WaitForSingleObject WAIT_TIMEOUT"), 1);
    EXPECT_EQ(log.Count("CheckAbortThreadProc TerminateThread"), 1);
    EXPECT_TRUE(platform::IsThreadAbandoned(workerId));

    record.release = true;
    EXPECT_EQ(platform::WaitForThread(worker, 5000), platform::kWaitObject0);
    EXPECT_TRUE(record.abandonedAtEnd);
    CLmDownloadManage::SetAbortWaitForTesting(5000);
}

// Each task runs on a manager of its own; the object's manager hands it the
// host-side settings and its file lock, and Abort reaches only the current
// task's manager, never one that an earlier task still holds.
TEST(ManagerAbort, ReachesOnlyTheCurrentTasksManager) {
    LogCapture log;
    CLmDownloadManage object;
    object.SetPort(4321);
    object.SetWnd(77);
    platform::SOCKET earlierPair[2], currentPair[2];
    ASSERT_EQ(platform::CreateSocketPair(earlierPair), 0);
    ASSERT_EQ(platform::CreateSocketPair(currentPair), 0);
    std::shared_ptr<CLmDownloadManage> earlier = object.CreateTaskManage();
    earlier->SetCurrentSocket(earlierPair[0]);
    object.SetCurrentTask(earlier);
    std::shared_ptr<CLmDownloadManage> current = object.CreateTaskManage();
    EXPECT_EQ(current->GetPort(), 4321);
    EXPECT_EQ(current->GetWnd(), 77u);
    EXPECT_EQ(&current->GetFileLock(), &object.GetFileLock());
    EXPECT_EQ(current->GetReConnectNum(), 1);
    current->SetCurrentSocket(currentPair[0]);
    object.SetCurrentTask(current);

    EXPECT_EQ(object.Abort(), 1);
    EXPECT_EQ(current->GetAbort(), 1);
    EXPECT_EQ(current->GetCurrentSocket(), 0);
    EXPECT_EQ(earlier->GetAbort(), 0);
    EXPECT_EQ(earlier->GetCurrentSocket(), earlierPair[0]);
    char byte = 'x';
    EXPECT_EQ(platform::SendSocket(earlierPair[1], &byte, 1), 1);
    EXPECT_EQ(platform::RecvSocket(earlierPair[0], &byte, 1), 1);
    ASSERT_TRUE(WaitForLine(log, "CheckAbortThreadProc Return"));
    for (platform::SOCKET s : {earlierPair[0], earlierPair[1], currentPair[0], currentPair[1]})
        platform::CloseSocket(s);
}

// The two built-in waits for a worker that does not end: the watchdog's
// after an Abort, and a new worker's for the object's previous one. Each
// gives the worker its full 5000 ms before abandoning it (the test above
// shortens the watchdog's; here both run as shipped, side by side).
TEST(BuiltInWaits, AWorkerThatDoesNotEndIsAbandonedOnlyAfterFiveSeconds) {
    LogCapture log;
    std::atomic<bool> release{false};
    auto hold = [](void* argument) -> uint32_t {
        auto* go = static_cast<std::atomic<bool>*>(argument);
        while (!*go) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return 0;
    };
    uint32_t watchedId = 0;
    uint32_t previousId = 0;
    platform::ThreadHandle watched = platform::CreateThread(hold, &release, false, &watchedId);
    platform::ThreadHandle previous = platform::CreateThread(hold, &release, false, &previousId);
    ASSERT_TRUE(watched);
    ASSERT_TRUE(previous);

    // The successor belongs to an object whose start was withdrawn
    // (m_NeedStart clear): after its wait it ends without doing anything.
    auto* owner = new CLmDownload();
    owner->AddRef();  // the worker's reference, as StartDownload takes it
    auto* info = new STRUCTSTARTDOWNLOADINFO;
    info->strURL = "http://127.0.0.1:1/x.bin";
    info->dwPrevThreadId = previousId;
    info->pOwner = owner;
    info->pManage = owner->m_DownloadManage.CreateTaskManage();
    info->pParser = std::make_unique<CLmUrlParser>(owner->m_UrlParser);
    CLmDownloadManage manager;
    manager.SetThreadHandle(watched);

    const auto start = std::chrono::steady_clock::now();
    platform::ThreadHandle successor = platform::CreateThread(&StartDownloadThreadProc, info, false, nullptr);
    ASSERT_TRUE(successor);
    ASSERT_EQ(manager.Abort(), 1);
    std::chrono::steady_clock::duration watchedAfter{}, previousAfter{};
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30) &&
           (watchedAfter.count() == 0 || previousAfter.count() == 0)) {
        const auto now = std::chrono::steady_clock::now() - start;
        if (watchedAfter.count() == 0 && platform::IsThreadAbandoned(watchedId)) watchedAfter = now;
        if (previousAfter.count() == 0 && platform::IsThreadAbandoned(previousId)) previousAfter = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(watchedAfter, std::chrono::milliseconds(5000)) << "the watchdog gave up early";
    EXPECT_GE(previousAfter, std::chrono::milliseconds(5000)) << "the successor gave up early";
    EXPECT_EQ(platform::WaitForThread(successor, 5000), platform::kWaitObject0);
    EXPECT_EQ(log.Count("CheckAbortThreadProc TerminateThread"), 1);
    EXPECT_EQ(log.Count("StartDownloadThreadProc TerminateThread"), 1);
    release = true;
    EXPECT_EQ(platform::WaitForThread(watched, 5000), platform::kWaitObject0);
    EXPECT_EQ(platform::WaitForThread(previous, 5000), platform::kWaitObject0);
    ASSERT_TRUE(WaitForLine(log, "CheckAbortThreadProc Return"));
    owner->Release();
}

}  // namespace
}  // namespace lmvod
