#include "component/passport_query.h"

#include <cctype>

#include "platform/dynamic_library.h"
#include "platform/text_encoding.h"

namespace lmvod {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The passport's objects come from another library, possibly built without
// C++ run-time type information, so the calls into them are exempt from the
// sanitizer's type check of polymorphic objects (which reads that
// information); everything else stays checked.
__attribute__((no_sanitize("vptr"))) int32_t AskPassport(GetObjectManagerFunction getObjectManager,
                                                         const std::u16string& contractId,
                                                         const GUID& passportIid) {
    IObjectManager* manager = nullptr;
    getObjectManager(&manager);
    if (manager == nullptr) return 0;

    int32_t result = 0;
    IUnknown* service = nullptr;
    IPassport* passport = nullptr;
    if (SUCCEEDED(manager->GetService(contractId.c_str(), &service)) && service != nullptr) {
        void* found = nullptr;
        if (SUCCEEDED(service->QueryInterface(passportIid, &found))) passport = static_cast<IPassport*>(found);
    }
    if (passport != nullptr) {
        int32_t state = 0;
        passport->GetUserState(&state);
        if (state == 0) {
            VARIANT_BOOL vip = VARIANT_FALSE;
            passport->GetVipState(&vip);
            result = vip == VARIANT_TRUE ? 1 : 0;
        }
    }
    if (passport != nullptr) passport->Release();
    if (service != nullptr) service->Release();
    manager->Release();
    return result;
}

}  // namespace

bool ParseGuidText(const std::string& text, GUID& guid) {
    std::string_view s = text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36) return false;
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = HexValue(s[i]);
        const int lo = HexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    GUID g;
    g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    guid = g;
    return true;
}

int32_t QueryPassportVip() {
    try {
        GUID passportIid;
        if (!ParseGuidText(platform::ReadSetting(kPassportInterfaceIdSetting, kDefaultPassportInterfaceId),
                           passportIid))
            return 0;
        const std::u16string contractId = platform::Utf8ToUtf16(
            "@" + platform::ReadSetting(kPassportDomainSetting, kDefaultPassportDomain) + "/passport;1");

        platform::DynamicLibrary library;
        if (!library.Open(platform::ReadSetting(kObjectManagerLibrarySetting, kDefaultObjectManagerLibrary)))
            return 0;
        void* symbol = library.GetSymbol("GetObjectManager");
        if (symbol == nullptr) return 0;  // the library is released by its destructor
        // Every object is released inside AskPassport, before the library goes.
        const int32_t result = AskPassport(reinterpret_cast<GetObjectManagerFunction>(symbol), contractId, passportIid);
        library.Close();
        return result;
    } catch (...) {
        return 0;
    }
}

}  // namespace lmvod
