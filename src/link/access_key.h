// The time-based access key that every content-network address carries, by
// which the content network recognises requests of this system.
//
// key = BytesToHex(TeaEncrypt(WordToHex(t) + 8 filler bytes)) where t is the
// current server time in seconds since 1970 (low 32 bits), the cipher is keyed
// by the access secret shared with the content network, and only the first 8
// bytes (the hexadecimal time) are enciphered; the 8 pseudo-random filler
// bytes travel in the clear. The result is 32 lower-case hexadecimal
// characters, each byte written low nibble first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/settings.h"

namespace lmvod {

inline constexpr size_t kAccessSecretLength = 7;
inline constexpr size_t kAccessKeyLength = 32;

// Where the access secret comes from: the environment variable
// LMVOD_ACCESS_SECRET, else the key AccessSecret in section [Network] of
// "LmVodDownload.ini" beside the host executable. No default: without it no
// key can be made.
inline constexpr platform::SettingName kAccessSecretSetting{"LMVOD_ACCESS_SECRET", "Network",
                                                            "AccessSecret"};

enum class AccessSecretStatus {
    kOk,
    kMissing,    // neither the environment nor the settings file gives it
    kMalformed,  // not exactly seven ASCII characters (none of them zero)
};

// Reads the access secret into secret (left unchanged unless kOk). Never logs
// or otherwise reveals the value.
AccessSecretStatus ReadAccessSecret(std::string& secret);

// One sentence for a person that says what is wrong with the access secret
// and where to set it (naming the settings file's full path); empty for kOk.
// Never contains the secret's value.
std::string AccessSecretProblemText(AccessSecretStatus status);

// True when text is a usable access secret: seven bytes from 0x01 to 0x7F.
bool IsValidAccessSecret(std::string_view text);

// The eight hexadecimal digits ("0"-"9", "a"-"f") of w, most significant
// first, written to out[0..7] (no terminator).
void WordToHex(uint32_t w, char* out);

// Byte n of bytes is XORed into accumulator byte n mod 4; the accumulator read
// as a little-endian word.
uint32_t XorFold(const uint8_t* bytes, size_t length);

// TEA encipherment of one 64-bit block (left, right) with the key words
// key[0..3]: 32 cycles, delta 0x9E3779B9, unsigned 32-bit arithmetic.
void TeaEncipher(uint32_t& left, uint32_t& right, const uint32_t* key);

// The inverse of TeaEncipher.
void TeaDecipher(uint32_t& left, uint32_t& right, const uint32_t* key);

// The key words derived from a 16-byte secret block: w = XorFold(block),
// then w, w rotated left by 8, by 16 and by 24 bits.
void DeriveTeaKey(const uint8_t* secretBlock, uint32_t* key);

// Enciphers block in place, keyed by the 16-byte secretBlock: for each whole
// 16-byte step only its first 8 bytes (two little-endian words) are
// enciphered; the other 8 bytes, and a tail shorter than 16, stay as they are.
void TeaEncrypt(uint8_t* block, size_t length, const uint8_t* secretBlock);

// Writes 2 * length hexadecimal characters (low nibble of each byte first,
// "0"-"9", "a"-"f") and a terminating zero into out. Returns false, writing
// nothing, when capacity is less than 2 * length + 1.
bool BytesToHex(const uint8_t* bytes, size_t length, char* out, size_t capacity);

// Next number of the filler generator (0 to 32767). The generator is the
// classic linear congruential one (x = x * 1103515245 + 12345, answer bits 16
// to 30) starting from 1; nothing ever seeds it. It is the component's own, so
// it neither disturbs nor depends on the host's use of rand(). Safe to call
// from several threads.
uint32_t NextFillerNumber();

// The access key for time t with the given filler bytes (bytes 8 to 15 of the
// plain block). secret must be a valid access secret.
std::string MakeAccessKeyWithFiller(uint32_t t, std::string_view secret, const uint8_t* filler);

// The access key for time t, with filler bytes from NextFillerNumber.
std::string MakeAccessKey(uint32_t t, std::string_view secret);

}  // namespace lmvod
