// The POSIX home's COM server pieces: the library's constructor and
// destructor, registration records in a per-user file, and dispatch calls
// through a member table.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/com_server.h"
#include "platform/file_system.h"
#include "platform/own_module.h"
#include "platform/threads.h"

namespace lmvod::platform {

namespace {

// Runs when the process exits (and when the library is unloaded): a host
// may exit right after a download's stop report, while the worker still
// drops its references and ends; the exit waits a moment for it instead of
// tearing the process down under it.
void WaitForWorkersAtExit() { WaitForRunningThreads(3000); }

__attribute__((constructor)) void LoadLibraryActions() {
    OnLibraryLoad();
    std::atexit(&WaitForWorkersAtExit);
}

__attribute__((destructor)) void UnloadLibraryActions() { OnLibraryUnload(); }

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Where DllRegisterServer writes its records: $XDG_CONFIG_HOME (else
// $HOME/.config) + "/lmvoddownload/registrations.ini"; empty when neither
// variable is set.
std::string RegistrationFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config) return std::string(config) + "/lmvoddownload/registrations.ini";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/lmvoddownload/registrations.ini";
    return {};
}

std::string LibraryPath() { return OwnModulePath(); }

// The three record sections of the class.
std::vector<std::string> OwnSections(const ComClassRegistration& what) {
    return {"[CLSID\\" + GuidText(what.clsid) + "]", "[Interface\\" + GuidText(what.iid) + "]",
            "[TypeLib\\" + GuidText(what.libid) + "]"};
}

// The registration file without the class's sections.
bool ReadOtherRecords(const ComClassRegistration& what, const std::string& path, std::string& kept) {
    std::ifstream in(path);
    if (!in) return true;  // no file yet
    const std::vector<std::string> own = OwnSections(what);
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
    MakeDirectory(parent);
    MakeDirectory(folder);
    const std::string temporary = path + ".new";
    RemoveFile(temporary);
    const int fd = OpenOwnFile(temporary, O_WRONLY | O_CREAT | O_EXCL, true, nullptr);
    if (fd < 0) return false;
    const int64_t length = static_cast<int64_t>(text.size());
    const bool written = WriteFully(fd, text.data(), length) == length;
    CloseFileDescriptor(fd);
    if (!written) {
        RemoveFile(temporary);
        return false;
    }
    return RenameFile(temporary, path) != 0;
}

// --- Dispatch by name and member number ---------------------------------------

struct MemberName {
    const char16_t* name;
    DISPID id;
};
constexpr MemberName kMembers[] = {
    {u"StartDownload", 1}, {u"Abort", 2},      {u"Suspend", 3},    {u"Resume", 4},
    {u"SetDTInfo", 5},     {u"SetDragInfo", 6}, {u"SetPlayInfo", 7}, {u"SetUrlInfo", 8},
    {u"GetVipChannel", 9}, {u"SetVipChannel", 10},
};

bool SameNameIgnoringCase(const char16_t* a, const char16_t* b) {
    for (; *a && *b; ++a, ++b) {
        char16_t x = *a, y = *b;
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return *a == *b;
}

// Argument i counted from the first, with the type it must have.
VARIANT* Argument(DISPPARAMS* params, uint32_t i) { return &params->rgvarg[params->cArgs - 1 - i]; }

bool ArgumentIs(DISPPARAMS* params, uint32_t i, VARTYPE type) { return Argument(params, i)->vt == type; }

}  // namespace

HRESULT RegisterComClass(const ComClassRegistration& what, RegistrationScope) {
    // The records are always the user's own: there is no machine-wide file.
    const std::string path = RegistrationFilePath();
    const std::string library = LibraryPath();
    std::string text;
    if (path.empty() || library.empty() || !ReadOtherRecords(what, path, text)) return E_FAIL;
    const std::vector<std::string> own = OwnSections(what);
    const std::string typeLib = GuidText(what.libid);
    text += own[0] + "\nName=" + what.className + "\nInprocServer32=" + library +
            "\nThreadingModel=" + what.threadingModel + "\nTypeLib=" + typeLib + "\n";
    text += own[1] + "\nName=" + what.interfaceName + "\nTypeLib=" + typeLib + "\n";
    text += own[2] + "\nName=" + what.typeLibName + "\nVersion=" + std::to_string(what.typeLibMajor) + "." +
            std::to_string(what.typeLibMinor) + "\nPath=" + library + "\n";
    return WriteRecords(path, text) ? S_OK : E_FAIL;
}

HRESULT UnregisterComClass(const ComClassRegistration& what, RegistrationScope) {
    const std::string path = RegistrationFilePath();
    std::string text;
    if (path.empty() || !ReadOtherRecords(what, path, text)) return E_FAIL;
    if (!PathExists(path)) return S_OK;
    return WriteRecords(path, text) ? S_OK : E_FAIL;
}

HRESULT DispatchTypeInfoCount(uint32_t* count) {
    if (!count) return E_POINTER;
    *count = 0;  // no type information: callers go by name
    return S_OK;
}

HRESULT DispatchTypeInfo(uint32_t, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT DispatchIdsOfNames(OLECHAR** names, uint32_t count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    HRESULT result = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
        ids[i] = -1;
        if (i > 0 || !names[i]) {
            result = DISP_E_UNKNOWNNAME;  // no named arguments
            continue;
        }
        for (const MemberName& member : kMembers)
            if (SameNameIgnoringCase(names[i], member.name)) ids[i] = member.id;
        if (ids[i] == -1) result = DISP_E_UNKNOWNNAME;
    }
    return result;
}

HRESULT DispatchInvoke(ILmDownload* object, DISPID member, LCID, uint16_t flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO*, uint32_t*) {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none;
    if (!params) params = &none;
    if (params->cNamedArgs != 0) return DISP_E_PARAMNOTOPTIONAL;
    static constexpr uint32_t kArgumentCounts[] = {0, 4, 0, 0, 0, 2, 1, 5, 3, 1, 1};
    if (member < 1 || member > 10) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != kArgumentCounts[member]) return DISP_E_BADPARAMCOUNT;
    auto bstrArgs = [&](std::initializer_list<uint32_t> indices) {
        for (uint32_t i : indices)
            if (!ArgumentIs(params, i, VT_BSTR)) return false;
        return true;
    };
    HRESULT hr = S_OK;
    switch (member) {
        case 1: {
            if (!bstrArgs({0, 2}) || !ArgumentIs(params, 1, VT_I4)) return DISP_E_TYPEMISMATCH;
            ILmDownloadCallBack* callBack = nullptr;
            VARIANT* cb = Argument(params, 3);
            IUnknown* unknown = (cb->vt == VT_UNKNOWN || cb->vt == VT_DISPATCH) ? cb->punkVal : nullptr;
            if (unknown) unknown->QueryInterface(IID_ILmDownloadCallBack, reinterpret_cast<void**>(&callBack));
            else if (cb->vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
            hr = object->StartDownload(Argument(params, 0)->bstrVal, Argument(params, 1)->lVal,
                                       Argument(params, 2)->bstrVal, callBack);
            // The object holds the callback without a reference of its own;
            // the caller keeps the object it passed alive.
            if (callBack) callBack->Release();
            break;
        }
        case 2: hr = object->Abort(); break;
        case 3: hr = object->Suspend(); break;
        case 4: hr = object->Resume(); break;
        case 5:
            if (!bstrArgs({0}) || !ArgumentIs(params, 1, VT_I4)) return DISP_E_TYPEMISMATCH;
            hr = object->SetDTInfo(Argument(params, 0)->bstrVal, Argument(params, 1)->lVal);
            break;
        case 6:
            if (!bstrArgs({0})) return DISP_E_TYPEMISMATCH;
            hr = object->SetDragInfo(Argument(params, 0)->bstrVal);
            break;
        case 7:
            if (!bstrArgs({0, 3}) || !ArgumentIs(params, 2, VT_I4) || !ArgumentIs(params, 4, VT_I4))
                return DISP_E_TYPEMISMATCH;
            hr = object->SetPlayInfo(Argument(params, 0)->bstrVal, *Argument(params, 1),
                                     Argument(params, 2)->lVal, Argument(params, 3)->bstrVal,
                                     Argument(params, 4)->lVal);
            break;
        case 8:
            if (!bstrArgs({0, 1, 2})) return DISP_E_TYPEMISMATCH;
            hr = object->SetUrlInfo(Argument(params, 0)->bstrVal, Argument(params, 1)->bstrVal,
                                    Argument(params, 2)->bstrVal);
            break;
        case 9: {
            VARIANT* out = Argument(params, 0);
            if (out->vt != (VT_BYREF | VT_I4) || !out->plVal) return DISP_E_TYPEMISMATCH;
            hr = object->GetVipChannel(out->plVal);
            break;
        }
        case 10:
            if (!ArgumentIs(params, 0, VT_I4)) return DISP_E_TYPEMISMATCH;
            hr = object->SetVipChannel(Argument(params, 0)->lVal);
            break;
    }
    if (result) {
        result->vt = VT_I4;
        result->lVal = hr;
    }
    return S_OK;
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
        case VT_I4:
        case VT_INT: return value.lVal;
        case VT_UI4:
        case VT_UINT: return value.ulVal;
        case VT_I8: return static_cast<double>(value.llVal);
        case VT_UI8: return static_cast<double>(value.ullVal);
        case VT_CY: return static_cast<double>(value.cyVal) / 10000.0;
        default: return 0.0;
    }
}

}  // namespace lmvod::platform
