// Sockets of the POSIX home (sockets.h): descriptors, keep-alive and the
// receive time-out as socket options, errno read as the Windows Sockets
// numbers the transfer code was written for. The table of live sockets, the
// addresses and the name look-ups are shared with the other home
// (socket_common.cpp).
#include "platform/sockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_table.h"

namespace lmvod::platform {

namespace {

using socket_table::CheckUsable;
using socket_table::FailureOf;
using socket_table::Register;
using socket_table::SocketState;
using socket_table::StateOf;

void SetFromErrno() {
    SetLastSocketError(SocketErrorFromErrno(errno));
}

}  // namespace

// The socket error for a getaddrinfo result (errno for EAI_SYSTEM).
int socket_table::ResolverError(int rc) {
    switch (rc) {
        case EAI_NONAME: return kSocketErrorHostNotFound;
        case EAI_AGAIN: return kSocketErrorTryAgain;
#ifdef EAI_NODATA
        case EAI_NODATA: return kSocketErrorNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return kSocketErrorNoData;
#endif
        case EAI_SYSTEM: return SocketErrorFromErrno(errno);
        default: return kSocketErrorNoRecovery;
    }
}

int StartupSocketLibrary(uint16_t requestedVersion, SocketLibraryInfo* info) {
    const int major = requestedVersion & 0xFF;
    const int minor = requestedVersion >> 8;
    if (info != nullptr) info->wHighVersion = kSocketVersion22;
    if (major < 1) {
        if (info != nullptr) info->wVersion = kSocketVersion22;
        return kSocketErrorVersionNotSupported;
    }
    const bool above = major > 2 || (major == 2 && minor > 2);
    if (info != nullptr) info->wVersion = above ? kSocketVersion22 : requestedVersion;
    return 0;
}

int CleanupSocketLibrary() {
    return 0;
}

SOCKET CreateTcpSocket(int family) {
    const SOCKET s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        SetFromErrno();
        return kInvalidSocket;
    }
    Register(s);
    return s;
}

int CreateSocketPair(SOCKET pair[2]) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        SetFromErrno();
        return -1;
    }
    Register(fds[0]);
    Register(fds[1]);
    pair[0] = fds[0];
    pair[1] = fds[1];
    return 0;
}

int SetKeepAlive(SOCKET s, int on) {
    if (!CheckUsable(s)) return -1;
    const int value = on ? 1 : 0;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) != 0) {
        SetFromErrno();
        return -1;
    }
    return 0;
}

int SetReceiveTimeout(SOCKET s, int milliseconds) {
    if (!CheckUsable(s)) return -1;
    timeval tv{};
    if (milliseconds > 0) {
        tv.tv_sec = milliseconds / 1000;
        tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    }
    if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        SetFromErrno();
        return -1;
    }
    return 0;
}

int ConnectSocket(SOCKET s, const sockaddr* address, socklen_t length) {
    if (!CheckUsable(s)) return -1;
    if (::connect(s, address, length) == 0) return 0;
    if (errno != EINTR) {
        SetFromErrno();
        return -1;
    }
    // An interrupted connect goes on in the background; wait for its end.
    pollfd pfd{s, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0) {
        if (errno != EINTR) {
            SetFromErrno();
            return -1;
        }
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        SetFromErrno();
        return -1;
    }
    if (soError != 0) {
        SetLastSocketError(SocketErrorFromErrno(soError));
        return -1;
    }
    if (!CheckUsable(s)) return -1;
    return 0;
}

int SendSocket(SOCKET s, const void* data, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        SetLastSocketError(kSocketErrorInvalid);
        return -1;
    }
    for (;;) {
        const ssize_t n = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        const int err = errno;
        if (StateOf(s) == SocketState::kAborted) {
            SetLastSocketError(kSocketErrorInterrupted);
        } else {
            SetLastSocketError(SocketErrorFromErrno(err));
        }
        return -1;
    }
}

int RecvSocket(SOCKET s, void* buffer, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        SetLastSocketError(kSocketErrorInvalid);
        return -1;
    }
    for (;;) {
        const ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), 0);
        const int err = errno;
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && err == EINTR) continue;
        // An abort shuts the socket down, which ends a blocked receive like
        // an end of stream would; tell the two apart through the table. The
        // same goes for a close from another thread.
        if (const int failure = FailureOf(s, 0); failure != 0) {
            SetLastSocketError(failure);
            return -1;
        }
        if (n == 0) return 0;
        SetLastSocketError((err == EAGAIN || err == EWOULDBLOCK) ? kSocketErrorTimedOut
                                                                  : SocketErrorFromErrno(err));
        return -1;
    }
}

int CloseSocket(SOCKET s) {
    // Shut down first: close() alone would not wake a receive that another
    // thread has blocked on s (which then fails with kSocketErrorNotSocket).
    // Closing from another thread is still no substitute for AbortSocket,
    // since the owner's own close may then meet a reused number. close() does
    // not block on a socket without SO_LINGER.
    return socket_table::Forget(s, [s] {
        ::shutdown(s, SHUT_RDWR);
        if (::close(s) != 0 && errno != EINTR) {
            SetFromErrno();
            return -1;
        }
        return 0;
    });
}

int AbortSocket(SOCKET s) {
    // The shutdown wakes a receive blocked on s; it fails with ENOTCONN on a
    // socket that is not connected yet, which the mark covers.
    return socket_table::MarkAborted(s, [s] { ::shutdown(s, SHUT_RDWR); });
}

}  // namespace lmvod::platform
