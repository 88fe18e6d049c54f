// Sockets of the Win32 home (sockets.h): Windows Sockets 2.2 (WSAStartup),
// keep-alive and the receive time-out as socket options, and the system's
// own error numbers (WSAGetLastError), which are the numbers the transfer
// code was written for.
//
// The table of live sockets and the abort mark are shared with the other
// home (socket_common.cpp), and work the same way:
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

#include "platform/socket_table.h"

namespace {
// The system's "no socket", read outside the namespace whose SOCKET differs.
const ::SOCKET kNoNativeSocket = INVALID_SOCKET;
}  // namespace

namespace lmvod::platform {

namespace {

using socket_table::CheckUsable;
using socket_table::FailureOf;
using socket_table::Register;
using socket_table::SocketState;
using socket_table::StateOf;

constexpr int kAbortSliceMilliseconds = 100;

::SOCKET Native(SOCKET s) {
    return static_cast<::SOCKET>(static_cast<unsigned int>(s));
}

void SetFromSystem() {
    SetLastSocketError(::WSAGetLastError());
}

}  // namespace

int socket_table::ResolverError(int rc) {
    const int error = ::WSAGetLastError();
    return error != 0 ? error : rc;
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
        SetLastSocketError(error);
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
    socket_table::SetReceiveTimeout(s, static_cast<int>(value));
    return 0;
}

int ConnectSocket(SOCKET s, const sockaddr* address, uint32_t length) {
    if (!CheckUsable(s)) return -1;
    if (address == nullptr) {
        SetLastSocketError(kSocketErrorFault);
        return -1;
    }
    if (::connect(Native(s), address, static_cast<int>(length)) == 0) return 0;
    SetLastSocketError(FailureOf(s, ::WSAGetLastError()));
    return -1;
}

int SendSocket(SOCKET s, const void* data, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        SetLastSocketError(kSocketErrorInvalid);
        return -1;
    }
    const int n = ::send(Native(s), static_cast<const char*>(data), length, 0);
    if (n != SOCKET_ERROR) return n;
    SetLastSocketError(FailureOf(s, ::WSAGetLastError()));
    return -1;
}

int RecvSocket(SOCKET s, void* buffer, int length) {
    if (!CheckUsable(s)) return -1;
    if (length < 0) {
        SetLastSocketError(kSocketErrorInvalid);
        return -1;
    }
    const int timeout = socket_table::ReceiveTimeout(s);
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (!CheckUsable(s)) return -1;
        int slice = kAbortSliceMilliseconds;
        if (timeout > 0) {
            const ULONGLONG spent = ::GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(timeout)) {
                SetLastSocketError(kSocketErrorTimedOut);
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
            SetLastSocketError(FailureOf(s, ::WSAGetLastError()));
            return -1;
        }
    }
    const int n = ::recv(Native(s), static_cast<char*>(buffer), length, 0);
    const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    if (n > 0) return n;
    if (const int failure = FailureOf(s, 0); failure != 0) {
        SetLastSocketError(failure);
        return -1;
    }
    if (n == 0) return 0;
    SetLastSocketError(error == WSAEWOULDBLOCK ? kSocketErrorTimedOut : error);
    return -1;
}

int CloseSocket(SOCKET s) {
    return socket_table::Forget(s, [s] {
        if (::closesocket(Native(s)) == 0) return 0;
        SetFromSystem();
        return -1;
    });
}

int AbortSocket(SOCKET s) {
    return socket_table::MarkAborted(s, [s] { ::shutdown(Native(s), SD_BOTH); });
}

}  // namespace lmvod::platform
