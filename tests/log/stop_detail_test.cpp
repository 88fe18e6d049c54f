// The wording of stop details: pieces from peers made fit for one line,
// status lines shown without their protocol, socket errors given as errno
// and text, and a detail put in context.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "log/stop_detail.h"
#include "platform/file_system.h"
#include "platform/sockets.h"

namespace lmvod {
namespace {

TEST(StopDetail, PiecesFromPeersFitOneLine) {
    EXPECT_EQ(DetailPiece("plain text"), "plain text");
    // Control characters (C0, DEL, C1) and bytes that are not UTF-8 are
    // escaped, so a terminal never acts on them; other text stays.
    EXPECT_EQ(DetailPiece("a\r\nb\tc\x7f"), "a\\x0D\\x0Ab\\x09c\\x7F");
    EXPECT_EQ(DetailPiece("\x1b]0;title\x07 \xc2\x9b \xff caf\xc3\xa9"),
              "\\x1B]0;title\\x07 \\xC2\\x9B \\xFF caf\xc3\xa9");
    // A cut never splits an escape.
    EXPECT_EQ(DetailPiece(std::string(238, 'x') + "\x01" + std::string(10, 'y')), std::string(238, 'x') + "...");
    const std::string longText(300, 'x');
    EXPECT_EQ(DetailPiece(longText), std::string(240, 'x') + "...");
    // A cut never splits a character: "é" is two bytes, the 240th byte is
    // the second of one.
    const std::string accented = std::string(239, 'x') + "\xc3\xa9" + std::string(50, 'y');
    EXPECT_EQ(DetailPiece(accented), std::string(239, 'x') + "...");
}

TEST(StopDetail, StatusLinesAndSystemErrors) {
    const StopDetail found = HttpStatusDetail("HTTP/1.1 404 Not Found", 404, "127.0.0.1:8080", "/movie.mp4");
    EXPECT_EQ(found.text, "404 Not Found from 127.0.0.1:8080 for /movie.mp4");
    EXPECT_EQ(found.cause, kStopCauseHttpStatus);
    EXPECT_EQ(found.httpStatus, 404);
    EXPECT_EQ(HttpStatusDetail("HTTP/1.0 503", 503, "the accelerator at 127.0.0.1:1", "").text,
              "503 from the accelerator at 127.0.0.1:1");

    const struct {
        int socketError;
        int err;
        const char* text;
    } cases[] = {
        {platform::kSocketErrorConnectionRefused, ECONNREFUSED, "connection refused by 127.0.0.1:1"},
        {platform::kSocketErrorNetworkUnreachable, ENETUNREACH, "cannot connect to 127.0.0.1:1: network is unreachable"},
        {platform::kSocketErrorTimedOut, ETIMEDOUT, "cannot connect to 127.0.0.1:1: connection timed out"},
        {platform::kSocketErrorHostNotFound, 0, "cannot connect to 127.0.0.1:1: no such host"},
        {platform::kSocketErrorEarlyEnd, 0, "cannot connect to 127.0.0.1:1: the connection ended early"},
    };
    for (const auto& c : cases) {
        const StopDetail d = ConnectFailureDetail(c.socketError, "127.0.0.1:1");
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.systemError, c.err) << c.text;
        EXPECT_EQ(d.cause, kStopCauseNetwork);
    }

    EXPECT_EQ(FileFailureDetail(ENOSPC, "writing x").text, "writing x failed: no space left on device");
    EXPECT_EQ(FileFailureDetail(0, "writing x").text, "writing x failed");
    EXPECT_EQ(OpenFailureDetail("/a/b", ELOOP, static_cast<int>(platform::FileRefusal::kSymbolicLink)).text,
              "/a/b is a symbolic link");
    EXPECT_EQ(OpenFailureDetail("/a/b", EACCES, 0).text, "opening /a/b failed: permission denied");
    EXPECT_EQ(SystemErrorText(99999), "error 99999");
}

TEST(StopDetail, ContextGoesInFrontOfSomethingToSay) {
    const StopDetail d = InContext("segment 2 of 3 (http://h/1/t)", MakeStopDetail(kStopCauseAnswer, "it ended"));
    EXPECT_EQ(d.text, "segment 2 of 3 (http://h/1/t): it ended");
    EXPECT_EQ(d.cause, kStopCauseAnswer);
    EXPECT_TRUE(InContext("segment 1 of 1 (x)", StopDetail{}).Empty());
}

}  // namespace
}  // namespace lmvod
