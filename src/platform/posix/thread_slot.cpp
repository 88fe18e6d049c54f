// Thread-local storage slots (threads.h) as POSIX thread-specific keys.
#include <pthread.h>

#include "platform/threads.h"

namespace lmvod::platform {

static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "a key fits a slot number");

// The destructor runs at the end of a thread whose value in this slot is not null.
uint32_t AllocThreadSlot(ThreadSlotDestructor destructor) {
    pthread_key_t key;
    if (::pthread_key_create(&key, destructor) != 0) return kNoThreadSlot;
    return static_cast<uint32_t>(key);
}

// Deleting a key runs no destructors, so values that threads still hold must be released by the
// caller.
void FreeThreadSlot(uint32_t slot) {
    if (slot != kNoThreadSlot) ::pthread_key_delete(static_cast<pthread_key_t>(slot));
}

// Null also means that this thread has not set the slot.
void* GetThreadSlotValue(uint32_t slot) {
    return slot == kNoThreadSlot ? nullptr : ::pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool SetThreadSlotValue(uint32_t slot, void* value) {
    return slot != kNoThreadSlot && ::pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

}  // namespace lmvod::platform
