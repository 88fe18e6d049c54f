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

// Header name to value, names compared byte by byte (case-sensitive). The
// first line of a head is kept under a pseudo-key ("Status-Line" for a
// response, "Request-Line" for a request). A name that occurs twice keeps
// the later value.
using HttpHeadMap = std::map<std::string, std::string>;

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
// colon are ignored. Entries are added to map (replacing equal names).
// Returns true when at least one CR LF was found.
bool ParseHttpHead(const std::string& head, const char* logName, const char* firstLineKey,
                   HttpHeadMap& map);

// The status code in a status line: the second token when the line is split
// at white space (space, tab, CR, LF, VT, FF), read from its leading decimal
// digits. 0 when there is no second token or it does not begin with a digit;
// values beyond the 32-bit range saturate at INT32_MAX.
int32_t StatusCodeFromStatusLine(std::string_view statusLine);

// The acceptance rule: 200 <= code <= 300, computed as (code - 200) taken as
// an unsigned 32-bit number not greater than 100.
bool IsAcceptedStatusCode(int32_t statusCode);

}  // namespace lmvod
