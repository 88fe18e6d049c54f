// The component's side of the passport service, which tells whether the
// signed-in user is a VIP member. The service lives in the host
// installation's object-manager library ("libmodhub.so" by default), which
// the component only loads and calls.
//
// Binary contract with that library (slots count an interface's operations
// from 0, QueryInterface being slot 0; all operations use the platform's
// ordinary C++ member-call convention, strings are zero-terminated UTF-16):
//   export "GetObjectManager"   void GetObjectManager(IObjectManager** out)
//                               fills *out with a referenced manager or leaves it null
//   IObjectManager slot 10      HRESULT GetService(const char16_t* contractId, IUnknown** out)
//   IPassport (own IID)         obtained from that service object by QueryInterface
//   IPassport slot 14           HRESULT GetUserState(int32_t* state): 0 lets the VIP question be asked
//   IPassport slot 18           HRESULT GetVipState(VARIANT_BOOL* vip): VARIANT_TRUE (-1) for a VIP user
// The contract identifier is "@" + the passport domain + "/passport;1".
//
// Deployment settings (environment variable, else the key in [Passport] of
// "LmVodDownload.ini" beside the host executable):
//   LMVOD_MODHUB_LIBRARY  / ObjectManagerLibrary  default "libmodhub.so"
//   LMVOD_PASSPORT_DOMAIN / ContractDomain        default "lumora.com"
//   LMVOD_PASSPORT_IID    / InterfaceId           default {E9E2A575-DB55-4D25-9006-643FA9E30BF1}
#pragma once

#include <cstdint>
#include <string>

#include "lmvod/com_base.h"
#include "platform/settings.h"

namespace lmvod {

// The object manager of the host's object-manager library. Slots 3 to 9 are
// operations the component does not use.
class IObjectManager : public IUnknown {
public:
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    // Slot 10: the service object registered under contractId, referenced.
    virtual HRESULT GetService(const char16_t* contractId, IUnknown** service) = 0;

protected:
    ~IObjectManager() = default;
};

// The passport service's interface. Slots 3 to 13 and 15 to 17 are operations
// the component does not use.
class IPassport : public IUnknown {
public:
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    virtual HRESULT Reserved12() = 0;
    virtual HRESULT Reserved13() = 0;
    // Slot 14: the user's state; 0 allows the VIP question.
    virtual HRESULT GetUserState(int32_t* state) = 0;
    virtual HRESULT Reserved15() = 0;
    virtual HRESULT Reserved16() = 0;
    virtual HRESULT Reserved17() = 0;
    // Slot 18: VARIANT_TRUE for a VIP user.
    virtual HRESULT GetVipState(VARIANT_BOOL* vip) = 0;

protected:
    ~IPassport() = default;
};

using GetObjectManagerFunction = void (*)(IObjectManager** manager);

inline constexpr platform::SettingName kObjectManagerLibrarySetting{"LMVOD_MODHUB_LIBRARY", "Passport",
                                                                     "ObjectManagerLibrary"};
inline constexpr platform::SettingName kPassportDomainSetting{"LMVOD_PASSPORT_DOMAIN", "Passport",
                                                              "ContractDomain"};
inline constexpr platform::SettingName kPassportInterfaceIdSetting{"LMVOD_PASSPORT_IID", "Passport",
                                                                   "InterfaceId"};
inline constexpr const char* kDefaultObjectManagerLibrary = "libmodhub.so";
inline constexpr const char* kDefaultPassportDomain = "lumora.com";
inline constexpr const char* kDefaultPassportInterfaceId = "{E9E2A575-DB55-4D25-9006-643FA9E30BF1}";

// 1 when the passport service reports a VIP user, 0 in every other case
// (library, export, manager, service or interface missing, a nonzero user
// state, a malformed interface-id setting). Loads and releases the library
// and every object once per call; writes no log line; throws nothing.
int32_t QueryPassportVip();

// Parses a GUID written as 32 hexadecimal digits in the groups 8-4-4-4-12,
// with or without surrounding braces. False, leaving guid unchanged, for any
// other text.
bool ParseGuidText(const std::string& text, GUID& guid);

}  // namespace lmvod
