/*
 * Works on HTTP head text already held in memory: it cuts the text into CR LF lines, splits fields
 * at the colon and judges the status line and the body length. ParseHttpHead and ReadBodyFraming
 * both walk the lines through ForEachHeadLine and SplitField, so they agree on what a line and a
 * field are. The first fills a map in which a later field replaces an earlier one; the second
 * reads the text again because repeated lengths must be compared. The functions share no state, so
 * results travel only through arguments and return values.
 */
#include "transfer/http_head.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include "log/debug_log.h"

namespace lmvod {

namespace {

// Only ' ' is removed, so a tab at either end stays in the text; a text of spaces alone gives an
// empty string.
std::string TrimSpaces(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && text[begin] == ' ') ++begin;
    while (end > begin && text[end - 1] == ' ') --end;
    return std::string(text.substr(begin, end - begin));
}

bool IsHeadWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Bytes outside A to Z pass unchanged whatever the locale, which keeps name comparison the same on
// every system.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Calls visit(index, line) for every line of head that ends in CR LF (text
// after the last CR LF is not a line), the line trimmed of spaces; returns
// the number of lines.
template <typename Visit>
int ForEachHeadLine(std::string_view head, Visit visit) {
    // For "A\r\nB\r\n\r\n" visit gets "A", "B" and an empty line, and the result is 3.
    size_t pos = 0;
    int lineIndex = 0;
    for (;;) {
        const size_t crlf = head.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        visit(lineIndex, TrimSpaces(head.substr(pos, crlf - pos)));
        pos = crlf + 2;
        ++lineIndex;
    }
    return lineIndex;
}

// A field line split at its first colon into name and value, each trimmed
// of spaces; false for a line without a colon.
bool SplitField(std::string_view line, std::string& name, std::string& value) {
    // Only the first colon splits, so "Host: a:80" gives "Host" and "a:80". Without a colon, name
    // and value are left untouched.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    name = TrimSpaces(line.substr(0, colon));
    value = TrimSpaces(line.substr(colon + 1));
    return true;
}

// A Content-Length value: one or more decimal digits, at most 2^63-1; -1
// for anything else.
int64_t ContentLengthValue(std::string_view value) {
    size_t at = 0;
    const int64_t length = ReadDecimal(value, &at);
    // The digits must reach the end of the value: "12a" stops at index 2 of 3 and gives -1. An
    // overflow also stops short, and an empty value already has length -1.
    return at == value.size() ? length : -1;
}

}  // namespace

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

int64_t ReadDecimal(std::string_view text, size_t* at) {
    const size_t from = *at;
    int64_t value = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        const int digit = text[*at] - '0';
        // Tested before multiplying, because signed overflow is undefined. With value
        // 922337203685477580 a next digit 7 still passes and gives INT64_MAX, while 8 lowers the
        // bound to 922337203685477579 and is refused.
        if (value > (INT64_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
        ++*at;
    }
    return *at == from ? -1 : value;
}

bool HttpNameLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not plain char
        // is signed. The folding is the same as in EqualIgnoringAsciiCase, so both agree on which
        // names are equal.
        const auto x = static_cast<unsigned char>(LowerAscii(a[i]));
        const auto y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

size_t FindHttpHeadEnd(std::string_view text) {
    // The position is that of the first CR, so a head with its blank line ends 4 bytes further on.
    return text.find("\r\n\r\n");
}

bool ParseHttpHead(const std::string& head, const char* logName, const char* firstLineKey,
                   HttpHeadMap& map) {
    const int lines = ForEachHeadLine(head, [&](int lineIndex, const std::string& line) {
        WriteDebugLog("%s %s", logName, line.c_str());
        // An empty first line still uses up index 0: the next line is then treated as a field, and
        // this call stores nothing under firstLineKey.
        if (line.empty()) return;
        if (lineIndex == 0) {
            WriteDebugLog("key:%s value:%s", firstLineKey, line.c_str());
            map[firstLineKey] = line;
            return;
        }
        std::string name;
        std::string value;
        if (!SplitField(line, name, value)) return;
        WriteDebugLog("key:%s value:%s", name.c_str(), value.c_str());
        // A field may not pass itself off as the first line.
        if (EqualIgnoringAsciiCase(name, firstLineKey)) return;
        map[std::move(name)] = std::move(value);
    });
    return lines > 0;
}

int32_t StatusCodeFromStatusLine(std::string_view statusLine) {
    size_t pos = 0;
    const size_t size = statusLine.size();
    // Skip to the second token.
    while (pos < size && IsHeadWhiteSpace(statusLine[pos])) ++pos;
    while (pos < size && !IsHeadWhiteSpace(statusLine[pos])) ++pos;
    while (pos < size && IsHeadWhiteSpace(statusLine[pos])) ++pos;
    int64_t value = 0;
    while (pos < size && statusLine[pos] >= '0' && statusLine[pos] <= '9') {
        value = value * 10 + (statusLine[pos] - '0');
        // Stopping here keeps value at no more than INT32_MAX before each multiplication, so the
        // 64-bit arithmetic cannot overflow however many digits follow.
        if (value > INT32_MAX) return INT32_MAX;
        ++pos;
    }
    return static_cast<int32_t>(value);
}

bool IsAcceptedStatusCode(int32_t statusCode) {
    // The 0 and INT32_MAX that StatusCodeFromStatusLine returns for unusable codes both fall
    // outside this range.
    return statusCode >= 200 && statusCode <= 299;
}

bool IsHttp1StatusLine(std::string_view statusLine) {
    constexpr std::string_view kProtocol = "HTTP/1.";
    // The match is case-sensitive, and a line shorter than the prefix simply compares unequal.
    if (statusLine.substr(0, kProtocol.size()) != kProtocol) return false;
    size_t pos = kProtocol.size();
    if (pos >= statusLine.size() || statusLine[pos] < '0' || statusLine[pos] > '9') return false;
    ++pos;
    if (pos >= statusLine.size() || !IsHeadWhiteSpace(statusLine[pos])) return false;
    while (pos < statusLine.size() && IsHeadWhiteSpace(statusLine[pos])) ++pos;
    for (int i = 0; i < 3; ++i, ++pos)
        if (pos >= statusLine.size() || statusLine[pos] < '0' || statusLine[pos] > '9') return false;
    // Rejects a fourth digit: "HTTP/1.1 200" and "HTTP/1.1 200 OK" pass, "HTTP/1.1 2000" does not.
    return pos == statusLine.size() || IsHeadWhiteSpace(statusLine[pos]);
}

HttpBodyLength ReadBodyFraming(std::string_view head) {
    // The first offending value of each kind; a Transfer-Encoding outranks
    // a bad length, which outranks a conflict.
    std::optional<std::string> transferEncoding;
    std::optional<std::string> badLength;
    std::optional<std::string> conflicting;
    int64_t length = -1;
    ForEachHeadLine(head, [&](int lineIndex, const std::string& line) {
        std::string name;
        std::string value;
        // The first line is left out even if it contains a colon, so a status line cannot count as
        // a field.
        if (lineIndex == 0 || !SplitField(line, name, value)) return;
        if (EqualIgnoringAsciiCase(name, "Transfer-Encoding")) {
            if (!transferEncoding) transferEncoding = value;
        } else if (EqualIgnoringAsciiCase(name, "Content-Length")) {
            const int64_t v = ContentLengthValue(value);
            if (v < 0) {
                if (!badLength) badLength = value;
            } else if (length >= 0 && v != length) {
                // The first valid length stays the reference: 5 then 5 is accepted, 5 then 6
                // records "6" as the conflict.
                if (!conflicting) conflicting = value;
            } else {
                length = v;
            }
        }
    });
    HttpBodyLength result;
    if (transferEncoding) {
        result.framing = HttpBodyFraming::kTransferEncoding;
        result.value = *transferEncoding;
    } else if (badLength) {
        result.framing = HttpBodyFraming::kBadLength;
        result.value = *badLength;
    } else if (conflicting) {
        result.framing = HttpBodyFraming::kConflictingLengths;
        result.value = *conflicting;
    } else {
        // A length of -1 here means no Content-Length was seen, since a bad one was caught above;
        // 0 is a real length and gives kLength.
        result.framing = length >= 0 ? HttpBodyFraming::kLength : HttpBodyFraming::kNoLength;
        result.length = length;
    }
    return result;
}

}  // namespace lmvod
