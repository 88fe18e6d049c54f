/*
 * Turns link text into HttpLink values and back, and works out where a redirect leads.
 * ParseHttpLink and the redirect path both pass the host text to ReadHostText, where names and
 * ports are checked. ResolveRedirect first cleans the Location text, then treats it as an address
 * with a scheme, a "//host" reference or a path on base's host. Results are built in a local
 * HttpLink and copied out only on success, so a failed call leaves the caller's link as it was.
 */
#include "transfer/http_link.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "platform/sockets.h"
#include "transfer/http_head.h"

namespace lmvod {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// Splits the host text (name or [IPv6], optionally with :port) into *link.
bool ReadHostText(const std::string& host, bool secure, HttpLink* link) {
    std::string name;
    std::string digits;
    bool portNamed = false;
    if (!host.empty() && host[0] == '[') {
        // For "[::1]:8080" the bracket closes at index 4, so the name is the three characters
        // "::1" and the digits start at index 6.
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        if (!platform::IsIPv6Literal(name)) return false;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return false;
            digits = host.substr(close + 2);
            portNamed = true;
        }
    } else {
        // Splitting at the last colon leaves any earlier one in the name, where the check below
        // refuses it: an unbracketed "::1" gives the name ":". Without a colon, npos makes substr
        // take the whole text.
        const size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) {
            digits = host.substr(colon + 1);
            portNamed = true;
        }
    }
    // A name never holds a colon: an IPv6 address goes in brackets.
    if (name.empty() || (host[0] != '[' && name.find(':') != std::string::npos)) return false;
    uint16_t port = secure ? 443 : 80;
    if (portNamed) {
        // These checks must come before std::stol, which throws on text without a number or on
        // overflow; five digits at most always fit a long. A bare "host:" fails here because its
        // port is named but empty.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const long value = std::stol(digits);
        if (value < 1 || value > 65535) return false;
        port = static_cast<uint16_t>(value);
    }
    // The path is not set here; each caller fills it in afterwards.
    link->secure = secure;
    link->host = host;
    link->name = name;
    link->port = port;
    link->portNamed = portNamed;
    return true;
}

// "." and ".." segments of a path resolved (the algorithm of RFC 3986,
// section 5.2.4).
std::string RemoveDotSegments(std::string in) {
    std::string out;
    // Cuts the output from its last "/" on, so "/a/b" becomes "/a". An empty output stays empty,
    // which is why ".." cannot climb above the root.
    auto dropLastSegment = [&out] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    // Each pass shortens the input, so the loop ends. "/a/b/../c" moves "/a" and "/b" to the
    // output, then "/../c" becomes "/c" while "/b" is dropped, giving "/a/c".
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            in.replace(0, 3, "/");
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0) {
            in.replace(0, 4, "/");
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search starts at 1 so that a leading "/" moves together with its segment; when
            // no further "/" follows, the whole rest moves.
            const size_t next = in.find('/', 1);
            out.append(in, 0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// A path with its query, the path's dot segments resolved.
std::string NormalisedPathAndQuery(const std::string& pathAndQuery) {
    // The query is split off first so that dots in it stay untouched: "/a/../b?x=/../y" becomes
    // "/b?x=/../y".
    const size_t question = pathAndQuery.find('?');
    std::string path = RemoveDotSegments(pathAndQuery.substr(0, question));
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    if (question != std::string::npos) path += pathAndQuery.substr(question);
    return path;
}

// location with spaces and bytes above 0x7E percent-encoded; nothing for a
// control character.
std::optional<std::string> EncodedLocation(const std::string& location) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : location) {
        // Where char is signed, a byte above 0x7F would be negative, pass for a control character
        // and be refused.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return std::nullopt;
        // "%" is copied as it is, so an already encoded "%20" is not encoded twice. The byte 0xE9
        // becomes "%E9".
        if (b == ' ' || b > 0x7E) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// "//authority/path?query" (the part after a scheme) on the given scheme.
bool ReadNetworkReference(std::string_view reference, bool secure, HttpLink* target) {
    // The caller must have checked that the reference starts with "//".
    reference.remove_prefix(2);
    // A "?" also ends the authority, so "//host?q" has the host "host" and, once normalised, the
    // path "/?q".
    const size_t end = reference.find_first_of("/?");
    const std::string authority(reference.substr(0, end));
    if (authority.find('@') != std::string::npos) return false;
    HttpLink link;
    if (!ReadHostText(authority, secure, &link)) return false;
    link.path = NormalisedPathAndQuery(end == std::string_view::npos ? std::string() : std::string(reference.substr(end)));
    *target = link;
    return true;
}

}  // namespace

std::string HttpLink::Text() const {
    return std::string(secure ? kHttps : kHttp) + host + path;
}

std::string HttpLink::HostField() const {
    return !secure && !portNamed ? host + ":80" : host;
}

bool ParseHttpLink(const std::string& whole, HttpLink* link) {
    // The fragment names a place inside the file for the reader; it is never
    // part of what is asked (no HTTP client sends it).
    const std::string url = whole.substr(0, whole.find('#'));
    bool secure = false;
    if (url.compare(0, kHttp.size(), kHttp) == 0) {
        secure = false;
    } else if (url.compare(0, kHttps.size(), kHttps) == 0) {
        secure = true;
    } else {
        return false;
    }
    const size_t from = secure ? kHttps.size() : kHttp.size();
    const size_t slash = url.find('/', from);
    if (slash == std::string::npos) return false;
    HttpLink parsed;
    if (!ReadHostText(url.substr(from, slash - from), secure, &parsed)) return false;
    // The path is kept as written; dot segments are resolved only for redirect targets.
    parsed.path = url.substr(slash);
    *link = parsed;
    return true;
}

bool IsFollowedRedirect(int32_t statusCode) {
    return statusCode == 301 || statusCode == 302 || statusCode == 303 || statusCode == 307 || statusCode == 308;
}

bool ResolveRedirect(const HttpLink& base, const std::string& location, HttpLink* target) {
    // Outer spaces must go before encoding, which would turn them into "%20".
    const size_t first = location.find_first_not_of(' ');
    if (first == std::string::npos) return false;
    const size_t last = location.find_last_not_of(' ');
    std::optional<std::string> encoded = EncodedLocation(location.substr(first, last - first + 1));
    if (!encoded) return false;
    std::string reference = encoded->substr(0, encoded->find('#'));
    // A Location that is only a fragment, such as "#top", ends up empty here and is refused.
    if (reference.empty()) return false;

    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    const size_t colon = reference.find(':');
    // A colon alone does not make a scheme: in "a/b:c" the "/" before it rules one out, so the
    // text is read as a relative path.
    bool hasScheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(reference[0]));
    for (size_t i = 0; hasScheme && i < colon; ++i) {
        const auto c = static_cast<unsigned char>(reference[i]);
        hasScheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (hasScheme) {
        std::string scheme = reference.substr(0, colon);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string_view rest = std::string_view(reference).substr(colon + 1);
        if ((scheme != "http" && scheme != "https") || rest.compare(0, 2, "//") != 0) return false;
        return ReadNetworkReference(rest, scheme == "https", target);
    }
    if (reference.compare(0, 2, "//") == 0) return ReadNetworkReference(reference, base.secure, target);

    // The base's query is cut off so that a "/" in it is not taken for a directory: "x.mp4" on
    // "/v/list?next=/a/b" gives "/v/x.mp4".
    const std::string basePath = base.path.substr(0, base.path.find_first_of("?#"));
    const size_t baseQuery = base.path.find('?');
    const size_t question = reference.find('?');
    const std::string refPath = reference.substr(0, question);
    std::string path;
    std::string query;
    if (refPath.empty()) {
        path = RemoveDotSegments(basePath);
        if (question != std::string::npos) {
            query = reference.substr(question);
        } else if (baseQuery != std::string::npos) {
            query = base.path.substr(baseQuery, base.path.find('#', baseQuery) - baseQuery);
        }
    } else {
        // A relative path replaces what follows the last "/" of the base path: "../b.mp4" on
        // "/v/a.mp4" merges to "/v/../b.mp4" and resolves to "/b.mp4".
        const std::string merged =
            refPath[0] == '/' ? refPath : basePath.substr(0, basePath.rfind('/') + 1) + refPath;
        path = RemoveDotSegments(merged);
        if (question != std::string::npos) query = reference.substr(question);
    }
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    // Copying base carries over its scheme, host text, name and port; only the path changes.
    HttpLink link = base;
    link.path = path + query;
    *target = link;
    return true;
}

bool SameHttpResource(const HttpLink& a, const HttpLink& b) {
    // Name and port are compared instead of the host text, so "example.com" and "example.com:80"
    // match over http. RunRequestHead relies on this to detect redirect loops.
    return a.secure == b.secure && a.port == b.port && a.path == b.path && EqualIgnoringAsciiCase(a.name, b.name);
}

}  // namespace lmvod
