#include "transfer/download_socket.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "log/debug_log.h"
#include "platform/tls_channel.h"

namespace lmvod {

namespace {

constexpr auto kConnectRetryPause = std::chrono::milliseconds(500);

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

}  // namespace

void CLmDownloadSocket::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}

// calloc rather than a zero-filled new[]: fresh pages of a large block are
// zero already and are not touched until the transfer needs them, which
// spares every attempt the page faults of clearing 1 MiB up front.
CLmDownloadSocket::Buffer CLmDownloadSocket::AllocateZeroed(size_t size) {
    auto* p = static_cast<uint8_t*>(std::calloc(size, 1));
    if (p == nullptr) throw std::bad_alloc();
    return Buffer(p);
}

CLmDownloadSocket::DataBuffer CLmDownloadSocket::MakeDataBuffer() {
    return AllocateZeroed(kDataBufferSize);
}

CLmDownloadSocket::CLmDownloadSocket()
    : m_pRecvBuffer(AllocateZeroed(kLargeRecvSize)), m_pDataBuffer(AllocateZeroed(kDataBufferSize)) {}

CLmDownloadSocket::~CLmDownloadSocket() {
    Close();
}

platform::SOCKET CLmDownloadSocket::CreateSocket(int family) {
    Close();
    m_Socket = platform::CreateTcpSocket(family);
    if (m_Socket == platform::kInvalidSocket) {
        WriteDebugLog("CLmDownloadSocket::CreateSocket error:%d", platform::GetLastSocketError());
        return -1;
    }
    if (platform::SetKeepAlive(m_Socket, 1) != 0) return -1;
    return m_Socket;
}

int CLmDownloadSocket::Connect(const sockaddr* address, int addressLength, int attempts) {
    const int count = std::max(attempts, 1);
    int result = -1;
    for (int i = 0; i < count; ++i) {
        if (address == nullptr || addressLength < 0) {
            platform::SetLastSocketError(platform::kSocketErrorFault);
            result = -1;
        } else {
            result = platform::ConnectSocket(m_Socket, address, static_cast<uint32_t>(addressLength));
        }
        if (result == 0) break;
        WriteDebugLog("CLmDownloadSocket::Connect ERROR:%d", platform::GetLastSocketError());
        std::this_thread::sleep_for(kConnectRetryPause);
    }
    return result == 0 ? 0 : -1;
}

int CLmDownloadSocket::Connect(const SocketEndpoint& endpoint, int attempts) {
    m_pTls.reset();
    m_strTlsFailure.clear();
    if (Connect(endpoint.address.Get(), static_cast<int>(endpoint.address.length), attempts) != 0) return -1;
    if (!endpoint.secure) return 0;
    auto tls = std::make_unique<platform::TlsChannel>();
    RestartIdleCount();
    const auto keepWaiting = [this] {
        return m_nIdleLimit <= 0 ||
               std::chrono::steady_clock::now() - m_IdleSince < std::chrono::milliseconds(m_nIdleLimit);
    };
    const bool ok = tls->Handshake(m_Socket, endpoint.serverName, endpoint.caFile, keepWaiting);
    if (!tls->CaFileProblem().empty())
        WriteDebugLog("CLmDownloadSocket::Connect CA file %s not loaded (%s): the system's certificates only",
                      endpoint.caFile.c_str(), tls->CaFileProblem().c_str());
    if (!ok) {
        const int error = platform::GetLastSocketError();
        m_strTlsFailure = tls->FailureText();
        WriteDebugLog("CLmDownloadSocket::Connect TLS with %s at %s failed: %s", endpoint.serverName.c_str(),
                      platform::SocketAddressText(endpoint.address).c_str(), m_strTlsFailure.c_str());
        platform::SetLastSocketError(error);
        return -1;
    }
    m_pTls = std::move(tls);
    return 0;
}

int CLmDownloadSocket::SendBytes(const void* data, int length) {
    return m_pTls ? m_pTls->Send(data, length) : platform::SendSocket(m_Socket, data, length);
}

int CLmDownloadSocket::RecvBytes(void* buffer, int length) {
    return m_pTls ? m_pTls->Recv(buffer, length) : platform::RecvSocket(m_Socket, buffer, length);
}

bool CLmDownloadSocket::SetRecvTimeout(int milliseconds) {
    return platform::SetReceiveTimeout(m_Socket, milliseconds) == 0;
}

void CLmDownloadSocket::SetIdleLimit(int64_t milliseconds) {
    m_nIdleLimit = std::max<int64_t>(milliseconds, 0);
    RestartIdleCount();
}

int CLmDownloadSocket::ReceiveFailed() {
    if (m_nIdleLimit > 0 && platform::GetLastSocketError() == platform::kSocketErrorTimedOut) {
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                m_IdleSince)
                              .count();
        if (idle >= m_nIdleLimit && !m_bIdleTimedOut) {
            m_bIdleTimedOut = 1;
            WriteDebugLog("CLmDownloadSocket::Recv idle time-out: %s for %" PRId64 " ms",
                          m_bResponseHeadOK ? "no byte" : "no complete response head", static_cast<int64_t>(idle));
        }
    }
    return -1;
}

int CLmDownloadSocket::Send() {
    const int64_t size = static_cast<int64_t>(m_strRequest.size());
    const int64_t sent = std::clamp<int64_t>(m_nTotalSend, 0, size);
    const int length = static_cast<int>(std::min<int64_t>(size - sent, INT_MAX));
    const int n = SendBytes(m_strRequest.data() + sent, length);
    if (n == -1) {
        WriteDebugLog("CLmDownloadSocket::Send error:%d", platform::GetLastSocketError());
        return -1;
    }
    m_nTotalSend += n;
    RestartIdleCount();
    return n;
}

int CLmDownloadSocket::Recv() {
    uint8_t* const recvBuffer = m_pRecvBuffer.get();
    uint8_t* const dataBuffer = m_pDataBuffer.get();

    // Pending rest: the part of the previous chunk that did not fit into the
    // full data buffer starts the buffer again, without a receive.
    if (m_bBufferFull) {
        int32_t begin = m_nLastDeliver;
        int32_t rest = m_nChunkKept - m_nLastDeliver;
        if (m_nIgnoreBytes > 0 && rest > 0) {
            // Only reachable when a skip was set on a full buffer.
            const int32_t drop = static_cast<int32_t>(std::min<int64_t>(m_nIgnoreBytes, rest));
            begin += drop;
            rest -= drop;
            m_nIgnoreBytes -= drop;
        }
        if (rest > 0) std::memmove(dataBuffer, recvBuffer + begin, static_cast<size_t>(rest));
        m_nDataLength = rest;
        m_nNewDataOffset = 0;
        m_nLastRecv = rest;
        m_nLastDeliver = rest;
        m_nChunkKept = rest;
        m_bBufferFull = 0;
        return rest;
    }

    // The whole response head must arrive within the idle limit, even when
    // its bytes keep coming.
    if (!m_bResponseHeadOK && m_nIdleLimit > 0 &&
        std::chrono::steady_clock::now() - m_IdleSince >= std::chrono::milliseconds(m_nIdleLimit)) {
        platform::SetLastSocketError(platform::kSocketErrorTimedOut);
        return ReceiveFailed();
    }

    // In the head phase a receive takes no more than the head text may still
    // grow, so that a head of up to kMaxResponseHeadLength bytes is found and
    // a longer one fails here, whatever the chunking.
    int32_t want = m_bResponseHeadOK ? m_nBodyRecvSize : kRecvBufferSize;
    if (!m_bResponseHeadOK && !m_bHeadTextEnded) {
        const int64_t room = kMaxResponseHeadLength - GetResponseHeadLength();
        if (room <= 0) {
            WriteDebugLog("CLmDownloadSocket::Recv ResponseHead too long:%" PRId64, GetResponseHeadLength());
            platform::SetLastSocketError(platform::kSocketErrorMessageSize);
            return -1;
        }
        want = static_cast<int32_t>(std::min<int64_t>(room, kRecvBufferSize));
    }

    // Large body receives with nothing to skip go straight into the data
    // buffer, never past its end: the chunk then always fits, and a full
    // buffer leaves a pending rest of 0 bytes.
    if (m_bResponseHeadOK && m_nBodyRecvSize > kRecvBufferSize && m_nIgnoreBytes <= 0) {
        const int32_t oldLength = m_nDataLength;
        const int32_t n = RecvBytes(dataBuffer + oldLength, std::min(m_nBodyRecvSize, kDataBufferSize - oldLength));
        if (n < 0) return ReceiveFailed();
        m_nTotalRecv += n;
        m_nLastRecv = n;
        m_nChunkKept = n;
        if (n == 0) return EndOfStream();
        RestartIdleCount();
        m_nNewDataOffset = oldLength;
        m_nDataLength = oldLength + n;
        m_bBufferFull = m_nDataLength == kDataBufferSize ? 1 : 0;
        m_nLastDeliver = n;
        return n;
    }

    int32_t n = RecvBytes(recvBuffer, want);
    if (n < 0) return ReceiveFailed();
    m_nTotalRecv += n;
    m_nLastRecv = n;
    m_nChunkKept = n;

    if (n == 0) return EndOfStream();

    if (!m_bResponseHeadOK) {
        // Head phase: the head text takes the chunk up to its first 0 byte.
        // Body bytes may follow the head in the same chunk and contain 0
        // bytes; a 0 byte before the end of the head would make positions in
        // the head text differ from positions in the stream, so such a head
        // is refused.
        if (!m_bHeadTextEnded) {
            const auto* zero = static_cast<const uint8_t*>(std::memchr(recvBuffer, 0, static_cast<size_t>(n)));
            const size_t keep = zero != nullptr ? static_cast<size_t>(zero - recvBuffer) : static_cast<size_t>(n);
            m_strResponseHead.append(reinterpret_cast<const char*>(recvBuffer), keep);
            if (zero != nullptr) {
                if (FindHttpHeadEnd(m_strResponseHead) == std::string::npos) {
                    WriteDebugLog("CLmDownloadSocket::Recv ResponseHead has a 0 byte");
                    platform::SetLastSocketError(platform::kSocketErrorMessageSize);
                    return -1;
                }
                m_bHeadTextEnded = 1;
            }
        }
        m_nLastDeliver = n;
        return n;
    }

    RestartIdleCount();
    // Body phase: skip.
    if (m_nIgnoreBytes > 0) {
        if (n <= m_nIgnoreBytes) {
            m_nIgnoreBytes -= n;
            n = 0;
        } else {
            const int32_t drop = static_cast<int32_t>(m_nIgnoreBytes);
            std::memmove(recvBuffer, recvBuffer + drop, static_cast<size_t>(n - drop));
            n -= drop;
            m_nIgnoreBytes = 0;
        }
        m_nChunkKept = n;
    }

    // Body phase: append, up to the end of the data buffer.
    const int32_t oldLength = m_nDataLength;
    if (oldLength + n < kDataBufferSize) {
        std::memcpy(dataBuffer + oldLength, recvBuffer, static_cast<size_t>(n));
        m_nNewDataOffset = oldLength;
        m_nDataLength = oldLength + n;
        m_bBufferFull = 0;
    } else {
        const int32_t fit = kDataBufferSize - oldLength;
        std::memcpy(dataBuffer + oldLength, recvBuffer, static_cast<size_t>(fit));
        m_nNewDataOffset = oldLength;
        m_nDataLength = kDataBufferSize;
        m_bBufferFull = 1;
        n = fit;
    }
    m_nLastDeliver = n;
    return n;
}

int CLmDownloadSocket::EndOfStream() {
    WriteDebugLog("CLmDownloadSocket::Recv == 0");
    m_nLastDeliver = 0;
    if (m_bResponseHeadOK) {
        const int64_t nRecv = m_nTotalRecv - GetResponseHeadLength();
        WriteDebugLog("CLmDownloadSocket::Recv nRecv:%" PRId64 " m_NeedDownloadBytes:%" PRId64, nRecv,
                      m_NeedDownloadBytes);
        if (nRecv >= m_NeedDownloadBytes) {
            m_bOver = 1;
            WriteDebugLog("CLmDownloadSocket::Recv Is Over");
            return 0;
        }
    }
    WriteDebugLog("CLmDownloadSocket::Recv Is Not Over");
    platform::SetLastSocketError(platform::kSocketErrorEarlyEnd);
    return -1;
}

void CLmDownloadSocket::Close() {
    m_pTls.reset();
    if (m_Socket != platform::kInvalidSocket) {
        platform::CloseSocket(m_Socket);
        m_Socket = platform::kInvalidSocket;
    }
}

void CLmDownloadSocket::AttachSocketForTesting(platform::SOCKET s) {
    Close();
    m_Socket = s;
}

void CLmDownloadSocket::SetNeedDownloadBytes(int64_t bytes) {
    m_NeedDownloadBytes = bytes;
}

void CLmDownloadSocket::SetIgnoreData(int64_t count) {
    // A negative count would move bytes from before the data buffer; it
    // skips nothing.
    m_nIgnoreBytes = std::max<int64_t>(count, 0);
    m_NeedDownloadBytes = SaturatingAdd(m_NeedDownloadBytes, m_nIgnoreBytes);
    SkipFromDataBuffer();
}

void CLmDownloadSocket::SkipFromDataBuffer() {
    if (m_nIgnoreBytes <= 0) return;
    uint8_t* const dataBuffer = m_pDataBuffer.get();
    if (m_nDataLength <= m_nIgnoreBytes) {
        m_nIgnoreBytes -= m_nDataLength;
        m_nDataLength = 0;
        m_nNewDataOffset = 0;
    } else {
        const int32_t drop = static_cast<int32_t>(m_nIgnoreBytes);
        std::memmove(dataBuffer, dataBuffer + drop, static_cast<size_t>(m_nDataLength - drop));
        m_nDataLength -= drop;
        m_nNewDataOffset = 0;
        m_nIgnoreBytes = 0;
    }
}

bool CLmDownloadSocket::CheckResponseHead() {
    if (m_bResponseHeadOK) return true;
    const size_t end = FindHttpHeadEnd(m_strResponseHead);
    if (end == std::string::npos) return false;
    const int64_t headLength = static_cast<int64_t>(end) + 4;
    m_strResponseHead.resize(static_cast<size_t>(headLength));
    ParserResponseHead();
    m_bResponseHeadOK = 1;
    RestartIdleCount();
    if (headLength < m_nTotalRecv) {
        WriteDebugLog("CheckResponseHead ResponseHeadLen:%d m_nTotalRecv:%d", static_cast<int32_t>(headLength),
                      static_cast<int32_t>(m_nTotalRecv));
        // The body bytes that came with the head are the tail of the latest
        // chunk. The head ends inside that chunk when this check follows
        // every Recv; the clamps only keep a caller that skipped a check
        // inside the receive buffer.
        const int64_t chunkStart = m_nTotalRecv - m_nLastRecv;
        const int64_t from = std::clamp<int64_t>(headLength - chunkStart, 0, m_nLastRecv);
        const int32_t count = m_nLastRecv - static_cast<int32_t>(from);
        std::memcpy(m_pDataBuffer.get(), m_pRecvBuffer.get() + from, static_cast<size_t>(count));
        m_nNewDataOffset = 0;
        m_nDataLength = count;
        SkipFromDataBuffer();
    }
    return true;
}

bool CLmDownloadSocket::ParserResponseHead() {
    return ParseHttpHead(m_strResponseHead, "ParserResponseHead", kStatusLineKey, m_ResponseHeadMap);
}

int32_t CLmDownloadSocket::GetStatusCode() const {
    const auto it = m_ResponseHeadMap.find(kStatusLineKey);
    if (it == m_ResponseHeadMap.end()) return 0;
    return StatusCodeFromStatusLine(it->second);
}

bool CLmDownloadSocket::CheckRequestHead() {
    if (FindHttpHeadEnd(m_strRequest) == std::string::npos) return false;
    WriteDebugLog("CheckRequestHead OK!");
    ParserRequestHead();
    m_bRequestHeadOK = 1;
    return true;
}

bool CLmDownloadSocket::ParserRequestHead() {
    return ParseHttpHead(m_strRequest, "ParserRequestHead", kRequestLineKey, m_RequestHeadMap);
}

}  // namespace lmvod
