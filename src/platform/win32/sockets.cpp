// Sockets of the Win32 home (sockets.h): Windows Sockets 2.2 (WSAStartup),
// keep-alive and the receive time-out as socket options, and the system's
// own error numbers (WSAGetLastError), which are the numbers the transfer
// code was written for.
//
// The table of live sockets and the abort mark work as on the other home:
// an abort never closes (a closed socket handle can be handed out again at
// once); it marks the socket and shuts it down. A receive waits for data
// with select() in slices of kAbortSliceMilliseconds and reads the mark
// between them, so that an abort from another thread ends it whatever the
// system does with a receive blocked in another thread; the receive
// time-out (also set on the socket with SO_RCVTIMEO) is kept to by the same
// wait, and a time-out never leaves the connection in the undefined state
// that a timed-out system receive would.
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/own_module.h"
#include "platform/threads.h"

namespace {
// The system's "no socket", read outside the namespace whose SOCKET differs.
const ::SOCKET kNoNativeSocket = INVALID_SOCKET;
}  // namespace

namespace lmvod::platform {

const int kAddressFamilyIPv4 = AF_INET;
const int kAddressFamilyIPv6 = AF_INET6;

namespace {

thread_local int t_lastSocketError = 0;

constexpr int kAbortSliceMilliseconds = 100;

struct SocketTable {
    std::mutex mutex;
    std::unordered_map<SOCKET, bool> aborted;
    std::unordered_map<SOCKET, int> receiveTimeouts;  // milliseconds; 0: none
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

::SOCKET Native(SOCKET s) {
    return static_cast<::SOCKET>(static_cast<unsigned int>(s));
}

void SetFromSystem() {
    t_lastSocketError = ::WSAGetLastError();
}

// The error of a failed receive or send of s: the abort when s was aborted
// (a cancelled or shut-down call), the system's error otherwise.
int FailureOf(SOCKET s, int error) {
    switch (StateOf(s)) {
        case SocketState::kAborted:
            return kSocketErrorInterrupted;
        case SocketState::kUnknown:
            return kSocketErrorNotSocket;
        case SocketState::kLive:
            break;
    }
    return error;
}

bool UsableHostText(const std::string& host) {
    return !host.empty() && host.find('\0') == std::string::npos;
}

addrinfo StreamHints(int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

bool PickAddress(const addrinfo* list, uint16_t port, SocketAddress* address) {
    const addrinfo* chosen = nullptr;
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* ai = list; ai != nullptr && chosen == nullptr; ai = ai->ai_next) {
            const size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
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
        std::memcpy(address->storage, &in4, sizeof in4);
        address->length = sizeof in4;
    } else {
        sockaddr_in6 in6{};
        std::memcpy(&in6, chosen->ai_addr, sizeof in6);
        in6.sin6_port = htons(port);
        std::memcpy(address->storage, &in6, sizeof in6);
        address->length = sizeof in6;
    }
    return true;
}

// One look-up of a name on a helper thread; see the other home.
struct LookUp {
    std::mutex mutex;
    std::condition_variable finished;
    std::string host;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* list = nullptr;
};

uint32_t RunLookUp(void* argument) {
    std::unique_ptr<std::shared_ptr<LookUp>> owned(static_cast<std::shared_ptr<LookUp>*>(argument));
    const std::shared_ptr<LookUp> job = *owned;
    const addrinfo hints = StreamHints(AF_UNSPEC, 0);
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(job->host.c_str(), nullptr, &hints, &list);
    const int error = rc == 0 ? 0 : ::WSAGetLastError();
    std::lock_guard<std::mutex> lock(job->mutex);
    if (job->abandoned) {
        if (rc == 0) ::freeaddrinfo(list);
        return 0;
    }
    job->rc = rc == 0 ? 0 : (error != 0 ? error : rc);
    job->list = rc == 0 ? list : nullptr;
    job->done = true;
    job->finished.notify_all();
    return 0;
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
        case EBADF: return kSocketErrorNotSocket;
        case EACCES:
        case EPERM: return kSocketErrorAccess;
        case EFAULT: return kSocketErrorFault;
        case EINVAL: return kSocketErrorInvalid;
        case EMFILE:
        case ENFILE: return kSocketErrorTooManyOpen;
        case EAGAIN: return kSocketErrorWouldBlock;
        case ENOMEM: return kSocketErrorNoBuffers;
        case EPIPE: return kSocketErrorConnectionReset;
        case ENAMETOOLONG: return 10063;
#ifdef ECONNREFUSED
        case ENOTSOCK: return kSocketErrorNotSocket;
        case EINPROGRESS: return kSocketErrorInProgress;
        case EALREADY: return kSocketErrorAlready;
        case EMSGSIZE: return kSocketErrorMessageSize;
        case ENOPROTOOPT: return kSocketErrorNoProtocolOption;
        case EPROTONOSUPPORT: return kSocketErrorProtocolNotSupported;
        case EOPNOTSUPP: return kSocketErrorNotSupported;
        case EAFNOSUPPORT: return kSocketErrorAddressFamily;
        case EADDRINUSE: return kSocketErrorAddressInUse;
        case EADDRNOTAVAIL: return kSocketErrorAddressNotAvailable;
        case ENETDOWN: return kSocketErrorNetworkDown;
        case ENETUNREACH: return kSocketErrorNetworkUnreachable;
        case ENETRESET: return kSocketErrorNetworkReset;
        case ECONNABORTED: return kSocketErrorConnectionAborted;
        case ECONNRESET: return kSocketErrorConnectionReset;
        case ENOBUFS: return kSocketErrorNoBuffers;
        case EISCONN: return kSocketErrorIsConnected;
        case ENOTCONN: return kSocketErrorNotConnected;
        case ETIMEDOUT: return kSocketErrorTimedOut;
        case ECONNREFUSED: return kSocketErrorConnectionRefused;
        case EHOSTUNREACH: return kSocketErrorHostUnreachable;
#endif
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
#ifdef ECONNREFUSED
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
        case kSocketErrorTimedOut: return ETIMEDOUT;
        case kSocketErrorConnectionRefused: return ECONNREFUSED;
        case kSocketErrorHostUnreachable: return EHOSTUNREACH;
#endif
        default: return socketError > 0 && socketError < 10000 ? socketError : 0;
    }
}

int StartupSocketLibrary(uint16_t requestedVersion, SocketLibraryInfo* info) {
    WSADATA data{};
    const int rc = ::WSAStartup(requestedVersion, &data);
    if (info != nullptr) {
        info->wVersion = data.wVersion;
        info->wHighVersion = data.wHighVersion;
    }
    return rc;
}

int CleanupSocketLibrary() {
    return ::WSACleanup() == 0 ? 0 : ::WSAGetLastError();
}

SOCKET CreateTcpSocket(int family) {
    const ::SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == kNoNativeSocket) {
        SetFromSystem();
        return kInvalidSocket;
    }
    const SOCKET own = static_cast<SOCKET>(s);
    Register(own);
    return own;
}

int CreateSocketPair(SOCKET pair[2]) {
    // Windows has no socketpair: a listener on 127.0.0.1 accepts the one
    // connection of the pair and is closed again.
    const ::SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (listener == kNoNativeSocket) {
        SetFromSystem();
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ::SOCKET client = kNoNativeSocket;
    ::SOCKET server = kNoNativeSocket;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ::listen(listener, 1) == 0) {
        client = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (client != kNoNativeSocket &&
            ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            server = ::accept(listener, nullptr, nullptr);
    }
    const int error = ::WSAGetLastError();
    ::closesocket(listener);
    if (server == kNoNativeSocket) {
        if (client != kNoNativeSocket) ::closesocket(client);
        t_lastSocketError = error;
        return -1;
    }
    pair[0] = static_cast<SOCKET>(client);
    pair[1] = static_cast<SOCKET>(server);
    Register(pair[0]);
    Register(pair[1]);
    return 0;
}

int SetKeepAlive(SOCKET s, int on) {
    if (!CheckUsable(s)) return -1;
    const BOOL value = on ? TRUE : FALSE;
    if (::setsockopt(Native(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        SetFromSystem();
        return -1;
    }
    return 0;
}

int SetReceiveTimeout(SOCKET s, int milliseconds) {
    if (!CheckUsable(s)) return -1;
    const DWORD value = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
    if (::setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        SetFromSystem();
        return -1;
    }
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.receiveTimeouts[s] = static_cast<int>(value);
    return 0;
}

int ConnectSocket(SOCKET s, const sockaddr* address, uint32_t length) {
    if (!CheckUsable(s)) return -1;
    if (address == nullptr) {
        t_lastSocketError = kSocketErrorFault;
        return -1;
    }
    if (::connect(Native(s), address, static_cast<int>(length)) == 0) return 0;
    t_lastSocketError = FailureOf(s, ::WSAGetLastError());
    return -1;
}

int SendSocket(SOCKET s, const void* data, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        t_lastSocketError = kSocketErrorInvalid;
        return -1;
    }
    const int n = ::send(Native(s), static_cast<const char*>(data), length, 0);
    if (n != SOCKET_ERROR) return n;
    t_lastSocketError = FailureOf(s, ::WSAGetLastError());
    return -1;
}

int RecvSocket(SOCKET s, void* buffer, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        t_lastSocketError = kSocketErrorInvalid;
        return -1;
    }
    int timeout = 0;
    {
        SocketTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.receiveTimeouts.find(s);
        if (it != t.receiveTimeouts.end()) timeout = it->second;
    }
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (!CheckUsable(s)) return -1;
        int slice = kAbortSliceMilliseconds;
        if (timeout > 0) {
            const ULONGLONG spent = ::GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(timeout)) {
                t_lastSocketError = kSocketErrorTimedOut;
                return -1;
            }
            slice = std::min<int>(slice, static_cast<int>(static_cast<ULONGLONG>(timeout) - spent));
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(Native(s), &readable);
        timeval wait{};
        wait.tv_sec = slice / 1000;
        wait.tv_usec = (slice % 1000) * 1000;
        const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
        if (ready > 0) break;
        if (ready == SOCKET_ERROR) {
            t_lastSocketError = FailureOf(s, ::WSAGetLastError());
            return -1;
        }
    }
    const int n = ::recv(Native(s), static_cast<char*>(buffer), length, 0);
    const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    if (n > 0) return n;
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
    t_lastSocketError = error == WSAEWOULDBLOCK ? kSocketErrorTimedOut : error;
    return -1;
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
    t.receiveTimeouts.erase(s);
    if (::closesocket(Native(s)) != 0) {
        SetFromSystem();
        return -1;
    }
    return 0;
}

int AbortSocket(SOCKET s) {
    SocketTable& t = Table();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.aborted.find(s);
        if (it == t.aborted.end()) {
            t_lastSocketError = kSocketErrorNotSocket;
            return -1;
        }
        it->second = true;
        ::shutdown(Native(s), SD_BOTH);
    }
    return 0;
}

SocketAddress LoopbackAddress(uint16_t port) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddress address;
    std::memcpy(address.storage, &in4, sizeof in4);
    address.length = sizeof in4;
    return address;
}

bool IsIPv6Literal(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::string SocketAddressText(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.Family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
        sockaddr_in in4{};
        std::memcpy(&in4, address.storage, sizeof in4);
        ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in4.sin_port));
    }
    if (address.Family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address.storage, sizeof in6);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return "?";
}

bool ResolveHostAddress(const std::string& host, uint16_t port, int64_t limitMilliseconds,
                        const std::function<bool()>& stopped, SocketAddress* address) {
    if (!UsableHostText(host) || address == nullptr) {
        t_lastSocketError = kSocketErrorHostNotFound;
        return false;
    }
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
    // The look-up thread holds the library until it has ended (threads.cpp
    // drops the reference as the thread exits).
    auto* block = new std::shared_ptr<LookUp>(job);
    void* module = HoldOwnModule();
    struct Start {
        std::shared_ptr<LookUp>* block;
        void* module;
    };
    auto* start = new Start{block, module};
    ThreadHandle thread = CreateThread(
        [](void* argument) -> uint32_t {
            std::unique_ptr<Start> owned(static_cast<Start*>(argument));
            ReleaseModuleAtThreadExit(owned->module);
            return RunLookUp(owned->block);
        },
        start, false, nullptr);
    if (!thread) {
        delete start;
        delete block;
        DropModuleReference(module);
        t_lastSocketError = kSocketErrorNoBuffers;
        return false;
    }
    thread.Close();

    const auto begin = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(job->mutex);
    for (;;) {
        if (job->done) break;
        auto wait = std::chrono::milliseconds(kResolvePollMilliseconds);
        if (limitMilliseconds > 0) {
            const auto left = std::chrono::milliseconds(limitMilliseconds) -
                              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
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
        t_lastSocketError = job->rc;
        return false;
    }
    const bool ok = PickAddress(job->list, port, address);
    ::freeaddrinfo(job->list);
    job->list = nullptr;
    return ok;
}

}  // namespace lmvod::platform
