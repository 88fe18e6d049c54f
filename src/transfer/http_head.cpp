#include "transfer/http_head.h"

#include <climits>

#include "log/debug_log.h"

namespace lmvod {

namespace {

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

}  // namespace

size_t FindHttpHeadEnd(std::string_view text) {
    return text.find("\r\n\r\n");
}

bool ParseHttpHead(const std::string& head, const char* logName, const char* firstLineKey,
                   HttpHeadMap& map) {
    const std::string_view text(head);
    size_t pos = 0;
    int lineIndex = 0;
    for (;;) {
        const size_t crlf = text.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        const std::string line = TrimSpaces(text.substr(pos, crlf - pos));
        WriteDebugLog("%s %s", logName, line.c_str());
        if (!line.empty()) {
            if (lineIndex == 0) {
                WriteDebugLog("key:%s value:%s", firstLineKey, line.c_str());
                map[firstLineKey] = line;
            } else {
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string name = TrimSpaces(std::string_view(line).substr(0, colon));
                    std::string value = TrimSpaces(std::string_view(line).substr(colon + 1));
                    WriteDebugLog("key:%s value:%s", name.c_str(), value.c_str());
                    map[std::move(name)] = std::move(value);
                }
            }
        }
        pos = crlf + 2;
        ++lineIndex;
    }
    return lineIndex > 0;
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
        if (value > INT32_MAX) return INT32_MAX;
        ++pos;
    }
    return static_cast<int32_t>(value);
}

bool IsAcceptedStatusCode(int32_t statusCode) {
    return static_cast<uint32_t>(statusCode) - 200u <= 100u;
}

}  // namespace lmvod
