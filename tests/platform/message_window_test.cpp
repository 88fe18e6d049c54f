// Message windows and the host's side of the pump, with real threads: which
// thread runs a procedure, in which order, with which result, and what
// happens when a window's thread ends while others wait for it.
#include "platform/message_window.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lmvod/message_pump.h"
#include "platform/system.h"

namespace lmvod::platform {
namespace {

constexpr uint32_t kEcho = 1;   // answers wParam * 2 + 1
constexpr uint32_t kPing = 2;   // answers 1

// What the procedures below saw; reset by every test.
struct Seen {
    std::mutex mutex;
    std::vector<uint32_t> threads;    // the thread each call ran on
    std::vector<uint32_t> senders;    // GetMessageSenderThreadId in each call
    std::vector<WPARAM> values;       // wParam of each call
    std::atomic<int> inside{0};       // calls running now
    std::atomic<int> mostInside{0};   // most calls that ever ran at once
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        threads.clear();
        senders.clear();
        values.clear();
        inside = 0;
        mostInside = 0;
    }
};
Seen g_seen;

LRESULT RecordingProc(HWND /*window*/, uint32_t message, WPARAM wParam, LPARAM /*lParam*/) {
    const int now = ++g_seen.inside;
    int most = g_seen.mostInside.load();
    while (now > most && !g_seen.mostInside.compare_exchange_weak(most, now)) {
    }
    {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        g_seen.threads.push_back(GetCurrentThreadId());
        g_seen.senders.push_back(GetMessageSenderThreadId());
        g_seen.values.push_back(wParam);
    }
    std::this_thread::yield();  // give a second caller the chance to overlap
    --g_seen.inside;
    if (message == kEcho) return static_cast<LRESULT>(wParam * 2 + 1);
    if (message == kPing) return 1;
    return DefWindowProc(0, message, wParam, 0);
}

// A procedure that forwards kEcho to the window in lParam and adds 100 to the
// answer; used for sends made from inside a procedure.
LRESULT ForwardingProc(HWND /*window*/, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message != kEcho || lParam == 0) return RecordingProc(0, message, wParam, 0);
    {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        g_seen.senders.push_back(GetMessageSenderThreadId());
    }
    return SendMessage(static_cast<HWND>(lParam), kEcho, wParam, 0) + 100;
}

constexpr char kRecording[] = "test recording window";
constexpr char kForwarding[] = "test forwarding window";

class MessageWindow : public testing::Test {
protected:
    void SetUp() override {
        g_seen.Clear();
        ASSERT_TRUE(RegisterWindowClass(kRecording, RecordingProc));
        ASSERT_TRUE(RegisterWindowClass(kForwarding, ForwardingProc));
    }
};

// Runs the calling thread's messages by polling its descriptor only, until
// done() holds after a dispatch.
template <typename Done, typename Dispatch>
void PollUntil(int fd, Done done, Dispatch dispatch) {
    while (!done()) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, -1), 1);
        dispatch();
    }
}

TEST_F(MessageWindow, ClassRegistrationRules) {
    EXPECT_TRUE(RegisterWindowClass(kRecording, RecordingProc));  // again, same procedure
    EXPECT_FALSE(RegisterWindowClass(kRecording, ForwardingProc));
    EXPECT_FALSE(RegisterWindowClass("", RecordingProc));
    EXPECT_FALSE(RegisterWindowClass("test no procedure", nullptr));
    EXPECT_EQ(CreateMessageWindow("test class never registered"), 0u);

    ASSERT_TRUE(RegisterWindowClass("test short-lived class", RecordingProc));
    const HWND window = CreateMessageWindow("test short-lived class");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(UnregisterWindowClass("test short-lived class"));
    EXPECT_FALSE(UnregisterWindowClass("test short-lived class"));
    EXPECT_EQ(CreateMessageWindow("test short-lived class"), 0u);
    EXPECT_EQ(SendMessage(window, kEcho, 4, 0), 9) << "a window keeps its procedure";
    EXPECT_TRUE(DestroyMessageWindow(window));
}

TEST_F(MessageWindow, OwnerSendCallsTheProcedureDirectly) {
    const HWND first = CreateMessageWindow(kRecording);
    const HWND second = CreateMessageWindow(kRecording);
    ASSERT_NE(first, 0u);
    EXPECT_GT(second, first) << "handles are new numbers";
    EXPECT_TRUE(IsWindow(first));
    EXPECT_EQ(GetWindowThreadId(first), GetCurrentThreadId());
    EXPECT_EQ(GetMessageSenderThreadId(), 0u) << "outside a procedure";

    EXPECT_EQ(SendMessage(first, kEcho, 20, 0), 41);
    ASSERT_EQ(g_seen.senders.size(), 1u);
    EXPECT_EQ(g_seen.senders[0], GetCurrentThreadId());
    EXPECT_EQ(g_seen.threads[0], GetCurrentThreadId());
    EXPECT_EQ(GetMessageSenderThreadId(), 0u);

    EXPECT_TRUE(DestroyMessageWindow(first));
    EXPECT_FALSE(DestroyMessageWindow(first));
    EXPECT_FALSE(IsWindow(first));
    EXPECT_EQ(GetWindowThreadId(first), 0u);
    EXPECT_EQ(SendMessage(first, kEcho, 20, 0), 0);
    EXPECT_EQ(SendMessage(0, kEcho, 20, 0), 0);
    EXPECT_EQ(g_seen.values.size(), 1u) << "no procedure ran for a dead window";

    bool destroyedElsewhere = true;
    std::thread([&] { destroyedElsewhere = DestroyMessageWindow(second); }).join();
    EXPECT_FALSE(destroyedElsewhere) << "only the owner destroys";
    EXPECT_TRUE(DestroyMessageWindow(second));
}

// How a host thread dispatches: with the platform's own calls, or with the
// library's exported ones as a host would.
struct PumpStyle {
    const char* name;
    int (*fd)();
    int (*dispatch)();
};
const PumpStyle kPumpStyles[] = {
    {"platform", GetMessageFd, DispatchPendingMessages},
    {"exported", LmVodGetMessageFd, LmVodDispatchMessages},
};

void PrintTo(const PumpStyle& style, std::ostream* out) {
    *out << style.name;
}

class HostPump : public MessageWindow, public testing::WithParamInterface<PumpStyle> {};

// Several workers send to the host's window while the host only polls its
// descriptor and dispatches: every procedure call runs on the host thread,
// never two at once, and every sender gets the answer to its own message.
TEST_P(HostPump, WorkersAreServedOneAtATimeOnTheHostThread) {
    constexpr int kWorkers = 4;
    constexpr int kSendsEach = 40;
    const int fd = GetParam().fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, GetMessageFd()) << "one descriptor per thread";
    const HWND window = CreateMessageWindow(kRecording);
    ASSERT_NE(window, 0u);

    std::atomic<int> wrongAnswers{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    std::vector<uint32_t> workerIds(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            workerIds[static_cast<size_t>(w)] = GetCurrentThreadId();
            for (int i = 0; i < kSendsEach; ++i) {
                const WPARAM value = static_cast<WPARAM>(w * 1000 + i);
                if (SendMessage(window, kEcho, value, 0) != static_cast<LRESULT>(value * 2 + 1)) ++wrongAnswers;
            }
            ++finished;
        });
    }
    int dispatched = 0;
    PollUntil(
        fd, [&] { return dispatched == kWorkers * kSendsEach; },
        [&] { dispatched += GetParam().dispatch(); });
    for (auto& t : workers) t.join();

    EXPECT_EQ(finished, kWorkers);
    EXPECT_EQ(wrongAnswers, 0);
    EXPECT_EQ(g_seen.mostInside, 1);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    ASSERT_EQ(g_seen.threads.size(), static_cast<size_t>(kWorkers * kSendsEach));
    for (const uint32_t t : g_seen.threads) EXPECT_EQ(t, GetCurrentThreadId());
    // Each call was told its sender, the worker whose value it carried.
    for (size_t i = 0; i < g_seen.values.size(); ++i)
        EXPECT_EQ(g_seen.senders[i], workerIds[g_seen.values[i] / 1000]) << "call " << i;
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "not readable once everything is dispatched";
    EXPECT_TRUE(DestroyMessageWindow(window));
}

INSTANTIATE_TEST_SUITE_P(Styles, HostPump, testing::ValuesIn(kPumpStyles),
                         [](const testing::TestParamInfo<PumpStyle>& style) { return style.param.name; });

// A worker that owns a window of its own and sends value to the host window;
// pinging its window answers only once the worker waits inside that send
// (it serves its own windows only there), which proves the send is queued.
class QueuedSender {
public:
    QueuedSender(HWND target, WPARAM value) {
        std::promise<HWND> own;
        auto ownFuture = own.get_future();
        m_thread = std::thread([this, target, value, own = std::move(own)]() mutable {
            own.set_value(CreateMessageWindow(kRecording));
            m_result = SendMessage(target, kEcho, value, 0);
        });
        m_window = ownFuture.get();
    }
    ~QueuedSender() {
        if (m_thread.joinable()) m_thread.join();
    }
    HWND Window() const { return m_window; }
    LRESULT Join() {
        m_thread.join();
        return m_result;
    }

private:
    std::thread m_thread;
    HWND m_window = 0;
    LRESULT m_result = -1;
};

// Sends to ping each given window from a thread of its own (a thread that
// owns no window the senders wait for).
void PingFromElsewhere(const std::vector<HWND>& windows) {
    std::thread([&] {
        for (const HWND w : windows) EXPECT_EQ(SendMessage(w, kPing, 0, 0), 1);
    }).join();
}

TEST_F(MessageWindow, SendsAreServedInArrivalOrder) {
    constexpr int kSenders = 6;
    const HWND window = CreateMessageWindow(kRecording);
    std::vector<std::unique_ptr<QueuedSender>> senders;
    for (int i = 0; i < kSenders; ++i) {
        // Value 100 + i is queued before the next sender starts.
        senders.push_back(std::make_unique<QueuedSender>(window, static_cast<WPARAM>(100 + i)));
        PingFromElsewhere({senders.back()->Window()});
    }
    g_seen.Clear();
    int dispatched = 0;
    PollUntil(
        GetMessageFd(), [&] { return dispatched == kSenders; }, [&] { dispatched += DispatchPendingMessages(); });
    for (int i = 0; i < kSenders; ++i) EXPECT_EQ(senders[static_cast<size_t>(i)]->Join(), 2 * (100 + i) + 1);
    std::vector<WPARAM> expected;
    for (int i = 0; i < kSenders; ++i) expected.push_back(static_cast<WPARAM>(100 + i));
    EXPECT_EQ(g_seen.values, expected);
    DestroyMessageWindow(window);
}

// A window whose thread ends: the send that waited for it returns 0, later
// sends return 0 at once, and its procedure never ran.
TEST_F(MessageWindow, WindowsDieWithTheirThread) {
    std::promise<HWND> made;
    std::promise<void> end;
    std::thread owner([&, endFuture = end.get_future()]() mutable {
        made.set_value(CreateMessageWindow(kRecording));
        endFuture.wait();  // never dispatches
    });
    const HWND window = made.get_future().get();
    ASSERT_TRUE(IsWindow(window));

    QueuedSender waiting(window, 7);
    PingFromElsewhere({waiting.Window()});
    end.set_value();
    owner.join();

    EXPECT_EQ(waiting.Join(), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(GetWindowThreadId(window), 0u);
    EXPECT_EQ(SendMessage(window, kEcho, 7, 0), 0);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    for (const WPARAM v : g_seen.values) EXPECT_NE(v, 7u) << "the dead window's procedure ran";
}

TEST_F(MessageWindow, DestroyingAWindowAnswersItsWaitingSends) {
    const HWND doomed = CreateMessageWindow(kRecording);
    const HWND kept = CreateMessageWindow(kRecording);
    QueuedSender toDoomed(doomed, 1);
    QueuedSender toKept(kept, 2);
    PingFromElsewhere({toDoomed.Window(), toKept.Window()});
    g_seen.Clear();

    ASSERT_TRUE(DestroyMessageWindow(doomed));
    EXPECT_EQ(toDoomed.Join(), 0);
    EXPECT_EQ(DispatchPendingMessages(), 1);
    EXPECT_EQ(toKept.Join(), 5);
    EXPECT_EQ(g_seen.values, std::vector<WPARAM>{2});
    DestroyMessageWindow(kept);
}

// A sends to B; B's procedure sends to A; A serves that while it waits.
TEST_F(MessageWindow, ReentrantSendBackDoesNotDeadlock) {
    const HWND a = CreateMessageWindow(kRecording);
    std::promise<HWND> made;
    std::atomic<bool> served{false};
    uint32_t bThread = 0;
    std::thread b([&] {
        bThread = GetCurrentThreadId();
        made.set_value(CreateMessageWindow(kForwarding));
        PollUntil(GetMessageFd(), [&] { return served.load(); }, [&] { DispatchPendingMessages(); });
    });
    const HWND bWindow = made.get_future().get();

    // B's procedure forwards 5 to A (answer 11) and adds 100.
    EXPECT_EQ(SendMessage(bWindow, kEcho, 5, a), 111);
    served = true;
    SendMessage(bWindow, kPing, 0, 0);  // wakes B's loop to see the flag
    b.join();

    std::lock_guard<std::mutex> lock(g_seen.mutex);
    // B's procedure was told A sent; A's procedure, run on A, was told B sent.
    ASSERT_GE(g_seen.senders.size(), 2u);
    EXPECT_EQ(g_seen.senders[0], GetCurrentThreadId());
    EXPECT_EQ(g_seen.senders[1], bThread);
    EXPECT_EQ(g_seen.threads[0], GetCurrentThreadId());
    DestroyMessageWindow(a);
}

// Two threads send to each other's window at the same moment, many times:
// each serves the other while it waits.
TEST_F(MessageWindow, CrossedSendsDoNotDeadlock) {
    constexpr int kRounds = 200;
    std::promise<HWND> madeA, madeB;
    auto windowA = madeA.get_future().share();
    auto windowB = madeB.get_future().share();
    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    auto run = [&](std::promise<HWND>& mine, std::shared_future<HWND> other) {
        mine.set_value(CreateMessageWindow(kRecording));
        const HWND target = other.get();
        for (int i = 0; i < kRounds; ++i)
            if (SendMessage(target, kEcho, static_cast<WPARAM>(i), 0) != 2 * i + 1) ++wrong;
        // Keep serving until the other side is done too; the ping wakes it
        // should it already wait for this side.
        ++done;
        SendMessage(target, kPing, 0, 0);
        PollUntil(GetMessageFd(), [&] { return done == 2; }, [] { DispatchPendingMessages(); });
    };
    std::thread a([&] { run(madeA, windowB); });
    std::thread b([&] { run(madeB, windowA); });
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);
}

// A host that calls back into the pump from inside a procedure: the nested
// dispatch serves the next sender while the first waits.
TEST_F(MessageWindow, NestedDispatchFromAProcedure) {
    static std::vector<WPARAM> order;
    order.clear();
    ASSERT_TRUE(RegisterWindowClass("test nesting window", [](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        order.push_back(wParam);
        if (wParam == 1) {
            while (DispatchPendingMessages() == 0) {
                pollfd p{GetMessageFd(), POLLIN, 0};
                ::poll(&p, 1, -1);
            }
        }
        order.push_back(wParam + 10);
        return message == kEcho ? static_cast<LRESULT>(wParam * 2 + 1) : 0;
    }));
    const HWND window = CreateMessageWindow("test nesting window");
    QueuedSender first(window, 1);
    PingFromElsewhere({first.Window()});
    std::thread second([&] { EXPECT_EQ(SendMessage(window, kEcho, 2, 0), 5); });
    EXPECT_EQ(DispatchPendingMessages(), 1);  // the first; the second ran inside it
    second.join();
    EXPECT_EQ(first.Join(), 3);
    EXPECT_EQ(order, (std::vector<WPARAM>{1, 2, 12, 11}));
    DestroyMessageWindow(window);
}

TEST_F(MessageWindow, PumpMessagesDispatchesUntilItsTimeOut) {
    using Clock = std::chrono::steady_clock;
    constexpr int kTimeoutMs = 150;
    const HWND window = CreateMessageWindow(kRecording);
    std::thread sender([&] { EXPECT_EQ(SendMessage(window, kEcho, 3, 0), 7); });

    const auto start = Clock::now();
    const int dispatched = LmVodPumpMessages(kTimeoutMs);
    const auto elapsed = Clock::now() - start;
    sender.join();
    EXPECT_EQ(dispatched, 1);
    EXPECT_GE(elapsed, std::chrono::milliseconds(kTimeoutMs));

    const auto idleStart = Clock::now();
    EXPECT_EQ(PumpMessages(kTimeoutMs), 0);
    EXPECT_GE(Clock::now() - idleStart, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(PumpMessages(0), 0);
    DestroyMessageWindow(window);
}

}  // namespace
}  // namespace lmvod::platform
