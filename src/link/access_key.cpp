#include "link/access_key.h"

#include <atomic>
#include <cstring>

namespace lmvod {

namespace {

constexpr uint32_t kTeaDelta = 0x9E3779B9u;
constexpr int kTeaCycles = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

uint32_t RotateLeft(uint32_t w, int bits) {
    return (w << bits) | (w >> (32 - bits));
}

uint32_t ReadLittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void WriteLittleEndian32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

std::atomic<uint32_t> g_fillerState{1};

}  // namespace

bool IsValidAccessSecret(std::string_view text) {
    if (text.size() != kAccessSecretLength) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte > 0x7F) return false;
    }
    return true;
}

AccessSecretStatus ReadAccessSecret(std::string& secret) {
    auto value = platform::ReadSetting(kAccessSecretSetting);
    if (!value) return AccessSecretStatus::kMissing;
    if (!IsValidAccessSecret(*value)) return AccessSecretStatus::kMalformed;
    secret = std::move(*value);
    return AccessSecretStatus::kOk;
}

std::string AccessSecretProblemText(AccessSecretStatus status) {
    const std::string where = std::string("LMVOD_ACCESS_SECRET or AccessSecret in [Network] of ") +
                              platform::GetSettingsFilePath();
    switch (status) {
        case AccessSecretStatus::kOk:
            return {};
        case AccessSecretStatus::kMissing:
            return "no access secret: set " + where;
        case AccessSecretStatus::kMalformed:
            return "the access secret is not seven ASCII characters: check " + where;
    }
    return {};
}

void WordToHex(uint32_t w, char* out) {
    for (int i = 0; i < 8; ++i) out[i] = kHexDigits[(w >> (28 - 4 * i)) & 0xFu];
}

uint32_t XorFold(const uint8_t* bytes, size_t length) {
    uint8_t acc[4] = {0, 0, 0, 0};
    for (size_t n = 0; n < length; ++n) acc[n % 4] ^= bytes[n];
    return ReadLittleEndian32(acc);
}

void TeaEncipher(uint32_t& left, uint32_t& right, const uint32_t* key) {
    uint32_t v0 = left, v1 = right, sum = 0;
    for (int cycle = 0; cycle < kTeaCycles; ++cycle) {
        sum += kTeaDelta;
        v0 += ((v1 << 4) + key[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key[1]);
        v1 += ((v0 << 4) + key[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key[3]);
    }
    left = v0;
    right = v1;
}

void TeaDecipher(uint32_t& left, uint32_t& right, const uint32_t* key) {
    uint32_t v0 = left, v1 = right;
    uint32_t sum = kTeaDelta * static_cast<uint32_t>(kTeaCycles);
    for (int cycle = 0; cycle < kTeaCycles; ++cycle) {
        v1 -= ((v0 << 4) + key[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key[3]);
        v0 -= ((v1 << 4) + key[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key[1]);
        sum -= kTeaDelta;
    }
    left = v0;
    right = v1;
}

void DeriveTeaKey(const uint8_t* secretBlock, uint32_t* key) {
    const uint32_t w = XorFold(secretBlock, 16);
    key[0] = w;
    key[1] = RotateLeft(w, 8);
    key[2] = RotateLeft(w, 16);
    key[3] = RotateLeft(w, 24);
}

void TeaEncrypt(uint8_t* block, size_t length, const uint8_t* secretBlock) {
    uint32_t key[4];
    DeriveTeaKey(secretBlock, key);
    for (size_t offset = 0; offset + 16 <= length; offset += 16) {
        uint32_t left = ReadLittleEndian32(block + offset);
        uint32_t right = ReadLittleEndian32(block + offset + 4);
        TeaEncipher(left, right, key);
        WriteLittleEndian32(block + offset, left);
        WriteLittleEndian32(block + offset + 4, right);
    }
}

bool BytesToHex(const uint8_t* bytes, size_t length, char* out, size_t capacity) {
    if (out == nullptr || capacity == 0 || length > (capacity - 1) / 2) return false;
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHexDigits[bytes[i] & 0xFu];
        out[2 * i + 1] = kHexDigits[bytes[i] >> 4];
    }
    out[2 * length] = '\0';
    return true;
}

uint32_t NextFillerNumber() {
    uint32_t state = g_fillerState.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        next = state * 1103515245u + 12345u;
    } while (!g_fillerState.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return (next >> 16) & 0x7FFFu;
}

std::string MakeAccessKeyWithFiller(uint32_t t, std::string_view secret, const uint8_t* filler) {
    uint8_t secretBlock[16] = {};
    std::memcpy(secretBlock, secret.data(), secret.size() < kAccessSecretLength ? secret.size() : kAccessSecretLength);
    uint8_t plain[16] = {};
    WordToHex(t, reinterpret_cast<char*>(plain));
    std::memcpy(plain + 8, filler, 8);
    TeaEncrypt(plain, sizeof plain, secretBlock);
    char text[kAccessKeyLength + 1];
    BytesToHex(plain, sizeof plain, text, sizeof text);
    return std::string(text, kAccessKeyLength);
}

std::string MakeAccessKey(uint32_t t, std::string_view secret) {
    uint8_t filler[8];
    // Bytes 8 to 15 of the plain block are the zero bytes that the filler
    // replaces; the hexadecimal time has no zero byte.
    for (uint8_t& byte : filler) byte = static_cast<uint8_t>(NextFillerNumber() & 0xFFu);
    return MakeAccessKeyWithFiller(t, secret, filler);
}

}  // namespace lmvod
