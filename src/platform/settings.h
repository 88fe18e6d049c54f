// Deployment settings of the component: values that belong to the
// installation rather than to the code (secrets, names of the host's
// libraries, identifiers of its services).
//
// Each setting has an environment variable and a key in a section of the
// settings file "LmVodDownload.ini" beside the host executable. A non-empty
// environment variable wins; otherwise the file's key counts; otherwise the
// setting is missing and the caller's documented default applies. An empty
// value, in either place, counts as missing. The file
// is read afresh at every look-up, so a changed file takes effect with the
// next download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lmvod::platform {

// Name of the settings file, looked for in the host executable's folder.
inline constexpr const char* kSettingsFileName = "LmVodDownload.ini";

struct SettingName {
    const char* environmentVariable;
    const char* section;
    const char* key;
};

// Full path of the settings file (host executable's folder + file name);
// empty when the host's folder is unknown.
std::string GetSettingsFilePath();

// The setting's value, or nothing when neither the environment nor the file
// gives one.
std::optional<std::string> ReadSetting(const SettingName& name);

// The setting's value, or defaultValue when it is missing.
std::string ReadSetting(const SettingName& name, const std::string& defaultValue);

// A setting that is a whole number from minimum to maximum, written in
// decimal digits only (no sign, blank or fraction). The number when the
// setting gives one in range; nothing when it is missing, and nothing with
// the text in *refused when it gives anything else (the caller logs its
// refusal and applies its default).
std::optional<int64_t> ReadWholeNumberSetting(const SettingName& name, int64_t minimum, int64_t maximum,
                                              std::string* refused);

}  // namespace lmvod::platform
