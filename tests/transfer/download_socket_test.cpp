#include "transfer/download_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/text_routines.h"
#include "support/log_capture.h"
#include "scripted_server.h"

namespace lmvod {
namespace {

using platform::GetLastSocketError;
using test_support::LogCapture;
using testing::ScriptedServer;

constexpr int32_t kMiB = CLmDownloadSocket::kDataBufferSize;

// Body bytes that differ by position and contain 0 bytes, like media data.
std::string Body(size_t size, size_t from = 0) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        const size_t p = from + i;
        b[i] = (p % 7 == 3) ? '\0' : static_cast<char>(p * 31 + (p >> 8) + 1);
    }
    return b;
}

std::string DataOf(const CLmDownloadSocket& s) {
    return std::string(reinterpret_cast<const char*>(s.GetDataBuffer()), static_cast<size_t>(s.GetDataLength()));
}

std::string Head(const std::string& status, const std::string& fields = "") {
    return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n";
}

// One client socket connected to its own scripted server.
struct Connection {
    ScriptedServer server;
    CLmDownloadSocket sock;

    Connection() {
        EXPECT_NE(sock.CreateSocket(), -1);
        const sockaddr_in addr = server.Address();
        EXPECT_EQ(sock.Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, 1), 0);
        // A fault in the code under test makes a test fail, not hang.
        EXPECT_TRUE(sock.SetRecvTimeout(10000));
    }

    // Recv and CheckResponseHead until the head is complete; false when a
    // Recv fails first.
    bool RecvHead() {
        for (;;) {
            if (sock.Recv() < 0) return false;
            if (sock.CheckResponseHead()) return true;
        }
    }
};

class DownloadSocketTest : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(DownloadSocketTest, SendsTheRequestTextAndParsesTheResponse) {
    Connection c;
    const std::string request = "GET /ruvodownloadbyurl?url=x HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    c.sock.SetRequestText(request);
    EXPECT_EQ(c.sock.Send(), static_cast<int>(request.size()));
    EXPECT_EQ(c.sock.GetTotalSend(), static_cast<int64_t>(request.size()));
    EXPECT_EQ(c.server.ReadRequestHead(), request);

    const std::string head = Head("206 Partial Content", "Content-Length: 3\r\nContent-Length : 5\r\n");
    c.server.Send(head + "abcde");
    c.server.ShutdownWrite();
    c.sock.SetNeedDownloadBytes(5);
    ASSERT_TRUE(c.RecvHead());
    EXPECT_EQ(c.sock.GetStatusCode(), 206);
    EXPECT_EQ(c.sock.GetResponseHeadMap().at("Content-Length"), "5");
    EXPECT_EQ(c.sock.GetResponseHead(), head);
    EXPECT_EQ(DataOf(c.sock), "abcde");
    EXPECT_EQ(c.sock.Recv(), 0);
    EXPECT_TRUE(c.sock.IsOver());

    const std::vector<std::string> lines = {
        "ParserResponseHead HTTP/1.1 206 Partial Content",
        "key:Status-Line value:HTTP/1.1 206 Partial Content",
        "ParserResponseHead Content-Length: 3",
        "key:Content-Length value:3",
        "ParserResponseHead Content-Length : 5",
        "key:Content-Length value:5",
        "ParserResponseHead ",
        "CheckResponseHead ResponseHeadLen:" + std::to_string(head.size()) +
            " m_nTotalRecv:" + std::to_string(head.size() + 5),
        "CLmDownloadSocket::Recv == 0",
        "CLmDownloadSocket::Recv nRecv:5 m_NeedDownloadBytes:5",
        "CLmDownloadSocket::Recv Is Over",
    };
    EXPECT_EQ(log.Lines(), lines);
}

// The response in two chunks, split at every position: inside the status
// line, inside the blank line that ends the head, right after it, and inside
// the body. The head is found once its last byte has arrived; body bytes that
// came with it start the data buffer; none of them stays in the head text.
TEST_F(DownloadSocketTest, HeadSplitAnywhere) {
    const std::string head = Head("200 OK", "Content-Length: 24\r\nX: y\r\n");
    const std::string body = Body(24);
    const std::string all = head + body;
    for (size_t split = 1; split < all.size(); ++split) {
        SCOPED_TRACE(split);
        Connection c;
        c.sock.SetNeedDownloadBytes(static_cast<int64_t>(body.size()));
        c.server.Send(all.substr(0, split));
        EXPECT_EQ(c.sock.Recv(), static_cast<int>(split));
        const bool early = c.sock.CheckResponseHead();
        EXPECT_EQ(early, split >= head.size());
        EXPECT_EQ(c.sock.GetDataLength(), 0 + (early ? static_cast<int32_t>(split - head.size()) : 0));
        c.server.Send(all.substr(split));
        const int n = c.sock.Recv();
        if (early) {
            EXPECT_EQ(n, static_cast<int>(all.size() - split));
            EXPECT_EQ(c.sock.GetNewDataOffset(), static_cast<int32_t>(split - head.size()));
        } else {
            EXPECT_EQ(n, static_cast<int>(all.size() - split));
            EXPECT_TRUE(c.sock.CheckResponseHead());
            EXPECT_EQ(c.sock.GetNewDataOffset(), 0);
        }
        EXPECT_EQ(c.sock.GetResponseHead(), head);
        EXPECT_EQ(c.sock.GetStatusCode(), 200);
        EXPECT_EQ(c.sock.GetTotalRecv() - c.sock.GetResponseHeadLength(), static_cast<int64_t>(body.size()));
        EXPECT_EQ(DataOf(c.sock), body);
        c.server.ShutdownWrite();
        EXPECT_EQ(c.sock.Recv(), 0);
        EXPECT_TRUE(c.sock.IsOver());
    }
}

TEST_F(DownloadSocketTest, HeadOverManySmallChunks) {
    Connection c;
    const std::string head = Head("200 OK", "Content-Length: 1\r\n");
    for (const char ch : head) {
        ASSERT_FALSE(c.sock.IsResponseHeadComplete());
        c.server.Send(std::string(1, ch));
        ASSERT_EQ(c.sock.Recv(), 1);
        c.sock.CheckResponseHead();
    }
    EXPECT_TRUE(c.sock.IsResponseHeadComplete());
    EXPECT_EQ(c.sock.GetDataLength(), 0);
    EXPECT_EQ(c.sock.GetResponseHead(), head);
    EXPECT_EQ(log.Count("CheckResponseHead ResponseHeadLen:" + std::to_string(head.size()) + " m_nTotalRecv:" +
                        std::to_string(head.size())),
              0);
}

// The data buffer around its 1 MiB limit. The body arrives as `before`
// bytes, then one chunk of `chunk` bytes that reaches or crosses the limit.
TEST_F(DownloadSocketTest, DataBufferLimitAndPendingRest) {
    const struct {
        int32_t before;
        int32_t chunk;
    } cases[] = {
        {kMiB - 1000, 1000},  // exactly 1 MiB
        {kMiB - 1000, 1001},  // one byte more
        {kMiB - 10, 2000},
        {kMiB - 2048, 2048},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.before << "+" << k.chunk);
        const int64_t total = static_cast<int64_t>(k.before) + k.chunk;
        const std::string body = Body(static_cast<size_t>(total));
        Connection c;
        c.sock.SetNeedDownloadBytes(total);
        c.server.Send(Head("200 OK"));
        ASSERT_TRUE(c.RecvHead());

        c.server.PostSend(body.substr(0, static_cast<size_t>(k.before)));
        while (c.sock.GetDataLength() < k.before) {
            ASSERT_GT(c.sock.Recv(), 0);
            ASSERT_FALSE(c.sock.IsBufferFull());
        }
        c.server.WaitIdle();
        ASSERT_EQ(c.sock.GetDataLength(), k.before);

        c.server.Send(body.substr(static_cast<size_t>(k.before)));
        const int32_t fit = kMiB - k.before;
        EXPECT_EQ(c.sock.Recv(), fit);
        EXPECT_TRUE(c.sock.IsBufferFull());
        EXPECT_EQ(c.sock.GetDataLength(), kMiB);
        EXPECT_EQ(c.sock.GetNewDataOffset(), k.before);
        EXPECT_TRUE(DataOf(c.sock) == body.substr(0, kMiB));

        // The next call receives nothing and restarts the buffer with the rest.
        const int64_t received = c.sock.GetTotalRecv();
        const int32_t rest = k.chunk - fit;
        EXPECT_EQ(c.sock.Recv(), rest);
        EXPECT_EQ(c.sock.GetTotalRecv(), received);
        EXPECT_FALSE(c.sock.IsBufferFull());
        EXPECT_EQ(c.sock.GetNewDataOffset(), 0);
        EXPECT_EQ(DataOf(c.sock), body.substr(kMiB));

        c.server.ShutdownWrite();
        EXPECT_EQ(c.sock.Recv(), 0);
        EXPECT_TRUE(c.sock.IsOver());
        EXPECT_EQ(DataOf(c.sock), body.substr(kMiB));
    }
}

// A skip set right after the head, against the body bytes that came with the
// head and the chunks after it. The bytes kept are exactly the body without
// its first `skip` bytes, and the end of the stream is over only when the
// body bytes reach the bytes needed plus the skipped ones.
TEST_F(DownloadSocketTest, SkipSmallerAndLargerThanWhatArrived) {
    const struct {
        const char* name;
        int32_t withHead;
        std::vector<int32_t> chunks;
        int64_t skip;
    } cases[] = {
        {"inside the head's chunk", 100, {200}, 30},
        {"exactly the head's chunk", 100, {200}, 100},
        {"into the next chunk", 100, {200}, 150},
        {"beyond everything so far", 100, {200, 300}, 450},
        {"whole chunks", 0, {50, 60, 10}, 110},
        {"nothing with the head", 0, {50}, 20},
        {"no skip", 100, {10}, 0},
        {"negative count skips nothing", 40, {10}, -7},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int64_t total = k.withHead;
        for (const int32_t ch : k.chunks) total += ch;
        const std::string body = Body(static_cast<size_t>(total));
        const int64_t skip = k.skip > 0 ? k.skip : 0;
        const int64_t need = total - skip;

        Connection c;
        c.sock.SetNeedDownloadBytes(need);
        c.server.Send(Head("200 OK") + body.substr(0, static_cast<size_t>(k.withHead)));
        ASSERT_TRUE(c.RecvHead());
        ASSERT_EQ(c.sock.GetDataLength(), k.withHead);
        c.sock.SetIgnoreData(k.skip);
        EXPECT_EQ(c.sock.GetNeedDownloadBytes(), total);

        int64_t left = skip;
        const int64_t dropNow = std::min<int64_t>(left, k.withHead);
        left -= dropNow;
        EXPECT_EQ(c.sock.GetDataLength(), k.withHead - dropNow);
        EXPECT_EQ(c.sock.GetIgnoreBytes(), left);
        EXPECT_EQ(c.sock.GetNewDataOffset(), 0);

        size_t sent = static_cast<size_t>(k.withHead);
        for (const int32_t ch : k.chunks) {
            c.server.Send(body.substr(sent, static_cast<size_t>(ch)));
            sent += static_cast<size_t>(ch);
            const int64_t drop = std::min<int64_t>(left, ch);
            left -= drop;
            EXPECT_EQ(c.sock.Recv(), ch - drop);
            EXPECT_EQ(c.sock.GetIgnoreBytes(), left);
            EXPECT_FALSE(c.sock.IsOver());
        }
        c.server.ShutdownWrite();
        EXPECT_EQ(c.sock.Recv(), 0);
        EXPECT_TRUE(c.sock.IsOver());
        EXPECT_TRUE(DataOf(c.sock) == body.substr(static_cast<size_t>(skip)));
        EXPECT_EQ(log.Count("CLmDownloadSocket::Recv nRecv:" + std::to_string(total) +
                            " m_NeedDownloadBytes:" + std::to_string(total)),
                  1);
        log.Clear();
    }
}

// Large body receives bring the same bytes in the same 1 MiB pieces, with the
// same skip and the same log lines, as 2 KiB receives; only the receive calls
// are fewer. The body arrives all at once, so that receives are as large as
// they may be, and its end does not meet a piece boundary.
TEST_F(DownloadSocketTest, LargeBodyReceivesKeepPiecesSkipAndLogLines) {
    const int64_t skip = 100000;
    const std::string body = Body(3 * static_cast<size_t>(kMiB) + 200000);
    const std::string head = Head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n");
    struct Run {
        std::vector<std::string> pieces;  // the data buffer at every full buffer, then at the end
        std::vector<std::string> lines;
        int32_t largest = 0;              // largest Recv result
        int receives = 0;
    };
    auto transfer = [&](bool large) {
        Run r;
        Connection c;
        c.sock.SetLargeBodyReceives(large);
        c.sock.SetNeedDownloadBytes(static_cast<int64_t>(body.size()) - skip);
        c.server.PostSend(head + body);
        c.server.PostShutdownWrite();
        EXPECT_TRUE(c.RecvHead());
        c.sock.SetIgnoreData(skip);
        for (;;) {
            const int n = c.sock.Recv();
            EXPECT_GE(n, 0);
            if (n < 0) break;
            ++r.receives;
            r.largest = std::max(r.largest, n);
            if (c.sock.IsOver()) {
                r.pieces.push_back(DataOf(c.sock));
                break;
            }
            if (c.sock.IsBufferFull()) r.pieces.push_back(DataOf(c.sock));
        }
        c.server.WaitIdle();
        r.lines = log.Lines();
        log.Clear();
        return r;
    };
    const Run small = transfer(false);
    const Run large = transfer(true);
    EXPECT_LE(small.largest, CLmDownloadSocket::kRecvBufferSize);
    EXPECT_LE(large.largest, CLmDownloadSocket::kLargeRecvSize);
    EXPECT_GT(large.largest, CLmDownloadSocket::kRecvBufferSize);
    EXPECT_LT(large.receives, small.receives);
    ASSERT_EQ(large.pieces.size(), 4u);
    for (size_t i = 0; i + 1 < large.pieces.size(); ++i) EXPECT_EQ(large.pieces[i].size(), static_cast<size_t>(kMiB));
    std::string joined;
    for (const auto& p : large.pieces) joined += p;
    EXPECT_TRUE(joined == body.substr(static_cast<size_t>(skip)));
    EXPECT_TRUE(large.pieces == small.pieces);
    EXPECT_EQ(large.lines, small.lines);
}

// The end of the stream: over with enough body bytes, otherwise a failure
// with the early-end error. Content-Length texts are read the way the request
// procedures read them.
TEST_F(DownloadSocketTest, EndOfStreamWithAndWithoutEnoughBytes) {
    const struct {
        const char* contentLength;  // need, as a procedure reads it
        int64_t skip;
        int32_t bodySent;
        bool over;
    } cases[] = {
        {"0", 0, 0, true},
        {"0", 0, 7, true},
        {"10", 0, 10, true},
        {"10", 0, 9, false},
        {"10", 5, 15, true},
        {"10", 5, 14, false},
        {"-5", 0, 0, true},
        {"99999999999999999999999", 0, 3, false},
        {"9223372036854775807", 1000, 3, false},
        {"", 0, 0, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.contentLength << " skip " << k.skip << " sent " << k.bodySent);
        Connection c;
        c.server.Send(Head("200 OK", std::string("Content-Length: ") + k.contentLength + "\r\n") +
                      Body(static_cast<size_t>(k.bodySent)));
        c.server.ShutdownWrite();
        ASSERT_TRUE(c.RecvHead());
        const int64_t need = StringToInt64(c.sock.GetResponseHeadMap().at("Content-Length").c_str(), 10);
        c.sock.SetNeedDownloadBytes(need);
        if (k.skip != 0) c.sock.SetIgnoreData(k.skip);
        log.Clear();
        platform::SetLastSocketError(0);
        int n = 0;
        do {
            n = c.sock.Recv();
        } while (n > 0 || (n == 0 && !c.sock.IsOver()));
        EXPECT_EQ(c.sock.IsOver(), k.over);
        const int64_t nRecv = c.sock.GetTotalRecv() - c.sock.GetResponseHeadLength();
        EXPECT_EQ(nRecv, k.bodySent);
        std::vector<std::string> lines = {
            "CLmDownloadSocket::Recv == 0",
            "CLmDownloadSocket::Recv nRecv:" + std::to_string(nRecv) +
                " m_NeedDownloadBytes:" + std::to_string(c.sock.GetNeedDownloadBytes()),
        };
        if (k.over) {
            EXPECT_EQ(n, 0);
            lines.push_back("CLmDownloadSocket::Recv Is Over");
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorEarlyEnd);
            lines.push_back("CLmDownloadSocket::Recv Is Not Over");
        }
        EXPECT_EQ(log.Lines(), lines);
    }
}

TEST_F(DownloadSocketTest, EndOfStreamBeforeTheHeadIsComplete) {
    Connection c;
    c.server.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
    c.server.ShutdownWrite();
    EXPECT_FALSE(c.RecvHead());
    EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorEarlyEnd);
    EXPECT_FALSE(c.sock.IsOver());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CLmDownloadSocket::Recv == 0",
                                                      "CLmDownloadSocket::Recv Is Not Over"}));
}

TEST_F(DownloadSocketTest, ReceiveTimeOutLeavesTheConnectionUsable) {
    Connection c;
    ASSERT_TRUE(c.sock.SetRecvTimeout(100));
    EXPECT_EQ(c.sock.Recv(), -1);
    EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorTimedOut);
    EXPECT_TRUE(log.Lines().empty());
    c.server.Send(Head("200 OK") + "xy");
    ASSERT_TRUE(c.RecvHead());
    EXPECT_EQ(DataOf(c.sock), "xy");
    EXPECT_EQ(c.sock.Recv(), -1);
    EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorTimedOut);
    EXPECT_FALSE(c.sock.IsOver());
}

// An abort from another thread while a receive blocks (no time-out) ends it
// with a failure, not with an end of stream that could pass for a complete
// transfer; the descriptor stays with the object until Close.
TEST_F(DownloadSocketTest, AbortFromAnotherThreadWhileAReceiveBlocks) {
    for (const bool inHead : {false, true}) {
        SCOPED_TRACE(inHead);
        Connection c;
        if (!inHead) {
            c.server.Send(Head("200 OK", "Content-Length: 0\r\n"));
            ASSERT_TRUE(c.RecvHead());
        }
        ASSERT_TRUE(c.sock.SetRecvTimeout(0));
        log.Clear();
        const platform::SOCKET fd = c.sock.GetSocket();
        std::thread aborter([fd] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(platform::AbortSocket(fd), 0);
        });
        EXPECT_EQ(c.sock.Recv(), -1);
        EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorInterrupted);
        aborter.join();
        EXPECT_FALSE(c.sock.IsOver());
        EXPECT_TRUE(log.Lines().empty());
        // Later calls fail the same way; nothing was released behind the
        // object's back.
        EXPECT_EQ(c.sock.Recv(), -1);
        EXPECT_EQ(c.sock.Send(), -1);
        EXPECT_EQ(log.Count("CLmDownloadSocket::Send error:10004"), 1);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(c.sock.GetSocket(), fd);
        c.sock.Close();
        EXPECT_EQ(c.sock.GetSocket(), platform::kInvalidSocket);
        EXPECT_EQ(platform::AbortSocket(fd), -1);
        EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorNotSocket);
    }
}

TEST_F(DownloadSocketTest, AbortBeforeConnectFailsTheConnect) {
    ScriptedServer server;
    CLmDownloadSocket sock;
    ASSERT_NE(sock.CreateSocket(), -1);
    ASSERT_EQ(platform::AbortSocket(sock.GetSocket()), 0);
    const sockaddr_in addr = server.Address();
    EXPECT_EQ(sock.Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, 1), -1);
    EXPECT_EQ(log.Count("CLmDownloadSocket::Connect ERROR:10004"), 1);
}

TEST_F(DownloadSocketTest, ConnectTriesAgainAfterAPause) {
    // A bound socket that does not listen: connects to it are refused, and
    // nobody else can take the port meanwhile.
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);

    CLmDownloadSocket sock;
    ASSERT_NE(sock.CreateSocket(), -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock.Connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, 2), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorConnectionRefused);
    EXPECT_EQ(log.Count("CLmDownloadSocket::Connect ERROR:10061"), 2);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));  // the pause follows every failed attempt
    ::close(blocker);
}

TEST_F(DownloadSocketTest, MalformedHeadsFailWithoutOverrun) {
    const struct {
        const char* name;
        std::string bytes;
        bool fails;
    } cases[] = {
        {"no end within the limit", std::string(70000, 'a'), true},
        {"a 0 byte inside the head", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\nbody", 31), true},
        {"a 0 byte at the start", std::string("\0HTTP/1.1 200 OK\r\n\r\n", 20), true},
        {"a 0 byte right after the head", std::string("HTTP/1.1 200 OK\r\n\r\n\0\0x", 22), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c;
        c.server.PostSend(k.bytes);
        c.server.PostShutdownWrite();
        const bool head = c.RecvHead();
        EXPECT_EQ(head, !k.fails);
        if (k.fails) {
            EXPECT_EQ(GetLastSocketError(), platform::kSocketErrorMessageSize);
            EXPECT_LE(c.sock.GetResponseHeadLength(), CLmDownloadSocket::kMaxResponseHeadLength);
        } else {
            EXPECT_EQ(DataOf(c.sock), std::string("\0\0x", 3));
        }
    }
    EXPECT_EQ(log.Count("CLmDownloadSocket::Recv ResponseHead too long:65536"), 1);
    EXPECT_EQ(log.Count("CLmDownloadSocket::Recv ResponseHead has a 0 byte"), 2);
}

TEST_F(DownloadSocketTest, HeadLengthLimitIsExact) {
    for (const int64_t length : {CLmDownloadSocket::kMaxResponseHeadLength, CLmDownloadSocket::kMaxResponseHeadLength + 1}) {
        SCOPED_TRACE(length);
        const std::string start = "HTTP/1.1 200 OK\r\nX: ";
        const std::string head = start + std::string(static_cast<size_t>(length) - start.size() - 4, 'v') + "\r\n\r\n";
        ASSERT_EQ(static_cast<int64_t>(head.size()), length);
        Connection c;
        c.server.PostSend(head + "tail");
        const bool ok = c.RecvHead();
        EXPECT_EQ(ok, length <= CLmDownloadSocket::kMaxResponseHeadLength);
        if (ok) {
            EXPECT_EQ(c.sock.GetResponseHead(), head);
            EXPECT_EQ(c.sock.GetStatusCode(), 200);
        }
    }
}

TEST_F(DownloadSocketTest, StatusLineWithoutACodeIsRejected) {
    for (const char* first : {"HTTP/1.1", "garbage", "HTTP/1.1 OK"}) {
        SCOPED_TRACE(first);
        Connection c;
        c.server.Send(std::string(first) + "\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(c.RecvHead());
        EXPECT_EQ(c.sock.GetStatusCode(), 0);
        EXPECT_FALSE(IsAcceptedStatusCode(c.sock.GetStatusCode()));
    }
    Connection c;
    c.server.Send("\r\n\r\n");
    ASSERT_TRUE(c.RecvHead());
    EXPECT_EQ(c.sock.GetStatusCode(), 0);
    EXPECT_TRUE(c.sock.GetResponseHeadMap().empty());
}

// A caller that does not check the head after every Recv gets a complete
// head and no bytes from outside the receive buffer.
TEST_F(DownloadSocketTest, LateHeadCheckStaysInsideTheBuffers) {
    Connection c;
    c.server.Send(Head("200 OK") + "abc");
    EXPECT_EQ(c.sock.Recv(), 22);
    c.server.Send("defg");
    EXPECT_EQ(c.sock.Recv(), 4);
    ASSERT_TRUE(c.sock.CheckResponseHead());
    EXPECT_EQ(c.sock.GetResponseHead(), Head("200 OK"));
    EXPECT_LE(c.sock.GetDataLength(), 4);
    // A second check changes nothing.
    const std::string data = DataOf(c.sock);
    EXPECT_TRUE(c.sock.CheckResponseHead());
    EXPECT_EQ(DataOf(c.sock), data);
}

}  // namespace
}  // namespace lmvod
