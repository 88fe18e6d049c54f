// Small text conversions shared by the resume record, the request procedures
// and the head readers. All work on 8-bit (UTF-8) text.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod {

// Writes the 32 hexadecimal digits of a new random GUID and a zero byte into
// buffer (33 bytes are needed): groups in order, the third in lower case and
// every other in upper case. At most size - 1 digits are copied and the byte
// at size - 1 is zero. Returns FALSE, leaving buffer unchanged, when no GUID
// can be made or size is less than 1.
int MakeGuidText(char* buffer, int size);

// Splits "http://host[:port]/path?query" into host ("host[:port]") and path
// ("/path?query"). Returns FALSE, leaving both unchanged, when url does not
// begin with "http://" (case-sensitive) or has no "/" after the host.
int SplitHttpUrl(const std::string& url, std::string& host, std::string& path);

// Reads one number from the start of text as formatted input does: blanks
// skipped, a sign accepted, digits up to the first non-digit. base 10 reads
// decimal digits; base 16 hexadecimal digits (an optional 0x prefix), taken
// as an unsigned 64-bit pattern. Every other base, a null text or a text
// without a number gives 0. Decimal values beyond the signed 64-bit range
// saturate at INT64_MAX or INT64_MIN; hexadecimal values beyond 64 bits
// saturate at all bits set (which reads as -1).
int64_t StringToInt64(const char* text, int base);

}  // namespace lmvod
