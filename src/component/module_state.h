// Module-wide state of the component library: the lock count that tells
// whether the library may be unloaded, and the thread slot that holds each
// host thread's notification window (a small heap block per thread, found
// again by every later download object used on that thread).
//
// The slot is made when the library is loaded and deleted when it is
// unloaded (logged as "DllMain TlsAlloc" / "DllMain TlsFree"); a thread's
// block is freed when the thread ends.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod {

void ModuleLock();
void ModuleUnlock();
int32_t ModuleLockCount();

// The calling thread's block in the slot (null when none), and storing one.
void* GetWindowSlotBlock();
bool SetWindowSlotBlock(void* block);

// Where DllRegisterServer writes its records: $XDG_CONFIG_HOME (else
// $HOME/.config) + "/lmvoddownload/registrations.ini"; empty when neither
// variable is set.
std::string RegistrationFilePath();

}  // namespace lmvod
