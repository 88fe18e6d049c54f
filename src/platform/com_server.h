// The in-process server's side of COM that differs between the two homes:
// when the library's load and unload actions run, the registration of the
// class, the dispatch calls
// (by name and by member number) of the download object, and reading a
// variant as an automation date.
//
// POSIX home (platform/posix/com_server.cpp): the library's constructor and
// destructor run the load and unload actions; the registration is a record file per user ($XDG_CONFIG_HOME, else
// ~/.config, + "/lmvoddownload/registrations.ini"); dispatch calls go through
// a member table of ILmDownload.
//
// Win32 home (platform/win32/com_server.cpp): DllMain runs the load and unload
// actions; the registration writes the
// registry (HKLM\Software\Classes, or HKCU\Software\Classes for a per-user
// registration: DllInstall with the command line "user", as
// "regsvr32 /n /i:user" calls it); dispatch calls go through the ITypeInfo
// of ILmDownload in the library's own embedded type library (resource 1),
// with DispGetIDsOfNames and DispInvoke.
#pragma once

#include <cstdint>

#include "lmvod/automation.h"
#include "lmvod/lmvod_download.h"

namespace lmvod::platform {

// Defined by the component (component/module.cpp), called by the home: the
// load action once when the library is loaded, the unload action once when it
// is unloaded (on Windows under the loader lock); and the registration of the
// component's class (RegisterComClass below with the component's identity),
// which the Win32 home's DllInstall calls.
void OnLibraryLoad();
void OnLibraryUnload();
enum class RegistrationScope;
HRESULT RegisterLibrary(RegistrationScope scope);
HRESULT UnregisterLibrary(RegistrationScope scope);

// What the registration records: the class as an in-process server of this
// library with its threading model and ProgIDs, the interface, and the type
// library.
struct ComClassRegistration {
    GUID clsid;
    GUID iid;
    GUID libid;
    const char* className;        // "LmDownload Class"
    const char* progId;           // versioned ProgID
    const char* currentProgId;    // version-independent ProgID
    const char* threadingModel;   // "Apartment"
    const char* interfaceName;    // "ILmDownload"
    const char* typeLibName;      // "LmVodDownload 1.0 Type Library"
    uint16_t typeLibMajor;
    uint16_t typeLibMinor;
};

// The scope of a registration: per machine (DllRegisterServer) or for the
// current user only.
enum class RegistrationScope { kMachine, kUser };

// Records or removes the class. Removing what is not there succeeds. S_OK or
// a failure code (E_FAIL, E_ACCESSDENIED, SELFREG_E_CLASS/TYPELIB on Windows).
HRESULT RegisterComClass(const ComClassRegistration& what, RegistrationScope scope);
HRESULT UnregisterComClass(const ComClassRegistration& what, RegistrationScope scope);

// The dispatch operations of the download object (object is its ILmDownload).
HRESULT DispatchTypeInfoCount(uint32_t* count);
HRESULT DispatchTypeInfo(uint32_t index, LCID locale, ITypeInfo** info);
HRESULT DispatchIdsOfNames(OLECHAR** names, uint32_t count, LCID locale, DISPID* ids);
HRESULT DispatchInvoke(ILmDownload* object, DISPID member, LCID locale, uint16_t flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                       uint32_t* argumentError);

// The server time that SetPlayInfo receives, as an automation date: a date as
// it is; a number of any numeric type as that many days, as a change of the
// variant to a date makes of it (currency is the amount, its value / 10000).
// Any other type reads as the date 0.
double VariantToDate(const VARIANT& value);

}  // namespace lmvod::platform
