// Reading integer keys of INI files (section headers in brackets, key=value
// lines), with the lenient semantics of a profile reader: anything missing
// gives the caller's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lmvod::platform {

// Text value of key in [section] of the INI file at path: the text after the
// first "=" with surrounding blanks removed. Section and key names compare
// without regard to ASCII case and surrounding blanks; lines starting with
// ";" or "#" are comments; a byte order mark is skipped. Nothing when the
// file, section or key is missing. The first matching key of the first
// matching section counts.
std::optional<std::string> ReadIniString(const std::string& path, const std::string& section,
                                         const std::string& key);

// The same key read as an integer: leading decimal digits after blanks and
// an optional sign; a value without digits gives 0; a missing file, section
// or key gives defaultValue.
int32_t ReadIniInt(const std::string& path, const std::string& section, const std::string& key,
                   int32_t defaultValue);

}  // namespace lmvod::platform
