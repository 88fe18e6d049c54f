// HTTP/1.1 message heads as the transfer engine reads them: the end-of-head
// search, the split of a head into a map from header name to value, the
// status code and the acceptance rule every request procedure applies.
// CLmDownloadSocket (download_socket.h) drives these over the head it
// receives and the request it sends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lmvod {

// Orders header names without regard to the letter case of ASCII letters:
// HTTP field names are case-insensitive, so "content-length" and
// "Content-Length" are one field.
struct HttpNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// True when a and b are the same text but for the letter case of ASCII
// letters (header names, host names).
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// The decimal digits at text[*at...] as a number, moving *at past them; -1
// when there is none, or beyond 2^63-1 (*at then stops at the digit that
// overflowed).
int64_t ReadDecimal(std::string_view text, size_t* at);

// Header name to value, names compared without regard to letter case. The
// first line of a head is kept under a pseudo-key ("Status-Line" for a
// response, "Request-Line" for a request). A name that occurs twice keeps
// the later value (under the spelling it was first seen in).
using HttpHeadMap = std::map<std::string, std::string, HttpNameLess>;

inline constexpr const char kStatusLineKey[] = "Status-Line";
inline constexpr const char kRequestLineKey[] = "Request-Line";

// Position of the first CR LF CR LF in text, or npos.
size_t FindHttpHeadEnd(std::string_view text);

// Splits head into lines at CR LF (text after the last CR LF is not a line),
// trims spaces (only ' ') from both ends of each line and logs it as
// "<logName> <line>". Empty lines are skipped. The first line goes under
// firstLineKey ("key:<firstLineKey> value:<line>"); every later line with a
// colon goes under the trimmed text before the first colon with the trimmed
// text after it as value ("key:<name> value:<value>"); later lines without a
// colon are ignored, and so is a field named like firstLineKey (it may not
// replace the first line). Entries are added to map (replacing equal names,
// in any letter case).
// Returns true when at least one CR LF was found.
bool ParseHttpHead(const std::string& head, const char* logName, const char* firstLineKey,
                   HttpHeadMap& map);

// The status code in a status line: the second token when the line is split
// at white space (space, tab, CR, LF, VT, FF), read from its leading decimal
// digits. 0 when there is no second token or it does not begin with a digit;
// values beyond the 32-bit range saturate at INT32_MAX.
int32_t StatusCodeFromStatusLine(std::string_view statusLine);

// The acceptance rule: only a 2xx answer carries what was asked for, so
// 200 <= code <= 299. (A 300 is a choice of other resources, its body a page
// about them, never the file.)
bool IsAcceptedStatusCode(int32_t statusCode);

// True for a status line of HTTP/1.x: the protocol "HTTP/1." and one digit,
// white space, a status code of exactly three digits, then white space or the
// end of the line. Anything else is not an HTTP/1.1 peer's answer.
bool IsHttp1StatusLine(std::string_view statusLine);

// How the body of a response is delimited, judged from every field of its
// head (repeated fields included, names in any letter case).
enum class HttpBodyFraming {
    kLength,              // Content-Length fields that all give one valid length
    kNoLength,            // no Content-Length and no Transfer-Encoding
    kTransferEncoding,    // a Transfer-Encoding field (chunked or any other
                          // coding): a framing the component does not read
    kConflictingLengths,  // Content-Length fields with different values
    kBadLength,           // a Content-Length that is not a decimal number of
                          // 0 to 2^63-1 (empty, signed, other characters, too
                          // long)
};

struct HttpBodyLength {
    HttpBodyFraming framing = HttpBodyFraming::kNoLength;
    int64_t length = -1;  // the length for kLength, else -1
    std::string value;    // the offending field value for the refusals
};

// The framing of the response head text head (as CLmDownloadSocket keeps it:
// the status line through the blank line).
HttpBodyLength ReadBodyFraming(std::string_view head);

}  // namespace lmvod
