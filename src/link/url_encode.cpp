#include "link/url_encode.h"

namespace lmvod {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsWhiteSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');  // tab, line feed, vertical tab, form feed, carriage return
}

bool IsKeptMark(unsigned char c) {
    return c == '-' || c == '_' || c == '.';
}

}  // namespace

std::string UrlEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c)) {
            out.push_back(ch);
        } else if (IsWhiteSpace(c)) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 0xFu]);
        }
    }
    return out;
}

size_t UrlEncodeKeepMarksLength(std::string_view text) {
    size_t length = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        length += IsAsciiAlnum(c) || IsKeptMark(c) || IsWhiteSpace(c) ? 1 : 3;
    }
    return length;
}

bool UrlEncodeKeepMarks(std::string_view text, char* out, size_t capacity) {
    if (out == nullptr || UrlEncodeKeepMarksLength(text) >= capacity) return false;
    char* p = out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c) || IsKeptMark(c)) {
            *p++ = ch;
        } else if (IsWhiteSpace(c)) {
            *p++ = '+';
        } else {
            *p++ = '%';
            *p++ = kUpperHex[c >> 4];
            *p++ = kUpperHex[c & 0xFu];
        }
    }
    *p = '\0';
    return true;
}

}  // namespace lmvod
