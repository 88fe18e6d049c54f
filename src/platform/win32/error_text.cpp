// The C runtime's texts of errno values on the Win32 home (system.h).
#include <cstring>
#include <string>

#include "platform/system.h"

namespace lmvod::platform {

std::string ErrnoText(int err) {
    char buffer[256] = {};
    if (::strerror_s(buffer, sizeof buffer, err) != 0) return {};
    return buffer;
}

}  // namespace lmvod::platform
