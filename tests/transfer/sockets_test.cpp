#include "platform/sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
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
    EXPECT_EQ(StartupSocketLibrary(MakeSocketVersion(3, 0), &info), 0);
    EXPECT_EQ(info.wVersion, 0x0202);
    EXPECT_EQ(StartupSocketLibrary(MakeSocketVersion(0, 9), &info), kSocketErrorVersionNotSupported);
    EXPECT_EQ(CleanupSocketLibrary(), 0);
}

TEST(SocketsTest, LastErrorIsPerThread) {
    SetLastSocketError(10060);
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
    ASSERT_EQ(SendSocket(pair[1], &byte, 1), 1);
    ASSERT_EQ(RecvSocket(pair[0], &byte, 1), 1);

    EXPECT_EQ(AbortSocket(pair[0]), 0);
    EXPECT_EQ(AbortSocket(pair[0]), 0);
    EXPECT_EQ(RecvSocket(pair[0], &byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    EXPECT_EQ(SendSocket(pair[0], &byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    EXPECT_EQ(SetKeepAlive(pair[0], 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    EXPECT_NE(::fcntl(pair[0], F_GETFD), -1) << "an abort must not release the descriptor";
    // The peer sees the end of the stream, and writing to it does not raise
    // SIGPIPE.
    EXPECT_EQ(RecvSocket(pair[1], &byte, 1), 0);
    EXPECT_EQ(SendSocket(pair[1], &byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorConnectionReset);

    EXPECT_EQ(CloseSocket(pair[0]), 0);
    EXPECT_EQ(CloseSocket(pair[1]), 0);
}

// Bytes a peer on 127.0.0.1 gets into the receive queue of a client that
// reads nothing (what the client's TCP takes and acknowledges), with or
// without LimitReceiveWindow on the client before it connects; *segment:
// the client's segment size once connected.
int64_t BytesQueuedForAClientThatDoesNotRead(bool limited, int* segment) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const SOCKET client = CreateTcpSocket(AF_INET);
    if (limited) {
        EXPECT_EQ(LimitReceiveWindow(client, 4096), 0);
    }
    EXPECT_EQ(ConnectSocket(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int peer = ::accept(listener, nullptr, nullptr);
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    std::vector<char> block(65536, 'b');
    int64_t queued = 0;
    // The peer writes until its socket takes nothing more for a while.
    for (int idle = 0; idle < 20;) {
        const ssize_t n = ::send(peer, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0) {
            queued += n;
            idle = 0;
        } else {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    socklen_t size = sizeof *segment;
    EXPECT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_MAXSEG, segment, &size), 0);
    int received = 0;
    EXPECT_EQ(::ioctl(client, FIONREAD, &received), 0);
    ::close(peer);
    ::close(listener);
    EXPECT_EQ(CloseSocket(client), 0);
    EXPECT_GE(queued, received);
    return received;
}

// The limit keeps what reaches the client small, and leaves what the
// client sends as it was: the segment size is the system's, so a request
// leaves in one piece as before.
TEST(SocketsTest, ALimitedReceiveWindowKeepsThePeerFromQueueingMuch) {
    int limitedSegment = 0, openSegment = 0;
    const int64_t limited = BytesQueuedForAClientThatDoesNotRead(true, &limitedSegment);
    const int64_t open = BytesQueuedForAClientThatDoesNotRead(false, &openSegment);
    EXPECT_LT(limited, 16 * 1024) << "without the limit: " << open;
    EXPECT_GT(open, 8 * limited);
    EXPECT_EQ(limitedSegment, openSegment);
    EXPECT_GT(limitedSegment, 1024);
    EXPECT_EQ(LimitReceiveWindow(kInvalidSocket, 4096), -1);
}

}  // namespace
}  // namespace lmvod::platform
