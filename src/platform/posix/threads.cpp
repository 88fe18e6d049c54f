// Threads (see threads.h): detached POSIX threads with a shared state that
// carries the id, the exit code, the suspended gate and the abandoned mark.
//
// The state is shared by every handle and by the thread itself; the thread
// signals its end from a thread-local object made before anything else on the
// thread, so it is destroyed last: when a wait sees the thread ended, the
// thread's other thread-local objects (its message queue, and so its
// windows) are already gone.
#include "platform/threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/system.h"

namespace lmvod::platform {

// The exit code of a thread whose procedure let an exception escape.
inline constexpr uint32_t kExceptionExitCode = 0xFFFFFFFEu;

struct ThreadState {
    ThreadProc proc = nullptr;
    void* argument = nullptr;

    std::mutex mutex;
    std::condition_variable changed;  // id known, released, ended
    uint32_t id = 0;                  // set by the thread itself before anything else
    bool released = false;
    bool ended = false;
    uint32_t exitCode = kStillActive;
    std::atomic<bool> abandoned{false};
};

namespace {

// id -> state of the threads made here. An entry outlives its thread while a
// handle refers to the state; a kernel id used again replaces it.
struct ThreadRegistry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::weak_ptr<ThreadState>> threads;
};

ThreadRegistry& Registry() {
    static ThreadRegistry* registry = new ThreadRegistry;  // never destroyed: threads outlive exit
    return *registry;
}

void Register(const std::shared_ptr<ThreadState>& state) {
    ThreadRegistry& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::erase_if(reg.threads, [](const auto& entry) { return entry.second.expired(); });
    reg.threads[state->id] = state;
}

std::shared_ptr<ThreadState> Find(uint32_t threadId) {
    ThreadRegistry& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto it = reg.threads.find(threadId);
    return it == reg.threads.end() ? nullptr : it->second.lock();
}

// How many threads made here still run, and how many of those were
// abandoned: what WaitForRunningThreads waits on.
struct RunningCount {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int abandoned = 0;
};

RunningCount& Running() {
    static RunningCount* count = new RunningCount;  // never destroyed: threads outlive exit
    return *count;
}

// Signals the end of the thread when the thread's thread-local objects go.
// Its members are plain values: once a waiter has seen the end, a thread
// made later may free the memory of this thread's thread-locals (the
// library's live in memory allocated per thread), so nothing of this object
// may be touched after the signal, not even by a member's destructor.
struct EndSignal {
    std::shared_ptr<ThreadState>* state = nullptr;  // owned; set by ThreadMain
    uint32_t exitCode = 0;
    ~EndSignal();
};

thread_local ThreadState* t_self = nullptr;
thread_local EndSignal t_end;

EndSignal::~EndSignal() {
    if (state == nullptr) return;
    const std::unique_ptr<std::shared_ptr<ThreadState>> owned(state);
    std::shared_ptr<ThreadState> ending = std::move(*owned);
    const uint32_t code = exitCode;
    state = nullptr;
    t_self = nullptr;
    bool wasAbandoned;
    {
        std::lock_guard<std::mutex> lock(ending->mutex);
        ending->exitCode = code;
        ending->ended = true;
        wasAbandoned = ending->abandoned.load();
    }
    ending->changed.notify_all();
    ending.reset();
    RunningCount& count = Running();
    {
        std::lock_guard<std::mutex> lock(count.mutex);
        --count.running;
        if (wasAbandoned) --count.abandoned;
    }
    count.changed.notify_all();
}

void* ThreadMain(void* startBlock) {
    auto* block = static_cast<std::shared_ptr<ThreadState>*>(startBlock);
    t_end.state = block;  // first thread-local of the thread, which owns the block now
    ThreadState& state = **t_end.state;
    t_self = &state;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.id = GetCurrentThreadId();
        state.changed.notify_all();
        state.changed.wait(lock, [&] { return state.released; });
    }
    try {
        t_end.exitCode = state.proc(state.argument);
    } catch (...) {
        t_end.exitCode = kExceptionExitCode;
    }
    return nullptr;
}

}  // namespace

ThreadHandle CreateThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId) {
    if (proc == nullptr) return {};
    auto state = std::make_shared<ThreadState>();
    state->proc = proc;
    state->argument = argument;
    state->released = !suspended;

    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return {};
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* block = new std::shared_ptr<ThreadState>(state);
    {
        std::lock_guard<std::mutex> lock(Running().mutex);
        ++Running().running;
    }
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, ThreadMain, block);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete block;
        std::lock_guard<std::mutex> lock(Running().mutex);
        --Running().running;
        return {};
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->id != 0; });
    }
    Register(state);
    if (threadId != nullptr) *threadId = state->id;
    return ThreadHandle(std::move(state));
}

bool ResumeThread(const ThreadHandle& thread) {
    ThreadState* state = thread.get();
    if (state == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->released = true;
    }
    state->changed.notify_all();
    return true;
}

ThreadHandle OpenThread(uint32_t threadId) {
    return ThreadHandle(Find(threadId));
}

uint32_t WaitForThread(const ThreadHandle& thread, uint32_t milliseconds) {
    ThreadState* state = thread.get();
    if (state == nullptr) return kWaitFailed;
    std::unique_lock<std::mutex> lock(state->mutex);
    const auto ended = [&] { return state->ended; };
    if (milliseconds == kInfinite) {
        state->changed.wait(lock, ended);
        return kWaitObject0;
    }
    return state->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ended) ? kWaitObject0
                                                                                         : kWaitTimeout;
}

bool GetExitCodeThread(const ThreadHandle& thread, uint32_t* exitCode) {
    ThreadState* state = thread.get();
    if (state == nullptr) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (exitCode != nullptr) *exitCode = state->ended ? state->exitCode : kStillActive;
    return true;
}

uint32_t GetThreadId(const ThreadHandle& thread) {
    ThreadState* state = thread.get();
    if (state == nullptr) return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->id;
}

bool AbandonThread(const ThreadHandle& thread) {
    ThreadState* state = thread.get();
    if (state == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->ended) return false;
        if (state->abandoned.exchange(true)) return true;
        // Counted under the thread's own lock, so its end (which reads the
        // mark under the same lock) undoes exactly this count.
        std::lock_guard<std::mutex> countLock(Running().mutex);
        ++Running().abandoned;
    }
    Running().changed.notify_all();
    return true;
}

bool WaitForRunningThreads(uint32_t milliseconds) {
    RunningCount& count = Running();
    std::unique_lock<std::mutex> lock(count.mutex);
    return count.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return count.running - count.abandoned <= 0; });
}

bool IsThreadAbandoned(uint32_t threadId) {
    const std::shared_ptr<ThreadState> state = Find(threadId);
    if (!state || !state->abandoned.load()) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    return !state->ended;
}

bool IsCurrentThreadAbandoned() {
    return t_self != nullptr && t_self->abandoned.load();
}

}  // namespace lmvod::platform
