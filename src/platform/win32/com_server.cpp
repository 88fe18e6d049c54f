// The Win32 home's COM server pieces: DllMain and DllInstall, registration in
// the registry, and dispatch calls through the type information of the
// library's own embedded type library.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <olectl.h>

#include <string>
#include <vector>

#include "platform/com_server.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, PCWSTR commandLine);

namespace lmvod::platform {

namespace {

// The module (DLL, or the program the component is linked into) that holds
// this code and its resources.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
    return module;
}

// The full path of the module; empty on failure.
std::wstring ModulePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(OwnModule(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring GuidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// The ASCII names of the registration as wide text.
std::wstring Wide(const char* text) { return std::wstring(text, text + lstrlenA(text)); }

// HKLM\Software\Classes (what HKEY_CLASSES_ROOT shows for the machine) or
// HKCU\Software\Classes (the user's own classes, which the user's
// HKEY_CLASSES_ROOT shows before the machine's).
HKEY RootOf(RegistrationScope scope) { return scope == RegistrationScope::kUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

const wchar_t kClasses[] = L"Software\\Classes\\";

// Sets the value name (null: the key's default value) of the key under the
// scope's classes, making the key as needed. ERROR_SUCCESS or the failure.
LSTATUS SetText(RegistrationScope scope, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    LSTATUS status = RegCreateKeyExW(RootOf(scope), (kClasses + key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return status;
}

// Removes the key and everything under it; a key that is not there counts as
// removed.
LSTATUS DeleteTree(RegistrationScope scope, const std::wstring& key) {
    const std::wstring path = kClasses + key;
    LSTATUS status = RegDeleteTreeW(RootOf(scope), path.c_str());
    if (status == ERROR_SUCCESS) status = RegDeleteKeyW(RootOf(scope), path.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// The library's embedded type library (resource 1), or null.
ITypeLib* LoadOwnTypeLib() {
    ITypeLib* library = nullptr;
    if (FAILED(LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, &library))) return nullptr;
    return library;
}

// The identifiers of the interfaces that the type library describes.
std::vector<GUID> InterfacesOf(ITypeLib* library) {
    std::vector<GUID> found;
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        TYPEKIND kind;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || kind != TKIND_INTERFACE) continue;
        ITypeInfo* info = nullptr;
        if (FAILED(library->GetTypeInfo(i, &info))) continue;
        TYPEATTR* attributes = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&attributes))) {
            found.push_back(attributes->guid);
            info->ReleaseTypeAttr(attributes);
        }
        info->Release();
    }
    return found;
}

// The name of an interface that the type library describes.
std::wstring InterfaceName(ITypeLib* library, const GUID& iid) {
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfoOfGuid(iid, &info))) return {};
    BSTR name = nullptr;
    std::wstring text;
    if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) && name) text = name;
    SysFreeString(name);
    info->Release();
    return text;
}

// The per-user form of the type library's registration, the keys that the
// system's RegisterTypeLib writes machine-wide: the library with its file and
// help folder, and each interface marshalled by the type-library marshaller.
LSTATUS WriteUserTypeLib(const ComClassRegistration& what, ITypeLib* library, const std::wstring& path) {
    const RegistrationScope user = RegistrationScope::kUser;
    const std::wstring libid = GuidText(what.libid);
    const std::wstring version = std::to_wstring(what.typeLibMajor) + L"." + std::to_wstring(what.typeLibMinor);
    const std::wstring key = L"TypeLib\\" + libid + L"\\" + version;
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    LSTATUS status = SetText(user, key, nullptr, Wide(what.typeLibName));
    if (status == ERROR_SUCCESS) status = SetText(user, key + L"\\0\\win64", nullptr, path);
    if (status == ERROR_SUCCESS) status = SetText(user, key + L"\\FLAGS", nullptr, L"0");
    if (status == ERROR_SUCCESS) status = SetText(user, key + L"\\HELPDIR", nullptr, folder);
    // {00020424-0000-0000-C000-000000000046}: the type-library marshaller.
    const std::wstring marshaller = L"{00020424-0000-0000-C000-000000000046}";
    for (const GUID& iid : InterfacesOf(library)) {
        const std::wstring interfaceKey = L"Interface\\" + GuidText(iid);
        if (status == ERROR_SUCCESS) status = SetText(user, interfaceKey, nullptr, InterfaceName(library, iid));
        if (status == ERROR_SUCCESS) status = SetText(user, interfaceKey + L"\\ProxyStubClsid32", nullptr, marshaller);
        if (status == ERROR_SUCCESS) status = SetText(user, interfaceKey + L"\\ProxyStubClsid", nullptr, marshaller);
        if (status == ERROR_SUCCESS) status = SetText(user, interfaceKey + L"\\TypeLib", nullptr, libid);
        if (status == ERROR_SUCCESS) status = SetText(user, interfaceKey + L"\\TypeLib", L"Version", version);
    }
    return status;
}

// The class's own keys: the class as an in-process server of this library,
// its two ProgIDs.
LSTATUS WriteClassKeys(const ComClassRegistration& what, RegistrationScope scope, const std::wstring& path) {
    const std::wstring clsid = GuidText(what.clsid);
    const std::wstring classKey = L"CLSID\\" + clsid;
    const std::wstring name = Wide(what.className);
    const std::wstring progId = Wide(what.progId);
    const std::wstring currentProgId = Wide(what.currentProgId);
    const std::wstring version = std::to_wstring(what.typeLibMajor) + L"." + std::to_wstring(what.typeLibMinor);
    const struct {
        std::wstring key;
        const wchar_t* name;
        std::wstring value;
    } values[] = {
        {classKey, nullptr, name},
        {classKey + L"\\InprocServer32", nullptr, path},
        {classKey + L"\\InprocServer32", L"ThreadingModel", Wide(what.threadingModel)},
        {classKey + L"\\ProgID", nullptr, progId},
        {classKey + L"\\VersionIndependentProgID", nullptr, currentProgId},
        {classKey + L"\\TypeLib", nullptr, GuidText(what.libid)},
        {classKey + L"\\Version", nullptr, version},
        {progId, nullptr, name},
        {progId + L"\\CLSID", nullptr, clsid},
        {currentProgId, nullptr, name},
        {currentProgId + L"\\CLSID", nullptr, clsid},
        {currentProgId + L"\\CurVer", nullptr, progId},
    };
    for (const auto& value : values) {
        const LSTATUS status = SetText(scope, value.key, value.name, value.value);
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

// The type information of ILmDownload from the library's own type library,
// loaded once; null when it cannot be loaded.
ITypeInfo* DownloadTypeInfo() {
    static ITypeInfo* const info = [] {
        ITypeInfo* found = nullptr;
        if (ITypeLib* library = LoadOwnTypeLib()) {
            if (FAILED(library->GetTypeInfoOfGuid(IID_ILmDownload, &found))) found = nullptr;
            library->Release();
        }
        return found;
    }();
    return info;
}

}  // namespace

HRESULT RegisterComClass(const ComClassRegistration& what, RegistrationScope scope) {
    const std::wstring path = ModulePath();
    if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
    ITypeLib* library = LoadOwnTypeLib();
    if (!library) return SELFREG_E_TYPELIB;
    LSTATUS status = WriteClassKeys(what, scope, path);
    HRESULT hr = status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
    if (SUCCEEDED(hr)) {
        if (scope == RegistrationScope::kUser) {
            status = WriteUserTypeLib(what, library, path);
            hr = status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
        } else {
            std::wstring file = path;
            std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
            hr = RegisterTypeLib(library, file.data(), folder.data());
        }
    }
    library->Release();
    return hr;
}

HRESULT UnregisterComClass(const ComClassRegistration& what, RegistrationScope scope) {
    LSTATUS status = DeleteTree(scope, L"CLSID\\" + GuidText(what.clsid));
    for (const char* progId : {what.progId, what.currentProgId}) {
        const LSTATUS removed = DeleteTree(scope, Wide(progId));
        if (status == ERROR_SUCCESS) status = removed;
    }
    HRESULT hr = status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
    if (scope == RegistrationScope::kUser) {
        std::vector<GUID> interfaces = {what.iid};
        if (ITypeLib* library = LoadOwnTypeLib()) {
            interfaces = InterfacesOf(library);
            library->Release();
        }
        for (const GUID& iid : interfaces) {
            const LSTATUS removed = DeleteTree(scope, L"Interface\\" + GuidText(iid));
            if (SUCCEEDED(hr) && removed != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(removed);
        }
        const LSTATUS removed = DeleteTree(scope, L"TypeLib\\" + GuidText(what.libid));
        if (SUCCEEDED(hr) && removed != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(removed);
    } else {
        const HRESULT removed = UnRegisterTypeLib(what.libid, what.typeLibMajor, what.typeLibMinor, LOCALE_NEUTRAL,
                                                  SYS_WIN64);
        // Not registered (any more) is what was asked for.
        if (SUCCEEDED(hr) && FAILED(removed) && removed != TYPE_E_REGISTRYACCESS &&
            removed != TYPE_E_LIBNOTREGISTERED)
            hr = removed;
    }
    return hr;
}

HRESULT DispatchTypeInfoCount(uint32_t* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT DispatchTypeInfo(uint32_t index, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    ITypeInfo* own = DownloadTypeInfo();
    if (!own) return TYPE_E_CANTLOADLIBRARY;
    own->AddRef();
    *info = own;
    return S_OK;
}

HRESULT DispatchIdsOfNames(OLECHAR** names, uint32_t count, LCID, DISPID* ids) {
    ITypeInfo* own = DownloadTypeInfo();
    if (!own) return TYPE_E_CANTLOADLIBRARY;
    return DispGetIDsOfNames(own, names, count, ids);
}

HRESULT DispatchInvoke(ILmDownload* object, DISPID member, LCID, uint16_t flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) {
    ITypeInfo* own = DownloadTypeInfo();
    if (!own) return TYPE_E_CANTLOADLIBRARY;
    DISPPARAMS none = {};
    return DispInvoke(object, own, member, flags, params ? params : &none, result, exception, argumentError);
}

double VariantToDate(const VARIANT& value) {
    switch (value.vt) {
        case VT_DATE: return value.date;
        case VT_R8: return value.dblVal;
        case VT_R4: return static_cast<double>(value.fltVal);
        case VT_I1: return value.cVal;
        case VT_UI1: return value.bVal;
        case VT_I2: return value.iVal;
        case VT_UI2: return value.uiVal;
        case VT_I4: return value.lVal;
        case VT_INT: return value.intVal;
        case VT_UI4: return value.ulVal;
        case VT_UINT: return value.uintVal;
        case VT_I8: return static_cast<double>(value.llVal);
        case VT_UI8: return static_cast<double>(value.ullVal);
        case VT_CY: return static_cast<double>(value.cyVal.int64) / 10000.0;
        default: return 0.0;
    }
}

}  // namespace lmvod::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        lmvod::platform::OnLibraryLoad();
    } else if (reason == DLL_PROCESS_DETACH) {
        lmvod::platform::OnLibraryUnload();
    }
    return TRUE;
}

// regsvr32 /n /i:user lmvoddownload.dll    registers for the current user only
// regsvr32 /u /n /i:user lmvoddownload.dll removes that registration
// An empty command line does what DllRegisterServer / DllUnregisterServer do.
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL install, PCWSTR commandLine) {
    using lmvod::platform::RegistrationScope;
    RegistrationScope scope = RegistrationScope::kMachine;
    if (commandLine && *commandLine) {
        if (lstrcmpiW(commandLine, L"user") != 0) return E_INVALIDARG;
        scope = RegistrationScope::kUser;
    }
    return install ? lmvod::platform::RegisterLibrary(scope) : lmvod::platform::UnregisterLibrary(scope);
}
