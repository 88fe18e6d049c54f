// TCP sockets (IPv4, and IPv6 where a link names such a host) with the error model the component's transfer code was
// written for: every failing call returns -1 (or false) and leaves a
// Windows-Sockets-style error number in a per-thread "last socket error",
// mapped from errno (table in sockets.cpp; the numbers the transfer code acts
// on are kSocketErrorTimedOut for a receive time-out and
// kSocketErrorEarlyEnd, which the transport itself sets for a stream that
// ended too early).
//
// Every descriptor made here is entered in a process-wide table of live
// sockets. The table is what makes a cross-thread abort safe on this
// platform: closing a descriptor does not wake a thread blocked in recv() on
// it, and a closed descriptor number can be handed out again at once. So an
// abort never closes. AbortSocket() marks the socket aborted and shuts it
// down, which wakes a blocked receive; from then on every receive, send and
// connect on it fails with kSocketErrorInterrupted. The descriptor stays open
// and owned by its user until CloseSocket(), which removes it from the table
// under the same lock, so an abort can never reach a closed or reused number
// (it fails with kSocketErrorNotSocket instead). The operations here accept
// only descriptors in the table; any other number gives kSocketErrorNotSocket.
//
// Sends never raise SIGPIPE (MSG_NOSIGNAL).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

// The system's socket address; its layout is the home's business (the
// system's header declares it in full where it is used).
struct sockaddr;

namespace lmvod::platform {

// A socket: a descriptor, or on Windows a socket handle (whose values fit in
// 32 bits).
using SOCKET = int;
inline constexpr SOCKET kInvalidSocket = -1;

// Windows Sockets error numbers used by this layer.
inline constexpr int kSocketErrorInterrupted = 10004;     // WSAEINTR: aborted from another thread
inline constexpr int kSocketErrorAccess = 10013;          // WSAEACCES
inline constexpr int kSocketErrorFault = 10014;           // WSAEFAULT
inline constexpr int kSocketErrorInvalid = 10022;         // WSAEINVAL
inline constexpr int kSocketErrorTooManyOpen = 10024;     // WSAEMFILE
inline constexpr int kSocketErrorWouldBlock = 10035;      // WSAEWOULDBLOCK
inline constexpr int kSocketErrorInProgress = 10036;      // WSAEINPROGRESS
inline constexpr int kSocketErrorAlready = 10037;         // WSAEALREADY
inline constexpr int kSocketErrorNotSocket = 10038;       // WSAENOTSOCK: closed or unknown descriptor
inline constexpr int kSocketErrorMessageSize = 10040;     // WSAEMSGSIZE: also a response head too long or malformed
inline constexpr int kSocketErrorNoProtocolOption = 10042;
inline constexpr int kSocketErrorProtocolNotSupported = 10043;
inline constexpr int kSocketErrorNotSupported = 10045;    // WSAEOPNOTSUPP
inline constexpr int kSocketErrorAddressFamily = 10047;   // WSAEAFNOSUPPORT
inline constexpr int kSocketErrorAddressInUse = 10048;
inline constexpr int kSocketErrorAddressNotAvailable = 10049;
inline constexpr int kSocketErrorNetworkDown = 10050;
inline constexpr int kSocketErrorNetworkUnreachable = 10051;
inline constexpr int kSocketErrorNetworkReset = 10052;
inline constexpr int kSocketErrorConnectionAborted = 10053;
inline constexpr int kSocketErrorConnectionReset = 10054;  // also EPIPE
inline constexpr int kSocketErrorNoBuffers = 10055;
inline constexpr int kSocketErrorIsConnected = 10056;
inline constexpr int kSocketErrorNotConnected = 10057;
inline constexpr int kSocketErrorShutdown = 10058;
inline constexpr int kSocketErrorEarlyEnd = 10059;          // set by the transport: stream ended too early
inline constexpr int kSocketErrorTimedOut = 10060;          // receive time-out (and connect time-out)
inline constexpr int kSocketErrorConnectionRefused = 10061;
inline constexpr int kSocketErrorHostDown = 10064;
inline constexpr int kSocketErrorHostUnreachable = 10065;
inline constexpr int kSocketErrorVersionNotSupported = 10092;
inline constexpr int kSocketErrorHostNotFound = 11001;
inline constexpr int kSocketErrorTryAgain = 11002;
inline constexpr int kSocketErrorNoRecovery = 11003;
inline constexpr int kSocketErrorNoData = 11004;

// The calling thread's last socket error (0 until something sets it).
int GetLastSocketError();
void SetLastSocketError(int error);

// The socket error for an errno value. Values without a counterpart are
// passed through unchanged (they are small numbers, so they never look like
// one of the codes above).
int SocketErrorFromErrno(int err);

// The errno that a socket error stands for: the inverse of
// SocketErrorFromErrno for the errors it maps (its first errno where several
// map to one), a small number passed through as it is, and 0 for an error
// of this layer's own or of the resolver (kSocketErrorEarlyEnd,
// kSocketErrorHostNotFound, ...), which no errno stands for.
int ErrnoFromSocketError(int socketError);

// Socket library start-up. Nothing needs starting on this platform; the call
// exists so that the start-up step and its failure report keep their place.
// Versions are packed like the Windows word: major in the low byte, minor in
// the high byte. A request of 1.0 or later succeeds (returns 0) and grants
// the lower of the request and 2.2; an earlier request fails with
// kSocketErrorVersionNotSupported. CleanupSocketLibrary always returns 0.
struct SocketLibraryInfo {
    uint16_t wVersion = 0;      // granted version
    uint16_t wHighVersion = 0;  // highest version offered: 2.2
};
constexpr uint16_t MakeSocketVersion(uint8_t major, uint8_t minor) {
    return static_cast<uint16_t>(major | (minor << 8));
}
inline constexpr uint16_t kSocketVersion22 = MakeSocketVersion(2, 2);
int StartupSocketLibrary(uint16_t requestedVersion, SocketLibraryInfo* info);
int CleanupSocketLibrary();

// The system's numbers of the two address families (AF_INET, AF_INET6),
// for callers that do not include the system's socket headers.
extern const int kAddressFamilyIPv4;
extern const int kAddressFamilyIPv6;

// A new TCP socket of family kAddressFamilyIPv4 or kAddressFamilyIPv6
// (not inherited by child processes), entered in the table; kInvalidSocket
// on failure.
SOCKET CreateTcpSocket(int family);

// An address of either family, as ResolveHostAddress gives it and
// ConnectSocket takes it: the system's socket address in storage (large and
// aligned enough for any family), length bytes of it used. Every system's
// socket address starts with its 16-bit family.
struct SocketAddress {
    alignas(8) unsigned char storage[128]{};
    uint32_t length = 0;
    int Family() const {
        uint16_t family = 0;
        std::memcpy(&family, storage, sizeof family);
        return family;
    }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(storage); }
};

// 127.0.0.1 with port.
SocketAddress LoopbackAddress(uint16_t port);

// True when text is an IPv6 address literal (without brackets).
bool IsIPv6Literal(const std::string& text);

// "1.2.3.4:80" or "[::1]:8080", for log lines; "?" for anything else.
std::string SocketAddressText(const SocketAddress& address);

// A connected pair of local stream sockets, both entered in the table, for
// tests and fuzzing that drive the transport without a network. Returns 0 or
// -1.
int CreateSocketPair(SOCKET pair[2]);

// SO_KEEPALIVE on or off. 0 or -1.
int SetKeepAlive(SOCKET s, int on);

// Receive time-out in milliseconds; 0 or less means none (receives block).
// 0 or -1.
int SetReceiveTimeout(SOCKET s, int milliseconds);

// connect(); 0 or -1. An interrupted connect is waited for to its end.
int ConnectSocket(SOCKET s, const sockaddr* address, uint32_t length);

// One send() of up to length bytes, retried only when a signal interrupts it
// before anything was sent. Bytes sent or -1.
int SendSocket(SOCKET s, const void* data, int length);

// One recv() of up to length bytes. Bytes received, 0 at the end of the
// stream, or -1 (kSocketErrorTimedOut when the receive time-out passed,
// kSocketErrorInterrupted after AbortSocket).
int RecvSocket(SOCKET s, void* buffer, int length);

// Releases the descriptor and removes it from the table: for the owner of
// s only. (A receive blocked on s in another thread would wake and fail with
// kSocketErrorNotSocket, but closing under another thread's receive is a
// race in itself, and the owner's own close may then meet a reused number:
// to stop another thread's transfer use AbortSocket.) 0, or -1 with
// kSocketErrorNotSocket when s is not a live socket of the table.
int CloseSocket(SOCKET s);

// Breaks every current and later receive, send and connect on s from any
// thread, without releasing the descriptor (see the top of this file).
// 0, or -1 with kSocketErrorNotSocket when s is not a live socket of the
// table (never made here, already closed, or kInvalidSocket / 0 as "none").
// Aborting twice is harmless.
int AbortSocket(SOCKET s);

// How often ResolveHostAddress asks whether to give up.
inline constexpr int kResolvePollMilliseconds = 50;

// Resolves host with the system's resolver to its first IPv4 address or,
// when it has none, its first IPv6 address, with port. host is a name, a
// dotted IPv4 text or an IPv6 literal without brackets. Literals are read at
// once. A name is looked up on a helper thread of its own while the caller
// waits at most limitMilliseconds (0 or less: no limit) and gives up as soon
// as stopped (when given) returns true; it is asked every
// kResolvePollMilliseconds. A look-up given up on finishes on its thread and
// frees what it made; that thread holds the library (own_module.h) until it
// has ended. False with kSocketErrorHostNotFound and its relatives when host
// does not resolve, kSocketErrorTimedOut when the limit passed and
// kSocketErrorInterrupted when stopped said so.
bool ResolveHostAddress(const std::string& host, uint16_t port, int64_t limitMilliseconds,
                        const std::function<bool()>& stopped, SocketAddress* address);

}  // namespace lmvod::platform
