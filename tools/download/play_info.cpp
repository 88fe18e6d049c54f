#include "play_info.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "host_system.h"

namespace lmvod::cli {

namespace {

// In bytes, 16777216. A file is measured against it before it is read, an HTTP answer while it
// arrives.
constexpr size_t kMaxBody = 16u << 20;

bool ReadFile(const std::string& path, std::string& body, std::string& error) {
    std::ifstream in;
    host::OpenForReading(in, path, std::ios::in | std::ios::binary);
    if (!in) {
        // Taken straight after the open, since a later library call may change errno.
        error = std::strerror(errno);
        return false;
    }
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return true;
}

// The body of an http:// URL (one GET, 200 only, at most 16 MiB); empty on
// success, else why not.
std::string HttpGet(const std::string& url, std::string& body) {
    constexpr std::string_view kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return "only http:// addresses are supported";
    const size_t slash = url.find('/', kScheme.size());
    const std::string authority = url.substr(kScheme.size(), slash - kScheme.size());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) return "no host in the address";
    // The target goes into the request line as it is, where a blank would end it early and a line
    // break would start another header line.
    if (target.find_first_of("\r\n ") != std::string::npos) return "blanks or line breaks in the address";
    std::string host = authority, port = "80";
    // The last colon separates the port unless the address ends in a bracket: "[::1]:8080" is
    // split, while "[::1]" is kept whole because its colons belong to the IPv6 address.
    if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']') {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // The brackets are dropped only for connecting; the Host header below still uses the authority
    // as written.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    host::TcpConnection connection;
    bool unresolved = false;
    if (const std::string why = connection.Connect(host, port, &unresolved); !why.empty())
        return (unresolved ? "cannot resolve " : "cannot connect to ") + authority + ": " + why;

    // Asking the server to close is what ends the loop below: the body is taken to run until the
    // connection closes, and no length header is read.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    if (!connection.Send(request)) return "cannot send the request to " + authority;
    std::string answer, recvError;
    char buffer[16384];
    long n;
    while ((n = connection.Receive(buffer, sizeof buffer, &recvError)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        // Counts head and body together, hence the extra 64 KiB for the head.
        if (answer.size() > kMaxBody + 65536) return "the answer from " + authority + " is too large";
    }
    if (n < 0) return "reading from " + authority + ": " + recvError;
    const size_t end = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return "no HTTP answer from " + authority;
    const size_t lineEnd = answer.find("\r\n");
    const std::string statusLine = answer.substr(0, lineEnd);
    // Compares the three characters after the first blank, as in "HTTP/1.1 200 OK". Redirects are
    // not followed; their status line becomes the complaint.
    const size_t blank = statusLine.find(' ');
    if (blank == std::string::npos || statusLine.compare(blank + 1, 3, "200") != 0)
        return "the server answered \"" + statusLine + "\"";
    std::string head = answer.substr(0, end);
    // Header names may come in any case, so a lowered copy is searched. The line break in the
    // search text ties the match to the start of a header line.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\ntransfer-encoding:") != std::string::npos)
        return "the server sent a chunked answer, which is not supported";
    body = answer.substr(end + 4);
    return {};
}

// The head lengths of a segment list "varid|headlength|0|size;...".
std::vector<int64_t> HeadLengths(const std::string& segmentList) {
    // The list "a|1200|0|5000;b|800|0|4000;" gives 1200 and 800. An empty entry, as after the last
    // semicolon, adds nothing, while an entry without a bar adds 0 so that later entries keep
    // their place.
    std::vector<int64_t> lengths;
    size_t start = 0;
    while (start < segmentList.size()) {
        size_t end = segmentList.find(';', start);
        if (end == std::string::npos) end = segmentList.size();
        const std::string entry = segmentList.substr(start, end - start);
        // For the last entry this passes the end of the list, which stops the loop.
        start = end + 1;
        if (entry.empty()) continue;
        const size_t bar = entry.find('|');
        lengths.push_back(bar == std::string::npos ? 0 : std::strtoll(entry.c_str() + bar + 1, nullptr, 10));
    }
    return lengths;
}

}  // namespace

std::string LoadPlayInfo(const std::string& source, PlayInfo& info) {
    std::string text, error;
    // Stays 0 for a fetched source; only a file has an age.
    info.ageSeconds = 0;
    if (source.compare(0, 7, "http://") == 0) {
        error = HttpGet(source, text);
        if (!error.empty()) return "cannot fetch the play information from " + source + ": " + error;
    } else {
        const host::PathKind kind = host::TargetKindOf(source);
        if (kind == host::PathKind::kNone)
            return "cannot read the play information file " + source + ": " + host::ReadProblem(source);
        // Tested before opening, so that a folder or a pipe is refused rather than read.
        if (kind != host::PathKind::kRegular) return "the play information file " + source + " is not a regular file";
        if (static_cast<size_t>(host::FileSize(source)) > kMaxBody)
            return "the play information file " + source + " is too large";
        if (!ReadFile(source, text, error)) return "cannot read the play information file " + source + ": " + error;
        info.ageSeconds = std::max<int64_t>(host::FileAgeSeconds(source), 0);
    }

    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        error = e.what();
        // Turns "[json.exception.parse_error.101] parse error at ..." into "parse error at ...".
        if (const size_t end = error.find("] "); error.compare(0, 1, "[") == 0 && end != std::string::npos)
            error.erase(0, end + 2);  // the library's own error number
        return "the play information is not a JSON object: " + error;
    }
    if (!j.is_object()) return "the play information is not a JSON object: " + std::string(j.type_name());
    // The type is tested before get, which would otherwise throw a type error outside the try
    // block above.
    const auto text_member = [&](const char* key, std::string& out) -> std::string {
        const auto it = j.find(key);
        if (it == j.end()) return std::string("the play information has no \"") + key + "\"";
        if (!it->is_string()) return std::string("the play information's \"") + key + "\" is not a text";
        out = it->get<std::string>();
        return {};
    };
    const auto int_member = [&](const char* key, int32_t& out) -> std::string {
        const auto it = j.find(key);
        if (it == j.end()) return std::string("the play information has no \"") + key + "\"";
        // Non-negative numbers are compared as unsigned, so one too large for int64_t cannot wrap
        // into range. 3000000000 is refused, and so is 2.0, which the parser holds as a
        // floating-point number.
        const bool fits = it->is_number_unsigned()
                              ? it->get<uint64_t>() <= INT32_MAX
                              : it->is_number_integer() && it->get<int64_t>() >= INT32_MIN &&
                                    it->get<int64_t>() <= INT32_MAX;
        if (!fits)
            return std::string("the play information's \"") + key + "\" is not an integer";
        out = it->get<int32_t>();
        return {};
    };
    // The order here decides which missing member is reported first.
    for (const auto& [key, out] : {std::pair<const char*, std::string*>{"server_host", &info.serverHost},
                                   {"segment_list", &info.segmentList},
                                   {"type", &info.type},
                                   {"vvid", &info.vvid},
                                   {"k", &info.k}})
        if (std::string why = text_member(key, *out); !why.empty()) return why;
    if (std::string why = int_member("bwtype", info.bwType); !why.empty()) return why;
    // Optional, with 0 when absent; if it is there, it must still be a valid integer.
    info.vipChannel = 0;
    if (j.contains("vipchannel"))
        if (std::string why = int_member("vipchannel", info.vipChannel); !why.empty()) return why;
    // Returns 1 when stored, 0 when absent and -1 when not a finite number, because absence lets
    // the caller try another member while a bad value ends the load.
    const auto number = [&](const char* key, double& out) -> int {
        const auto it = j.find(key);
        if (it == j.end()) return 0;
        if (!it->is_number() || !std::isfinite(it->get<double>())) return -1;
        out = it->get<double>();
        return 1;
    };
    double seconds = 0;
    // The automation date wins when both times are given, and a bad one is an error even if
    // "server_time" is good.
    if (const int oadate = number("server_time_oadate", info.serverTimeDate); oadate != 0) {
        if (oadate < 0) return "the play information's \"server_time_oadate\" is not a number";
    } else if (const int plain = number("server_time", seconds); plain != 0) {
        if (plain < 0) return "the play information's \"server_time\" is not a number";
        // Seconds become days, then shift to the automation epoch: 1700006400 / 86400 is 19676,
        // plus 25569 gives 45245.
        info.serverTimeDate = seconds / 86400.0 + 25569.0;  // 1970-01-01 as an automation date
    } else {
        return "the play information has no \"server_time_oadate\" or \"server_time\"";
    }
    info.headLengths = HeadLengths(info.segmentList);
    return {};
}

}  // namespace lmvod::cli
