// Plain links and redirect targets as the direct head request reads them,
// the CA file setting, and the TLS handshake's waits against a peer that
// never answers it.
#include "transfer/http_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/settings.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/tls_channel.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/download_socket.h"
#include "transfer/request_settings.h"
#include "transfer/scripted_server.h"

namespace lmvod {
namespace {

using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(HttpLink, ParsesTheLinksTheHeadRequestTakes) {
    // The defaults let a refused row give only its URL and false; the loop leaves such a row
    // before it reads the other columns.
    struct Case {
        const char* url;
        bool ok;
        bool secure = false;
        const char* name = "";
        uint16_t port = 0;
        const char* path = "";
        const char* hostField = "";
    } cases[] = {
        {"http://127.0.0.1/a?b=1", true, false, "127.0.0.1", 80, "/a?b=1", "127.0.0.1:80"},
        {"http://127.0.0.1:80/a", true, false, "127.0.0.1", 80, "/a", "127.0.0.1:80"},
        // The fragment is never asked for.
        {"http://media.example:8080/x#f", true, false, "media.example", 8080, "/x", "media.example:8080"},
        {"http://media.example/x?q=1#f/g", true, false, "media.example", 80, "/x?q=1", "media.example:80"},
        {"http://media.example#f/g", false},
        {"https://media.example/x", true, true, "media.example", 443, "/x", "media.example"},
        {"https://media.example:8443/", true, true, "media.example", 8443, "/", "media.example:8443"},
        {"http://[::1]/x", true, false, "::1", 80, "/x", "[::1]:80"},
        {"https://[::1]:65535/x", true, true, "::1", 65535, "/x", "[::1]:65535"},
        {"HTTP://h/x", false},
        {"Https://h/x", false},
        {"ftp://h/x", false},
        {"http://h", false},
        {"http:///x", false},
        {"http://h:0/x", false},
        {"http://h:65536/x", false},
        {"http://h:/x", false},
        {"https://h:44a/x", false},
        {"http://::1/x", false},
        {"http://[::1/x", false},
        {"http://[nothing]/x", false},
        {"http://[::1]8080/x", false},
        {"http://[::1]:/x", false},
    };
    // The accepted rows show that HostField writes the port for http even when it is 80 but leaves
    // out the implied 443 for https, and that an IPv6 name loses its brackets in name and regains
    // them in HostField.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        HttpLink link;
        // A marker that shows a refused URL leaves the caller's link as it was.
        link.name = "unchanged";
        ASSERT_EQ(ParseHttpLink(c.url, &link), c.ok);
        if (!c.ok) {
            EXPECT_EQ(link.name, "unchanged");
            continue;
        }
        EXPECT_EQ(link.secure, c.secure);
        EXPECT_EQ(link.name, c.name);
        EXPECT_EQ(link.port, c.port);
        EXPECT_EQ(link.path, c.path);
        EXPECT_EQ(link.HostField(), c.hostField);
        const std::string url = c.url;
        // Text gives back the URL as written, with the port only if it was written, up to the
        // fragment. Without a '#', find returns npos and substr keeps the whole string.
        EXPECT_EQ(link.Text(), url.substr(0, url.find('#')));
    }
}

TEST(HttpLink, ResolvesRedirectTargetsAsABrowserDoes) {
    HttpLink base;
    // The base path is /a/b/c, so "d" replaces only the last segment and gives /a/b/d, while
    // "../d" gives /a/d. Surplus ".." steps stop at the root.
    ASSERT_TRUE(ParseHttpLink("http://h:81/a/b/c?q=1", &base));
    // Targets are taken more loosely than plain links: an upper-case scheme is lowered, a missing
    // path becomes "/", outer blanks are dropped, and inner spaces and non-ASCII bytes are
    // percent-encoded. Control characters, user names, other schemes and a lone fragment are
    // refused.
    struct Case {
        const char* location;
        const char* target;  // nullptr: refused
        const char* hostField = "";
    } cases[] = {
        {"http://o/x", "http://o/x", "o:80"},
        {"HTTPS://o:444/x?y", "https://o:444/x?y", "o:444"},
        {"https://[::1]/x", "https://[::1]/x", "[::1]"},
        {"//o2/p", "http://o2/p", "o2:80"},
        {"http://o", "http://o/", "o:80"},
        {"http://o?x", "http://o/?x", "o:80"},
        {"http://o/a/../b/./c", "http://o/b/c", "o:80"},
        {"/r", "http://h:81/r", "h:81"},
        {"d", "http://h:81/a/b/d", "h:81"},
        {"../d", "http://h:81/a/d", "h:81"},
        {"../../../../d", "http://h:81/d", "h:81"},
        {"./d/./e/../f", "http://h:81/a/b/d/f", "h:81"},
        {"..", "http://h:81/a/", "h:81"},
        {"?z=2", "http://h:81/a/b/c?z=2", "h:81"},
        {"/s#frag", "http://h:81/s", "h:81"},
        {"  /t  ", "http://h:81/t", "h:81"},
        {"/x y/\xC3\xA9", "http://h:81/x%20y/%C3%A9", "h:81"},
        {"ftp://o/x", nullptr},
        {"mailto:someone@o", nullptr},
        {"http:o/x", nullptr},
        {"http://user:secret@o/x", nullptr},
        {"http://o:99999/x", nullptr},
        {"/a\tb", nullptr},
        {"/a\x7F", nullptr},
        {"#frag", nullptr},
        {"", nullptr},
        {"   ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HttpLink target;
        // A null target stands for an expected refusal, so one comparison covers both kinds of
        // row.
        ASSERT_EQ(ResolveRedirect(base, c.location, &target), c.target != nullptr);
        if (c.target == nullptr) continue;
        EXPECT_EQ(target.Text(), c.target);
        EXPECT_EQ(target.HostField(), c.hostField);
        HttpLink again;  // a target is a link the head request takes
        EXPECT_TRUE(ParseHttpLink(target.Text(), &again));
    }
    // The query of the base stays only with an empty path.
    HttpLink target;
    // The base carries ?q=1, and the resolved path must come out without it.
    ASSERT_TRUE(ResolveRedirect(base, "e", &target));
    EXPECT_EQ(target.path, "/a/b/e");
}

TEST(HttpLink, SameResourceIgnoresOnlyTheNamesLetterCaseAndAWrittenDefaultPort) {
    // Both links go through the parser first, so the comparison works on a filled-in port: a
    // missing one and a written :80 are both 80 for http.
    auto same = [](const char* a, const char* b) {
        HttpLink x, y;
        EXPECT_TRUE(ParseHttpLink(a, &x) && ParseHttpLink(b, &y));
        return SameHttpResource(x, y);
    };
    EXPECT_TRUE(same("http://Media.Example/x", "http://media.example:80/x"));
    EXPECT_TRUE(same("https://h/x", "https://h:443/x"));
    // Name, port and path agree here; the scheme alone makes the two differ.
    EXPECT_FALSE(same("https://h/x", "http://h:443/x"));
    EXPECT_FALSE(same("http://h/x", "http://h/X"));
    // A bare "?" counts as a difference even though no query text follows it.
    EXPECT_FALSE(same("http://h/x", "http://h/x?"));
    // Walks 300 to 309 so that the redirect codes not followed, such as 300 and 304, are checked
    // along with the five that are.
    for (int status = 300; status < 310; ++status)
        EXPECT_EQ(IsFollowedRedirect(status), status == 301 || status == 302 || status == 303 || status == 307 ||
                                                  status == 308)
            << status;
}

TEST(RequestSettings, TheCaFileComesFromTheEnvironmentOrTheSettingsFile) {
    TempDir dir;
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    {
        // Clears the variable for this block, so a value set on the machine running the test
        // cannot decide the result.
        ScopedEnv none("LMVOD_CA_FILE", std::nullopt);
        EXPECT_EQ(ReadCaFileSetting(), "");
        dir.Write("LmVodDownload.ini", "[Network]\nCAFile=/etc/private/ca.pem\n");
        // The call before the file was written returned an empty string, so this one also shows
        // that the setting is read afresh and not remembered.
        EXPECT_EQ(ReadCaFileSetting(), "/etc/private/ca.pem");
    }
    ScopedEnv variable("LMVOD_CA_FILE", "/run/ca.pem");
    // The settings file still names the other path, so this result proves that the environment
    // wins.
    EXPECT_EQ(ReadCaFileSetting(), "/run/ca.pem");
    platform::SetHostExecutableDirectoryForTesting("");
}

// A TLS peer that takes the connection and never answers the handshake: the
// handshake waits within the idle limit, and an abort ends it at once.
class SilentTlsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing calls accept, but the system completes the TCP connection from the listen queue.
        // Connect therefore gets past TCP and stalls in the handshake. The call also fills in
        // m_port, which the address lookup below needs.
        m_listen = testing::ListenOnLoopback(&m_port);  // the system accepts; nobody answers
        ASSERT_GE(m_listen, 0);
        m_endpoint.secure = true;
        m_endpoint.serverName = "127.0.0.1";
        ASSERT_TRUE(platform::ResolveHostAddress("127.0.0.1", m_port, 0, nullptr, &m_endpoint.address));
        ASSERT_NE(m_socket.CreateSocket(AF_INET), -1);
        // The receive timeout is kept below the idle limit of 400 used in the first test. The
        // abort test, which sets no idle limit, relies on receive timeouts alone not ending the
        // handshake.
        ASSERT_TRUE(m_socket.SetRecvTimeout(100));
    }
    void TearDown() override { ::close(m_listen); }

    // TearDown runs even when SetUp fails, and with -1 close merely reports a bad descriptor.
    int m_listen = -1;
    uint16_t m_port = 0;
    SocketEndpoint m_endpoint;
    CLmDownloadSocket m_socket;
};

TEST_F(SilentTlsPeer, TheHandshakeEndsWhenTheIdleLimitPasses) {
    LogCapture log;
    m_socket.SetIdleLimit(400);
    EXPECT_EQ(m_socket.Connect(m_endpoint, 1), -1);
    // Read right after Connect and on the same thread, before another socket call can replace the
    // error.
    EXPECT_EQ(platform::GetLastSocketError(), platform::kSocketErrorTimedOut);
    // The endpoint asked for TLS, but the socket must not report itself secure after a handshake
    // that did not finish.
    EXPECT_FALSE(m_socket.IsSecure());
    bool logged = false;
    // The listening port differs from run to run, so the line is matched by its start, up to the
    // colon before the port, and by the reason later in it. A result of 0 from rfind with position
    // 0 means "starts with".
    for (const std::string& line : log.Lines())
        logged = logged || (line.rfind("CLmDownloadSocket::Connect TLS with 127.0.0.1 at 127.0.0.1:", 0) == 0 &&
                            line.find("failed: no answer to the handshake in time") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST_F(SilentTlsPeer, AnAbortEndsTheHandshake) {
    // The handle is taken before Connect starts and copied into the thread, so the aborter never
    // touches m_socket while this thread is using it.
    const platform::SOCKET s = m_socket.GetSocket();
    std::thread aborter([s] {
        // The delay gives Connect time to reach the handshake, so that the abort meets a wait
        // already under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::AbortSocket(s);
    });
    EXPECT_EQ(m_socket.Connect(m_endpoint, 1), -1);  // no idle limit: only the abort ends it
    // The interrupted error tells the abort apart from the timeout of the test above.
    EXPECT_EQ(platform::GetLastSocketError(), platform::kSocketErrorInterrupted);
    // The checks before this are EXPECT, not ASSERT, so the join is reached even if they fail;
    // destroying a thread that is still joinable would terminate the process.
    aborter.join();
}

}  // namespace
}  // namespace lmvod
