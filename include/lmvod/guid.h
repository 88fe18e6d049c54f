// The 128-bit identifier of the component's interfaces, classes and resume
// record sets, laid out as a 32-bit part, two 16-bit parts and eight bytes.
//
// On Windows this is the system's own GUID (and its comparison), so that the
// identifiers below go straight to CoCreateInstance and QueryInterface.
#pragma once

#ifdef _WIN32

#include <objbase.h>

namespace lmvod {
using ::GUID;
}  // namespace lmvod

#else

#include <cstdint>

namespace lmvod {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

}  // namespace lmvod

#endif
