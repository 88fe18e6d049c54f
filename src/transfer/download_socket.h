// CLmDownloadSocket: the transport of one HTTP exchange. One TCP connection,
// the request text sent on it, the response head received on it and the
// buffers the response body flows through.
//
// A connection made with Connect(SocketEndpoint) to a secure endpoint (an
// https link) runs TLS (platform/tls_channel.h): Connect makes the handshake,
// and Send and Recv carry the same bytes as on a plain connection, with the
// same results, errors, idle limit and abort; nothing after Connect differs.
//
// Calling order within one attempt: construct; CreateSocket; optionally
// SetRecvTimeout; Connect; SetRequestText; Send once; optionally
// SetNeedDownloadBytes; then Recv repeatedly, calling CheckResponseHead after
// every Recv until it returns true; Close; destroy.
//
// Recv works in two phases. In the head phase every chunk (at most
// kRecvBufferSize bytes) is appended to the response head text;
// CheckResponseHead finds the end of the head, parses it and moves the body
// bytes that came with it into the data buffer. In the body phase chunks go
// into the 1 MiB data buffer (after any skip set by SetIgnoreData); a
// body-phase receive takes up to kRecvBufferSize bytes, or up to
// kLargeRecvSize after SetLargeBodyReceives(true). When IsBufferFull() is
// true after a Recv the caller writes the whole data buffer out; the next
// Recv then restarts the buffer with the rest of the chunk that did not fit,
// without receiving. Callers that only look at new bytes read from
// GetNewDataOffset() to GetDataLength().
//
// Recv returns 0 in three cases: end of stream with the transfer over
// (IsOver() is then true), a chunk entirely skipped, and a pending rest of
// length 0. It returns -1 with the last socket error (platform/sockets.h)
// kSocketErrorTimedOut after a receive time-out, kSocketErrorEarlyEnd when
// the stream ended before the head was complete or before
// m_NeedDownloadBytes body bytes arrived, kSocketErrorInterrupted after an
// abort from another thread (platform::AbortSocket on GetSocket()), and
// kSocketErrorMessageSize for a response head that is malformed: longer than
// kMaxResponseHeadLength bytes, or with a 0 byte before its end.
//
// Idle limit (SetIdleLimit): a receive time-out is no more than "no data
// yet" until the peer has been silent for the limit; then Recv still fails
// with kSocketErrorTimedOut, and IsIdleTimedOut() says that this time-out
// ends the transfer. In the head phase the count runs from Send: the whole
// response head must arrive within the limit (a head sent a byte at a time
// cannot hold the connection). In the body phase every received byte starts
// the count again.
//
// An instance belongs to one thread. The only cross-thread action is
// platform::AbortSocket() on its descriptor, which never releases it: the
// descriptor stays with this object until Close or destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sockets.h"
#include "transfer/http_head.h"

namespace lmvod {

namespace platform {
class TlsChannel;
}

// The far end of one exchange as a link names it.
struct SocketEndpoint {
    platform::SocketAddress address;
    bool secure = false;     // TLS on the connection (an https link)
    std::string serverName;  // what the certificate must be for: the link's
                             // host name (also sent as SNI) or IP literal
    std::string caFile;      // further trusted CA certificates (PEM) besides
                             // the system's store; empty: none
};

class CLmDownloadSocket {
public:
    static constexpr int32_t kRecvBufferSize = 2048;
    // Body-phase receive size for transfers that stream bulk data to a file:
    // a 2 KiB receive costs about as much CPU as a 64 KiB one, so bulk
    // transfers at 2 KiB spend most of their time in the kernel.
    static constexpr int32_t kLargeRecvSize = 65536;
    static constexpr int32_t kDataBufferSize = 1048576;
    // Longest response head accepted, blank line included. Near the limit
    // the head phase receives only what still fits; once the head text has
    // this many bytes without the end of the head, the next Recv fails.
    static constexpr int64_t kMaxResponseHeadLength = 65536;

    // The 1 MiB data buffer, which ExchangeDataBuffer can hand out.
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    using DataBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;
    // A data buffer of kDataBufferSize bytes, zeroed (std::bad_alloc when
    // there is no memory for it).
    static DataBuffer MakeDataBuffer();

    CLmDownloadSocket();
    virtual ~CLmDownloadSocket();
    CLmDownloadSocket(const CLmDownloadSocket&) = delete;
    CLmDownloadSocket& operator=(const CLmDownloadSocket&) = delete;

    // Transport.
    // A TCP socket of the family (IPv4, or IPv6 for an IPv6 endpoint).
    platform::SOCKET CreateSocket(int family = platform::kAddressFamilyIPv4);
    int Connect(const sockaddr* address, int addressLength, int attempts);
    // Connects to the endpoint's address (attempts as above); for a secure
    // endpoint then makes the TLS handshake once, waiting for its answers
    // within the idle limit counted from the connect. 0, or -1 with the last
    // socket error; a failed handshake logs "CLmDownloadSocket::Connect TLS
    // with <name> at <address> failed: <why>" (the certificate's fault, for
    // one), and a CA file that cannot be read is logged and left out.
    int Connect(const SocketEndpoint& endpoint, int attempts);
    bool IsSecure() const { return m_pTls != nullptr; }
    // Why the last handshake failed (the <why> of the log line); empty when
    // the last Connect made none or it succeeded.
    const std::string& GetTlsFailure() const { return m_strTlsFailure; }
    bool SetRecvTimeout(int milliseconds);
    // The idle limit in milliseconds; 0 or less: none (the default). The
    // count starts now and again at Send.
    void SetIdleLimit(int64_t milliseconds);
    // True once a receive timed out after the idle limit had passed.
    bool IsIdleTimedOut() const { return m_bIdleTimedOut != 0; }
    virtual int Send();
    virtual int Recv();
    void Close();

    // Body accounting.
    // Body-phase receives of up to kLargeRecvSize bytes instead of
    // kRecvBufferSize. The bytes, the skip, the 1 MiB pieces of the data
    // buffer and every log line are as before; fewer receive calls bring
    // them. With nothing to skip a large receive goes straight into the data
    // buffer and takes no more than fits, so a full buffer's pending rest is
    // then 0 bytes. The head phase keeps kRecvBufferSize.
    void SetLargeBodyReceives(bool large) { m_nBodyRecvSize = large ? kLargeRecvSize : kRecvBufferSize; }
    void SetNeedDownloadBytes(int64_t bytes);
    void SetIgnoreData(int64_t count);
    bool IsOver() const { return m_bOver != 0; }
    void SetOver(bool over) { m_bOver = over ? 1 : 0; }
    bool IsBufferFull() const { return m_bBufferFull != 0; }

    // Heads.
    bool CheckResponseHead();
    bool ParserResponseHead();
    int32_t GetStatusCode() const;
    bool CheckRequestHead();
    bool ParserRequestHead();

    // What the request procedures read and assign.
    void SetRequestText(std::string text) { m_strRequest = std::move(text); }
    const std::string& GetRequestText() const { return m_strRequest; }
    const std::string& GetResponseHead() const { return m_strResponseHead; }
    int64_t GetResponseHeadLength() const { return static_cast<int64_t>(m_strResponseHead.size()); }
    const HttpHeadMap& GetResponseHeadMap() const { return m_ResponseHeadMap; }
    const HttpHeadMap& GetRequestHeadMap() const { return m_RequestHeadMap; }
    const uint8_t* GetDataBuffer() const { return m_pDataBuffer.get(); }
    // Hands the data buffer, with its GetDataLength() bytes, to the caller
    // in exchange for fresh, a buffer of kDataBufferSize bytes, where
    // the caller would write the data buffer out: after IsBufferFull() or
    // IsOver(). The transfer goes on as after that write (the next Recv
    // restarts the buffer in fresh).
    DataBuffer ExchangeDataBuffer(DataBuffer fresh) {
        m_pDataBuffer.swap(fresh);
        return fresh;
    }
    int32_t GetDataLength() const { return m_nDataLength; }
    int32_t GetNewDataOffset() const { return m_nNewDataOffset; }
    int64_t GetTotalRecv() const { return m_nTotalRecv; }
    int64_t GetTotalSend() const { return m_nTotalSend; }
    int64_t GetNeedDownloadBytes() const { return m_NeedDownloadBytes; }
    int64_t GetIgnoreBytes() const { return m_nIgnoreBytes; }
    bool IsResponseHeadComplete() const { return m_bResponseHeadOK != 0; }
    bool IsRequestHeadComplete() const { return m_bRequestHeadOK != 0; }
    int32_t GetLastRecvCount() const { return m_nLastRecv; }
    int32_t GetLastDeliverCount() const { return m_nLastDeliver; }
    // The descriptor (kInvalidSocket when there is none); what the download
    // manager keeps so that an abort can reach the transfer.
    platform::SOCKET GetSocket() const { return m_Socket; }

    // Takes over a connected descriptor made by platform::CreateSocketPair,
    // in place of CreateSocket and Connect; for tests and fuzzing.
    void AttachSocketForTesting(platform::SOCKET s);

    // Leaves a wait of this side's own (the rate limit's) out of the idle
    // count, so that only the peer's silence counts.
    void DiscountIdle(std::chrono::steady_clock::duration wait) { m_IdleSince += wait; }

private:
    using Buffer = DataBuffer;
    static Buffer AllocateZeroed(size_t size);

    // The end of the stream seen by Recv: over, or a failure with the
    // early-end error.
    int EndOfStream();
    // Drops up to m_nIgnoreBytes bytes from the front of the data buffer.
    void SkipFromDataBuffer();
    // A failed receive: -1, after noting an idle time-out.
    int ReceiveFailed();
    // One send or receive on the connection, plain or TLS.
    int SendBytes(const void* data, int length);
    int RecvBytes(void* buffer, int length);
    void RestartIdleCount() { m_IdleSince = std::chrono::steady_clock::now(); }

    std::string m_strResponseHead;
    std::string m_strRequest;
    HttpHeadMap m_ResponseHeadMap;
    HttpHeadMap m_RequestHeadMap;
    Buffer m_pRecvBuffer;
    Buffer m_pDataBuffer;
    int32_t m_nNewDataOffset = 0;
    int32_t m_nDataLength = 0;
    int64_t m_nTotalSend = 0;
    int64_t m_nTotalRecv = 0;
    int32_t m_bRequestHeadOK = 0;
    int32_t m_bResponseHeadOK = 0;
    platform::SOCKET m_Socket = platform::kInvalidSocket;
    std::unique_ptr<platform::TlsChannel> m_pTls;  // a secure connection's session
    std::string m_strTlsFailure;
    int32_t m_bBufferFull = 0;
    int32_t m_bOver = 0;
    int32_t m_nLastRecv = 0;
    int32_t m_nLastDeliver = 0;
    int64_t m_nIgnoreBytes = 0;
    int64_t m_NeedDownloadBytes = 0;
    // Bytes of the latest chunk that remain in the receive buffer from index
    // 0 after a skip; the pending rest after a full buffer is the part from
    // m_nLastDeliver on.
    int32_t m_nChunkKept = 0;
    // Set when a head-phase chunk with a 0 byte completed the head: later
    // head-phase chunks add nothing to the head text.
    int32_t m_bHeadTextEnded = 0;
    // Most bytes a body-phase receive takes (kRecvBufferSize or kLargeRecvSize).
    int32_t m_nBodyRecvSize = kRecvBufferSize;
    int64_t m_nIdleLimit = 0;  // milliseconds; 0: none
    std::chrono::steady_clock::time_point m_IdleSince = std::chrono::steady_clock::now();
    int32_t m_bIdleTimedOut = 0;
};

}  // namespace lmvod
