// Tests that need a machine-wide name to themselves, such as the
// accelerator's fixed peer-window name "MeshKeeper_XXXX" (an abstract Unix
// socket), run in a private network namespace: abstract socket names belong
// to a network namespace, so another suite, another helper's run or a real
// accelerator on the same machine can never hold the name the test serves or
// answer the query the test expects to go unanswered.
//
// A test opts in with LMVOD_IN_PRIVATE_NETWORK() as its first statement. The
// test process then runs that one test again, as a child of its own, in a
// fresh network namespace whose loopback interface is up (so 127.0.0.1 works
// inside it), and reports the child's outcome as the test's; the child's own
// output appears above. Where no namespace can be made (neither as root nor
// through a user namespace of the caller's own) the test is skipped with the
// reason, so the suite never fails because of something else on the machine.
//
// The fixture's SetUp and TearDown run in both processes; only the test body
// is left to the child.
//
// LMVOD_IN_PRIVATE_NETWORK_WITH_FILES(overlays) does the same in a private
// mount namespace as well, with each overlay's source file bound over its
// target (say, a hosts file that names a host, or a resolver configuration
// that points at a test's own name server), so that the child and every
// process it starts see those files and nothing else on the machine changes.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

// Set in the child's environment: the process already runs in its own
// network namespace.
inline constexpr char kPrivateNetworkVariable[] = "LMVOD_PRIVATE_NETWORK";

// A file put in place of another inside the private namespace.
struct FileOverlay {
    std::string target;  // the file the test's processes see replaced, e.g. /etc/hosts
    std::string source;  // what they see there instead
};

enum class NetworkPlace {
    kPrivate,     // this process is the one in the private namespace: go on
    kRanInChild,  // the child ran the test; its outcome was reported here
    kNotAllowed,  // no namespace can be made here; *reason says why
};

namespace private_network_detail {

// What the child reports through the pipe when it cannot run the test.
struct ChildFailure {
    int step;  // 1 namespace, 2 loopback, 3 exec, 4 overlay
    int error;
};

// Async-signal-safe helpers for the child between fork and exec.
inline bool WriteWhole(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = std::strlen(text);
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return ok;
}

// A user namespace in which the caller keeps its own user and group ids,
// and with it the right to make the network namespace.
inline bool EnterOwnUserNamespace(int namespaces, const char* uidMap, const char* gidMap) {
    if (::unshare(CLONE_NEWUSER | namespaces) != 0) return false;
    WriteWhole("/proc/self/setgroups", "deny");
    return WriteWhole("/proc/self/uid_map", uidMap) && WriteWhole("/proc/self/gid_map", gidMap);
}

inline bool BringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

[[noreturn]] inline void ChildFails(int pipeFd, int step) {
    const ChildFailure failure{step, errno};
    (void)!::write(pipeFd, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace private_network_detail

// See the top of this file. Call it first in the test body.
inline NetworkPlace RunInPrivateNetwork(std::string* reason, const std::vector<FileOverlay>& overlays = {}) {
    namespace detail = private_network_detail;
    const char* marker = std::getenv(kPrivateNetworkVariable);
    if (marker != nullptr && std::string(marker) == "1") return NetworkPlace::kPrivate;

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // Everything the child needs is made before the fork: after it, only
    // system calls run until the exec.
    std::vector<std::string> arguments = {"/proc/self/exe", filter, "--gtest_brief=1"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // The child runs exactly the one test, unsharded, writing no report
        // file of its own over the parent's.
        if (name == kPrivateNetworkVariable || name.rfind("GTEST_", 0) == 0) continue;
        environment.push_back(text);
    }
    environment.push_back(std::string(kPrivateNetworkVariable) + "=1");
    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
    const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
    const int namespaces = CLONE_NEWNET | (overlays.empty() ? 0 : CLONE_NEWNS);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return NetworkPlace::kRanInChild;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // The child never outlives the test that waits for it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(namespaces) != 0 && !detail::EnterOwnUserNamespace(namespaces, uidMap.c_str(), gidMap.c_str()))
            detail::ChildFails(report[1], 1);
        if (!detail::BringLoopbackUp()) detail::ChildFails(report[1], 2);
        if (!overlays.empty() && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            detail::ChildFails(report[1], 4);
        for (const FileOverlay& overlay : overlays) {
            if (::mount(overlay.source.c_str(), overlay.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                detail::ChildFails(report[1], 4);
        }
        ::execve(argv[0], argv.data(), envp.data());
        detail::ChildFails(report[1], 3);
    }
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return NetworkPlace::kRanInChild;
    }
    detail::ChildFailure failure{0, 0};
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        const std::string why = std::strerror(failure.error);
        if (failure.step == 1) {
            *reason = "this test needs a machine-wide name to itself and no private network namespace can be "
                      "made here (unshare: " + why + "); run it as root or where user namespaces are allowed";
            return NetworkPlace::kNotAllowed;
        }
        if (failure.step == 2) {
            *reason = "the loopback interface of a private network namespace cannot be brought up (" + why + ")";
            return NetworkPlace::kNotAllowed;
        }
        if (failure.step == 4) {
            *reason = "this test needs files of its own in place of system files and cannot bind them in a "
                      "private mount namespace here (mount: " + why + ")";
            return NetworkPlace::kNotAllowed;
        }
        ADD_FAILURE() << "cannot run the test again in its private network namespace: exec: " << why;
        return NetworkPlace::kRanInChild;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the test failed in its private network namespace ("
                      << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status)))
                      << "); its output is above";
    }
    return NetworkPlace::kRanInChild;
}

}  // namespace test_support

// The first statement of a test that needs a machine-wide name to itself.
#define LMVOD_IN_PRIVATE_NETWORK() LMVOD_IN_PRIVATE_NETWORK_WITH_FILES({})

// The same with files of the test's own in place of system files.
#define LMVOD_IN_PRIVATE_NETWORK_WITH_FILES(overlays)                                         \
    do {                                                                                      \
        std::string lmvod_network_reason_;                                                    \
        switch (::test_support::RunInPrivateNetwork(&lmvod_network_reason_, overlays)) {      \
            case ::test_support::NetworkPlace::kPrivate: break;                               \
            case ::test_support::NetworkPlace::kRanInChild: return;                           \
            case ::test_support::NetworkPlace::kNotAllowed: GTEST_SKIP() << lmvod_network_reason_; \
        }                                                                                     \
    } while (false)
