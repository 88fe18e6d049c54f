// Plain links and Location values as hostile text: the input is split at its
// first NUL byte into a link and a Location. A link that parses reads back as
// itself without its fragment; a redirect target that resolves is a link that
// parses again, asks for a path from the root without "." or ".." segments,
// and carries no control character, space or byte above 0x7E that could end
// up in a request line or a Host field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transfer/http_link.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_http_link: %s\n", what);
        std::abort();
    }
}

bool PlainBytes(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F) return false;
    }
    return true;
}

bool HasDotSegment(const std::string& pathAndQuery) {
    const std::string path = pathAndQuery.substr(0, pathAndQuery.find('?'));
    size_t from = 1;
    while (from <= path.size()) {
        const size_t end = path.find('/', from);
        const std::string segment = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (segment == "." || segment == "..") return true;
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string url = input.substr(0, split);
    const std::string location = split == std::string::npos ? std::string() : input.substr(split + 1);

    lmvod::HttpLink base;
    if (!lmvod::ParseHttpLink(url, &base)) {
        if (!lmvod::ParseHttpLink("http://127.0.0.1:8080/a/b?c", &base)) std::abort();
    } else {
        // The fragment is the reader's, never asked for: it is not kept.
        Check(base.Text() == url.substr(0, url.find('#')), "a link reads back as itself, without its fragment");
        Check(!base.path.empty() && base.path[0] == '/', "a path from the root");
        Check(base.port != 0 && !base.name.empty(), "a host and a port");
        Check(lmvod::SameHttpResource(base, base), "a link is its own resource");
    }

    lmvod::HttpLink target;
    if (!lmvod::ResolveRedirect(base, location, &target)) return 0;
    lmvod::HttpLink again;
    Check(lmvod::ParseHttpLink(target.Text(), &again), "a target parses as a link");
    Check(lmvod::SameHttpResource(target, again), "a target reads back as itself");
    Check(!target.path.empty() && target.path[0] == '/', "a target's path from the root");
    Check(!HasDotSegment(target.path), "no dot segment in a target's path");
    if (PlainBytes(base.Text())) Check(PlainBytes(target.Text()), "no control, space or high byte in a target");
    return 0;
}
