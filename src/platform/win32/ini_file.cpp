// INI keys of the Win32 home: the system's profile reader
// (GetPrivateProfileIntW, GetPrivateProfileStringW), with wide paths and
// names.
#include "platform/ini_file.h"

#include <windows.h>

#include <vector>

#include "platform/win32/win32_text.h"

namespace lmvod::platform {

namespace {
// A default the profile reader hands back when the key is missing; no value
// of a real file holds it.
constexpr wchar_t kMissing[] = L"\x01\x02missing\x02\x01";
}  // namespace

std::optional<std::string> ReadIniString(const std::string& path, const std::string& section,
                                         const std::string& key) {
    const std::wstring file = win32::Wide(path);
    const std::wstring sectionName = win32::Wide(section);
    const std::wstring keyName = win32::Wide(key);
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        const DWORD n = ::GetPrivateProfileStringW(sectionName.c_str(), keyName.c_str(), kMissing, buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), file.c_str());
        if (n + 1 < buffer.size() || buffer.size() >= (1u << 20)) {
            const std::wstring value(buffer.data(), n);
            if (value == kMissing) return std::nullopt;
            return win32::Utf8(value);
        }
        buffer.resize(buffer.size() * 4);
    }
}

int32_t ReadIniInt(const std::string& path, const std::string& section, const std::string& key,
                   int32_t defaultValue) {
    return static_cast<int32_t>(::GetPrivateProfileIntW(win32::Wide(section).c_str(), win32::Wide(key).c_str(),
                                                        defaultValue, win32::Wide(path).c_str()));
}

}  // namespace lmvod::platform
