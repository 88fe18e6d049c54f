/*
 * Looks a setting up in the process environment first and then in an INI file beside the host
 * executable. One look-up does the searching; the form with a default and the whole-number form
 * both call it and only judge what it returns.
 */
#include "platform/settings.h"

#include <cstdlib>

#include "platform/ini_file.h"
#include "platform/system.h"

namespace lmvod::platform {

std::string GetSettingsFilePath() {
    const std::string dir = GetHostExecutableDirectory();
    if (dir.empty()) return {};
    // The name is appended with no separator, so the directory text has to end with one.
    return dir + kSettingsFileName;
}

std::optional<std::string> ReadSetting(const SettingName& name) {
    if (name.environmentVariable != nullptr) {
        const char* value = std::getenv(name.environmentVariable);
        if (value != nullptr && value[0] != '\0') return std::string(value);
    }
    if (name.section == nullptr || name.key == nullptr) return std::nullopt;
    const std::string path = GetSettingsFilePath();
    if (path.empty()) return std::nullopt;
    auto value = ReadIniString(path, name.section, name.key);
    if (value && value->empty()) return std::nullopt;  // an empty key counts as missing, like an empty variable
    return value;
}

std::string ReadSetting(const SettingName& name, const std::string& defaultValue) {
    auto value = ReadSetting(name);
    return value ? *value : defaultValue;
}

std::optional<int64_t> ReadWholeNumberSetting(const SettingName& name, int64_t minimum, int64_t maximum,
                                              std::string* refused) {
    const auto value = ReadSetting(name);
    if (!value) return std::nullopt;
    // At most 18 digits, so the number fits before it is compared.
    if (value->size() <= 18 && value->find_first_not_of("0123456789") == std::string::npos) {
        // std::stoll cannot throw here: the look-up drops empty values, and the test above leaves
        // 1 to 18 digits. With a range of 1 to 10, "007" gives 7 and "11" is refused.
        const int64_t number = std::stoll(*value);
        if (number >= minimum && number <= maximum) return number;
    }
    if (refused != nullptr) *refused = *value;
    return std::nullopt;
}

}  // namespace lmvod::platform
