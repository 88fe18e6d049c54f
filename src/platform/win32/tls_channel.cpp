// TLS client connections through the system's secure channel (Schannel, by
// way of SSPI) over the sockets of sockets.h. The records travel through
// RecvSocket and SendSocket, so that the receive time-out, an abort from
// another thread and a closed socket mean the same as on a plain connection.
//
// The certificate is judged here rather than by the secure channel
// (SCH_CRED_MANUAL_CRED_VALIDATION), so that the CA file can add trust
// anchors and each refusal gets the same words and number as on the other
// platform:
//   - the chain is built by CryptoAPI (CertGetCertificateChain, no
//     revocation check, usage: server authentication) from the peer's
//     certificate, the certificates the peer sent and those of the CA file;
//     it must end at a root of the system's store or at one of the CA file's
//     self-signed certificates;
//   - a host name must be one of the certificate's DNS names (a wildcard
//     only as a whole first label), or its common name when it has no DNS
//     name; an IPv4 or IPv6 literal must be one of its IP address entries
//     (the common name does not count for an address): the other
//     platform's rules, checked here because the SSL chain policy differs
//     from them at the edges;
//   - the SSL chain policy (CertVerifyCertificateChainPolicy,
//     CERT_CHAIN_POLICY_SSL) has its say on the rest;
//   - the reasons are looked at in the order the other platform looks at
//     them: the chain's trust, the CA and usage extensions, the name, then
//     signatures and validity dates.
// A refused certificate ends the handshake before the client's last flight
// is sent, with a fatal alert where the secure channel makes one.
#include "platform/tls_channel.h"

// SCH_CREDENTIALS (TLS 1.3 capable credentials) is declared only with this.
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <subauth.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace lmvod::platform {

namespace {

// How much of the peer's records the channel holds at most: one record of
// the largest size with its header and trailer, and a handshake flight
// (certificates) that a few such records carry.
constexpr size_t kMaxPending = 4 * (16384 + 2048);
constexpr size_t kReadChunk = 16384 + 2048;
constexpr unsigned char kAlertRecord = 21;  // a TLS record's content type

// The SSL policy's fdwChecks: faults it is to set aside (the values of the
// SECURITY_FLAG_IGNORE_* flags of the internet headers).
constexpr DWORD kIgnoreRevocation = 0x00000080;
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
constexpr DWORD kIgnoreWrongUsage = 0x00000200;
constexpr DWORD kIgnoreDateInvalid = 0x00002000;

struct CertStoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using CertStore = std::unique_ptr<void, CertStoreCloser>;

struct CertContextFree {
    void operator()(const CERT_CONTEXT* context) const { CertFreeCertificateContext(context); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, CertContextFree>;

struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// The system's words for a status code, and the code: "the message
// received was unexpected or badly formatted (0x80090326)".
std::string StatusText(SECURITY_STATUS status) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(status), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer), 0,
        nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    const std::string code = Hex(static_cast<uint32_t>(status));
    return text.empty() ? "error " + code : text + " (" + code + ")";
}

// The address bytes of an IPv4 or IPv6 literal (4 or 16 bytes); empty for
// anything else.
std::vector<BYTE> IpLiteralBytes(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* p = reinterpret_cast<const BYTE*>(&v4);
        return std::vector<BYTE>(p, p + sizeof v4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const BYTE*>(&v6);
        return std::vector<BYTE>(p, p + sizeof v6);
    }
    return {};
}

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// Reads the PEM file at path (UTF-8, as every path of this layer) into a memory store of its certificates: every
// "CERTIFICATE" and "X509 CERTIFICATE" block; other blocks (keys, CRLs) are
// passed over. All or nothing: a block that does not decode, or a file
// without a certificate, loads none, and *problem says why.
CertStore LoadCaFile(const std::string& path, std::string* problem) {
    const HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *problem = "cannot be opened, error " + std::to_string(GetLastError());
        return nullptr;
    }
    std::string text;
    LARGE_INTEGER size{};
    bool read = GetFileSizeEx(file, &size) != 0 && size.QuadPart <= (64 << 20);
    if (read) {
        text.resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        while (read && done < text.size()) {
            DWORD got = 0;
            read = ReadFile(file, text.data() + done, static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20)),
                            &got, nullptr) != 0 &&
                   got > 0;
            done += got;
        }
    }
    const DWORD readError = GetLastError();
    CloseHandle(file);
    if (!read) {
        *problem = size.QuadPart > (64 << 20) ? "too large" : "cannot be read, error " + std::to_string(readError);
        return nullptr;
    }

    CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        *problem = "no certificate store, error " + std::to_string(GetLastError());
        return nullptr;
    }
    int count = 0;
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at)) {
        const size_t labelEnd = text.find("-----", at + 11);
        if (labelEnd == std::string::npos) break;
        const std::string label = text.substr(at + 11, labelEnd - (at + 11));
        const std::string endLine = "-----END " + label + "-----";
        const size_t end = text.find(endLine, labelEnd);
        if (end == std::string::npos) {
            *problem = "a " + label + " block has no end";
            return nullptr;
        }
        const size_t next = end + endLine.size();
        if (label == "CERTIFICATE" || label == "X509 CERTIFICATE") {
            const std::string body = text.substr(labelEnd + 5, end - (labelEnd + 5));
            DWORD length = 0;
            std::vector<BYTE> der;
            bool decoded = CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64,
                                                nullptr, &length, nullptr, nullptr) != 0;
            if (decoded) {
                der.resize(length);
                decoded = CryptStringToBinaryA(body.data(), static_cast<DWORD>(body.size()), CRYPT_STRING_BASE64,
                                               der.data(), &length, nullptr, nullptr) != 0;
            }
            if (!decoded || CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(store.get()), X509_ASN_ENCODING,
                                                             der.data(), length, CERT_STORE_ADD_USE_EXISTING,
                                                             nullptr) == 0) {
                *problem = "certificate " + std::to_string(count + 1) + " cannot be read";
                return nullptr;
            }
            ++count;
        }
        at = next;
    }
    if (count == 0) {
        *problem = "no certificate in it";
        return nullptr;
    }
    return store;
}

bool IsSelfSigned(const CERT_CHAIN_ELEMENT* element) {
    return (element->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
}

std::string Narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(std::max(size, 0)), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// The names a certificate is for: its subject alternative names of the DNS
// and IP address kinds, and the common names of its subject.
struct CertificateNames {
    std::vector<std::string> dnsNames;
    std::vector<std::vector<BYTE>> addresses;
    std::vector<std::string> commonNames;
};

// One DER element at data[*at]: its tag, and its contents as [*begin,
// *end); *at moves past it. False when it does not fit in size bytes.
bool NextElement(const BYTE* data, size_t size, size_t* at, BYTE* tag, size_t* begin, size_t* end) {
    if (*at + 2 > size) return false;
    *tag = data[*at];
    size_t length = data[*at + 1];
    size_t next = *at + 2;
    if (length >= 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || next + bytes > size) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = (length << 8) | data[next + i];
        next += bytes;
    }
    if (length > size - next) return false;
    *begin = next;
    *end = next + length;
    *at = *end;
    return true;
}

// The DNS names and IP addresses of a subject alternative name extension,
// read from its DER bytes as they are (so that a name with a zero byte in
// it stays a name that matches nothing).
void ReadAltNames(const BYTE* data, size_t size, CertificateNames* names) {
    size_t at = 0;
    BYTE tag = 0;
    size_t begin = 0;
    size_t end = 0;
    if (!NextElement(data, size, &at, &tag, &begin, &end) || tag != 0x30) return;  // GeneralNames
    const size_t last = end;
    for (at = begin; at < last;) {
        if (!NextElement(data, last, &at, &tag, &begin, &end)) return;
        if (tag == 0x82)  // dNSName [2] IA5String
            names->dnsNames.emplace_back(reinterpret_cast<const char*>(data + begin), end - begin);
        else if (tag == 0x87)  // iPAddress [7] OCTET STRING
            names->addresses.emplace_back(data + begin, data + end);
    }
}

CertificateNames ReadNames(const CERT_CONTEXT* certificate) {
    CertificateNames names;
    const CERT_INFO* info = certificate->pCertInfo;
    const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    if (extension == nullptr) extension = CertFindExtension(szOID_SUBJECT_ALT_NAME, info->cExtension, info->rgExtension);
    if (extension != nullptr) ReadAltNames(extension->Value.pbData, extension->Value.cbData, &names);
    DWORD size = 0;
    CERT_NAME_INFO* subject = nullptr;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, info->Subject.pbData, info->Subject.cbData,
                            CRYPT_DECODE_ALLOC_FLAG, nullptr, &subject, &size)) {
        for (DWORD i = 0; i < subject->cRDN; ++i) {
            for (DWORD j = 0; j < subject->rgRDN[i].cRDNAttr; ++j) {
                const CERT_RDN_ATTR& attribute = subject->rgRDN[i].rgRDNAttr[j];
                if (attribute.pszObjId == nullptr || std::strcmp(attribute.pszObjId, szOID_COMMON_NAME) != 0) continue;
                // The value's length may count its terminating zero (Wine's
                // does); a zero inside stays, and the name matches nothing.
                const auto* text = reinterpret_cast<const wchar_t*>(attribute.Value.pbData);
                size_t length = attribute.Value.cbData / sizeof(wchar_t);
                if (length > 0 && text[length - 1] == L'\0') --length;
                names.commonNames.push_back(Narrow(text, length));
            }
        }
        LocalFree(subject);
    }
    return names;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
}

bool IsLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True for a pattern "*.<label>.<label>[...]": the star the whole first
// label, at least two labels after it, each of letters, digits and inner
// hyphens. Any other star is no wildcard (a star inside a label, several
// stars, a star for a label near the top).
bool IsWildcardPattern(std::string_view pattern) {
    if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
    int labels = 0;
    std::string_view rest = pattern.substr(2);
    while (true) {
        const size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty() || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), IsLabelCharacter))
            return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return labels >= 2;
}

// The host name rule of the other platform (with wildcards only as a whole
// first label): a name is equal to the pattern, letter case aside, or the
// pattern is a wildcard and the name is one label of letters, digits and
// hyphens followed by the pattern's rest.
bool NameMatches(std::string_view pattern, std::string_view host) {
    if (!IsWildcardPattern(pattern)) return SameText(pattern, host);
    const std::string_view suffix = pattern.substr(1);  // ".wild.test"
    if (host.size() <= suffix.size()) return false;
    const std::string_view label = host.substr(0, host.size() - suffix.size());
    return SameText(suffix, host.substr(label.size())) && std::all_of(label.begin(), label.end(), IsLabelCharacter);
}

// Whether the certificate is for the host name: one of its DNS names, or,
// when it has none, one of its common names.
bool IsForHostName(const CertificateNames& names, const std::string& host) {
    const std::vector<std::string>& candidates = names.dnsNames.empty() ? names.commonNames : names.dnsNames;
    return std::any_of(candidates.begin(), candidates.end(),
                       [&host](const std::string& pattern) { return NameMatches(pattern, host); });
}

// Whether the certificate is for the address: one of its IP address entries
// (the common name never counts for an address).
bool IsForAddress(const CertificateNames& names, const std::vector<BYTE>& address) {
    return std::find(names.addresses.begin(), names.addresses.end(), address) != names.addresses.end();
}

// What a refused certificate is called, in the other platform's words, and
// the alert the peer is told.
struct Refusal {
    int error = 0;  // 0: accepted
    std::string reason;
    DWORD alert = 0;
};

Refusal Refuse(int error, std::string reason, DWORD alert) {
    return Refusal{error, std::move(reason), alert};
}

// Judges the peer's certificate for serverName (a host name, or an address
// literal whose bytes are address) against the system's store and the
// certificates of caStore (may be null).
Refusal JudgeCertificate(const CERT_CONTEXT* peer, const std::string& serverName, const std::vector<BYTE>& address,
                         HCERTSTORE caStore) {
    // Where the chain's certificates are looked for besides the system's
    // stores: what the peer sent, and the CA file.
    CertStore extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!extra) return Refuse(kTlsErrorUntrusted, "no certificate store", TLS1_ALERT_INTERNAL_ERROR);
    if (peer->hCertStore != nullptr) CertAddStoreToCollection(extra.get(), peer->hCertStore, 0, 0);
    if (caStore != nullptr) CertAddStoreToCollection(extra.get(), caStore, 0, 0);

    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, peer, nullptr, extra.get(), &chainPara, 0, nullptr, &built))
        return Refuse(kTlsErrorUntrusted, "no chain: " + StatusText(static_cast<SECURITY_STATUS>(GetLastError())),
                      TLS1_ALERT_INTERNAL_ERROR);
    const Chain chain(built);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0)
        return Refuse(kTlsErrorUntrusted, "certificate verify failed", TLS1_ALERT_BAD_CERTIFICATE);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const CERT_CHAIN_ELEMENT* root = simple->rgpElement[simple->cElement - 1];
    DWORD errors = chain->TrustStatus.dwErrorStatus;

    // A chain that ends at a self-signed certificate of the CA file is
    // trusted like one that ends at a root of the system's store.
    if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 && caStore != nullptr && IsSelfSigned(root)) {
        const CERT_CONTEXT* known =
            CertFindCertificateInStore(caStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root->pCertContext, nullptr);
        if (known != nullptr) {
            CertFreeCertificateContext(known);
            errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
        }
    }

    // 1. Trust: a chain to no known root.
    if ((errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0)
        return Refuse(kTlsErrorUntrusted, "unable to get local issuer certificate", TLS1_ALERT_UNKNOWN_CA);
    if ((errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0) {
        return Refuse(kTlsErrorUntrusted,
                      simple->cElement == 1 ? "self-signed certificate" : "self-signed certificate in certificate chain",
                      TLS1_ALERT_UNKNOWN_CA);
    }
    // 2. The CA and usage extensions.
    if ((errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) != 0)
        return Refuse(kTlsErrorUntrusted, "invalid CA certificate", TLS1_ALERT_BAD_CERTIFICATE);
    if ((errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0)
        return Refuse(kTlsErrorUntrusted, "unsuitable certificate purpose", TLS1_ALERT_UNSUPPORTED_CERT);

    // 3. The name, by the other platform's rules rather than the SSL
    // policy's, which differ at the edges (the policy does not fall back to
    // the common name beside an address-only alternative name, and a
    // system may allow a star inside a label).
    const CertificateNames names = ReadNames(peer);
    if (!address.empty() ? !IsForAddress(names, address) : !IsForHostName(names, serverName))
        return Refuse(kTlsErrorWrongName, !address.empty() ? "IP address mismatch" : "hostname mismatch",
                      TLS1_ALERT_BAD_CERTIFICATE);

    // The system's SSL policy for anything else it holds against the chain
    // (without the name, and with the faults judged here set aside).
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = kIgnoreUnknownCa | kIgnoreDateInvalid | kIgnoreWrongUsage | kIgnoreRevocation;
    CERT_CHAIN_POLICY_PARA policyPara{};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS | CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG |
                         CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG;
    policyPara.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS policy{};
    policy.cbSize = sizeof policy;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &policy))
        return Refuse(kTlsErrorUntrusted, "no policy check: " + StatusText(static_cast<SECURITY_STATUS>(GetLastError())),
                      TLS1_ALERT_INTERNAL_ERROR);
    if (policy.dwError != 0 && (errors & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_TIME_VALID)) == 0)
        return Refuse(kTlsErrorUntrusted,
                      "certificate verify failed: " + StatusText(static_cast<SECURITY_STATUS>(policy.dwError)),
                      TLS1_ALERT_BAD_CERTIFICATE);

    // 4. Signatures, then dates.
    if ((errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0)
        return Refuse(kTlsErrorUntrusted, "certificate signature failure", TLS1_ALERT_DECRYPT_ERROR);
    if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        for (DWORD i = 0; i < simple->cElement; ++i) {
            const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
            if ((element->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0) continue;
            const bool early = CompareFileTime(&now, &element->pCertContext->pCertInfo->NotBefore) < 0;
            return Refuse(kTlsErrorUntrusted, early ? "certificate is not yet valid" : "certificate has expired",
                          TLS1_ALERT_CERTIFICATE_EXPIRED);
        }
        return Refuse(kTlsErrorUntrusted, "certificate has expired", TLS1_ALERT_CERTIFICATE_EXPIRED);
    }
    // Anything else the chain engine found (a revoked certificate where the
    // system says so without asking, a name constraint, ...).
    if (errors != 0)
        return Refuse(kTlsErrorUntrusted, "certificate verify failed: trust status " + Hex(errors),
                      TLS1_ALERT_BAD_CERTIFICATE);
    return {};
}

}  // namespace

// The secure channel's state of one connection.
struct TlsSession {
    CredHandle credentials{};
    CtxtHandle context{};
    bool haveCredentials = false;
    bool haveContext = false;
    SOCKET socket = kInvalidSocket;
    SecPkgContext_StreamSizes sizes{};
    // The peer's bytes received and not yet taken: whole or partial records.
    std::vector<char> pending;
    // Data of the peer's last record not yet handed to the caller.
    std::vector<char> plain;
    size_t plainAt = 0;
    bool ended = false;  // the peer's close was read
    std::string serverName;
    std::vector<BYTE> address;   // the server's address bytes for a literal
    CertStore caStore;           // the CA file's certificates, or null
    CertContext peerCertificate; // as judged in the handshake

    ~TlsSession() {
        if (haveContext) DeleteSecurityContext(&context);
        if (haveCredentials) FreeCredentialsHandle(&credentials);
    }
};

namespace {

// Sends all of a token, freeing it. false with the socket's error.
bool SendToken(SOCKET s, SecBuffer& token) {
    bool ok = true;
    const char* data = static_cast<const char*>(token.pvBuffer);
    for (DWORD done = 0; ok && data != nullptr && done < token.cbBuffer;) {
        const int n = SendSocket(s, data + done, static_cast<int>(token.cbBuffer - done));
        ok = n > 0;
        if (ok) done += static_cast<DWORD>(n);
    }
    if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    return ok;
}

// Reads more of the peer's bytes onto pending. The result of RecvSocket.
int ReadMore(TlsSession& session) {
    const size_t had = session.pending.size();
    session.pending.resize(had + kReadChunk);
    const int n = RecvSocket(session.socket, session.pending.data() + had, static_cast<int>(kReadChunk));
    session.pending.resize(had + static_cast<size_t>(std::max(n, 0)));
    return n;
}

// Keeps only the last extra bytes of pending (what the secure channel did
// not take), or none.
void KeepExtra(TlsSession& session, const SecBuffer& buffer) {
    if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0 && buffer.cbBuffer <= session.pending.size()) {
        session.pending.erase(session.pending.begin(),
                              session.pending.end() - static_cast<std::ptrdiff_t>(buffer.cbBuffer));
    } else {
        session.pending.clear();
    }
}

constexpr DWORD kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Tells the peer a fatal alert (best effort: a secure channel that makes
// none sends nothing).
void SendAlert(TlsSession& session, DWORD alert) {
    SCHANNEL_ALERT_TOKEN token{SCHANNEL_ALERT, TLS1_ALERT_FATAL, alert};
    SecBuffer control{sizeof token, SECBUFFER_TOKEN, &token};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&session.context, &controlDesc) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    std::wstring name = Widen(session.serverName);
    const SECURITY_STATUS status =
        InitializeSecurityContextW(&session.credentials, &session.context, session.address.empty() ? name.data() : nullptr,
                                   kRequestFlags, 0, 0, nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
    if (FAILED(status) && out.pvBuffer == nullptr) return;
    SendToken(session.socket, out);
}

// Credentials for a client of TLS 1.2 or later that judges the peer's
// certificate itself: the newer form, which also offers TLS 1.3, where the
// system knows it, else the older one.
SECURITY_STATUS AcquireCredentials(CredHandle* credentials) {
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    TimeStamp expiry{};
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &modern,
                                  nullptr, nullptr, credentials, &expiry);
    if (status == SEC_E_OK) return status;
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = flags;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     &older, nullptr, nullptr, credentials, &expiry);
}

}  // namespace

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
    SetLastSocketError(error);
    return false;
}

bool TlsChannel::Handshake(SOCKET s, const std::string& serverName, const std::string& caFile,
                           const std::function<bool()>& keepWaiting) {
    Close();
    m_strFailure.clear();
    m_strCaProblem.clear();

    auto session = std::make_unique<TlsSession>();
    session->socket = s;
    session->serverName = serverName;
    session->address = IpLiteralBytes(serverName);
    if (serverName.empty()) return Fail(kTlsErrorWrongName, "the server name " + serverName + " cannot be checked");
    if (!caFile.empty()) session->caStore = LoadCaFile(caFile, &m_strCaProblem);

    const SECURITY_STATUS acquired = AcquireCredentials(&session->credentials);
    if (acquired != SEC_E_OK) return Fail(kTlsErrorProtocol, "no TLS credentials: " + StatusText(acquired));
    session->haveCredentials = true;

    // The name is sent as SNI for a host name only, as the other platform
    // does; an address literal is sent without a name.
    std::wstring wideName = Widen(serverName);
    wchar_t* target = session->address.empty() ? wideName.data() : nullptr;
    TlsSession& t = *session;
    bool first = true;
    bool needInput = false;
    for (;;) {
        if (needInput) {
            if (t.pending.size() >= kMaxPending) return Fail(kTlsErrorProtocol, "handshake refused: a flight too large");
            SetLastSocketError(0);
            const int n = ReadMore(t);
            if (n == 0) return Fail(kSocketErrorEarlyEnd, "the peer ended the connection in the handshake");
            if (n < 0) {
                const int error = GetLastSocketError();
                if (error == kSocketErrorTimedOut) {
                    if (!keepWaiting || keepWaiting()) continue;
                    return Fail(kSocketErrorTimedOut, "no answer to the handshake in time");
                }
                return Fail(error, "socket error " + std::to_string(error) + " in the handshake");
            }
        }
        SecBuffer in[2] = {{static_cast<unsigned long>(t.pending.size()), SECBUFFER_TOKEN, t.pending.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        ULONG attributes = 0;
        const SECURITY_STATUS status = InitializeSecurityContextW(
            &t.credentials, first ? nullptr : &t.context, target, kRequestFlags, 0, 0, first ? nullptr : &inDesc, 0,
            first ? &t.context : nullptr, &outDesc, &attributes, nullptr);
        if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS ||
                      out[0].pvBuffer != nullptr))
            t.haveContext = true;
        if (out[1].pvBuffer != nullptr) FreeContextBuffer(out[1].pvBuffer);

        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
            needInput = true;
            continue;
        }
        if (!first) KeepExtra(t, in[1]);
        first = false;

        if (status == SEC_E_OK) {
            // The peer's certificate is judged before the last flight goes.
            PCCERT_CONTEXT remote = nullptr;
            if (QueryContextAttributesW(&t.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
                remote == nullptr) {
                if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
                return Fail(kTlsErrorUntrusted, "certificate refused: no certificate from the peer");
            }
            t.peerCertificate.reset(remote);
            // TLS 1.2 or later, whatever the credentials managed to say (a
            // secure channel may not honour the protocols asked for).
            SecPkgContext_ConnectionInfo connection{};
            if (QueryContextAttributesW(&t.context, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
                (connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
                if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
                SendAlert(t, TLS1_ALERT_PROTOCOL_VERSION);
                return Fail(kTlsErrorProtocol, "handshake refused: unsupported protocol");
            }
            const Refusal refusal = JudgeCertificate(remote, serverName, t.address, t.caStore.get());
            if (refusal.error != 0) {
                if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
                SendAlert(t, refusal.alert);
                return Fail(refusal.error, "certificate refused: " + refusal.reason);
            }
            if (!SendToken(s, out[0])) {
                const int error = GetLastSocketError();
                return Fail(error, "socket error " + std::to_string(error) + " in the handshake");
            }
            const SECURITY_STATUS sized = QueryContextAttributesW(&t.context, SECPKG_ATTR_STREAM_SIZES, &t.sizes);
            if (sized != SEC_E_OK) return Fail(kTlsErrorProtocol, "no record sizes: " + StatusText(sized));
            m_session = session.release();
            SetLastSocketError(0);
            return true;
        }
        if (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS) {
            if (out[0].pvBuffer != nullptr && !SendToken(s, out[0])) {
                const int error = GetLastSocketError();
                return Fail(error, "socket error " + std::to_string(error) + " in the handshake");
            }
            // No certificate of our own to offer: the next call goes on
            // without one.
            needInput = status == SEC_I_CONTINUE_NEEDED && t.pending.empty();
            continue;
        }
        // Refused: the alert the secure channel made, if any, goes to the peer.
        if (out[0].pvBuffer != nullptr) SendToken(s, out[0]);
        return Fail(kTlsErrorProtocol, "handshake refused: " + StatusText(status));
    }
}

int TlsChannel::BeginTransfer(int length) {
    if (m_session == nullptr) {
        SetLastSocketError(kSocketErrorNotConnected);
        return -1;
    }
    if (length <= 0) return 0;
    SetLastSocketError(0);
    return 1;
}

int TlsChannel::Send(const void* data, int length) {
    if (const int ready = BeginTransfer(length); ready <= 0) return ready;
    TlsSession& t = *m_session;
    const size_t most = std::max<size_t>(t.sizes.cbMaximumMessage, 1);
    std::vector<char> record(t.sizes.cbHeader + most + t.sizes.cbTrailer);
    const char* from = static_cast<const char*>(data);
    for (int done = 0; done < length;) {
        const size_t part = std::min<size_t>(most, static_cast<size_t>(length - done));
        std::memcpy(record.data() + t.sizes.cbHeader, from + done, part);
        SecBuffer buffers[4] = {
            {t.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<unsigned long>(part), SECBUFFER_DATA, record.data() + t.sizes.cbHeader},
            {t.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + t.sizes.cbHeader + part},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
        if (EncryptMessage(&t.context, 0, &desc, 0) != SEC_E_OK) {
            SetLastSocketError(kTlsErrorProtocol);
            return -1;
        }
        const size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        for (size_t sent = 0; sent < total;) {
            const int n = SendSocket(t.socket, record.data() + sent, static_cast<int>(total - sent));
            if (n <= 0) {
                if (GetLastSocketError() == 0) SetLastSocketError(kSocketErrorConnectionReset);
                return -1;
            }
            sent += static_cast<size_t>(n);
        }
        done += static_cast<int>(part);
    }
    return length;
}

int TlsChannel::Recv(void* buffer, int length) {
    if (const int ready = BeginTransfer(length); ready <= 0) return ready;
    TlsSession& t = *m_session;
    for (;;) {
        if (t.plainAt < t.plain.size()) {
            const size_t n = std::min<size_t>(static_cast<size_t>(length), t.plain.size() - t.plainAt);
            std::memcpy(buffer, t.plain.data() + t.plainAt, n);
            t.plainAt += n;
            return static_cast<int>(n);
        }
        if (t.ended) return 0;
        t.plain.clear();
        t.plainAt = 0;

        SECURITY_STATUS status = SEC_E_INCOMPLETE_MESSAGE;
        SecBuffer buffers[4];
        // The record's content type, in the clear before TLS 1.3.
        const bool alertRecord = !t.pending.empty() && static_cast<unsigned char>(t.pending[0]) == kAlertRecord;
        if (!t.pending.empty()) {
            buffers[0] = {static_cast<unsigned long>(t.pending.size()), SECBUFFER_DATA, t.pending.data()};
            for (int i = 1; i < 4; ++i) buffers[i] = {0, SECBUFFER_EMPTY, nullptr};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            status = DecryptMessage(&t.context, &desc, 0, nullptr);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (t.pending.size() >= kMaxPending) {
                SetLastSocketError(kTlsErrorProtocol);
                return -1;
            }
            // The peer's close without its TLS close is an end of stream
            // like any other; the socket's own error (an abort, a reset,
            // the receive time-out) stays.
            const int n = ReadMore(t);
            if (n <= 0) return n;
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
            SetLastSocketError(kTlsErrorProtocol);
            return -1;
        }
        // The record's data, and the bytes after it, which stay pending.
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
                t.plain.assign(static_cast<const char*>(b.pvBuffer), static_cast<const char*>(b.pvBuffer) + b.cbBuffer);
            if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
        }
        std::vector<char> rest;
        if (extra != nullptr && extra->cbBuffer > 0)
            rest.assign(t.pending.end() - static_cast<std::ptrdiff_t>(extra->cbBuffer), t.pending.end());
        t.pending = std::move(rest);

        // The peer's TLS close. Some secure channels (Wine's) report it as
        // an alert record that decrypts to nothing rather than as the
        // context's end.
        if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && alertRecord && t.plain.empty())) {
            t.ended = true;
            continue;
        }
        if (status == SEC_I_RENEGOTIATE) {
            // Handshake messages after the handshake (TLS 1.3 tickets and
            // key updates, or a renegotiation the peer asks for): the
            // secure channel takes them as a token and may answer.
            for (;;) {
                SecBuffer in[2] = {{static_cast<unsigned long>(t.pending.size()), SECBUFFER_TOKEN, t.pending.data()},
                                   {0, SECBUFFER_EMPTY, nullptr}};
                SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
                SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
                SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
                ULONG attributes = 0;
                std::wstring name = Widen(t.serverName);
                const SECURITY_STATUS again = InitializeSecurityContextW(
                    &t.credentials, &t.context, t.address.empty() ? name.data() : nullptr, kRequestFlags, 0, 0, &inDesc,
                    0, nullptr, &outDesc, &attributes, nullptr);
                if (out[1].pvBuffer != nullptr) FreeContextBuffer(out[1].pvBuffer);
                if (again == SEC_E_INCOMPLETE_MESSAGE) {
                    if (out[0].pvBuffer != nullptr) FreeContextBuffer(out[0].pvBuffer);
                    const int n = ReadMore(t);
                    if (n <= 0) return n;
                    continue;
                }
                KeepExtra(t, in[1]);
                if (out[0].pvBuffer != nullptr && !SendToken(t.socket, out[0])) return -1;
                if (again == SEC_E_OK) break;
                if (again != SEC_I_CONTINUE_NEEDED) {
                    SetLastSocketError(kTlsErrorProtocol);
                    return -1;
                }
                if (t.pending.empty()) {
                    const int n = ReadMore(t);
                    if (n <= 0) return n;
                }
            }
            // A renegotiation may bring another certificate: it is judged
            // like the first.
            PCCERT_CONTEXT remote = nullptr;
            if (QueryContextAttributesW(&t.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) == SEC_E_OK &&
                remote != nullptr) {
                CertContext now(remote);
                if (!t.peerCertificate || !CertCompareCertificate(X509_ASN_ENCODING, now->pCertInfo, t.peerCertificate->pCertInfo)) {
                    if (JudgeCertificate(now.get(), t.serverName, t.address, t.caStore.get()).error != 0) {
                        SetLastSocketError(kTlsErrorProtocol);
                        return -1;
                    }
                    t.peerCertificate = std::move(now);
                }
            }
        }
    }
}

}  // namespace lmvod::platform
