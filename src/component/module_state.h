// Module-wide state of the component library: the lock count that tells
// whether the library may be unloaded, the thread slot that holds each
// host thread's notification window (a small heap block per thread, found
// again by every later download object used on that thread), and the
// registration of the class.
//
// The slot is made when the library is loaded and freed when it is
// unloaded (logged as "DllMain TlsAlloc" / "DllMain TlsFree").
//
// Registration (platform/com_server.h): DllRegisterServer and
// DllUnregisterServer record or remove the class, its interface and its
// type library machine-wide; on Windows DllInstall with the command line
// "user" does it for the current user only. The POSIX home has only
// per-user records.
#pragma once

#include <cstdint>


namespace lmvod {

void ModuleLock();
void ModuleUnlock();
int32_t ModuleLockCount();

// The calling thread's block in the slot (null when none), and storing one.
void* GetWindowSlotBlock();
bool SetWindowSlotBlock(void* block);

}  // namespace lmvod
