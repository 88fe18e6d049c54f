// The library's entry points: load and unload actions, the class object of
// the download object, the unload question and the per-user registration.
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "component/download_object.h"
#include "component/module_state.h"
#include "lmvod/lmvod_download.h"
#include "log/debug_log.h"
#include "platform/file_system.h"
#include "platform/own_module.h"
#include "platform/threads.h"

namespace lmvod {

namespace {

std::atomic<int32_t> g_lockCount{0};
uint32_t g_windowSlot = platform::kNoThreadSlot;

void FreeSlotBlock(void* block) { std::free(block); }

// Runs when the process exits (and when the library is unloaded): a host
// may exit right after a download's stop report, while the worker still
// drops its references and ends; the exit waits a moment for it instead of
// tearing the process down under it.
void WaitForWorkersAtExit() { platform::WaitForRunningThreads(3000); }

__attribute__((constructor)) void LoadModule() {
    WriteDebugLog("DllMain TlsAlloc");
    g_windowSlot = platform::AllocThreadSlot(&FreeSlotBlock);
    std::atexit(&WaitForWorkersAtExit);
}

__attribute__((destructor)) void UnloadModule() {
    WriteDebugLog("DllMain TlsFree");
    platform::FreeThreadSlot(g_windowSlot);
    g_windowSlot = platform::kNoThreadSlot;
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
    uint32_t AddRef() override {
        ModuleLock();
        return 2;
    }
    uint32_t Release() override {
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

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string LibraryPath() { return platform::OwnModulePath(); }

// The three record sections of this component.
std::vector<std::string> OwnSections() {
    return {"[CLSID\\" + GuidText(CLSID_LmDownload) + "]",
            "[Interface\\" + GuidText(IID_ILmDownload) + "]",
            "[TypeLib\\" + GuidText(LIBID_LmVodDownload) + "]"};
}

// The registration file without this component's sections.
bool ReadOtherRecords(const std::string& path, std::string& kept) {
    std::ifstream in(path);
    if (!in) return true;  // no file yet
    const std::vector<std::string> own = OwnSections();
    std::string line;
    bool skipping = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            skipping = false;
            for (const std::string& section : own)
                if (line == section) skipping = true;
        }
        if (!skipping) kept += line + "\n";
    }
    return !in.bad();
}

// Replaces the file in one step: written beside it under a name of its own,
// then renamed over it. The temporary name is made afresh (whatever stands
// there is removed, a link only as a link) and opened without following
// links, so nothing planted in the folder is written through.
bool WriteRecords(const std::string& path, const std::string& text) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string parent = folder.substr(0, folder.rfind('/'));
    platform::MakeDirectory(parent);
    platform::MakeDirectory(folder);
    const std::string temporary = path + ".new";
    platform::RemoveFile(temporary);
    const int fd = platform::OpenOwnFile(temporary, O_WRONLY | O_CREAT | O_EXCL, true, nullptr);
    if (fd < 0) return false;
    const int64_t length = static_cast<int64_t>(text.size());
    const bool written = platform::WriteFully(fd, text.data(), length) == length;
    platform::CloseFileDescriptor(fd);
    if (!written) {
        platform::RemoveFile(temporary);
        return false;
    }
    return platform::RenameFile(temporary, path) != 0;
}

}  // namespace

void ModuleLock() { ++g_lockCount; }
void ModuleUnlock() { --g_lockCount; }
int32_t ModuleLockCount() { return g_lockCount.load(); }

void* GetWindowSlotBlock() { return platform::GetThreadSlotValue(g_windowSlot); }

bool SetWindowSlotBlock(void* block) { return platform::SetThreadSlotValue(g_windowSlot, block); }

std::string RegistrationFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/lmvoddownload/registrations.ini";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/lmvoddownload/registrations.ini";
    return {};
}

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
    const std::string path = RegistrationFilePath();
    const std::string library = LibraryPath();
    std::string text;
    if (path.empty() || library.empty() || !ReadOtherRecords(path, text)) return E_FAIL;
    const std::vector<std::string> own = OwnSections();
    const std::string typeLib = GuidText(LIBID_LmVodDownload);
    text += own[0] + "\nName=LmDownload Class\nInprocServer32=" + library +
            "\nThreadingModel=Apartment\nTypeLib=" + typeLib + "\n";
    text += own[1] + "\nName=ILmDownload\nTypeLib=" + typeLib + "\n";
    text += own[2] + "\nName=LmVodDownload 1.0 Type Library\nVersion=1.0\nPath=" + library + "\n";
    return WriteRecords(path, text) ? S_OK : E_FAIL;
}

extern "C" LMVOD_EXPORT HRESULT DllUnregisterServer() {
    const std::string path = RegistrationFilePath();
    std::string text;
    if (path.empty() || !ReadOtherRecords(path, text)) return E_FAIL;
    if (!platform::PathExists(path)) return S_OK;
    return WriteRecords(path, text) ? S_OK : E_FAIL;
}
