/*
 * Builds a GUID from 16 bytes of kernel randomness, then sets the version and variant bits. The
 * output is assigned last, so a failure leaves it untouched.
 */
#include "platform/guid_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace lmvod::platform {

bool CreateGuid(GUID& guid) {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    GUID g;
    std::memcpy(&g.Data1, bytes, 4);
    std::memcpy(&g.Data2, bytes + 4, 2);
    std::memcpy(&g.Data3, bytes + 6, 2);
    std::memcpy(g.Data4, bytes + 8, 8);
    // Only the top four bits change: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    guid = g;
    return true;
}

}  // namespace lmvod::platform
