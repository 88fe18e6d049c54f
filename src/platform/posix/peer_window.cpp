// The peer-window query (see peer_window.h): one non-blocking connection to
// the abstract socket named after the title, and one request and answer on
// it, every step waited for with poll against one deadline.
#include "platform/peer_window.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace lmvod::platform {

namespace {

int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Closes the descriptor when the query ends, however it ends.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until fd is ready for events or the deadline passes.
Wait WaitFor(int fd, short events, int64_t deadline) {
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return Wait::kTimedOut;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return Wait::kReady;  // errors and hang-ups show in the next call
        if (n == 0) return Wait::kTimedOut;
        if (errno != EINTR) return Wait::kFailed;
    }
}

PeerQueryResult ToResult(Wait wait) {
    return wait == Wait::kTimedOut ? PeerQueryResult::kTimedOut : PeerQueryResult::kFailed;
}

void PutLittleEndian(uint64_t value, unsigned char* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

// Connects to the abstract name. A peer whose backlog is full is a peer that
// does not answer: the connect is tried again until the deadline.
PeerQueryResult Connect(int fd, const std::string& name, int64_t deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The abstract namespace: a leading 0 byte, then the name without a
    // terminator; the name's length is given by the address length alone.
    if (name.empty() || name.size() > sizeof(address.sun_path) - 1) return PeerQueryResult::kNotFound;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return PeerQueryResult::kAnswered;
        switch (errno) {
            case EINTR:
                continue;
            case ECONNREFUSED:
            case ENOENT:
                return PeerQueryResult::kNotFound;
            case EAGAIN:
                if (NowMs() >= deadline) return PeerQueryResult::kTimedOut;
                ::usleep(1000);
                continue;
            case EINPROGRESS: {
                const Wait wait = WaitFor(fd, POLLOUT, deadline);
                if (wait != Wait::kReady) return ToResult(wait);
                int error = 0;
                socklen_t size = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return PeerQueryResult::kFailed;
                if (error == 0) return PeerQueryResult::kAnswered;
                return error == ECONNREFUSED || error == ENOENT ? PeerQueryResult::kNotFound
                                                                : PeerQueryResult::kFailed;
            }
            default:
                return PeerQueryResult::kFailed;
        }
    }
}

}  // namespace

// A limit of 0 or less leaves no time to wait: only an answer that is
// already there counts. *result is written only for kAnswered.
PeerQueryResult QueryPeerWindow(const std::string& title, uint32_t message, uint64_t wParam, uint64_t lParam,
                                int timeoutMs, int64_t* result) {
    // The clock is read in whole milliseconds; one more keeps the limit from
    // ending up to a millisecond short of the time the caller granted.
    const int64_t deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0) + 1;
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return PeerQueryResult::kFailed;
    if (const PeerQueryResult connected = Connect(socket.fd(), title, deadline);
        connected != PeerQueryResult::kAnswered) {
        return connected;
    }

    unsigned char request[24];
    PutLittleEndian(message, request);
    PutLittleEndian(wParam, request + 8);
    PutLittleEndian(lParam, request + 16);
    size_t sent = 0;
    while (sent < sizeof request) {
        const ssize_t n = ::send(socket.fd(), request + sent, sizeof request - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const Wait wait = WaitFor(socket.fd(), POLLOUT, deadline); wait != Wait::kReady) return ToResult(wait);
        } else if (errno != EINTR) {
            return PeerQueryResult::kFailed;
        }
    }

    unsigned char answer[8];
    size_t received = 0;
    while (received < sizeof answer) {
        const ssize_t n = ::recv(socket.fd(), answer + received, sizeof answer - received, 0);
        if (n > 0) {
            received += static_cast<size_t>(n);
        } else if (n == 0) {
            return PeerQueryResult::kFailed;  // closed before a whole answer
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const Wait wait = WaitFor(socket.fd(), POLLIN, deadline); wait != Wait::kReady) return ToResult(wait);
        } else if (errno != EINTR) {
            return PeerQueryResult::kFailed;
        }
    }
    if (result != nullptr) *result = static_cast<int64_t>(GetLittleEndian(answer));
    return PeerQueryResult::kAnswered;
}

}  // namespace lmvod::platform
