// Plain links as the direct head request reads them, and the targets of the
// redirects it follows.
//
// A link is "http://" or "https://" (lower case, as the head request always
// took it), a host text up to the first "/" after the scheme, and the path
// from that "/" to the end, query included. A "#fragment" is dropped first:
// it is never sent. The host text is a name, a
// dotted IPv4 address or a bracketed IPv6 address ("[::1]"), optionally with
// ":port" (1 to 65535).
#pragma once

#include <cstdint>
#include <string>

namespace lmvod {

struct HttpLink {
    bool secure = false;     // https
    std::string host;        // the host text as written, ":port" included
    std::string name;        // what is resolved and what a certificate must
                             // name: host without port (an IPv6 address
                             // without its brackets)
    uint16_t port = 0;       // the port named, else 80 (http) or 443 (https)
    bool portNamed = false;
    std::string path;        // "/..." with the query; never empty

    // The link as text: scheme, host text, path.
    std::string Text() const;
    // The value of the Host field: the host text, with ":80" added to an
    // http host text that names no port (the request form of plain links).
    std::string HostField() const;
};

// Splits url into *link. False (link unchanged) for another scheme (or one
// in upper case), no "/" after the host, an empty host, a port that is not a
// decimal number from 1 to 65535, or a bracketed address that does not read
// as IPv6 or is followed by anything but ":port".
bool ParseHttpLink(const std::string& url, HttpLink* link);

// The most redirects one head request follows.
inline constexpr int kMaxRedirects = 5;

// True for the statuses whose Location the head request follows: 301, 302,
// 303, 307 and 308.
bool IsFollowedRedirect(int32_t statusCode);

// The target of a redirect from base to location (a Location value), as a
// browser resolves it: an absolute http or https address (scheme in any
// letter case), "//host/path" on base's scheme, a path from the root, or a
// path relative to base's path, with "." and ".." segments resolved and the
// fragment dropped; a query in location replaces base's, an empty path keeps
// base's path and query. Spaces and bytes above 0x7E are percent-encoded.
// False for another scheme, an address with user information, a control
// character, or a target that does not parse.
bool ResolveRedirect(const HttpLink& base, const std::string& location, HttpLink* target);

// True when a and b ask for the same thing: scheme, name (letter case
// ignored), port and path equal.
bool SameHttpResource(const HttpLink& a, const HttpLink& b);

}  // namespace lmvod
