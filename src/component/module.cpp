// The library's entry points: load and unload actions, the class object of
// the download object, the unload question and the registration. What
// differs between the homes (when the load actions run, the thread slot,
// where the registration goes) is platform/com_server.h's.
#include <atomic>
#include <cstdlib>
#include <new>

#include "component/download_object.h"
#include "component/module_state.h"
#include "lmvod/lmvod_download.h"
#include "log/debug_log.h"
#include "platform/com_server.h"
#include "platform/threads.h"

namespace lmvod {

namespace {

std::atomic<int32_t> g_lockCount{0};
std::atomic<uint32_t> g_windowSlot{platform::kNoThreadSlot};

void FreeSlotBlock(void* block) { std::free(block); }

// The window slot, made at load; where the component is linked into a
// program whose load actions did not run (no DllMain in a program), on first
// use.
uint32_t WindowSlot() {
    uint32_t slot = g_windowSlot.load();
    if (slot != platform::kNoThreadSlot) return slot;
    const uint32_t made = platform::AllocThreadSlot(&FreeSlotBlock);
    if (made == platform::kNoThreadSlot) return made;
    if (g_windowSlot.compare_exchange_strong(slot, made)) return made;
    platform::FreeThreadSlot(made);  // another thread was first
    return slot;
}

// The class object of CLmDownload. It lives in static storage: its
// references only lock and unlock the module.
class CLmDownloadClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override {
        ModuleLock();
        return 2;
    }
    ULONG Release() override {
        ModuleUnlock();
        return 1;
    }
    HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // An aggregated object hands the outer object its own IUnknown.
        if (outer && !(iid == IID_IUnknown)) return CLASS_E_NOAGGREGATION;
        auto* download = new (std::nothrow) CLmDownload(outer);
        if (!download) return E_OUTOFMEMORY;
        HRESULT hr;
        if (outer) {
            *object = download->GetInnerUnknown();
            hr = S_OK;  // the construction reference becomes the outer's
        } else {
            hr = download->QueryInterface(iid, object);
            download->Release();
        }
        return hr;
    }
    HRESULT LockServer(int32_t lock) override {
        if (lock)
            ModuleLock();
        else
            ModuleUnlock();
        return S_OK;
    }
};

CLmDownloadClassFactory g_classFactory;

// What the registration records (platform/com_server.h).
const platform::ComClassRegistration kRegistration = {
    CLSID_LmDownload,
    IID_ILmDownload,
    LIBID_LmVodDownload,
    "LmDownload Class",
    "LmVodDownload.LmDownload.1",
    "LmVodDownload.LmDownload",
    "Apartment",
    "ILmDownload",
    "LmVodDownload 1.0 Type Library",
    1,
    0,
};

}  // namespace

void ModuleLock() { ++g_lockCount; }
void ModuleUnlock() { --g_lockCount; }
int32_t ModuleLockCount() { return g_lockCount.load(); }

void* GetWindowSlotBlock() {
    const uint32_t slot = WindowSlot();
    return slot == platform::kNoThreadSlot ? nullptr : platform::GetThreadSlotValue(slot);
}

bool SetWindowSlotBlock(void* block) {
    const uint32_t slot = WindowSlot();
    return slot != platform::kNoThreadSlot && platform::SetThreadSlotValue(slot, block);
}

namespace platform {

HRESULT RegisterLibrary(RegistrationScope scope) { return RegisterComClass(kRegistration, scope); }

HRESULT UnregisterLibrary(RegistrationScope scope) { return UnregisterComClass(kRegistration, scope); }

void OnLibraryLoad() {
    WriteDebugLog("DllMain TlsAlloc");
    WindowSlot();
}

void OnLibraryUnload() {
    WriteDebugLog("DllMain TlsFree");
    FreeThreadSlot(g_windowSlot.exchange(kNoThreadSlot));
}

}  // namespace platform

}  // namespace lmvod

using namespace lmvod;

extern "C" LMVOD_EXPORT HRESULT DllGetClassObject(const GUID& clsid, const GUID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(clsid == CLSID_LmDownload)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_classFactory.QueryInterface(iid, object);
}

extern "C" LMVOD_EXPORT HRESULT DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

extern "C" LMVOD_EXPORT HRESULT DllRegisterServer() {
    return platform::RegisterLibrary(platform::RegistrationScope::kMachine);
}

extern "C" LMVOD_EXPORT HRESULT DllUnregisterServer() {
    return platform::UnregisterLibrary(platform::RegistrationScope::kMachine);
}
