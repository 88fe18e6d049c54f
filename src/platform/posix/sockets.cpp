#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/own_module.h"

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

// The socket error for a getaddrinfo result (errno for EAI_SYSTEM).
int SocketErrorFromResolver(int rc, int err) {
    switch (rc) {
        case EAI_NONAME: return kSocketErrorHostNotFound;
        case EAI_AGAIN: return kSocketErrorTryAgain;
#ifdef EAI_NODATA
        case EAI_NODATA: return kSocketErrorNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return kSocketErrorNoData;
#endif
        case EAI_SYSTEM: return SocketErrorFromErrno(err);
        default: return kSocketErrorNoRecovery;
    }
}

// A host text getaddrinfo may be given: not empty, no NUL inside.
bool UsableHostText(const std::string& host) {
    return !host.empty() && host.find('\0') == std::string::npos;
}

// The first IPv4 entry of list, else its first IPv6 entry, with port.
bool PickAddress(const addrinfo* list, uint16_t port, SocketAddress* address) {
    const addrinfo* chosen = nullptr;
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* ai = list; ai != nullptr && chosen == nullptr; ai = ai->ai_next) {
            const socklen_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (ai->ai_family == family && ai->ai_addr != nullptr && ai->ai_addrlen >= need) chosen = ai;
        }
        if (chosen != nullptr) break;
    }
    if (chosen == nullptr) {
        t_lastSocketError = kSocketErrorNoData;
        return false;
    }
    *address = SocketAddress{};
    if (chosen->ai_family == AF_INET) {
        sockaddr_in in4{};
        std::memcpy(&in4, chosen->ai_addr, sizeof in4);
        in4.sin_port = htons(port);
        std::memcpy(&address->storage, &in4, sizeof in4);
        address->length = sizeof in4;
    } else {
        sockaddr_in6 in6{};
        std::memcpy(&in6, chosen->ai_addr, sizeof in6);
        in6.sin6_port = htons(port);
        std::memcpy(&address->storage, &in6, sizeof in6);
        address->length = sizeof in6;
    }
    return true;
}

addrinfo StreamHints(int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// One look-up of a name on a helper thread. Shared by the thread and the
// waiter, so that either may go first; the thread frees the answer when the
// waiter has given up.
struct LookUp {
    std::mutex mutex;
    std::condition_variable finished;
    std::string host;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    int err = 0;
    addrinfo* list = nullptr;
};

void RunLookUp(const std::shared_ptr<LookUp>& job) {
    const addrinfo hints = StreamHints(AF_UNSPEC, 0);
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(job->host.c_str(), nullptr, &hints, &list);
    const int err = errno;
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->abandoned) {
        if (rc == 0) ::freeaddrinfo(list);
        return;
    }
    job->rc = rc;
    job->err = err;
    job->list = rc == 0 ? list : nullptr;
    job->done = true;
    job->finished.notify_all();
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

int ErrnoFromSocketError(int socketError) {
    switch (socketError) {
        case kSocketErrorInterrupted: return EINTR;
        case kSocketErrorAccess: return EACCES;
        case kSocketErrorFault: return EFAULT;
        case kSocketErrorInvalid: return EINVAL;
        case kSocketErrorTooManyOpen: return EMFILE;
        case kSocketErrorWouldBlock: return EAGAIN;
        case kSocketErrorInProgress: return EINPROGRESS;
        case kSocketErrorAlready: return EALREADY;
        case kSocketErrorNotSocket: return ENOTSOCK;
        case kSocketErrorNoProtocolOption: return ENOPROTOOPT;
        case kSocketErrorProtocolNotSupported: return EPROTONOSUPPORT;
        case kSocketErrorNotSupported: return EOPNOTSUPP;
        case kSocketErrorAddressFamily: return EAFNOSUPPORT;
        case kSocketErrorAddressInUse: return EADDRINUSE;
        case kSocketErrorAddressNotAvailable: return EADDRNOTAVAIL;
        case kSocketErrorNetworkDown: return ENETDOWN;
        case kSocketErrorNetworkUnreachable: return ENETUNREACH;
        case kSocketErrorNetworkReset: return ENETRESET;
        case kSocketErrorConnectionAborted: return ECONNABORTED;
        case kSocketErrorConnectionReset: return ECONNRESET;
        case kSocketErrorNoBuffers: return ENOBUFS;
        case kSocketErrorIsConnected: return EISCONN;
        case kSocketErrorNotConnected: return ENOTCONN;
        case kSocketErrorShutdown: return ESHUTDOWN;
        case kSocketErrorTimedOut: return ETIMEDOUT;
        case kSocketErrorConnectionRefused: return ECONNREFUSED;
        case kSocketErrorHostDown: return EHOSTDOWN;
        case kSocketErrorHostUnreachable: return EHOSTUNREACH;
        default: return socketError > 0 && socketError < 10000 ? socketError : 0;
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

std::string SocketAddressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.Family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
    }
    if (address.Family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

bool ResolveHostAddress(const std::string& host, uint16_t port, int64_t limitMilliseconds,
                        const std::function<bool()>& stopped, SocketAddress* address) {
    if (!UsableHostText(host) || address == nullptr) {
        t_lastSocketError = kSocketErrorHostNotFound;
        return false;
    }
    // A literal needs no resolver and no wait.
    {
        const addrinfo hints = StreamHints(AF_UNSPEC, AI_NUMERICHOST);
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            const bool ok = PickAddress(list, port, address);
            ::freeaddrinfo(list);
            return ok;
        }
    }

    auto job = std::make_shared<LookUp>();
    job->host = host;
    void* module = HoldOwnModule();
    try {
        std::thread([job, module] {
            ReleaseModuleAtThreadExit(module);
            RunLookUp(job);
        }).detach();
    } catch (...) {
        // No thread: the reference was never handed over.
        DropModuleReference(module);
        t_lastSocketError = kSocketErrorNoBuffers;
        return false;
    }

    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(job->mutex);
    for (;;) {
        if (job->done) break;
        auto wait = std::chrono::milliseconds(kResolvePollMilliseconds);
        if (limitMilliseconds > 0) {
            const auto left = std::chrono::milliseconds(limitMilliseconds) -
                              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (left.count() <= 0) {
                job->abandoned = true;
                t_lastSocketError = kSocketErrorTimedOut;
                return false;
            }
            wait = std::min(wait, left);
        }
        job->finished.wait_for(lock, wait, [&] { return job->done; });
        if (!job->done && stopped && stopped()) {
            job->abandoned = true;
            t_lastSocketError = kSocketErrorInterrupted;
            return false;
        }
    }
    if (job->rc != 0) {
        t_lastSocketError = SocketErrorFromResolver(job->rc, job->err);
        return false;
    }
    const bool ok = PickAddress(job->list, port, address);
    ::freeaddrinfo(job->list);
    job->list = nullptr;
    return ok;
}

}  // namespace lmvod::platform
