// The stand-in's JSON answers (play information, the request record, the
// ports file) as the tests read them: parsed by nlohmann-json, with member
// look-ups that give a fallback where a member is missing, null or of
// another kind (the record leaves some members null until they are known).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lmvod::itest {

using Json = nlohmann::json;

// One JSON text; a discarded value (is_discarded()) when it is not one.
inline Json ParseJson(std::string_view text) {
    return Json::parse(text, nullptr, false);
}

inline std::string JsonString(const Json& j, const std::string& key, std::string fallback = {}) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline int64_t JsonInt(const Json& j, const std::string& key, int64_t fallback = -1) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

inline double JsonDouble(const Json& j, const std::string& key, double fallback = 0.0) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

// The array member key, or an empty array.
inline Json JsonArray(const Json& j, const std::string& key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : Json::array();
}

}  // namespace lmvod::itest
