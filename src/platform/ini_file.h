// Reading integer keys of INI files (section headers in brackets, key=value
// lines), with the lenient semantics of a profile reader: anything missing
// gives the caller's default.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod::platform {

// Value of key in [section] of the INI file at path. Section and key names
// compare without regard to ASCII case and surrounding blanks. A missing
// file, section or key gives defaultValue. A value is read from its leading
// decimal digits after blanks and an optional sign; a value without digits
// gives 0. The first matching key of the first matching section counts.
int32_t ReadIniInt(const std::string& path, const std::string& section, const std::string& key,
                   int32_t defaultValue);

}  // namespace lmvod::platform
