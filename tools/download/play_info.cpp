#include "play_info.h"

#include "component.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace lmvod::cli {

namespace {

constexpr size_t kMaxBody = 16u << 20;
constexpr int kMaxDepth = 64;

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : m_text(text) {}

    void SkipSpace() {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }
    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    bool Eat(char c) {
        SkipSpace();
        if (Peek() != c) return false;
        ++m_pos;
        return true;
    }

    bool String(std::string& out) {
        if (!Eat('"')) return Fail("a string expected");
        out.clear();
        while (!AtEnd()) {
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return Fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (AtEnd()) break;
            const char e = m_text[m_pos++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t c1 = 0;
                    if (!Hex4(c1)) return false;
                    if (c1 >= 0xD800 && c1 <= 0xDBFF && m_text.substr(m_pos, 2) == "\\u") {
                        const size_t back = m_pos;
                        m_pos += 2;
                        uint32_t c2 = 0;
                        if (!Hex4(c2)) return false;
                        if (c2 >= 0xDC00 && c2 <= 0xDFFF)
                            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                        else
                            m_pos = back;
                    }
                    if (c1 >= 0xD800 && c1 <= 0xDFFF) c1 = 0xFFFD;
                    AppendUtf8(out, c1);
                    break;
                }
                default: return Fail("a bad escape in a string");
            }
        }
        return Fail("an unterminated string");
    }

    // A number, true, false or null, as its text.
    bool Scalar(std::string& out) {
        SkipSpace();
        for (const char* word : {"true", "false", "null"}) {
            if (m_text.substr(m_pos, std::strlen(word)) == word) {
                out = word;
                m_pos += std::strlen(word);
                return true;
            }
        }
        const size_t start = m_pos;
        if (Peek() == '-') ++m_pos;
        if (!Digits()) return Fail("a value expected");
        if (Peek() == '.') {
            ++m_pos;
            if (!Digits()) return Fail("a bad number");
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++m_pos;
            if (Peek() == '+' || Peek() == '-') ++m_pos;
            if (!Digits()) return Fail("a bad number");
        }
        out.assign(m_text.substr(start, m_pos - start));
        return true;
    }

    // Any value, its content dropped (nested arrays and objects).
    bool SkipValue(int depth) {
        if (depth > kMaxDepth) return Fail("nested too deeply");
        SkipSpace();
        std::string scratch;
        if (Peek() == '"') return String(scratch);
        if (Peek() == '[' || Peek() == '{') {
            const bool object = Peek() == '{';
            ++m_pos;
            if (Eat(object ? '}' : ']')) return true;
            do {
                if (object && (!String(scratch) || !Expect(':'))) return false;
                if (!SkipValue(depth + 1)) return false;
            } while (Eat(','));
            return Expect(object ? '}' : ']');
        }
        return Scalar(scratch);
    }

    bool Expect(char c) { return Eat(c) || Fail(std::string("'") + c + "' expected"); }
    bool Fail(const std::string& why) {
        if (m_error.empty()) m_error = why + " at byte " + std::to_string(m_pos);
        return false;
    }
    const std::string& Error() const { return m_error; }

private:
    bool Digits() {
        const size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
        return m_pos > start;
    }
    bool Hex4(uint32_t& out) {
        if (m_pos + 4 > m_text.size()) return Fail("a short \\u escape");
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_pos++];
            const int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                          : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (v < 0) return Fail("a bad \\u escape");
            out = out * 16 + static_cast<uint32_t>(v);
        }
        return true;
    }

    std::string_view m_text;
    size_t m_pos = 0;
    std::string m_error;
};

bool ParseInt32(const std::string& text, int32_t& out) {
    if (text.empty() || text.find_first_of(".eE") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ParseNumber(const std::string& text, double& out) {
    if (text.empty() || text == "true" || text == "false" || text == "null") return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(out);
}

bool ReadFile(const std::string& path, std::string& body, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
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

}  // namespace

bool ReadJsonObjectMembers(std::string_view text, std::map<std::string, std::string>& members,
                           std::string& error) {
    JsonCursor cursor(text);
    members.clear();
    bool ok = cursor.Expect('{');
    if (ok && !cursor.Eat('}')) {
        do {
            std::string key, value;
            ok = cursor.String(key) && cursor.Expect(':');
            if (!ok) break;
            cursor.SkipSpace();
            if (cursor.Peek() == '"') {
                ok = cursor.String(value);
            } else if (cursor.Peek() == '[' || cursor.Peek() == '{') {
                ok = cursor.SkipValue(1);
                value.clear();
                if (ok) continue;  // nested values are not kept
            } else {
                ok = cursor.Scalar(value);
            }
            if (!ok) break;
            members.emplace(std::move(key), std::move(value));
        } while (cursor.Eat(','));
        ok = ok && cursor.Expect('}');
    }
    cursor.SkipSpace();
    if (ok && !cursor.AtEnd()) ok = cursor.Fail("text after the object");
    if (!ok) error = cursor.Error();
    return ok;
}

std::string HttpGet(const std::string& url, std::string& body) {
    constexpr std::string_view kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return "only http:// addresses are supported";
    const size_t slash = url.find('/', kScheme.size());
    const std::string authority = url.substr(kScheme.size(), slash - kScheme.size());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) return "no host in the address";
    if (target.find_first_of("\r\n ") != std::string::npos) return "blanks or line breaks in the address";
    std::string host = authority, port = "80";
    if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']') {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return "cannot resolve " + authority + ": " + gai_strerror(rc);
    int s = -1;
    std::string connectError = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        timeval limit{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) break;
        connectError = std::strerror(errno);
        close(s);
        s = -1;
    }
    freeaddrinfo(found);
    if (s < 0) return "cannot connect to " + authority + ": " + connectError;

    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(s);
            return "cannot send the request to " + authority;
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[16384];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.size() > kMaxBody + 65536) {
            close(s);
            return "the answer from " + authority + " is too large";
        }
    }
    const int recvError = n < 0 ? errno : 0;
    close(s);
    if (recvError) return "reading from " + authority + ": " + std::strerror(recvError);
    const size_t end = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
        return "no HTTP answer from " + authority;
    const size_t lineEnd = answer.find("\r\n");
    const std::string statusLine = answer.substr(0, lineEnd);
    const size_t blank = statusLine.find(' ');
    if (blank == std::string::npos || statusLine.compare(blank + 1, 3, "200") != 0)
        return "the server answered \"" + statusLine + "\"";
    std::string head = answer.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\ntransfer-encoding:") != std::string::npos)
        return "the server sent a chunked answer, which is not supported";
    body = answer.substr(end + 4);
    return {};
}

std::string LoadPlayInfo(const std::string& source, PlayInfo& info) {
    std::string text, error;
    info.ageSeconds = 0;
    if (source.compare(0, 7, "http://") == 0) {
        error = HttpGet(source, text);
        if (!error.empty()) return "cannot fetch the play information from " + source + ": " + error;
    } else {
        struct stat st{};
        if (stat(source.c_str(), &st) != 0)
            return "cannot read the play information file " + source + ": " + std::strerror(errno);
        if (!S_ISREG(st.st_mode)) return "the play information file " + source + " is not a regular file";
        if (static_cast<size_t>(st.st_size) > kMaxBody) return "the play information file " + source + " is too large";
        if (!ReadFile(source, text, error)) return "cannot read the play information file " + source + ": " + error;
        const int64_t age = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime);
        info.ageSeconds = age > 0 ? age : 0;
    }

    std::map<std::string, std::string> m;
    if (!ReadJsonObjectMembers(text, m, error)) return "the play information is not a JSON object: " + error;
    const auto has = [&](const char* key) { return m.count(key) != 0; };
    for (const char* key : {"server_host", "segment_list", "type", "vvid", "k", "bwtype"})
        if (!has(key)) return std::string("the play information has no \"") + key + "\"";
    info.serverHost = m["server_host"];
    info.segmentList = m["segment_list"];
    info.type = m["type"];
    info.vvid = m["vvid"];
    info.k = m["k"];
    if (!ParseInt32(m["bwtype"], info.bwType)) return "the play information's \"bwtype\" is not an integer";
    info.vipChannel = 0;
    if (has("vipchannel") && !ParseInt32(m["vipchannel"], info.vipChannel))
        return "the play information's \"vipchannel\" is not an integer";
    double seconds = 0;
    if (has("server_time_oadate")) {
        if (!ParseNumber(m["server_time_oadate"], info.serverTimeDate))
            return "the play information's \"server_time_oadate\" is not a number";
    } else if (has("server_time")) {
        if (!ParseNumber(m["server_time"], seconds)) return "the play information's \"server_time\" is not a number";
        info.serverTimeDate = seconds / 86400.0 + 25569.0;  // 1970-01-01 as an automation date
    } else {
        return "the play information has no \"server_time_oadate\" or \"server_time\"";
    }
    return {};
}

}  // namespace lmvod::cli
