// The TLS channel against TLS servers on the loopback, made by
// tests/platform/tls_servers.py, which runs this program: which certificates
// are taken and which are refused, with which socket error and words; and
// the channel's transfers, ends, time-outs and aborts. The same program runs
// on both platforms, so both refuse the same certificates the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sockets.h"
#include "platform/tls_channel.h"

namespace lmvod::platform {
namespace {

// The servers tls_servers.py started: "name=value;..." in LMVOD_TLS_SERVERS.
const std::map<std::string, std::string>& Servers() {
    static const std::map<std::string, std::string> servers = [] {
        std::map<std::string, std::string> values;
        const char* text = std::getenv("LMVOD_TLS_SERVERS");
        std::string rest = text != nullptr ? text : "";
        while (!rest.empty()) {
            const size_t end = rest.find(';');
            const std::string pair = rest.substr(0, end);
            const size_t equals = pair.find('=');
            if (equals != std::string::npos) values[pair.substr(0, equals)] = pair.substr(equals + 1);
            rest = end == std::string::npos ? "" : rest.substr(end + 1);
        }
        return values;
    }();
    return servers;
}

// A file of the certificate directory by its name ("ca.pem"); a name with a
// slash as it is; "" as it is (no CA file).
std::string CertificateFile(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    return Servers().at("dir") + "/" + name;
}

// Byte i of what the servers send: i % 251.
std::string Pattern(size_t count, size_t from = 0) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((from + i) % 251);
    return bytes;
}

class TlsChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Servers().count("good") == 0) GTEST_SKIP() << "runs under tests/platform/tls_servers.py";
        SocketLibraryInfo info;
        ASSERT_EQ(StartupSocketLibrary(kSocketVersion22, &info), 0);
    }

    void TearDown() override {
        for (SOCKET s : m_sockets) CloseSocket(s);
        if (Servers().count("good") != 0) CleanupSocketLibrary();
    }

    // A connected socket to the named server at host (an address literal),
    // receiving with a time-out of receiveMs (0: none).
    SOCKET Connect(const std::string& server, const std::string& host = "127.0.0.1", int receiveMs = 10000) {
        SocketAddress address;
        const int port = std::stoi(Servers().at(server));
        EXPECT_TRUE(ResolveHostAddress(host, static_cast<uint16_t>(port), 0, nullptr, &address)) << host;
        const SOCKET s = CreateTcpSocket(address.Family());
        EXPECT_NE(s, kInvalidSocket);
        if (s == kInvalidSocket) return s;
        m_sockets.push_back(s);
        EXPECT_EQ(ConnectSocket(s, address.Get(), address.length), 0) << GetLastSocketError();
        EXPECT_EQ(SetReceiveTimeout(s, receiveMs), 0);
        return s;
    }

    // The handshake with the named server for serverName, the host
    // connected to being the loopback address of serverName's family.
    bool Handshake(TlsChannel& channel, const std::string& server, const std::string& serverName,
                   const std::string& caFile = "ca.pem") {
        const std::string host = server == "good6" ? "::1" : "127.0.0.1";
        return channel.Handshake(Connect(server, host), serverName, CertificateFile(caFile), nullptr);
    }

    // Everything the channel gives until its end, in receives of up to
    // chunk bytes; false when a receive fails.
    static bool ReceiveAll(TlsChannel& channel, std::string* received, int chunk) {
        std::vector<char> buffer(static_cast<size_t>(chunk));
        for (;;) {
            const int n = channel.Recv(buffer.data(), chunk);
            if (n == 0) return true;
            if (n < 0) return false;
            received->append(buffer.data(), static_cast<size_t>(n));
        }
    }

    static bool SendText(TlsChannel& channel, const std::string& text) {
        return channel.Send(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }

    std::vector<SOCKET> m_sockets;
};

struct CertificateCase {
    const char* name;
    const char* server;      // which listener of tls_servers.py
    const char* serverName;  // what the certificate must be for
    const char* caFile;      // a file of the certificate directory, a path, or "" for none
    int error;               // 0: taken; else the socket error of the refusal
    const char* failure;     // FailureText of a refusal
    bool caProblem;          // the CA file cannot be used
};

void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class CertificateTest : public TlsChannelTest, public ::testing::WithParamInterface<CertificateCase> {};

// A certificate that is taken carries a working session; one that is
// refused ends the handshake with the error and words of its first fault,
// in the order OpenSSL looks at them: trust, then name, then dates.
TEST_P(CertificateTest, TakenOrRefusedWithItsReason) {
    const CertificateCase& c = GetParam();
    TlsChannel channel;
    const bool ok = Handshake(channel, c.server, c.serverName, c.caFile);
    const int error = GetLastSocketError();
    EXPECT_EQ(channel.CaFileProblem().empty(), !c.caProblem) << channel.CaFileProblem();
    if (c.error == 0) {
        ASSERT_TRUE(ok) << channel.FailureText() << " (" << error << ")";
        EXPECT_TRUE(channel.FailureText().empty());
        ASSERT_TRUE(SendText(channel, "send 1000 close\n"));
        std::string received;
        EXPECT_TRUE(ReceiveAll(channel, &received, 4096)) << GetLastSocketError();
        EXPECT_EQ(received, Pattern(1000));
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(channel.FailureText(), c.failure);
    char byte = 0;
    EXPECT_EQ(channel.Recv(&byte, 1), -1) << "no session after a refusal";
    EXPECT_EQ(GetLastSocketError(), kSocketErrorNotConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, CertificateTest,
    ::testing::Values(
        CertificateCase{"ForTheAddress", "good", "127.0.0.1", "ca.pem", 0, "", false},
        CertificateCase{"ForTheName", "good", "localhost", "ca.pem", 0, "", false},
        CertificateCase{"ForTheIpv6Address", "good6", "::1", "ca.pem", 0, "", false},
        CertificateCase{"SelfSignedNamedByTheCaFile", "self", "127.0.0.1", "self-signed.pem", 0, "", false},
        CertificateCase{"TheSecondCaOfTheFile", "good", "localhost", "two-cas.pem", 0, "", false},
        CertificateCase{"SentWithItsIntermediate", "chained", "localhost", "two-cas.pem", 0, "", false},
        CertificateCase{"ForAnotherName", "wrong", "localhost", "ca.pem", kTlsErrorWrongName,
                        "certificate refused: hostname mismatch", false},
        CertificateCase{"ForAnotherAddress", "wrong", "127.0.0.1", "ca.pem", kTlsErrorWrongName,
                        "certificate refused: IP address mismatch", false},
        CertificateCase{"WildcardForOneLabel", "wildcard", "a.wild.test", "ca.pem", 0, "", false},
        CertificateCase{"WildcardNotForTwoLabels", "wildcard", "a.b.wild.test", "ca.pem", kTlsErrorWrongName,
                        "certificate refused: hostname mismatch", false},
        CertificateCase{"WildcardNotForTheDomainItself", "wildcard", "wild.test", "ca.pem", kTlsErrorWrongName,
                        "certificate refused: hostname mismatch", false},
        CertificateCase{"WildcardInsideALabel", "partial", "foo.wild.test", "ca.pem", kTlsErrorWrongName,
                        "certificate refused: hostname mismatch", false},
        CertificateCase{"CommonNameWithoutAltNames", "cn-only", "localhost", "ca.pem", 0, "", false},
        CertificateCase{"CommonNameBesideAnAddressOnly", "cn-ip-san", "localhost", "ca.pem", 0, "", false},
        CertificateCase{"AddressNotFromTheCommonName", "cn-only", "127.0.0.1", "ca.pem", kTlsErrorWrongName,
                        "certificate refused: IP address mismatch", false},
        CertificateCase{"SelfSigned", "self", "127.0.0.1", "", kTlsErrorUntrusted,
                        "certificate refused: self-signed certificate", false},
        CertificateCase{"OfTheTestCaWithoutTheCaFile", "good", "localhost", "", kTlsErrorUntrusted,
                        "certificate refused: unable to get local issuer certificate", false},
        CertificateCase{"WithAnUnreadableCaFile", "good", "127.0.0.1", "/nonexistent/ca.pem", kTlsErrorUntrusted,
                        "certificate refused: unable to get local issuer certificate", true},
        CertificateCase{"WithACaFileOfNoCertificate", "good", "127.0.0.1", "ca.key", kTlsErrorUntrusted,
                        "certificate refused: unable to get local issuer certificate", true},
        CertificateCase{"Expired", "expired", "localhost", "ca.pem", kTlsErrorUntrusted,
                        "certificate refused: certificate has expired", false},
        CertificateCase{"UnderAnUnknownRoot", "chained", "localhost", "ca.pem", kTlsErrorUntrusted,
                        "certificate refused: unable to get local issuer certificate", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Data in both directions across many records, received in pieces of
// several sizes, and the server's TLS close read as the end (again and
// again).
TEST_F(TlsChannelTest, CarriesDataAcrossRecordsToTheServersClose) {
    TlsChannel channel;
    ASSERT_TRUE(Handshake(channel, "good", "localhost")) << channel.FailureText();
    const std::string data = Pattern(60000, 7);
    ASSERT_TRUE(SendText(channel, "echo " + std::to_string(data.size()) + "\n"));
    EXPECT_EQ(channel.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    std::string echoed;
    EXPECT_TRUE(ReceiveAll(channel, &echoed, 1000)) << GetLastSocketError();
    EXPECT_EQ(echoed, data);
    char byte = 0;
    EXPECT_EQ(channel.Recv(&byte, 1), 0);

    for (const int chunk : {1, 2048, 65536}) {
        SCOPED_TRACE(chunk);
        TlsChannel again;
        ASSERT_TRUE(Handshake(again, "good", "127.0.0.1")) << again.FailureText();
        const size_t size = chunk == 1 ? 20000 : 300000;
        ASSERT_TRUE(SendText(again, "send " + std::to_string(size) + " close\n"));
        std::string received;
        EXPECT_TRUE(ReceiveAll(again, &received, chunk)) << GetLastSocketError();
        EXPECT_EQ(received, Pattern(size));
        EXPECT_EQ(again.Recv(&byte, 1), 0);
    }
}

// A server that ends the connection without its TLS close ends the stream
// as well: the transport judges it by the bytes it expected.
TEST_F(TlsChannelTest, EndsAtTheConnectionsEndWithoutATlsClose) {
    TlsChannel channel;
    ASSERT_TRUE(Handshake(channel, "good", "127.0.0.1")) << channel.FailureText();
    ASSERT_TRUE(SendText(channel, "send 5000 drop\n"));
    std::string received;
    EXPECT_TRUE(ReceiveAll(channel, &received, 4096)) << GetLastSocketError();
    EXPECT_EQ(received, Pattern(5000));
}

// The server name goes to the server (SNI) for a host name, and nothing
// for an address.
TEST_F(TlsChannelTest, SendsTheNameOfAHostButNotAnAddress) {
    for (const auto& [serverName, sent] : {std::pair<std::string, std::string>{"localhost", "localhost"},
                                           {"a.wild.test", "a.wild.test"},
                                           {"127.0.0.1", "-"}}) {
        SCOPED_TRACE(serverName);
        TlsChannel channel;
        const std::string server = serverName == "a.wild.test" ? "wildcard" : "good";
        ASSERT_TRUE(Handshake(channel, server, serverName)) << channel.FailureText();
        ASSERT_TRUE(SendText(channel, "sni\n"));
        std::string received;
        EXPECT_TRUE(ReceiveAll(channel, &received, 4096)) << GetLastSocketError();
        EXPECT_EQ(received, sent);
    }
}

// A server of TLS 1.1 and earlier only is refused in the handshake (the
// words after "handshake refused: " are each TLS library's own).
TEST_F(TlsChannelTest, RefusesAServerBelowTls12) {
    TlsChannel channel;
    EXPECT_FALSE(Handshake(channel, "old", "localhost"));
    EXPECT_EQ(GetLastSocketError(), kTlsErrorProtocol);
    EXPECT_EQ(channel.FailureText().rfind("handshake refused: ", 0), 0u) << channel.FailureText();
}

// A server that never answers the handshake: each receive time-out asks
// keepWaiting, and its no ends the handshake with the time-out's error.
TEST_F(TlsChannelTest, HandshakeWaitsThroughTimeOutsUntilToldToStop) {
    TlsChannel channel;
    int asked = 0;
    EXPECT_FALSE(channel.Handshake(Connect("silent", "127.0.0.1", 100), "localhost", CertificateFile("ca.pem"),
                                   [&asked] { return ++asked < 3; }));
    EXPECT_EQ(GetLastSocketError(), kSocketErrorTimedOut);
    EXPECT_EQ(channel.FailureText(), "no answer to the handshake in time");
    EXPECT_EQ(asked, 3);
}

// A server that hangs up in the handshake.
TEST_F(TlsChannelTest, PeerEndingTheHandshakeIsAnEarlyEnd) {
    TlsChannel channel;
    EXPECT_FALSE(channel.Handshake(Connect("closing"), "localhost", CertificateFile("ca.pem"), nullptr));
    EXPECT_EQ(GetLastSocketError(), kSocketErrorEarlyEnd);
    EXPECT_EQ(channel.FailureText(), "the peer ended the connection in the handshake");
}

// The receive time-out and an abort from another thread reach a secure
// connection as they reach a plain one: a time-out leaves the session
// usable, an abort breaks the receive blocked in it.
TEST_F(TlsChannelTest, ReceiveTimeOutAndAbortAsOnAPlainConnection) {
    TlsChannel channel;
    const SOCKET s = Connect("good", "127.0.0.1");
    ASSERT_TRUE(channel.Handshake(s, "127.0.0.1", CertificateFile("ca.pem"), nullptr)) << channel.FailureText();
    ASSERT_TRUE(SendText(channel, "hold\n"));
    ASSERT_EQ(SetReceiveTimeout(s, 100), 0);
    char byte = 0;
    EXPECT_EQ(channel.Recv(&byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorTimedOut);
    EXPECT_TRUE(SendText(channel, "still here\n")) << GetLastSocketError();

    ASSERT_EQ(SetReceiveTimeout(s, 0), 0);
    std::thread aborter([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        AbortSocket(s);
    });
    EXPECT_EQ(channel.Recv(&byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    aborter.join();
}

TEST_F(TlsChannelTest, NoSessionNoTransfer) {
    TlsChannel channel;
    char byte = 0;
    EXPECT_EQ(channel.Send("x", 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorNotConnected);
    EXPECT_EQ(channel.Recv(&byte, 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorNotConnected);
}

}  // namespace
}  // namespace lmvod::platform
