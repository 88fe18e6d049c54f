#include "log/text_routines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/guid_source.h"

namespace lmvod {

int MakeGuidText(char* buffer, int size) {
    if (buffer == nullptr || size < 1) return 0;
    GUID g;
    if (!platform::CreateGuid(g)) return 0;
    char text[33];
    std::snprintf(text, sizeof text, "%08X%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    int i = 0;
    for (; i < size - 1 && i < 32; ++i) buffer[i] = text[i];
    buffer[i] = '\0';  // a buffer larger than 33 bytes still holds a terminated text
    buffer[size - 1] = '\0';
    return 1;
}

int SplitHttpUrl(const std::string& url, std::string& host, std::string& path) {
    constexpr std::string_view kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return 0;
    const auto slash = url.find('/', kScheme.size());
    if (slash == std::string::npos) return 0;
    host = url.substr(kScheme.size(), slash - kScheme.size());
    path = url.substr(slash);
    return 1;
}

int64_t StringToInt64(const char* text, int base) {
    if (text == nullptr || (base != 10 && base != 16)) return 0;
    errno = 0;
    if (base == 10) return std::strtoll(text, nullptr, 10);  // saturates on overflow
    return static_cast<int64_t>(std::strtoull(text, nullptr, 16));
}

}  // namespace lmvod
