// The C library's texts of errno values on the POSIX home (system.h).
#include <cstring>
#include <string>

#include "platform/system.h"

namespace lmvod::platform {

std::string ErrnoText(int err) {
    char buffer[256] = {};
    // The GNU form: the text may be a static string rather than buffer.
    const char* text = ::strerror_r(err, buffer, sizeof buffer);
    return text != nullptr ? text : "";
}

}  // namespace lmvod::platform
