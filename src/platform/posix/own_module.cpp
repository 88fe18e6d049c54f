/*
 * Finds the file of the module that contains this code and takes or drops dlopen references to it.
 * A reference can also be handed to the calling thread, whose thread-local list closes it when the
 * thread ends.
 */
#include "platform/own_module.h"

#include <dlfcn.h>

#include <vector>

namespace lmvod::platform {

namespace {

struct ReleaseAtThreadExit {
    std::vector<void*> handles;
    ~ReleaseAtThreadExit() {
        for (void* handle : handles) dlclose(handle);
    }
};

thread_local ReleaseAtThreadExit t_release;

}  // namespace

std::string OwnModulePath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnModulePath), &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

void* LoadModuleReference(const std::string& path) {
    if (path.empty()) return nullptr;
    // If the module is already loaded, this only raises its reference count, so each non-null
    // result needs its own dlclose.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* HoldOwnModule() {
    return LoadModuleReference(OwnModulePath());
}

void DropModuleReference(void* handle) {
    if (handle != nullptr) dlclose(handle);
}

void ReleaseModuleAtThreadExit(void* handle) {
    if (handle == nullptr) return;
    try {
        t_release.handles.push_back(handle);
    } catch (...) {
        // Without room to keep it the reference stays: the library is then
        // never unloaded, which is harmless.
    }
}

}  // namespace lmvod::platform
