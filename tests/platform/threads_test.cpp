// Threads with real POSIX threads behind them: the suspended start, waits,
// exit codes, opening by id and the abandoned mark, and how an abandoned
// thread's sends are told apart by a window procedure.
#include "platform/threads.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/message_window.h"
#include "platform/system.h"

namespace lmvod::platform {
namespace {

// A thread procedure that reports it runs, then waits until released and
// returns its exit code.
struct Gate {
    std::promise<void> running;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ran{false};
    std::atomic<bool> sawItselfAbandoned{false};
    uint32_t idInside = 0;
    uint32_t exitCode = 42;
};

uint32_t GateProc(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    gate->ran = true;
    gate->idInside = GetCurrentThreadId();
    gate->running.set_value();
    gate->released.wait();
    gate->sawItselfAbandoned = IsCurrentThreadAbandoned();
    return gate->exitCode;
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
    Gate gate;
    uint32_t id = 0;
    ThreadHandle thread = CreateThread(GateProc, &gate, true, &id);
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);

    EXPECT_EQ(WaitForThread(thread, 100), kWaitTimeout);
    EXPECT_FALSE(gate.ran);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kStillActive);

    ASSERT_TRUE(ResumeThread(thread));
    gate.running.get_future().wait();
    EXPECT_EQ(gate.idInside, id) << "the id is the kernel's id of the thread";
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kStillActive) << "still running";
    gate.release.set_value();
    EXPECT_EQ(WaitForThread(thread, kInfinite), kWaitObject0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForThread(thread, 0), kWaitObject0) << "an ended thread answers at once";
}

TEST(Threads, OpenByIdWhileAHandleLives) {
    Gate gate;
    gate.exitCode = 7;
    uint32_t id = 0;
    ThreadHandle created = CreateThread(GateProc, &gate, false, &id);
    ASSERT_TRUE(created);
    gate.running.get_future().wait();

    ThreadHandle opened = OpenThread(id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(GetThreadId(opened), id);
    created.Close();
    gate.release.set_value();
    EXPECT_EQ(WaitForThread(opened, kInfinite), kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeThread(opened, &code));
    EXPECT_EQ(code, 7u);

    ThreadHandle copy = opened;
    opened.Close();
    EXPECT_TRUE(OpenThread(id)) << "ended, but a copy still refers to it";
    EXPECT_FALSE(OpenThread(GetCurrentThreadId())) << "not made by CreateThread";
    EXPECT_FALSE(OpenThread(0));
}

TEST(Threads, EmptyHandleFailsEveryOperation) {
    ThreadHandle none;
    uint32_t code = 5;
    EXPECT_EQ(WaitForThread(none, 0), kWaitFailed);
    EXPECT_FALSE(GetExitCodeThread(none, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_FALSE(ResumeThread(none));
    EXPECT_EQ(GetThreadId(none), 0u);
    EXPECT_FALSE(AbandonThread(none));
    EXPECT_FALSE(CreateThread(nullptr, nullptr, false, nullptr));
}

TEST(Threads, AnEscapingExceptionEndsOnlyTheThread) {
    ThreadHandle thread = CreateThread([](void*) -> uint32_t { throw std::runtime_error("worker failed"); },
                                       nullptr, false, nullptr);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitForThread(thread, kInfinite), kWaitObject0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_NE(code, kStillActive);
    EXPECT_NE(code, 0u);
}

TEST(Threads, AbandonMarksARunningThreadUntilItEnds) {
    Gate gate;
    uint32_t id = 0;
    ThreadHandle thread = CreateThread(GateProc, &gate, false, &id);
    gate.running.get_future().wait();
    EXPECT_FALSE(IsThreadAbandoned(id));
    EXPECT_FALSE(IsCurrentThreadAbandoned());

    ASSERT_TRUE(AbandonThread(thread));
    EXPECT_TRUE(IsThreadAbandoned(id));
    EXPECT_FALSE(IsThreadAbandoned(GetCurrentThreadId())) << "only that thread";
    gate.release.set_value();
    EXPECT_EQ(WaitForThread(thread, kInfinite), kWaitObject0);
    EXPECT_TRUE(gate.sawItselfAbandoned);
    EXPECT_FALSE(IsThreadAbandoned(id)) << "an ended thread is no longer abandoned";
    EXPECT_FALSE(AbandonThread(thread)) << "an ended thread cannot be abandoned";
}

// The thread's windows are gone by the time a wait sees the thread ended.
TEST(Threads, WindowsOfAThreadAreGoneWhenItsWaitEnds) {
    ASSERT_TRUE(RegisterWindowClass("test thread-owned window", DefWindowProc));
    static HWND made = 0;
    ThreadHandle thread = CreateThread(
        [](void*) -> uint32_t {
            made = CreateMessageWindow("test thread-owned window");
            return made != 0 ? 0 : 1;
        },
        nullptr, false, nullptr);
    ASSERT_EQ(WaitForThread(thread, kInfinite), kWaitObject0);
    uint32_t code = 1;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    ASSERT_EQ(code, 0u);
    EXPECT_FALSE(IsWindow(made));
}

// How a window procedure refuses an abandoned worker: it asks whether the
// thread whose send it serves is abandoned.
constexpr uint32_t kWrite = 10;
std::atomic<int> g_writes{0};

LRESULT GuardedProc(HWND /*window*/, uint32_t message, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    if (message != kWrite) return 0;
    if (IsThreadAbandoned(GetMessageSenderThreadId())) return 0;
    ++g_writes;
    return 1;
}

struct Worker {
    HWND window = 0;
    std::promise<void> sentOnce;
    std::promise<void> goOn;
    LRESULT first = -1;
    LRESULT second = -1;
};

uint32_t WorkerProc(void* argument) {
    auto* w = static_cast<Worker*>(argument);
    w->first = SendMessage(w->window, kWrite, 0, 0);
    w->sentOnce.set_value();
    w->goOn.get_future().wait();
    w->second = SendMessage(w->window, kWrite, 0, 0);
    return 0;
}

TEST(Threads, AbandonedWorkerIsRefusedByTheWindow) {
    ASSERT_TRUE(RegisterWindowClass("test guarded window", GuardedProc));
    g_writes = 0;
    Worker worker;
    worker.window = CreateMessageWindow("test guarded window");
    ThreadHandle thread = CreateThread(WorkerProc, &worker, false, nullptr);
    auto sentOnce = worker.sentOnce.get_future();
    while (sentOnce.wait_for(std::chrono::seconds(0)) != std::future_status::ready) PumpMessages(10);

    ASSERT_TRUE(AbandonThread(thread));
    worker.goOn.set_value();
    while (WaitForThread(thread, 0) == kWaitTimeout) PumpMessages(10);
    EXPECT_EQ(worker.first, 1);
    EXPECT_EQ(worker.second, 0);
    EXPECT_EQ(g_writes, 1);
    DestroyMessageWindow(worker.window);
}

}  // namespace
}  // namespace lmvod::platform
