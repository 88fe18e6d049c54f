// The parts of sockets.h that are the same on both homes: the socket table
// (socket_table.h), the last socket error, addresses and their texts, and
// name look-ups on a helper thread. The system's address calls have the
// same names and layouts on both systems; only their headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/own_module.h"
#include "platform/socket_table.h"
#include "platform/threads.h"

namespace lmvod::platform {

namespace {

// Each thread has its own value, so a failure on one thread cannot hide another's. The code here
// writes it on failure and does not reset it on success, so it means something only after a call
// has failed.
thread_local int t_lastSocketError = 0;

// The live sockets made here, each with its aborted mark (see sockets.h for
// why aborts go through this table instead of closing) and its receive
// time-out.
struct SocketTable {
    // Guards both maps.
    std::mutex mutex;
    // Having an entry is what makes a socket known; the value turns true once it is aborted and
    // stays so until the socket is forgotten.
    std::unordered_map<SOCKET, bool> aborted;
    std::unordered_map<SOCKET, int> receiveTimeouts;  // milliseconds; 0: none
};

SocketTable& Table() {
    static SocketTable* table = new SocketTable;  // never destroyed: usable from any static destructor
    return *table;
}

// A host text getaddrinfo may be given: not empty, no NUL inside.
bool UsableHostText(const std::string& host) {
    // The resolver gets c_str(), which ends at the first NUL, so a text like "a", NUL, "b" would
    // be looked up as "a".
    return !host.empty() && host.find('\0') == std::string::npos;
}

// Asking for one socket type keeps the resolver from listing the same address once for each type.
addrinfo StreamHints(int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The first IPv4 entry of list, else its first IPv6 entry, with port.
bool PickAddress(const addrinfo* list, uint16_t port, SocketAddress* address) {
    const addrinfo* chosen = nullptr;
    // The family is the outer loop, so an IPv4 entry wins wherever it stands: a list of IPv6, IPv4
    // gives the IPv4 one.
    for (int family : {AF_INET, AF_INET6}) {
        for (const addrinfo* ai = list; ai != nullptr && chosen == nullptr; ai = ai->ai_next) {
            // An entry shorter than its family's structure is passed over, because the copies
            // below read the full size.
            const size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (ai->ai_family == family && ai->ai_addr != nullptr && static_cast<size_t>(ai->ai_addrlen) >= need)
                chosen = ai;
        }
        if (chosen != nullptr) break;
    }
    if (chosen == nullptr) {
        t_lastSocketError = kSocketErrorNoData;
        return false;
    }
    *address = SocketAddress{};
    if (chosen->ai_family == AF_INET) {
        // The bytes go through a typed local, so neither buffer is read through a pointer of the
        // wrong type. The look-ups name no service, so the port comes from the caller, in network
        // byte order.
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

// One look-up of a name on a helper thread. Shared by the thread and the
// waiter, so that either may go first; the thread frees the answer when the
// waiter has given up.
struct LookUp {
    // Guards the outcome fields. The host is set before the thread starts and only read
    // afterwards, so it needs no lock.
    std::mutex mutex;
    std::condition_variable finished;
    std::string host;
    bool done = false;
    // At most one of done and abandoned becomes true, since each side checks the other's flag
    // under the mutex before setting its own. That decides who frees the list.
    bool abandoned = false;
    int error = 0;  // a socket error; 0 when list holds the answer
    addrinfo* list = nullptr;
};

void RunLookUp(const std::shared_ptr<LookUp>& job) {
    const addrinfo hints = StreamHints(AF_UNSPEC, 0);
    addrinfo* list = nullptr;
    // Runs without the lock, because it may block for long and the waiter must still be able to
    // give up meanwhile.
    const int rc = ::getaddrinfo(job->host.c_str(), nullptr, &hints, &list);
    const int error = rc == 0 ? 0 : socket_table::ResolverError(rc);
    std::lock_guard<std::mutex> lock(job->mutex);
    // The waiter has left and will not look at the job again, so the answer is freed here or it
    // would leak.
    if (job->abandoned) {
        if (rc == 0) ::freeaddrinfo(list);
        return;
    }
    job->error = error;
    job->list = rc == 0 ? list : nullptr;
    job->done = true;
    job->finished.notify_all();
}

// What the look-up thread is started with; it owns both.
struct LookUpStart {
    std::shared_ptr<LookUp> job;
    void* module;
};

}  // namespace

namespace socket_table {

// Assigning instead of inserting gives a reused socket number a fresh, unaborted mark.
void Register(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.aborted[s] = false;
}

// The answer is a snapshot: another thread may abort or forget the socket as soon as the lock is
// released. That is why there is one check for use before a system call and another for explaining
// its failure.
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

// An abort shuts the socket down, so a blocked call may fail with some other error, or a reset.
// The mark in the table outranks that error and the caller gets kSocketErrorInterrupted. The
// result is only returned, not stored as the last error.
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

namespace {

// Runs change on s's entry under the table's lock; -1 with
// kSocketErrorNotSocket when s has none.
int WithEntry(SOCKET s, const std::function<int(SocketTable&, std::unordered_map<SOCKET, bool>::iterator)>& change) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.aborted.find(s);
    if (it == t.aborted.end()) {
        t_lastSocketError = kSocketErrorNotSocket;
        return -1;
    }
    return change(t, it);
}

}  // namespace

// The entry goes before the native close, and both happen under one lock. Once closed, the number
// may be handed out again, and erasing later could remove the new socket's entry. A second call
// for the same socket finds no entry and closes nothing.
int Forget(SOCKET s, const std::function<int()>& closeNative) {
    return WithEntry(s, [&](SocketTable& t, auto it) {
        t.aborted.erase(it);
        t.receiveTimeouts.erase(s);
        return closeNative();
    });
}

int MarkAborted(SOCKET s, const std::function<void()>& shutdownNative) {
    return WithEntry(s, [&](SocketTable&, auto it) {
        // The mark comes first, so a thread woken by the shutdown finds the socket aborted.
        // Holding the lock across both steps keeps Forget from closing the number in between. The
        // entry stays, since the socket still has to be closed.
        it->second = true;
        shutdownNative();
        return 0;
    });
}

void SetReceiveTimeout(SOCKET s, int milliseconds) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.receiveTimeouts[s] = milliseconds;
}

// Uses find, so asking about a socket with no time-out set adds no entry and gives 0.
int ReceiveTimeout(SOCKET s) {
    SocketTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.receiveTimeouts.find(s);
    return it == t.receiveTimeouts.end() ? 0 : it->second;
}

}  // namespace socket_table

// AF_INET6 has different values on different systems, so the constants are defined where the
// system's headers are included.
const int kAddressFamilyIPv4 = AF_INET;
const int kAddressFamilyIPv6 = AF_INET6;

int GetLastSocketError() {
    return t_lastSocketError;
}

void SetLastSocketError(int error) {
    t_lastSocketError = error;
}

// errno values as the Windows Sockets numbers; the names one system's C
// library lacks are left out there.
int SocketErrorFromErrno(int err) {
    switch (err) {
        case 0: return 0;
        case EINTR: return kSocketErrorInterrupted;
        // Several errno values share one socket error here, so the way back is not exact: EBADF
        // comes back from ErrnoFromSocketError as ENOTSOCK.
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
        // Compiled only where the two values differ; where they are equal, a second case with the
        // same value would not compile.
        case EWOULDBLOCK: return kSocketErrorWouldBlock;
#endif
        case EINPROGRESS: return kSocketErrorInProgress;
        case EALREADY: return kSocketErrorAlready;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return kSocketErrorMessageSize;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return kSocketErrorNoProtocolOption;
        case EPROTONOSUPPORT: return kSocketErrorProtocolNotSupported;
#ifdef ESOCKTNOSUPPORT
        case ESOCKTNOSUPPORT: return 10044;
#endif
        case EOPNOTSUPP: return kSocketErrorNotSupported;
#ifdef EPFNOSUPPORT
        case EPFNOSUPPORT: return 10046;
#endif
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
#ifdef ESHUTDOWN
        case ESHUTDOWN: return kSocketErrorShutdown;
#endif
        case ETIMEDOUT: return kSocketErrorTimedOut;
        case ECONNREFUSED: return kSocketErrorConnectionRefused;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
#ifdef EHOSTDOWN
        case EHOSTDOWN: return kSocketErrorHostDown;
#endif
        case EHOSTUNREACH: return kSocketErrorHostUnreachable;
        // An unlisted value passes through unchanged, and ErrnoFromSocketError returns it the same
        // way if it lies between 1 and 9999.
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
#ifdef ESHUTDOWN
        case kSocketErrorShutdown: return ESHUTDOWN;
#endif
        case kSocketErrorTimedOut: return ETIMEDOUT;
        case kSocketErrorConnectionRefused: return ECONNREFUSED;
#ifdef EHOSTDOWN
        case kSocketErrorHostDown: return EHOSTDOWN;
#endif
        case kSocketErrorHostUnreachable: return EHOSTUNREACH;
        // Small positive numbers are taken as errno values that passed through unmapped, so 5
        // gives 5. Socket errors without a case give 0, as 10039 does, and so do negative numbers.
        default: return socketError > 0 && socketError < 10000 ? socketError : 0;
    }
}

SocketAddress LoopbackAddress(uint16_t port) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    // INADDR_LOOPBACK is in host byte order, while the structure holds network order.
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddress address;
    std::memcpy(address.storage, &in4, sizeof in4);
    address.length = sizeof in4;
    return address;
}

// Takes the bare form only: "::1" passes, "[::1]" does not.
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
    // A literal needs no resolver and no wait.
    {
        // AI_NUMERICHOST makes the call fail at once for a name, without asking any server, so
        // failure here only means that the text is no literal.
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
    // The look-up thread holds the library until it has ended.
    auto* start = new LookUpStart{job, HoldOwnModule()};
    ThreadHandle thread = CreateThread(
        [](void* argument) -> uint32_t {
            // From here the thread owns the start block and may free it at any moment, so the
            // creator must not touch it once the thread exists.
            std::unique_ptr<LookUpStart> owned(static_cast<LookUpStart*>(argument));
            ReleaseModuleAtThreadExit(owned->module);
            RunLookUp(owned->job);
            return 0;
        },
        start, false, nullptr);
    if (!thread) {
        // No thread: the reference was never handed over.
        DropModuleReference(start->module);
        delete start;
        t_lastSocketError = kSocketErrorNoBuffers;
        return false;
    }
    // Nobody joins the thread; it may outlive this call, and its result travels through the shared
    // job.
    thread.Close();

    const auto begin = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(job->mutex);
    for (;;) {
        // Tested before the limit, so an answer that arrives just at the deadline is still used.
        if (job->done) break;
        auto wait = std::chrono::milliseconds(kResolvePollMilliseconds);
        // A limit of zero or less means no limit; then only the answer or the stop check ends the
        // wait.
        if (limitMilliseconds > 0) {
            const auto left = std::chrono::milliseconds(limitMilliseconds) -
                              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            if (left.count() <= 0) {
                job->abandoned = true;
                t_lastSocketError = kSocketErrorTimedOut;
                return false;
            }
            // The last wait is cut to the time left: with a limit of 1000 and 970 gone, it is at
            // most 30 milliseconds.
            wait = std::min(wait, left);
        }
        // Waiting releases the mutex, which lets the thread store its answer. The predicate also
        // covers a notification sent before the wait began.
        job->finished.wait_for(lock, wait, [&] { return job->done; });
        // The mutex is held again here, so done cannot change between this test and the setting of
        // abandoned.
        if (!job->done && stopped && stopped()) {
            job->abandoned = true;
            t_lastSocketError = kSocketErrorInterrupted;
            return false;
        }
    }
    if (job->error != 0) {
        t_lastSocketError = job->error;
        return false;
    }
    // The chosen address is copied out, so the list can be freed straight after, even when no
    // entry was usable.
    const bool ok = PickAddress(job->list, port, address);
    ::freeaddrinfo(job->list);
    job->list = nullptr;
    return ok;
}

}  // namespace lmvod::platform
