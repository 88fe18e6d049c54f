#include "log/stop_detail.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/shown_text.h"
#include "platform/file_system.h"
#include "platform/sockets.h"
#include "platform/system.h"

namespace lmvod {

namespace {

constexpr size_t kMaxPiece = 240;

// The text of a socket error that no errno stands for (the transport's own
// and the resolver's), or null.
const char* OwnSocketErrorText(int socketError) {
    switch (socketError) {
        case platform::kSocketErrorEarlyEnd: return "the connection ended early";
        case platform::kSocketErrorMessageSize: return "the answer head is too long or malformed";
        case platform::kSocketErrorHostNotFound: return "no such host";
        case platform::kSocketErrorTryAgain: return "the name service did not answer; try again later";
        case platform::kSocketErrorNoRecovery: return "the name service failed";
        case platform::kSocketErrorNoData: return "no address the component can use";
        default: return nullptr;
    }
}

}  // namespace

std::string DetailPiece(const std::string& text) {
    std::string out = ShownText(text);
    if (out.size() <= kMaxPiece) return out;
    size_t cut = kMaxPiece;
    // Back to the first byte of a UTF-8 character, and before an escape the
    // cut would split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    for (size_t back = 1; back <= 3 && back <= cut; ++back) {
        if (out.compare(cut - back, 2, "\\x") == 0) {
            cut -= back;
            break;
        }
    }
    out.resize(cut);
    return out + "...";
}

std::string SystemErrorText(int err) {
    std::string out = platform::ErrnoText(err);
    if (out.empty() || out.rfind("Unknown error", 0) == 0) return "error " + std::to_string(err);
    if (out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

std::string DurationText(int64_t milliseconds) {
    if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + " s";
    return std::to_string(milliseconds) + " ms";
}

StopDetail MakeStopDetail(int32_t cause, const std::string& text, int32_t systemError) {
    StopDetail detail;
    detail.cause = cause;
    detail.systemError = systemError;
    detail.text = text;
    return detail;
}

StopDetail HttpStatusDetail(const std::string& statusLine, int32_t status, const std::string& from,
                            const std::string& target) {
    // "HTTP/1.1 404 Not Found" reads as "404 Not Found".
    const size_t blank = statusLine.find(' ');
    std::string shown = blank == std::string::npos ? std::to_string(status) : statusLine.substr(blank + 1);
    StopDetail detail = MakeStopDetail(kStopCauseHttpStatus, DetailPiece(shown) + " from " + from +
                                                                 (target.empty() ? "" : " for " + DetailPiece(target)));
    detail.httpStatus = status;
    return detail;
}

StopDetail SocketFailureDetail(int socketError, const std::string& what) {
    if (const char* own = OwnSocketErrorText(socketError)) return MakeStopDetail(kStopCauseNetwork, what + ": " + own);
    const int err = platform::ErrnoFromSocketError(socketError);
    return MakeStopDetail(kStopCauseNetwork, what + ": " + (err != 0 ? SystemErrorText(err) : "error " + std::to_string(socketError)),
                          err);
}

StopDetail ConnectFailureDetail(int socketError, const std::string& peer) {
    if (socketError == platform::kSocketErrorConnectionRefused)
        return MakeStopDetail(kStopCauseNetwork, "connection refused by " + peer,
                              platform::ErrnoFromSocketError(socketError));
    return SocketFailureDetail(socketError, "cannot connect to " + peer);
}

StopDetail FileFailureDetail(int err, const std::string& what) {
    return MakeStopDetail(kStopCauseFile, what + " failed" + (err != 0 ? ": " + SystemErrorText(err) : std::string()),
                          err);
}

StopDetail OpenFailureDetail(const std::string& path, int err, int refusal) {
    const auto kind = static_cast<platform::FileRefusal>(refusal);
    if (kind != platform::FileRefusal::kNone)
        return MakeStopDetail(kStopCauseFile, DetailPiece(path) + " is " + platform::FileRefusalText(kind), err);
    return FileFailureDetail(err, "opening " + DetailPiece(path));
}

StopDetail InContext(const std::string& context, StopDetail detail) {
    if (detail.Empty()) return detail;  // nothing to put in context
    detail.text = context + ": " + detail.text;
    return detail;
}

}  // namespace lmvod
