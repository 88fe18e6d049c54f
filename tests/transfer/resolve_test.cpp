// Host resolution of the direct head request: literals and names, the first
// IPv4 address before any IPv6 one, and a resolver that never answers, which
// the idle limit bounds and an Abort ends long before the watchdog would
// abandon the worker. The silent resolver is a name server of the test's own
// in a private network and mount namespace, named by a resolver
// configuration bound over the system's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "support/log_capture.h"
#include "support/private_network.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "transfer/proc_fixture.h"

namespace lmvod {
namespace {

using platform::ResolveHostAddress;
using platform::SocketAddress;
using test_support::LogCapture;
using test_support::ScopedEnv;

constexpr char kSlowName[] = "slow-resolver.test";

TEST(Resolve, LiteralsAndNamesGiveTheFirstIpv4AddressElseTheFirstIpv6) {
    struct Case {
        const char* host;
        int family;
        const char* text;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1:8080"},
        {"::1", AF_INET6, "[::1]:8080"},
        {"localhost", AF_INET, "127.0.0.1:8080"},  // IPv4 first, wherever ::1 is listed too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        SocketAddress address;
        ASSERT_TRUE(ResolveHostAddress(c.host, 8080, 5000, nullptr, &address));
        EXPECT_EQ(address.Family(), c.family);
        EXPECT_EQ(platform::SocketAddressText(address), c.text);
    }
    SocketAddress address;
    for (const std::string& host : {std::string(), std::string("a\0b", 3), std::string("[::1]")}) {
        platform::SetLastSocketError(0);
        EXPECT_FALSE(ResolveHostAddress(host, 80, 5000, nullptr, &address)) << host;
        EXPECT_EQ(platform::GetLastSocketError(), platform::kSocketErrorHostNotFound) << host;
    }
    EXPECT_FALSE(ResolveHostAddress("no-such-host.invalid", 80, 5000, nullptr, &address));
    EXPECT_GE(platform::GetLastSocketError(), platform::kSocketErrorHostNotFound);
    EXPECT_LE(platform::GetLastSocketError(), platform::kSocketErrorNoData);
}

// A name server on 127.0.0.1:53 that takes every query and answers none,
// inside the test's private namespaces.
class SilentResolver : public testing::ProcFixture {
protected:
    // Call first in the test body (see support/private_network.h).
    std::vector<::test_support::FileOverlay> Overlays() {
        m_resolvConf = m_files.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        return {{"/etc/resolv.conf", m_resolvConf}};
    }

    // In the private namespace: the silent server.
    void Listen() {
        m_server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        ASSERT_EQ(::bind(m_server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    // True once a query has reached the server (within milliseconds).
    bool QueryArrived(int milliseconds) {
        pollfd pfd{m_server, POLLIN, 0};
        return ::poll(&pfd, 1, milliseconds) == 1;
    }

    void TearDown() override {
        if (m_server >= 0) ::close(m_server);
        ProcFixture::TearDown();
    }

    test_support::TempDir m_files;
    std::string m_resolvConf;
    int m_server = -1;
};

TEST_F(SilentResolver, TheLimitAndTheStopEndTheWait) {
    LMVOD_IN_PRIVATE_NETWORK_WITH_FILES(Overlays());
    Listen();
    SocketAddress address;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ResolveHostAddress(kSlowName, 80, 300, nullptr, &address));
    EXPECT_EQ(platform::GetLastSocketError(), platform::kSocketErrorTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(QueryArrived(0));

    bool stop = false;
    int asked = 0;
    EXPECT_FALSE(ResolveHostAddress(kSlowName, 80, 0, [&] {
        ++asked;
        stop = stop || QueryArrived(0);
        return stop;
    }, &address));
    EXPECT_EQ(platform::GetLastSocketError(), platform::kSocketErrorInterrupted);
    EXPECT_GE(asked, 1);
}

TEST_F(SilentResolver, AnAbortEndsTheHeadRequestLongBeforeTheWatchdog) {
    LMVOD_IN_PRIVATE_NETWORK_WITH_FILES(Overlays());
    Listen();
    LogCapture log;
    HeadRequest request;
    request.address = std::string("http://") + kSlowName + "/movie.mp4";
    request.manager = &Manager();
    Manager().SetReConnectNum(3);
    ASSERT_EQ(Manager().AddDownloadProc(&request, kRequestHeadProcKind), 1);
    platform::ThreadHandle worker = StartManagerOnWorker();
    ASSERT_TRUE(worker);
    // The worker waits for the resolver once its query has gone out.
    while (!QueryArrived(5)) platform::PumpMessages(5);

    const auto abort = std::chrono::steady_clock::now();
    EXPECT_EQ(Manager().Abort(), 1);
    while (platform::WaitForThread(worker, 0) != platform::kWaitObject0) platform::PumpMessages(5);
    EXPECT_LT(std::chrono::steady_clock::now() - abort, std::chrono::seconds(2)) << "the watchdog waits 5 s";
    EXPECT_EQ(ManagerResult(), 0);
    EXPECT_EQ(log.Count("RequestHeadProc ABORT id:" + std::to_string(m_workerId)), 1);
    EXPECT_EQ(log.Count("CLmDownloadManage::StartDownload try num:2"), 0) << "an abort is not tried again";
}

TEST_F(SilentResolver, TheIdleLimitBoundsTheResolveOfEachAttempt) {
    LMVOD_IN_PRIVATE_NETWORK_WITH_FILES(Overlays());
    Listen();
    ScopedEnv idle("LMVOD_IDLE_TIMEOUT", "1");
    LogCapture log;
    HeadRequest request;
    request.address = std::string("https://") + kSlowName + ":8443/movie.mp4";
    request.manager = &Manager();
    EXPECT_EQ(RunOnWorker(&RequestHeadProc, &request), 2);
    EXPECT_EQ(log.Count(std::string("RequestHeadProc no address for ") + kSlowName + " within 1000 ms error"), 1);
    EXPECT_TRUE(request.responseFields.empty());
}

}  // namespace
}  // namespace lmvod
