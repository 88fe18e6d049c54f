// Message windows (see message_window.h).
//
// Every thread that owns a window, waits in a cross-thread send or asks for
// its descriptor gets a MessageQueue, made on first use and kept by a
// thread-local holder whose destructor runs when the thread ends. The queue
// holds the sends that other threads made to the thread's windows, in arrival
// order, and an eventfd that is readable exactly while that list is not empty.
//
// A cross-thread send is a Send record shared by the sender and the owner.
// The sender puts it on the owner's queue and waits on its OWN queue's
// condition: it wakes when its record is completed (by the owner, or by the
// owner's end or the window's destruction, both with result 0) and also when
// a send arrives for one of its own windows, which it then serves. That is
// what lets a procedure send to a thread that is itself sending back.
//
// Locks: the window table's lock, and one lock per queue. No code holds two of
// them at once, and no lock is held while a window procedure runs.
#include "platform/message_window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace lmvod::platform {

namespace {

struct MessageQueue;

// One cross-thread send. Fields up to senderTid are fixed when it is made;
// done and result are guarded by the SENDER's queue lock, since the sender
// waits on its own queue.
struct Send {
    HWND window = 0;
    uint32_t message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    uint32_t senderTid = 0;
    std::shared_ptr<MessageQueue> senderQueue;
    bool done = false;
    LRESULT result = 0;
};

// The per-thread side of the bridge. Only its own thread takes items off it
// and waits on its condition; any thread may add items or complete sends of
// this thread.
struct MessageQueue {
    MessageQueue() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~MessageQueue() {
        if (fd >= 0) ::close(fd);
    }
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Call with the lock held: the descriptor follows the list.
    void SignalLocked() {
        if (fd < 0) return;
        const uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void UnsignalLocked() {
        if (fd < 0) return;
        uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

    std::mutex mutex;
    std::condition_variable wake;    // an item arrived, or one of our sends was completed
    std::deque<std::shared_ptr<Send>> pending;
    bool dead = false;               // the owner thread has ended
    const int fd;
};

struct WindowEntry {
    WNDPROC proc = nullptr;
    std::shared_ptr<MessageQueue> owner;
    uint32_t ownerTid = 0;
};

// Process-wide tables. Never destroyed: detached threads may still send while
// the process exits.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, WNDPROC> classes;
    std::unordered_map<HWND, WindowEntry> windows;
    HWND nextHandle = 1;
};

Registry& Reg() {
    static Registry* registry = new Registry;
    return *registry;
}

void Complete(const std::shared_ptr<Send>& send, LRESULT result) {
    MessageQueue& q = *send->senderQueue;
    std::lock_guard<std::mutex> lock(q.mutex);
    send->result = result;
    send->done = true;
    q.wake.notify_all();
}

// Ends the windows of a queue whose thread ends: they leave the table, and
// every send still waiting for them returns 0.
void KillQueue(const std::shared_ptr<MessageQueue>& queue) {
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (auto it = reg.windows.begin(); it != reg.windows.end();) {
            if (it->second.owner == queue)
                it = reg.windows.erase(it);
            else
                ++it;
        }
    }
    std::deque<std::shared_ptr<Send>> orphans;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->dead = true;
        orphans.swap(queue->pending);
        queue->UnsignalLocked();
    }
    for (const auto& send : orphans) Complete(send, 0);
}

// 0: no queue yet, 1: live, 2: the thread is ending and its queue is gone.
thread_local int t_queueState = 0;

// Holds the calling thread's queue; its destructor runs at thread exit.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    ~QueueHolder() {
        t_queueState = 2;
        if (queue) KillQueue(queue);
    }
};

// The calling thread's queue, made on first use; null once the thread ends.
std::shared_ptr<MessageQueue> CurrentQueue() {
    if (t_queueState == 2) return nullptr;
    thread_local QueueHolder holder;
    if (!holder.queue) {
        holder.queue = std::make_shared<MessageQueue>();
        t_queueState = 1;
    }
    return holder.queue;
}

// The sender whose send the running procedure serves; 0 outside a procedure.
thread_local uint32_t t_senderTid = 0;

LRESULT CallProcedure(WNDPROC proc, HWND window, uint32_t message, WPARAM wParam, LPARAM lParam,
                      uint32_t senderTid) {
    struct Restore {
        uint32_t saved;
        ~Restore() { t_senderTid = saved; }
    } restore{t_senderTid};
    t_senderTid = senderTid;
    return proc(window, message, wParam, lParam);
}

// The procedure of a live window owned by queue, or null.
WNDPROC LiveProcedure(HWND window, const MessageQueue* queue) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto it = reg.windows.find(window);
    if (it == reg.windows.end() || it->second.owner.get() != queue) return nullptr;
    return it->second.proc;
}

// Takes the oldest waiting send off queue and serves it. False when none waits.
bool DispatchOne(MessageQueue& queue) {
    std::shared_ptr<Send> send;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.pending.empty()) return false;
        send = std::move(queue.pending.front());
        queue.pending.pop_front();
        if (queue.pending.empty()) queue.UnsignalLocked();
    }
    LRESULT result = 0;
    if (const WNDPROC proc = LiveProcedure(send->window, &queue); proc != nullptr) {
        try {
            result = CallProcedure(proc, send->window, send->message, send->wParam, send->lParam, send->senderTid);
        } catch (...) {
            Complete(send, 0);  // the sender must not wait for ever
            throw;
        }
    }
    Complete(send, result);
    return true;
}

int DispatchAll(MessageQueue& queue) {
    int count = 0;
    while (DispatchOne(queue)) ++count;
    return count;
}

}  // namespace

bool RegisterWindowClass(const std::string& name, WNDPROC proc) {
    if (name.empty() || proc == nullptr) return false;
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto [it, inserted] = reg.classes.emplace(name, proc);
    return inserted || it->second == proc;
}

bool UnregisterWindowClass(const std::string& name) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.classes.erase(name) > 0;
}

HWND CreateMessageWindow(const std::string& className) {
    std::shared_ptr<MessageQueue> queue = CurrentQueue();
    if (!queue) return 0;
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto cls = reg.classes.find(className);
    if (cls == reg.classes.end()) return 0;
    const HWND window = reg.nextHandle++;
    reg.windows.emplace(window, WindowEntry{cls->second, std::move(queue), GetCurrentThreadId()});
    return window;
}

bool DestroyMessageWindow(HWND window) {
    if (t_queueState != 1) return false;  // this thread owns no window
    std::shared_ptr<MessageQueue> queue = CurrentQueue();
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto it = reg.windows.find(window);
        if (it == reg.windows.end() || it->second.owner != queue) return false;
        reg.windows.erase(it);
    }
    // The sends already queued for it will find no window; answer them now.
    std::vector<std::shared_ptr<Send>> orphans;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        for (auto it = queue->pending.begin(); it != queue->pending.end();) {
            if ((*it)->window == window) {
                orphans.push_back(std::move(*it));
                it = queue->pending.erase(it);
            } else {
                ++it;
            }
        }
        if (queue->pending.empty()) queue->UnsignalLocked();
    }
    for (const auto& send : orphans) Complete(send, 0);
    return true;
}

bool IsWindow(HWND window) {
    return GetWindowThreadId(window) != 0;
}

uint32_t GetWindowThreadId(HWND window) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto it = reg.windows.find(window);
    return it == reg.windows.end() ? 0 : it->second.ownerTid;
}

LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    WindowEntry target;
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> lock(reg.mutex);
        const auto it = reg.windows.find(window);
        if (it == reg.windows.end()) return 0;
        target = it->second;
    }
    const uint32_t self = GetCurrentThreadId();
    if (target.ownerTid == self) return CallProcedure(target.proc, window, message, wParam, lParam, self);

    // A thread at its very end has no queue left to wait on; a private one
    // does, but then it cannot serve its own windows (they are gone anyway).
    std::shared_ptr<MessageQueue> mine = CurrentQueue();
    if (!mine) mine = std::make_shared<MessageQueue>();

    auto send = std::make_shared<Send>();
    send->window = window;
    send->message = message;
    send->wParam = wParam;
    send->lParam = lParam;
    send->senderTid = self;
    send->senderQueue = mine;
    {
        MessageQueue& owner = *target.owner;
        std::lock_guard<std::mutex> lock(owner.mutex);
        if (owner.dead) return 0;
        owner.pending.push_back(send);
        owner.SignalLocked();
        owner.wake.notify_all();
    }

    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mine->mutex);
            mine->wake.wait(lock, [&] { return send->done || !mine->pending.empty(); });
            if (send->done) return send->result;
        }
        DispatchOne(*mine);
    }
}

uint32_t GetMessageSenderThreadId() {
    return t_senderTid;
}

LRESULT DefWindowProc(HWND /*window*/, uint32_t /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    return 0;
}

int GetMessageFd() {
    const std::shared_ptr<MessageQueue> queue = CurrentQueue();
    return queue ? queue->fd : -1;
}

int DispatchPendingMessages() {
    if (t_queueState != 1) return 0;
    return DispatchAll(*CurrentQueue());
}

int PumpMessages(int timeoutMs) {
    const std::shared_ptr<MessageQueue> queue = CurrentQueue();
    if (!queue) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int count = 0;
    for (;;) {
        count += DispatchAll(*queue);
        std::unique_lock<std::mutex> lock(queue->mutex);
        if (timeoutMs < 0) {
            queue->wake.wait(lock, [&] { return !queue->pending.empty(); });
        } else if (!queue->wake.wait_until(lock, deadline, [&] { return !queue->pending.empty(); })) {
            return count;
        }
    }
}

}  // namespace lmvod::platform
