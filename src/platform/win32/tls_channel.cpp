// TLS of the Win32 home until its Schannel channel is in place: https is
// refused with kTlsErrorProtocol, and plain http works as on the other home.
#include "platform/tls_channel.h"

namespace lmvod::platform {

TlsChannel::~TlsChannel() { Close(); }

bool TlsChannel::Fail(int error, std::string text) {
    SetLastSocketError(error);
    m_strFailure = std::move(text);
    return false;
}

int TlsChannel::BeginTransfer(int) {
    SetLastSocketError(kTlsErrorProtocol);
    return -1;
}

bool TlsChannel::Handshake(SOCKET, const std::string&, const std::string&, const std::function<bool()>&) {
    return Fail(kTlsErrorProtocol, "https is not available in this build");
}

int TlsChannel::Send(const void*, int length) { return BeginTransfer(length); }

int TlsChannel::Recv(void*, int length) { return BeginTransfer(length); }

void TlsChannel::Close() { m_ssl = nullptr; }

}  // namespace lmvod::platform
