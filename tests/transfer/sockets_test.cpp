/*
 * Pins down how the socket wrapper imitates Windows Sockets over POSIX descriptors. A failed call
 * returns -1 and leaves a Windows error number in a per-thread slot, which the tests read right
 * after the call, before another one can overwrite it. Sockets are created, optionally aborted,
 * then closed, and an abort leaves the closing still to be done.
 */
#include "platform/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace lmvod::platform {
namespace {

TEST(SocketsTest, ErrnoMapsToWindowsSocketsNumbers) {
    const struct {
        int err;
        // Several errno values share a code: EBADF and ENOTSOCK both give 10038, so a code cannot
        // be turned back into one errno.
        int code;
    } cases[] = {
        {0, 0},
        {EINTR, 10004},
        {EBADF, 10038},
        {ENOTSOCK, 10038},
        {EINVAL, 10022},
        {EAGAIN, 10035},
        {EINPROGRESS, 10036},
        {EADDRINUSE, 10048},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {ENOENT, ENOENT},  // no counterpart: passed through
    };
    for (const auto& c : cases) EXPECT_EQ(SocketErrorFromErrno(c.err), c.code) << c.err;
}

TEST(SocketsTest, StartupGrantsAtMostVersion22) {
    SocketLibraryInfo info;
    EXPECT_EQ(StartupSocketLibrary(kSocketVersion22, &info), 0);
    EXPECT_EQ(info.wVersion, 0x0202);
    EXPECT_EQ(info.wHighVersion, 0x0202);
    EXPECT_EQ(StartupSocketLibrary(MakeSocketVersion(1, 1), &info), 0);
    EXPECT_EQ(info.wVersion, MakeSocketVersion(1, 1));
    // A request above 2.2 succeeds with 2.2 granted, so a caller has to read wVersion to learn
    // what it got; 0.9 is refused outright.
    EXPECT_EQ(StartupSocketLibrary(MakeSocketVersion(3, 0), &info), 0);
    EXPECT_EQ(info.wVersion, 0x0202);
    EXPECT_EQ(StartupSocketLibrary(MakeSocketVersion(0, 9), &info), kSocketErrorVersionNotSupported);
    EXPECT_EQ(CleanupSocketLibrary(), 0);
}

TEST(SocketsTest, LastErrorIsPerThread) {
    SetLastSocketError(10060);
    // Starts at -1 so that the 0 expected below must come from the new thread's own slot.
    int seen = -1;
    std::thread([&] {
        seen = GetLastSocketError();
        SetLastSocketError(10054);
    }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(GetLastSocketError(), 10060);
}

TEST(SocketsTest, OnlyLiveSocketsOfTheTableAreUsable) {
    char byte = 0;
    // Descriptor 0 is normally standard input, so a CloseSocket that went straight to close()
    // would succeed and close it.
    for (const SOCKET s : {kInvalidSocket, SOCKET{0}, SOCKET{1000000}}) {
        EXPECT_EQ(RecvSocket(s, &byte, 1), -1);
        EXPECT_EQ(GetLastSocketError(), kSocketErrorNotSocket);
        EXPECT_EQ(SendSocket(s, &byte, 1), -1);
        EXPECT_EQ(GetLastSocketError(), kSocketErrorNotSocket);
        EXPECT_EQ(AbortSocket(s), -1);
        EXPECT_EQ(GetLastSocketError(), kSocketErrorNotSocket);
        EXPECT_EQ(CloseSocket(s), -1);
        EXPECT_EQ(GetLastSocketError(), kSocketErrorNotSocket);
    }

    const SOCKET s = CreateTcpSocket(AF_INET);
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_EQ(SetKeepAlive(s, 1), 0);
    EXPECT_EQ(SetReceiveTimeout(s, 250), 0);
    EXPECT_EQ(CloseSocket(s), 0);
    // A second close does not reach the (possibly reused) number.
    EXPECT_EQ(CloseSocket(s), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorNotSocket);
    EXPECT_EQ(AbortSocket(s), -1);
}

TEST(SocketsTest, AbortBreaksReceiveAndSendButKeepsTheDescriptor) {
    SOCKET pair[2];
    ASSERT_EQ(CreateSocketPair(pair), 0);
    char byte = 'x';
    // One byte across first shows that the pair works, so the later failures come from the abort.
    ASSERT_EQ(SendSocket(pair[1], &byte, 1), 1);
    ASSERT_EQ(RecvSocket(pair[0], &byte, 1), 1);

    EXPECT_EQ(AbortSocket(pair[0]), 0);
    EXPECT_EQ(AbortSocket(pair[0]), 0);
    // A plain shutdown would make recv return 0; the interrupted code lets a reader tell a local
    // abort from the peer's end of stream.
    EXPECT_EQ(RecvSocket(pair[0], &byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    EXPECT_EQ(SendSocket(pair[0], &byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    EXPECT_EQ(SetKeepAlive(pair[0], 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    // While the descriptor stays open, the system cannot give its number to another file under a
    // thread still using it.
    EXPECT_NE(::fcntl(pair[0], F_GETFD), -1) << "an abort must not release the descriptor";
    // The peer sees the end of the stream, and writing to it does not raise
    // SIGPIPE.
    EXPECT_EQ(RecvSocket(pair[1], &byte, 1), 0);
    EXPECT_EQ(SendSocket(pair[1], &byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorConnectionReset);

    EXPECT_EQ(CloseSocket(pair[0]), 0);
    EXPECT_EQ(CloseSocket(pair[1]), 0);
}

}  // namespace
}  // namespace lmvod::platform
