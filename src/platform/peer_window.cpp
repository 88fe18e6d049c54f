/*
 * Sends one 24-byte request to a local stream socket and waits for an 8-byte reply. The socket is
 * non-blocking, so when a send or receive cannot proceed the code goes to WaitReady, which polls
 * against one deadline fixed before the socket is opened. A time-out seen in any of those waits
 * overrides whatever outcome had been reached.
 */
#include "platform/peer_window.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace lmvod::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because poll takes a negative timeout as "wait forever". Fractions are cut off, so
// 0.9 ms left gives 0 and poll merely checks once.
int MillisecondsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Shifting makes the byte order independent of the host: 0x0102 is stored as 02 01 followed by six
// zeros.
void PutLittleEndian(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Waits until s is ready for events or the time is up; false on time-out or
// error.
bool WaitReady(int s, short events, Clock::time_point end, bool* timedOut) {
    for (;;) {
        pollfd p{s, events, 0};
        const int n = poll(&p, 1, MillisecondsLeft(end));
        if (n > 0) return true;
        if (n == 0) {
            *timedOut = true;
            return false;
        }
        // A signal only restarts the wait, and the time left is computed anew, so repeated signals
        // cannot extend the limit.
        if (errno != EINTR) return false;
    }
}

}  // namespace

PeerQueryResult QueryPeerWindow(const std::string& title, uint32_t message, uint64_t wParam,
                                uint64_t lParam, int timeoutMs, int64_t* result) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (title.empty() || title.size() + 1 > sizeof address.sun_path) return PeerQueryResult::kNotFound;
    // Abstract namespace: a leading zero byte, then the name without a
    // terminator.
    std::memcpy(address.sun_path + 1, title.data(), title.size());
    // Abstract names are delimited by length, not by a terminator, so counting the unused tail of
    // sun_path would name a different endpoint. For "abc" the path part is 1 + 3 bytes.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + title.size());

    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return PeerQueryResult::kFailed;
    PeerQueryResult outcome = PeerQueryResult::kFailed;
    bool timedOut = false;
    // Runs once; a break at this level leads to the shared close below. A break in the inner loops
    // leaves just that loop, hence the size checks after them.
    do {
        if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            if (errno == ECONNREFUSED || errno == ENOENT) {
                outcome = PeerQueryResult::kNotFound;
                break;
            }
            if (errno != EAGAIN && errno != EINPROGRESS) break;
            if (!WaitReady(s, POLLOUT, end, &timedOut)) break;
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                if (error == ECONNREFUSED) outcome = PeerQueryResult::kNotFound;
                break;
            }
        }
        uint8_t request[24];
        PutLittleEndian(request, message);
        PutLittleEndian(request + 8, wParam);
        PutLittleEndian(request + 16, lParam);
        size_t sent = 0;
        while (sent < sizeof request) {
            // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default
            // ends this process.
            const ssize_t n = send(s, request + sent, sizeof request - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!WaitReady(s, POLLOUT, end, &timedOut)) break;
            } else {
                break;
            }
        }
        if (sent < sizeof request) break;
        uint8_t answer[8];
        size_t got = 0;
        while (got < sizeof answer) {
            const ssize_t n = recv(s, answer + got, sizeof answer - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!WaitReady(s, POLLIN, end, &timedOut)) break;
            } else {
                break;  // closed without a whole answer
            }
        }
        if (got < sizeof answer) break;
        uint64_t value = 0;
        // Starts at the highest byte, undoing the little-endian order; eight FF bytes become -1
        // after the cast.
        for (int i = 7; i >= 0; --i) value = (value << 8) | answer[i];
        if (result) *result = static_cast<int64_t>(value);
        outcome = PeerQueryResult::kAnswered;
    } while (false);
    close(s);
    return timedOut ? PeerQueryResult::kTimedOut : outcome;
}

}  // namespace lmvod::platform
