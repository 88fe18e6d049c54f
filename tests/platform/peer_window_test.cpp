// The peer-window query over real abstract Unix sockets: against the
// stand-in's peer window, and against small peers of the test's own that
// misbehave in the ways a time-out and a failure must be told apart by.
#include "platform/peer_window.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/standin_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lmvod::platform {
namespace {

constexpr uint32_t kPortMessage = 1233;
constexpr int kLimitMs = 200;

std::string UniqueName(const char* what) {
    static int counter = 0;
    return std::string("lmvod-peer-test-") + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

// The abstract address named exactly name (no terminator counted).
struct AbstractAddress {
    explicit AbstractAddress(const std::string& name) {
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
    sockaddr_un address{};
    socklen_t length = 0;
};

// A listening socket at that address.
int Listen(const std::string& name, int backlog = 4) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const AbstractAddress address(name);
    if (fd < 0 || ::bind(fd, address.get(), address.length) != 0 || ::listen(fd, backlog) != 0) {
        ADD_FAILURE() << "cannot listen on " << name << ": " << std::strerror(errno);
    }
    return fd;
}

// Reads exactly size bytes; false when the other side ends first.
bool ReadAll(int fd, unsigned char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

TEST(PeerWindow, StandInAnswersThePortQuery) {
    test_support::ScopedEnv secret("LMVOD_ACCESS_SECRET", "Pe3rWin");
    test_support::TempDir titles;  // no titles: only the peer window is asked
    itest::StandInProcess standIn;
    const std::string error = standIn.Start(titles.Path().string(), {});
    ASSERT_EQ(error, "");
    const std::string& name = standIn.GetPorts().peerName;
    ASSERT_FALSE(name.empty());

    int64_t answer = -1;
    EXPECT_EQ(QueryPeerWindow(name, kPortMessage, 0, 0, kLimitMs, &answer), PeerQueryResult::kAnswered);
    EXPECT_EQ(answer, standIn.GetPorts().ruvo);
    answer = -1;
    EXPECT_EQ(QueryPeerWindow(name, 77, 0, 0, kLimitMs, &answer), PeerQueryResult::kAnswered);
    EXPECT_EQ(answer, 0) << "other messages are answered 0";
    EXPECT_EQ(QueryPeerWindow(name + "X", kPortMessage, 0, 0, kLimitMs, &answer), PeerQueryResult::kNotFound)
        << "the name must match exactly";
    EXPECT_EQ(standIn.Stop(), 0);
    EXPECT_EQ(QueryPeerWindow(name, kPortMessage, 0, 0, kLimitMs, &answer), PeerQueryResult::kNotFound)
        << "gone with its process";
}

TEST(PeerWindow, NobodyListeningIsNotFound) {
    int64_t answer = 5;
    EXPECT_EQ(QueryPeerWindow(UniqueName("none"), kPortMessage, 0, 0, kLimitMs, &answer),
              PeerQueryResult::kNotFound);
    EXPECT_EQ(answer, 5) << "untouched";
    EXPECT_EQ(QueryPeerWindow("", kPortMessage, 0, 0, kLimitMs, &answer), PeerQueryResult::kNotFound);
}

TEST(PeerWindow, RequestAndAnswerAreLittleEndian64BitIntegers) {
    const std::string name = UniqueName("echo");
    const int listener = Listen(name);
    unsigned char request[24] = {};
    bool gotRequest = false;
    std::thread peer([&] {
        const int conn = ::accept(listener, nullptr, nullptr);
        gotRequest = ReadAll(conn, request, sizeof request);
        const unsigned char answer[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // -2
        EXPECT_EQ(::send(conn, answer, sizeof answer, MSG_NOSIGNAL), 8);
        ::close(conn);
    });
    int64_t answer = 0;
    EXPECT_EQ(QueryPeerWindow(name, 0x01020304u, 0x1122334455667788u, 0xF0u, kLimitMs, &answer),
              PeerQueryResult::kAnswered);
    peer.join();
    ::close(listener);
    EXPECT_EQ(answer, -2);
    ASSERT_TRUE(gotRequest);
    const std::vector<unsigned char> expected = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0,
                                                 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                                 0xF0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<unsigned char>(request, request + 24), expected);
}

// Peers that take the connection and then misbehave.
struct Misbehaviour {
    const char* name;
    bool accept;                 // accepts the connection at all
    int answerBytes;             // bytes of the answer sent before closing; -1: keeps silent and open
    bool backlogFull;            // another client already fills its queue of connections
    PeerQueryResult expected;
};

const Misbehaviour kMisbehaviours[] = {
    {"NeverAccepts", false, -1, false, PeerQueryResult::kTimedOut},
    {"NeverAcceptsAndQueueIsFull", false, -1, true, PeerQueryResult::kTimedOut},
    {"ReadsButNeverAnswers", true, -1, false, PeerQueryResult::kTimedOut},
    {"ClosesWithoutAnswer", true, 0, false, PeerQueryResult::kFailed},
    {"AnswersTooShort", true, 4, false, PeerQueryResult::kFailed},
};

void PrintTo(const Misbehaviour& how, std::ostream* out) {
    *out << how.name;
}

class PeerMisbehaves : public testing::TestWithParam<Misbehaviour> {};

TEST_P(PeerMisbehaves, IsATimeOutOrAFailure) {
    const Misbehaviour& how = GetParam();
    const std::string name = UniqueName("odd");
    const int listener = Listen(name, how.backlogFull ? 0 : 4);
    const int filler = how.backlogFull ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (how.backlogFull) {
        const AbstractAddress address(name);
        ASSERT_EQ(::connect(filler, address.get(), address.length), 0);
    }
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::thread peer([&] {
        if (!how.accept) return;
        const int conn = ::accept(listener, nullptr, nullptr);
        unsigned char request[24];
        ReadAll(conn, request, sizeof request);
        if (how.answerBytes >= 0) {
            const unsigned char answer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            ::send(conn, answer, static_cast<size_t>(how.answerBytes), MSG_NOSIGNAL);
        } else {
            char c;
            while (::read(stop[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        ::close(conn);
    });

    const auto start = std::chrono::steady_clock::now();
    int64_t answer = 9;
    EXPECT_EQ(QueryPeerWindow(name, kPortMessage, 0, 0, kLimitMs, &answer), how.expected);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (how.expected == PeerQueryResult::kTimedOut) {
        EXPECT_GE(elapsed, std::chrono::milliseconds(kLimitMs));
    }
    EXPECT_EQ(answer, 9) << "no answer is reported";

    ::close(stop[1]);  // ends a silent peer
    peer.join();
    ::close(stop[0]);
    if (filler >= 0) ::close(filler);
    ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerMisbehaves, testing::ValuesIn(kMisbehaviours),
                         [](const testing::TestParamInfo<Misbehaviour>& peer) { return peer.param.name; });

}  // namespace
}  // namespace lmvod::platform
