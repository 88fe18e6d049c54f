// TLS client connections over the sockets of sockets.h (OpenSSL on POSIX,
// the system's secure channel on Windows), with the same error model: every
// failing call returns -1 and leaves a socket error in the thread's last
// socket error. The channel reads and writes through
// RecvSocket and SendSocket, so a receive time-out, an abort from another
// thread (AbortSocket) and a closed descriptor reach it exactly as they reach
// a plain connection.
//
// The peer's certificate must verify against the system's certificate store,
// plus the certificates of an extra CA file when one is given, and must be
// for the server name: a host name is checked as a DNS name (and sent as
// SNI), an IPv4 or IPv6 literal as an IP address. TLS 1.2 or later.
//
// An instance belongs to one thread, like its socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/sockets.h"

namespace lmvod::platform {

// A connection's TLS state, each platform's own (tls_channel.cpp).
struct TlsSession;

// Socket errors of a TLS connection, numbered as the secure channel of the
// other platform numbers them.
inline constexpr int kTlsErrorWrongName = static_cast<int>(0x80090322u);  // certificate for another name or address
inline constexpr int kTlsErrorUntrusted = static_cast<int>(0x80090325u);  // certificate does not verify
inline constexpr int kTlsErrorProtocol = static_cast<int>(0x80090326u);   // handshake or record refused

class TlsChannel {
public:
    TlsChannel() = default;
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // The handshake on the connected socket s. A receive time-out during it
    // is waited through for as long as keepWaiting (when given) returns true.
    // False with the socket error set and FailureText saying why in words
    // (the certificate's fault, the peer's refusal, or the socket's error).
    bool Handshake(SOCKET s, const std::string& serverName, const std::string& caFile,
                   const std::function<bool()>& keepWaiting);
    const std::string& FailureText() const { return m_strFailure; }
    // A CA file was given but could not be read; the handshake went on with
    // the system's store only. Says why (empty otherwise).
    const std::string& CaFileProblem() const { return m_strCaProblem; }

    // Sends all of data (TLS records of it). length, or -1.
    int Send(const void* data, int length);
    // Up to length bytes of the peer's data; 0 at the end of the stream (the
    // peer's close, with or without its TLS close); -1 with
    // kSocketErrorTimedOut when the receive time-out passed, else with the
    // socket's error or kTlsErrorProtocol.
    int Recv(void* buffer, int length);

    // Ends the session without a word to the peer (the socket is its
    // owner's to close).
    void Close();

private:
    bool Fail(int error, std::string text);
    // Before a send or receive of length bytes: -1 without a session, 0 for
    // nothing to move, 1 to go ahead.
    int BeginTransfer(int length);

    TlsSession* m_session = nullptr;
    std::string m_strFailure;
    std::string m_strCaProblem;
};

}  // namespace lmvod::platform
