// Threads of the Win32 home (threads.h): CreateThread with CREATE_SUSPENDED
// and ResumeThread, WaitForSingleObject with a time-out, GetExitCodeThread,
// and the thread-local storage slots (TlsAlloc).
//
// A hung thread is abandoned as on the other home, not terminated:
// TerminateThread can leave a lock of the heap or the loader held for ever.
#include "platform/threads.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/own_module.h"
#include "platform/win32/module_references.h"

namespace lmvod::platform {

// The exit code of a thread whose procedure let an exception escape.
inline constexpr uint32_t kExceptionExitCode = 0xFFFFFFFEu;

struct ThreadState {
    ThreadProc proc = nullptr;
    void* argument = nullptr;
    HANDLE handle = nullptr;  // the thread's own handle, closed with the state
    uint32_t id = 0;
    std::atomic<bool> abandoned{false};

    ~ThreadState() {
        if (handle != nullptr) ::CloseHandle(handle);
    }
};

namespace {

// id -> state of the threads made here, while a handle or the thread holds
// the state; and the threads still running (the ones WaitForRunningThreads
// waits for, by their handles, so that threads the system ended at process
// exit count as ended).
struct ThreadRegistry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::weak_ptr<ThreadState>> threads;
    std::unordered_map<uint32_t, std::shared_ptr<ThreadState>> running;
};

ThreadRegistry& Registry() {
    static ThreadRegistry* registry = new ThreadRegistry;  // never destroyed: threads outlive exit
    return *registry;
}

std::shared_ptr<ThreadState> Find(uint32_t threadId) {
    ThreadRegistry& reg = Registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    const auto it = reg.threads.find(threadId);
    return it == reg.threads.end() ? nullptr : it->second.lock();
}

thread_local ThreadState* t_self = nullptr;

DWORD WINAPI ThreadMain(LPVOID startBlock) {
    std::shared_ptr<ThreadState> state;
    {
        auto* block = static_cast<std::shared_ptr<ThreadState>*>(startBlock);
        state = std::move(*block);
        delete block;
    }
    t_self = state.get();
    uint32_t code;
    try {
        code = state->proc(state->argument);
    } catch (...) {
        code = kExceptionExitCode;
    }
    t_self = nullptr;
    {
        ThreadRegistry& reg = Registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.running.erase(state->id);
    }
    state.reset();
    std::vector<HMODULE> modules;
    modules.swap(win32::ThreadModuleReferences());
    if (!modules.empty()) {
        // The last reference goes with the thread's end, so the library's
        // code is never unmapped under the thread that runs it.
        for (size_t i = 1; i < modules.size(); ++i) ::FreeLibrary(modules[i]);
        ::FreeLibraryAndExitThread(modules[0], code);
    }
    return code;
}

}  // namespace

ThreadHandle CreateThread(ThreadProc proc, void* argument, bool suspended, uint32_t* threadId) {
    if (proc == nullptr) return {};
    auto state = std::make_shared<ThreadState>();
    state->proc = proc;
    state->argument = argument;
    auto* block = new std::shared_ptr<ThreadState>(state);
    // Always made suspended: the state is registered before the thread runs
    // a line of its procedure.
    DWORD id = 0;
    HANDLE handle = ::CreateThread(nullptr, 0, ThreadMain, block, CREATE_SUSPENDED, &id);
    if (handle == nullptr) {
        delete block;
        return {};
    }
    state->handle = handle;
    state->id = static_cast<uint32_t>(id);
    {
        ThreadRegistry& reg = Registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        std::erase_if(reg.threads, [](const auto& entry) { return entry.second.expired(); });
        reg.threads[state->id] = state;
        reg.running[state->id] = state;
    }
    if (!suspended) ::ResumeThread(handle);
    if (threadId != nullptr) *threadId = state->id;
    return ThreadHandle(std::move(state));
}

bool ResumeThread(const ThreadHandle& thread) {
    ThreadState* state = thread.get();
    if (state == nullptr) return false;
    return ::ResumeThread(state->handle) != static_cast<DWORD>(-1);
}

ThreadHandle OpenThread(uint32_t threadId) {
    return ThreadHandle(Find(threadId));
}

uint32_t WaitForThread(const ThreadHandle& thread, uint32_t milliseconds) {
    ThreadState* state = thread.get();
    if (state == nullptr) return kWaitFailed;
    const DWORD result = ::WaitForSingleObject(state->handle, milliseconds);
    if (result == WAIT_OBJECT_0) return kWaitObject0;
    if (result == WAIT_TIMEOUT) return kWaitTimeout;
    return kWaitFailed;
}

bool GetExitCodeThread(const ThreadHandle& thread, uint32_t* exitCode) {
    ThreadState* state = thread.get();
    if (state == nullptr) return false;
    DWORD code = 0;
    if (!::GetExitCodeThread(state->handle, &code)) return false;
    if (exitCode != nullptr) *exitCode = static_cast<uint32_t>(code);
    return true;
}

uint32_t GetThreadId(const ThreadHandle& thread) {
    ThreadState* state = thread.get();
    return state == nullptr ? 0 : state->id;
}

bool AbandonThread(const ThreadHandle& thread) {
    ThreadState* state = thread.get();
    if (state == nullptr) return false;
    if (::WaitForSingleObject(state->handle, 0) == WAIT_OBJECT_0) return false;
    state->abandoned.store(true);
    return true;
}

bool WaitForRunningThreads(uint32_t milliseconds) {
    std::vector<HANDLE> handles;
    std::vector<std::shared_ptr<ThreadState>> held;
    {
        ThreadRegistry& reg = Registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        for (const auto& [id, state] : reg.running) {
            if (state->abandoned.load() || id == ::GetCurrentThreadId()) continue;
            held.push_back(state);
            handles.push_back(state->handle);
        }
    }
    const DWORD start = ::GetTickCount();
    for (HANDLE handle : handles) {
        const DWORD spent = ::GetTickCount() - start;
        const DWORD left = spent >= milliseconds ? 0 : milliseconds - spent;
        if (::WaitForSingleObject(handle, left) != WAIT_OBJECT_0) return false;
    }
    return true;
}

bool IsThreadAbandoned(uint32_t threadId) {
    const std::shared_ptr<ThreadState> state = Find(threadId);
    if (!state || !state->abandoned.load()) return false;
    return ::WaitForSingleObject(state->handle, 0) != WAIT_OBJECT_0;
}

bool IsCurrentThreadAbandoned() {
    return t_self != nullptr && t_self->abandoned.load();
}

// Thread-local storage slots: TlsAlloc and its relatives. The system has no
// destructor for a slot's value, so a thread that sets a value also gets a
// thread-local object of this file that hands its values to their
// destructors when the thread ends.
namespace {

struct SlotTable {
    std::mutex mutex;
    std::unordered_map<DWORD, ThreadSlotDestructor> destructors;
};

SlotTable& Slots() {
    static SlotTable* table = new SlotTable;  // never destroyed: threads outlive exit
    return *table;
}

struct SlotValuesAtExit {
    std::vector<DWORD> slots;
    ~SlotValuesAtExit() {
        for (DWORD slot : slots) {
            ThreadSlotDestructor destructor = nullptr;
            {
                SlotTable& table = Slots();
                std::lock_guard<std::mutex> lock(table.mutex);
                const auto it = table.destructors.find(slot);
                if (it != table.destructors.end()) destructor = it->second;
            }
            void* value = ::TlsGetValue(slot);
            if (destructor != nullptr && value != nullptr) {
                ::TlsSetValue(slot, nullptr);
                destructor(value);
            }
        }
    }
};

thread_local SlotValuesAtExit t_slotValues;

}  // namespace

uint32_t AllocThreadSlot(ThreadSlotDestructor destructor) {
    const DWORD slot = ::TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) return kNoThreadSlot;
    SlotTable& table = Slots();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.destructors[slot] = destructor;
    return static_cast<uint32_t>(slot);
}

void FreeThreadSlot(uint32_t slot) {
    if (slot == kNoThreadSlot) return;
    {
        SlotTable& table = Slots();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.destructors.erase(slot);
    }
    ::TlsFree(slot);
}

void* GetThreadSlotValue(uint32_t slot) {
    return slot == kNoThreadSlot ? nullptr : ::TlsGetValue(slot);
}

bool SetThreadSlotValue(uint32_t slot, void* value) {
    if (slot == kNoThreadSlot || !::TlsSetValue(slot, value)) return false;
    if (value != nullptr &&
        std::find(t_slotValues.slots.begin(), t_slotValues.slots.end(), slot) == t_slotValues.slots.end())
        t_slotValues.slots.push_back(slot);
    return true;
}

}  // namespace lmvod::platform
