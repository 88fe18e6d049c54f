#include "standin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "stand_in_json.h"

extern char** environ;

namespace lmvod::itest {

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// posix_spawnp with stdin from /dev/null and stdout + stderr to outputFile
// (or inherited when empty). -1 on failure.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// fork and execv of argv[0] (an absolute path) for a child that must not
// outlive this process: the kernel sends it SIGTERM when the forking thread
// ends, however it ends, and a child whose parent is already gone by the time
// it runs never starts. (The stand-in's own --exit-with-parent cannot tell
// when the parent died before the interpreter got going.) stdin from
// /dev/null, stdout and stderr to outputFile. -1 on failure.
pid_t SpawnTied(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) _exit(127);
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
            _exit(127);
        }
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(in);
    ::close(out);
    return pid;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
    const pid_t pid = Spawn(argv, outputFile);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeTitles(const std::string& titlesDir, const std::vector<std::string>& sets) {
    // make_titles.py writes title.json last, so its presence marks a complete
    // set; skipping the script then saves a second per test process.
    bool present = true;
    for (const std::string& s : sets) present = present && ::access((titlesDir + "/" + s + "/title.json").c_str(), R_OK) == 0;
    if (present) return {};

    const std::string lockPath = titlesDir + ".lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return "cannot open " + lockPath + ": " + std::strerror(errno);
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(lock);
            return "cannot lock " + lockPath;
        }
    }
    std::vector<std::string> argv = {LMVOD_PYTHON, LMVOD_SOURCE_DIR "/tests/fixtures/make_titles.py", titlesDir};
    for (const std::string& s : sets) {
        argv.push_back("--set");
        argv.push_back(s);
    }
    const std::string log = titlesDir + ".log";
    const int rc = RunProgram(argv, log);
    ::close(lock);  // releases the lock
    if (rc != 0) return "make_titles.py failed (" + std::to_string(rc) + "):\n" + ReadWholeFile(log);
    return {};
}

StandInProcess::~StandInProcess() {
    Stop();
}

std::string StandInProcess::Start(const std::string& titlesDir, const std::vector<std::string>& extraOptions) {
    if (m_pid > 0) return "already running";
    m_scratch = std::make_unique<test_support::TempDir>();
    m_dir = m_scratch->Path().string();
    if (m_dir.empty()) return std::string("cannot make a scratch folder: ") + std::strerror(errno);
    m_portsFile = m_dir + "/ports.json";
    m_outputFile = m_dir + "/standin.log";

    // One peer-window name per test process: parallel tests never meet there.
    const std::string peerName = "MeshKeeper_itest_" + std::to_string(::getpid());
    std::vector<std::string> argv = {LMVOD_PYTHON,
                                     LMVOD_SOURCE_DIR "/tools/standin/lmvod_standin.py",
                                     "--titles",
                                     titlesDir,
                                     "--ports-file",
                                     m_portsFile,
                                     "--peer-name",
                                     peerName,
                                     "--exit-with-parent"};
    argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
    m_pid = SpawnTied(argv, m_outputFile);
    if (m_pid < 0) return "cannot start " + argv[0];

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (::access(m_portsFile.c_str(), R_OK) == 0) break;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return "the stand-in ended before it was ready:\n" + ReadOutput();
        }
        if (std::chrono::steady_clock::now() > deadline) return "no ports file after 20 s:\n" + ReadOutput();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const Json ports = ParseJson(ReadWholeFile(m_portsFile));
    if (!ports.is_object()) return "ports file unreadable";
    m_ports.cdn = static_cast<int>(JsonInt(ports, "cdn", 0));
    m_ports.ruvo = static_cast<int>(JsonInt(ports, "ruvo", 0));
    m_ports.control = static_cast<int>(JsonInt(ports, "control", 0));
    m_ports.serverHost = JsonString(ports, "server_host");
    m_ports.peerName = JsonString(ports, "peer_name");
    m_ports.cdn6 = static_cast<int>(JsonInt(ports, "cdn6", 0));
    m_ports.cdnHttps = static_cast<int>(JsonInt(ports, "cdn_https", 0));
    m_ports.cdn6Https = static_cast<int>(JsonInt(ports, "cdn6_https", 0));
    m_ports.cdnHttpsWrongHost = static_cast<int>(JsonInt(ports, "cdn_https_wrong_host", 0));
    m_ports.cdnHttpsSelfSigned = static_cast<int>(JsonInt(ports, "cdn_https_self_signed", 0));
    m_ports.tlsCaFile = JsonString(ports, "tls_ca_file");
    if (m_ports.cdn <= 0 || m_ports.ruvo <= 0 || m_ports.control <= 0) return "ports file incomplete";
    return {};
}

int StandInProcess::Stop() {
    int result = -1;
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == m_pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    m_scratch.reset();
    m_dir.clear();
    return result;
}

std::string StandInProcess::ReadOutput() const {
    return m_outputFile.empty() ? std::string() : ReadWholeFile(m_outputFile);
}

}  // namespace lmvod::itest
