// Where lmvod-download finds the component on Windows (component.h):
//   1. $LMVOD_DOWNLOAD_LIBRARY: a path to the DLL, loaded with LoadLibraryW;
//      or the word "registered": the class registered with regsvr32 only;
//   2. lmvoddownload.dll beside the executable, loaded with LoadLibraryW
//      without any registration (its entry points found by name);
//   3. the registered class (CoGetClassObject of CLSID_LmDownload as an
//      in-process server), whichever DLL the registry names.
// The run's thread joins a single-threaded apartment first, as the class's
// threading model ("Apartment") asks of a host that creates it through COM.
// With the registered class the tool needs none of the DLL's own entry
// points: texts become BSTRs through the system's oleaut32, and the
// component's messages are dispatched from the thread's message queue.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "component.h"
#include "host_system.h"
#include "host_text_win32.h"

namespace lmvod::cli {

namespace {

constexpr char kRegistered[] = "registered";

using host::win32::Utf8;
using host::win32::Wide;

std::string ModulePath(HMODULE module) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    return n == 0 || n >= path.size() ? std::string() : Utf8(path.data(), static_cast<int>(n));
}

std::string ErrorText(DWORD error) {
    const std::string words = host::win32::SystemMessage(error);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(error));
    return words.empty() ? std::string("error ") + code : words + " (" + code + ")";
}

// The registered class's side: what the DLL's helpers do, done here.
HRESULT RegisteredClassObject(const GUID& clsid, const GUID& iid, void** object) {
    return CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, iid, object);
}

int DispatchQueue() {
    int count = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++count;
    }
    return count;
}

int NoDescriptor() { return -1; }

BSTR BstrFromUtf8(const char* text, size_t length) {
    const std::wstring wide = Wide(std::string(text, length));
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

char* Utf8FromBstr(BSTR text, size_t* length) {
    const std::string utf8 = text ? Utf8(text, static_cast<int>(SysStringLen(text))) : std::string();
    char* out = static_cast<char*>(std::malloc(utf8.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, utf8.data(), utf8.size());
    out[utf8.size()] = '\0';
    if (length) *length = utf8.size();
    return out;
}

void FreeUtf8(char* text) { std::free(text); }

std::string RegisteredName() {
    wchar_t text[40] = {};
    StringFromGUID2(CLSID_LmDownload, text, 40);
    return "the registered class " + Utf8(text);
}

}  // namespace

std::vector<std::string> ComponentLibrary::Candidates() {
    std::vector<std::string> places;
    const std::string chosen = host::GetEnv("LMVOD_DOWNLOAD_LIBRARY");
    if (chosen == kRegistered) return {RegisteredName()};
    if (!chosen.empty()) return {chosen};  // an explicit choice is the only one tried
    const std::string self = ModulePath(nullptr);
    if (const size_t slash = self.find_last_of("\\/"); slash != std::string::npos)
        places.push_back(self.substr(0, slash + 1) + host::kLibraryFileName);
    places.push_back(RegisteredName());
    return places;
}

std::string ComponentLibrary::Load() {
    // The host thread is a single-threaded apartment, as an apartment-model
    // in-process server expects of its host (S_FALSE: it was already).
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE)
        return "\n  (the thread could not join a COM apartment: " + ErrorText(static_cast<DWORD>(apartment)) + ")";
    std::string why;
    for (const std::string& place : Candidates()) {
        if (place == RegisteredName()) {
            IClassFactory* factory = nullptr;
            const HRESULT found = RegisteredClassObject(CLSID_LmDownload, IID_IClassFactory,
                                                        reinterpret_cast<void**>(&factory));
            if (FAILED(found) || !factory) {
                why += "\n  " + place + ": " +
                       (found == REGDB_E_CLASSNOTREG ? std::string("not registered (regsvr32 lmvoddownload.dll)")
                                                     : ErrorText(static_cast<DWORD>(found)));
                continue;
            }
            factory->Release();
            HMODULE module = GetModuleHandleW(L"lmvoddownload.dll");
            m_handle = module ? static_cast<void*>(module) : reinterpret_cast<void*>(1);
            m_path = (module ? ModulePath(module) : std::string("?")) + ", " + place;
            m_getClassObject = RegisteredClassObject;
            m_dispatch = DispatchQueue;
            m_fd = NoDescriptor;
            m_bstrFromUtf8 = BstrFromUtf8;
            m_utf8FromBstr = Utf8FromBstr;
            m_freeUtf8 = FreeUtf8;
            return {};
        }
        const std::wstring wide = Wide(place);
        if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
            why += "\n  " + place + ": not found";
            continue;
        }
        const HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) {
            why += "\n  " + place + ": " + ErrorText(GetLastError());
            continue;
        }
        const auto entry = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); };
        m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(entry("DllGetClassObject"));
        m_dispatch = reinterpret_cast<decltype(m_dispatch)>(entry("LmVodDispatchMessages"));
        m_fd = NoDescriptor;
        m_bstrFromUtf8 = reinterpret_cast<decltype(m_bstrFromUtf8)>(entry("LmVodBstrFromUtf8"));
        m_utf8FromBstr = reinterpret_cast<decltype(m_utf8FromBstr)>(entry("LmVodUtf8FromBstr"));
        m_freeUtf8 = reinterpret_cast<decltype(m_freeUtf8)>(entry("LmVodFreeUtf8"));
        if (!m_getClassObject || !m_dispatch || !m_bstrFromUtf8 || !m_utf8FromBstr || !m_freeUtf8) {
            why += "\n  " + place + ": not the download component (an entry point is missing)";
            FreeLibrary(module);
            continue;
        }
        m_handle = module;
        m_path = place;
        return {};
    }
    return why;
}

// The DLL carries no version resource.
std::string ComponentLibrary::FileVersion() const { return "unknown"; }

}  // namespace lmvod::cli
