// The component's own shared library, held for threads that may outlive
// every object of the host: a host that releases its last object may unload
// the library, and a thread still running its code would then run on
// unmapped pages. A thread that can outlive its starter holds a reference
// from its start and drops it only when it has ended.
#pragma once

#include <string>

namespace lmvod::platform {

// Path of the loaded object that holds this code (the shared library, or the
// program itself when the code is linked into it); empty when unknown.
std::string OwnModulePath();

// A new reference on the object at path (dlopen, all symbols bound at once,
// kept local), or null when it cannot be loaded. The caller hands it to
// ReleaseModuleAtThreadExit.
void* LoadModuleReference(const std::string& path);

// A new reference on the library that holds this code, or null.
void* HoldOwnModule();

// Drops a reference at once (null is ignored): for one never handed over.
void DropModuleReference(void* handle);

// Hands handle (from LoadModuleReference or HoldOwnModule; null is ignored)
// to the calling thread, which drops it when it ends, from a thread-local
// destructor of this library: the C library keeps a library mapped while one
// of its thread-local destructors is pending, so the release can never unmap
// code that the thread still runs. A thread may hand over several.
void ReleaseModuleAtThreadExit(void* handle);

}  // namespace lmvod::platform
