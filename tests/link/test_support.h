// Shared by the link tests: the time an access key was made for, read back
// by deciphering the key's first half with the test's secret.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/access_key.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lmvod::link_test {

// The time a key was made for, by deciphering its first half; false for a
// key whose plain half is not eight hexadecimal digits.
inline bool KeyTime(const std::string& key, const char* secret, uint32_t& t) {
    if (key.size() != 32) return false;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        bytes[i] = static_cast<uint8_t>(nibble(key[2 * i]) | nibble(key[2 * i + 1]) << 4);
    }
    uint8_t secretBlock[16] = {};
    std::memcpy(secretBlock, secret, 7);
    uint32_t k[4];
    DeriveTeaKey(secretBlock, k);
    uint32_t left = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    uint32_t right = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    TeaDecipher(left, right, k);
    char text[9] = {};
    for (int i = 0; i < 4; ++i) {
        text[i] = static_cast<char>(left >> (8 * i));
        text[4 + i] = static_cast<char>(right >> (8 * i));
    }
    for (int i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    t = static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
    return true;
}

}  // namespace lmvod::link_test
