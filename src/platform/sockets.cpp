#include "platform/sockets.h"

#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace lmvod::platform {

namespace {

thread_local int t_lastSocketError = 0;

// The live sockets made here, each with its aborted mark. See sockets.h for
// why aborts go through this table instead of closing.
struct SocketTable {
    std::mutex mutex;
    std::unordered_map<SOCKET, bool> aborted;
};

SocketTable& Table() {
    static SocketTable* table = new SocketTable;  // never destroyed: usable from any static destructor
    return *table;
}

void Register(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.aborted[s] = false;
}

enum class SocketState { kUnknown, kLive, kAborted };

SocketState StateOf(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.aborted.find(s);
    if (it == t.aborted.end()) return SocketState::kUnknown;
    return it->second ? SocketState::kAborted : SocketState::kLive;
}

// Fails the calling operation when s is not usable; true when it may go on.
bool CheckUsable(SOCKET s) {
    switch (StateOf(s)) {
        case SocketState::kLive:
            return true;
        case SocketState::kAborted:
            t_lastSocketError = kSocketErrorInterrupted;
            return false;
        case SocketState::kUnknown:
            break;
    }
    t_lastSocketError = kSocketErrorNotSocket;
    return false;
}

void SetFromErrno() {
    t_lastSocketError = SocketErrorFromErrno(errno);
}

}  // namespace

int GetLastSocketError() {
    return t_lastSocketError;
}

void SetLastSocketError(int error) {
    t_lastSocketError = error;
}

int SocketErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return kSocketErrorInterrupted;
        case EBADF:
        case ENOTSOCK: return kSocketErrorNotSocket;
        case EACCES:
        case EPERM: return kSocketErrorAccess;
        case EFAULT: return kSocketErrorFault;
        case EINVAL: return kSocketErrorInvalid;
        case EMFILE:
        case ENFILE: return kSocketErrorTooManyOpen;
        case EAGAIN: return kSocketErrorWouldBlock;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK: return kSocketErrorWouldBlock;
#endif
        case EINPROGRESS: return kSocketErrorInProgress;
        case EALREADY: return kSocketErrorAlready;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return kSocketErrorMessageSize;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return kSocketErrorNoProtocolOption;
        case EPROTONOSUPPORT: return kSocketErrorProtocolNotSupported;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return kSocketErrorNotSupported;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return kSocketErrorAddressFamily;
        case EADDRINUSE: return kSocketErrorAddressInUse;
        case EADDRNOTAVAIL: return kSocketErrorAddressNotAvailable;
        case ENETDOWN: return kSocketErrorNetworkDown;
        case ENETUNREACH: return kSocketErrorNetworkUnreachable;
        case ENETRESET: return kSocketErrorNetworkReset;
        case ECONNABORTED: return kSocketErrorConnectionAborted;
        case ECONNRESET:
        case EPIPE: return kSocketErrorConnectionReset;
        case ENOBUFS:
        case ENOMEM: return kSocketErrorNoBuffers;
        case EISCONN: return kSocketErrorIsConnected;
        case ENOTCONN: return kSocketErrorNotConnected;
        case ESHUTDOWN: return kSocketErrorShutdown;
        case ETIMEDOUT: return kSocketErrorTimedOut;
        case ECONNREFUSED: return kSocketErrorConnectionRefused;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return kSocketErrorHostDown;
        case EHOSTUNREACH: return kSocketErrorHostUnreachable;
        default: return err;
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

SOCKET CreateTcpSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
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
        t_lastSocketError = SocketErrorFromErrno(soError);
        return -1;
    }
    if (!CheckUsable(s)) return -1;
    return 0;
}

int SendSocket(SOCKET s, const void* data, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        t_lastSocketError = kSocketErrorInvalid;
        return -1;
    }
    for (;;) {
        const ssize_t n = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        const int err = errno;
        if (StateOf(s) == SocketState::kAborted) {
            t_lastSocketError = kSocketErrorInterrupted;
        } else {
            t_lastSocketError = SocketErrorFromErrno(err);
        }
        return -1;
    }
}

int RecvSocket(SOCKET s, void* buffer, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        t_lastSocketError = kSocketErrorInvalid;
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
        switch (StateOf(s)) {
            case SocketState::kAborted:
                t_lastSocketError = kSocketErrorInterrupted;
                return -1;
            case SocketState::kUnknown:
                t_lastSocketError = kSocketErrorNotSocket;
                return -1;
            case SocketState::kLive:
                break;
        }
        if (n == 0) return 0;
        t_lastSocketError = (err == EAGAIN || err == EWOULDBLOCK) ? kSocketErrorTimedOut
                                                                  : SocketErrorFromErrno(err);
        return -1;
    }
}

int CloseSocket(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.aborted.find(s);
    if (it == t.aborted.end()) {
        t_lastSocketError = kSocketErrorNotSocket;
        return -1;
    }
    t.aborted.erase(it);
    // Shut down first: close() alone would not wake a receive that another
    // thread has blocked on s (which then fails with kSocketErrorNotSocket).
    // Closing from another thread is still no substitute for AbortSocket,
    // since the owner's own close may then meet a reused number. Closed under
    // the lock, so that no abort can reach the number once it is free to be
    // handed out again; close() does not block on a socket without SO_LINGER.
    ::shutdown(s, SHUT_RDWR);
    if (::close(s) != 0 && errno != EINTR) {
        SetFromErrno();
        return -1;
    }
    return 0;
}

int AbortSocket(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.aborted.find(s);
    if (it == t.aborted.end()) {
        t_lastSocketError = kSocketErrorNotSocket;
        return -1;
    }
    it->second = true;
    // Wakes a receive blocked on s; fails with ENOTCONN on a socket that is
    // not connected yet, which the mark covers.
    ::shutdown(s, SHUT_RDWR);
    return 0;
}

bool ResolveHostIPv4(const std::string& host, in_addr* address) {
    if (host.empty() || host.find('\0') != std::string::npos || address == nullptr) {
        t_lastSocketError = kSocketErrorHostNotFound;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        switch (rc) {
            case EAI_NONAME: t_lastSocketError = kSocketErrorHostNotFound; break;
            case EAI_AGAIN: t_lastSocketError = kSocketErrorTryAgain; break;
#ifdef EAI_NODATA
            case EAI_NODATA: t_lastSocketError = kSocketErrorNoData; break;
#endif
#ifdef EAI_ADDRFAMILY
            case EAI_ADDRFAMILY: t_lastSocketError = kSocketErrorNoData; break;
#endif
            case EAI_SYSTEM: SetFromErrno(); break;
            default: t_lastSocketError = kSocketErrorNoRecovery; break;
        }
        return false;
    }
    bool found = false;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
            found = true;
            break;
        }
    }
    ::freeaddrinfo(list);
    if (!found) t_lastSocketError = kSocketErrorNoData;
    return found;
}

}  // namespace lmvod::platform
