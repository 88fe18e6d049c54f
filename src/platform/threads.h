// Threads with the model the component's worker code was written for:
// created suspended and released, 32-bit ids, handles that can be duplicated,
// opened by id and waited for with a time-out, and an exit code that reads
// kStillActive while the thread runs.
//
// A thread cannot be terminated safely on this platform. Where the component
// would terminate a hung thread, it abandons it instead (AbandonThread): the
// thread keeps running but is marked, and every place through which a thread
// could still do harm (the notification window's file operations and
// callbacks, the resume record's in-memory update, the owner's running flag)
// asks IsThreadAbandoned first and refuses.
#pragma once

#include <cstdint>
#include <memory>

namespace lmvod::platform {

inline constexpr uint32_t kStillActive = 259;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

using ThreadProc = uint32_t (*)(void* argument);

struct ThreadState;

// A reference to a thread, like a Windows thread handle: copying duplicates
// it, and the thread's state lives while any handle or the thread itself
// holds it. An empty handle is "no thread".
class ThreadHandle {
public:
    ThreadHandle() = default;
    explicit ThreadHandle(std::shared_ptr<ThreadState> state) : m_state(std::move(state)) {}
    explicit operator bool() const { return m_state != nullptr; }
    void Close() { m_state.reset(); }
    ThreadState* get() const { return m_state.get(); }

private:
    std::shared_ptr<ThreadState> m_state;
};

// Creates a thread running proc(argument). With suspended it waits before
// proc until ResumeThread. Stores its id in *threadId when given. An empty
// handle when the system cannot make a thread.
ThreadHandle CreateThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId);

// Lets a suspended thread run. False for an empty handle.
bool ResumeThread(const ThreadHandle& thread);

// A handle to the live or finished thread with that id, made by CreateThread
// and still referenced somewhere; empty otherwise.
ThreadHandle OpenThread(uint32_t threadId);

// kWaitObject0 when the thread has ended (at once if it had), kWaitTimeout
// after milliseconds (kInfinite: no limit), kWaitFailed for an empty handle.
uint32_t WaitForThread(const ThreadHandle& thread, uint32_t milliseconds);

// The thread's exit code (kStillActive while it runs). False for an empty
// handle.
bool GetExitCodeThread(const ThreadHandle& thread, uint32_t* exitCode);

// The thread's id; 0 for an empty handle.
uint32_t GetThreadId(const ThreadHandle& thread);

// Marks a thread that still runs as abandoned (see the top of this file).
// False for an empty handle or a thread that has ended.
bool AbandonThread(const ThreadHandle& thread);

// Waits until every thread made here that was not abandoned has ended, at
// most milliseconds; true when they all ended. Used when the process or the
// library goes away, so that no worker still runs library code then.
bool WaitForRunningThreads(uint32_t milliseconds);

// Thread-local storage slots: one pointer per thread under a slot number
// that the whole process shares. A value still set when its thread ends is
// handed to the slot's destructor (when given) on that thread.
using ThreadSlotDestructor = void (*)(void* value);
inline constexpr uint32_t kNoThreadSlot = 0xFFFFFFFFu;

// A new slot, or kNoThreadSlot when the system has none left.
uint32_t AllocThreadSlot(ThreadSlotDestructor destructor);

// Gives the slot back; values still set are not destroyed.
void FreeThreadSlot(uint32_t slot);

// The calling thread's value (null until set).
void* GetThreadSlotValue(uint32_t slot);

// Sets the calling thread's value. False for an unknown slot.
bool SetThreadSlotValue(uint32_t slot, void* value);

// True when the thread with this id was abandoned and has not ended.
bool IsThreadAbandoned(uint32_t threadId);

// The same for the calling thread.
bool IsCurrentThreadAbandoned();

}  // namespace lmvod::platform
