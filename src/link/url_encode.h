// The two percent-encoders of the component.
//
//                 UrlEncode                     UrlEncodeKeepMarks
//   kept          ASCII letters and digits      ASCII letters, digits, "-", "_", "."
//   white space   "+"                           "+"
//   other bytes   "%" + two upper-case hexadecimal digits, bytes from 0x80 included
//   used for      the accelerator form of       plain links sent through the
//                 segment addresses             accelerator
//
// White space is space, tab, line feed, vertical tab, form feed and carriage
// return. Both work on the bytes of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lmvod {

// Percent-encoding of text (UTF-8) that keeps only letters and digits. The
// result is plain ASCII, at most three times as long as text.
std::string UrlEncode(std::string_view text);

// Percent-encoding of text that also keeps "-", "_" and ".", written with a
// terminating zero into out, which holds capacity bytes. The encoded text
// needs at most 3 * text.size() + 1 bytes. Returns true when it was written;
// returns false, writing nothing at all, when the encoded text and its
// terminator do not fit (or out is null).
bool UrlEncodeKeepMarks(std::string_view text, char* out, size_t capacity);

// Length of the text UrlEncodeKeepMarks makes from text, terminator excluded.
size_t UrlEncodeKeepMarksLength(std::string_view text);

}  // namespace lmvod
