// A small JSON reader for the integration tests: enough to read what the
// stand-in services answer (play information, the request record, ports).
// Strings come out as UTF-8; numbers keep their text so that 64-bit integers
// read back exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lmvod::itest {

class JsonValue {
public:
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

    Kind kind = Kind::kNull;
    bool boolean = false;
    std::string text;                 // string value, or the number's text
    std::vector<JsonValue> items;     // array elements, or object member values
    std::vector<std::string> keys;    // object member names, parallel to items

    bool IsObject() const { return kind == Kind::kObject; }
    bool IsArray() const { return kind == Kind::kArray; }

    // Member named key of an object (the first one), or null.
    const JsonValue* Find(std::string_view key) const;

    // Convenience readers of a member; the fallback when it is missing or of
    // another kind.
    std::string GetString(std::string_view key, std::string fallback = {}) const;
    int64_t GetInt(std::string_view key, int64_t fallback = -1) const;
    double GetDouble(std::string_view key, double fallback = 0.0) const;

    // This value as a number (integers exactly); fallback for another kind.
    int64_t AsInt(int64_t fallback = -1) const;
    double AsDouble(double fallback = 0.0) const;
};

// Parses one JSON text (surrounding white space allowed). False with a short
// reason in error for anything that is not exactly one JSON value.
bool ParseJson(std::string_view text, JsonValue& out, std::string& error);

}  // namespace lmvod::itest
