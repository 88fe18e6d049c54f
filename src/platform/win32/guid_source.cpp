// New GUIDs of the Win32 home: CoCreateGuid.
#include "platform/guid_source.h"

#include <objbase.h>

#include <cstring>

namespace lmvod::platform {

bool CreateGuid(lmvod::GUID& guid) {
    ::GUID made{};
    if (FAILED(::CoCreateGuid(&made))) return false;
    guid.Data1 = made.Data1;
    guid.Data2 = made.Data2;
    guid.Data3 = made.Data3;
    std::memcpy(guid.Data4, made.Data4, sizeof guid.Data4);
    return true;
}

}  // namespace lmvod::platform
