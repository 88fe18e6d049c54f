#include "platform/tls_channel.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>

namespace lmvod::platform {

namespace {

// The channel's records travel through the socket layer (RecvSocket,
// SendSocket) rather than through OpenSSL's own socket code, so that the
// socket table's abort mark and the receive time-out mean the same as on a
// plain connection.
SOCKET SocketOf(BIO* bio) {
    return static_cast<SOCKET>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    const int n = SendSocket(SocketOf(bio), data, length);
    if (n < 0 && GetLastSocketError() == kSocketErrorWouldBlock) BIO_set_retry_write(bio);
    return n;
}

int BioRead(BIO* bio, char* buffer, int length) {
    BIO_clear_retry_flags(bio);
    const int n = RecvSocket(SocketOf(bio), buffer, length);
    // A receive time-out is "nothing yet": OpenSSL keeps its place and the
    // next call goes on from there.
    if (n < 0 && GetLastSocketError() == kSocketErrorTimedOut) BIO_set_retry_read(bio);
    return n;
}

long BioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, kept for the life of the process.
BIO_METHOD* SocketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lmvod socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, &BioWrite);
            BIO_meth_set_read(m, &BioRead);
            BIO_meth_set_ctrl(m, &BioControl);
            BIO_meth_set_create(m, &BioCreate);
        }
        return m;
    }();
    return method;
}

bool IsIpLiteral(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The reason of OpenSSL's latest error on this thread, in words.
std::string OpenSslReason() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "no reason given";
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// The session is OpenSSL's own object.
struct TlsSession {
    SSL* ssl = nullptr;
    ~TlsSession() {
        if (ssl != nullptr) SSL_free(ssl);  // frees the BIO too
    }
};

TlsChannel::~TlsChannel() {
    Close();
}

void TlsChannel::Close() {
    delete m_session;
    m_session = nullptr;
}

bool TlsChannel::Fail(int error, std::string text) {
    m_strFailure = std::move(text);
    Close();
    ERR_clear_error();
    SetLastSocketError(error);
    return false;
}

bool TlsChannel::Handshake(SOCKET s, const std::string& serverName, const std::string& caFile,
                           const std::function<bool()>& keepWaiting) {
    Close();
    m_strFailure.clear();
    m_strCaProblem.clear();
    ERR_clear_error();

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context) return Fail(kTlsErrorProtocol, "no TLS context: " + OpenSslReason());
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A peer that closes without the TLS close is an end of stream like any
    // other: the transport judges it by the bytes it expected.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) ERR_clear_error();  // no store: nothing verifies
    if (!caFile.empty() && SSL_CTX_load_verify_locations(context.get(), caFile.c_str(), nullptr) != 1) {
        m_strCaProblem = OpenSslReason();
        ERR_clear_error();
    }

    m_session = new TlsSession;
    SSL* const ssl = m_session->ssl = SSL_new(context.get());  // holds its own reference on the context
    BIO* bio = SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        if (bio != nullptr) BIO_free(bio);
        return Fail(kTlsErrorProtocol, "no TLS session: " + OpenSslReason());
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(s)));
    SSL_set_bio(ssl, bio, bio);

    bool named = false;
    if (IsIpLiteral(serverName)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = !serverName.empty() && SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                SSL_set1_host(ssl, serverName.c_str()) == 1;
    }
    if (!named) return Fail(kTlsErrorWrongName, "the server name " + serverName + " cannot be checked");

    for (;;) {
        SetLastSocketError(0);
        const int rc = SSL_connect(ssl);
        if (rc == 1) {
            ERR_clear_error();
            return true;
        }
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!keepWaiting || keepWaiting()) continue;
            return Fail(kSocketErrorTimedOut, "no answer to the handshake in time");
        }
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            const bool wrongName = verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
            return Fail(wrongName ? kTlsErrorWrongName : kTlsErrorUntrusted,
                        std::string("certificate refused: ") + X509_verify_cert_error_string(verify));
        }
        if (error == SSL_ERROR_SYSCALL) {
            const int socketError = GetLastSocketError();
            if (socketError == 0) return Fail(kSocketErrorEarlyEnd, "the peer ended the connection in the handshake");
            return Fail(socketError, "socket error " + std::to_string(socketError) + " in the handshake");
        }
        return Fail(kTlsErrorProtocol, "handshake refused: " + OpenSslReason());
    }
}

int TlsChannel::BeginTransfer(int length) {
    if (m_session == nullptr) {
        SetLastSocketError(kSocketErrorNotConnected);
        return -1;
    }
    if (length <= 0) return 0;
    // SSL_get_error reads the thread's error queue, and the socket layer
    // sets the socket error only on failure: both start clean.
    ERR_clear_error();
    SetLastSocketError(0);
    return 1;
}

int TlsChannel::Send(const void* data, int length) {
    if (const int ready = BeginTransfer(length); ready <= 0) return ready;
    const int rc = SSL_write(m_session->ssl, data, length);
    if (rc > 0) return rc;
    if (SSL_get_error(m_session->ssl, rc) != SSL_ERROR_SYSCALL || GetLastSocketError() == 0)
        SetLastSocketError(kTlsErrorProtocol);
    ERR_clear_error();
    return -1;
}

int TlsChannel::Recv(void* buffer, int length) {
    if (const int ready = BeginTransfer(length); ready <= 0) return ready;
    const int rc = SSL_read(m_session->ssl, buffer, length);
    if (rc > 0) return rc;
    const int error = SSL_get_error(m_session->ssl, rc);
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            SetLastSocketError(kSocketErrorTimedOut);
            return -1;
        case SSL_ERROR_SYSCALL:
            // The socket's own error (an abort, a reset) stays; none means
            // the stream ended.
            return GetLastSocketError() == 0 ? 0 : -1;
        default:
            SetLastSocketError(kTlsErrorProtocol);
            return -1;
    }
}

}  // namespace lmvod::platform
