// lmvod-download: downloads one link with the download component, the way
// any host does it: the library loaded at run time, the download object made
// through its class object, the thread's messages dispatched from this
// program's own poll() loop. Ctrl-C or SIGTERM suspends; the same command
// run again resumes.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "component.h"
#include "outcome.h"
#include "play_info.h"
#include "progress.h"

namespace lmvod::cli {

namespace {

constexpr char kProgram[] = "lmvod-download";
constexpr char kSegmentedScheme[] = "lmvoddownload://";

constexpr char kHelp[] = R"(Usage: lmvod-download [--port N] [--play-info URL|FILE] [--quiet] LINK SAVE_PATH

Downloads LINK into SAVE_PATH through the local accelerator, with the
download component (liblmvoddownload.so).

LINK is either a plain link (http://host[:port]/path), fetched as one file,
or a segmented title (lmvoddownload://TITLE), whose segments are fetched and
joined into one MP4 file. A segmented title needs its play information.

Options:
  --port N             the accelerator's port on 127.0.0.1; without it the
                       port is asked from the accelerator's window
  --play-info URL|FILE play information of a segmented title: the play
                       service's JSON, fetched from an http:// URL or read
                       from a file (fields: server_host, server_time_oadate
                       or server_time, bwtype, segment_list, type, vvid, k,
                       vipchannel)
  -q, --quiet          no progress and no status words; errors only
  -h, --help           this text

While it runs, the file grows as SAVE_PATH.lmd beside its resume record
SAVE_PATH.lmd.cfg. Ctrl-C (or SIGTERM) suspends the download and keeps both;
running the same command again continues where it stopped and fetches only
the missing bytes. On success only SAVE_PATH remains.

Progress goes to standard error: percent, bytes, speed and time left, redrawn
in place on a terminal, one line per tenth otherwise.

Exit status:
  0    the file is complete
  1    the download failed (the reason and the component's code are shown)
  2    wrong command line or play information
  3    the component library could not be loaded or could not start
  4    the accelerator is not running or does not answer
  5    not enough free disk space (the space needed is shown)
  6    a file or folder could not be made, written or moved
  130  interrupted by Ctrl-C (143: by SIGTERM); run the same command to resume

Environment:
  LMVOD_ACCESS_SECRET     the content network's access secret (segmented titles)
  LMVOD_DOWNLOAD_LIBRARY  path of liblmvoddownload.so to use instead of the one
                          beside this program or in its installation's lib folder

Examples:
  lmvod-download --port 36655 http://127.0.0.1:8080/movie.mp4 movie.mp4
  lmvod-download --play-info http://127.0.0.1:42315/play/demo lmvoddownload://demo demo.mp4
  lmvod-download --play-info demo.json --quiet lmvoddownload://demo ~/Videos/demo.mp4
)";

struct Options {
    int port = 0;
    std::string playInfo;
    bool quiet = false;
    std::string link;
    std::string savePath;
};

// Empty on success, "help" for --help, else the complaint.
std::string ParseOptions(int argc, char** argv, Options& o) {
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const std::string& name, std::string& out) -> bool {
            const std::string prefix = name + "=";
            if (a.compare(0, prefix.size(), prefix) == 0) {
                out = a.substr(prefix.size());
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (a == "-h" || a == "--help") {
            return "help";
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--port" || a.compare(0, 7, "--port=") == 0) {
            std::string text;
            if (!value("--port", text)) return "--port needs a number";
            char* end = nullptr;
            errno = 0;
            const long port = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || errno || port < 1 || port > 65535)
                return "--port needs a port number from 1 to 65535, not \"" + text + "\"";
            o.port = static_cast<int>(port);
        } else if (a == "--play-info" || a.compare(0, 12, "--play-info=") == 0) {
            if (!value("--play-info", o.playInfo) || o.playInfo.empty()) return "--play-info needs a URL or a file";
        } else {
            return "unknown option " + a;
        }
    }
    if (positional.size() != 2) return "give exactly a LINK and a SAVE_PATH";
    o.link = positional[0];
    o.savePath = positional[1];
    return {};
}

// Threads of this process besides the calling one: the component's worker
// (and its watchdog after an abort) while they run. -1 when /proc cannot
// tell.
int OtherThreads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count - 1;
}

bool IsSegmented(const std::string& link) {
    const size_t n = sizeof kSegmentedScheme - 1;
    if (link.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(link[i])) != kSegmentedScheme[i]) return false;
    return true;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// The host's millisecond counter, as the component counts it.
int32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool Listening(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    close(s);
    return !refused;
}

void Complain(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

// Receives the component's callbacks on this thread.
class HostCallBack final : public ILmDownloadCallBack {
public:
    explicit HostCallBack(ProgressDisplay& display) : m_display(display) {}

    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_ILmDownloadCallBack) {
            *object = static_cast<ILmDownloadCallBack*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on main's stack for the whole run.
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }

    HRESULT OnStartBinding() override { return S_OK; }
    HRESULT OnProgress(uint32_t progress, uint32_t progressMax, uint32_t status, BSTR) override {
        m_display.Report(status, progress, progressMax);
        return S_OK;
    }
    HRESULT OnStopBinding(int32_t code, BSTR text) override {
        if (stopped) return S_OK;
        stopped = true;
        stopCode = code;
        stopText = FromBstr(text);
        return S_OK;
    }

    bool stopped = false;
    int32_t stopCode = 0;
    std::string stopText;

private:
    ProgressDisplay& m_display;
};

int Run(const Options& o) {
    const bool segmented = IsSegmented(o.link);
    if (segmented && o.playInfo.empty()) {
        Complain("a segmented title (" + std::string(kSegmentedScheme) + "...) needs --play-info URL|FILE");
        return kExitUsage;
    }
    if (!segmented && !o.playInfo.empty()) {
        Complain("--play-info is only for segmented titles (" + std::string(kSegmentedScheme) + "...)");
        return kExitUsage;
    }

    // SIGINT and SIGTERM arrive through a descriptor in the poll loop. They
    // are blocked before the library starts any thread, so every thread
    // inherits the mask and none is interrupted by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        Complain("cannot block SIGINT and SIGTERM");
        return kExitComponent;
    }
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        Complain(std::string("signalfd: ") + std::strerror(errno));
        return kExitComponent;
    }
    signal(SIGPIPE, SIG_IGN);

    PlayInfo play;
    if (segmented) {
        const std::string error = LoadPlayInfo(o.playInfo, play);
        if (!error.empty()) {
            Complain(error);
            return kExitUsage;
        }
    }

    ComponentLibrary library;
    if (const std::string error = library.Load(); !error.empty()) {
        Complain("cannot load the download component liblmvoddownload.so; tried:" + error);
        return kExitComponent;
    }
    ILmDownload* object = library.Create();
    if (!object) {
        Complain("the download component " + library.Path() + " did not make a download object");
        return kExitComponent;
    }

    ProgressDisplay display(stderr, isatty(STDERR_FILENO) == 1, o.quiet);
    HostCallBack callBack(display);

    if (segmented) {
        VARIANT time;
        time.vt = VT_DATE;
        time.date = play.serverTimeDate;
        const int32_t tick = static_cast<int32_t>(static_cast<uint32_t>(TickCount()) -
                                                  static_cast<uint32_t>(play.ageSeconds * 1000));
        ScopedBstr host(play.serverHost), list(play.segmentList), type(play.type), vvid(play.vvid), k(play.k);
        object->SetPlayInfo(host.get(), time, play.bwType, list.get(), tick);
        object->SetUrlInfo(type.get(), vvid.get(), k.get());
        object->SetVipChannel(play.vipChannel);
    }

    if (Exists(o.savePath + ".lmd.cfg") && Exists(o.savePath + ".lmd"))
        display.Line("resuming " + o.savePath + ".lmd");
    OutcomeContext context{o.savePath, o.port, true};
    HRESULT status;
    {
        ScopedBstr link(o.link), save(o.savePath);
        status = object->StartDownload(link.get(), o.port, save.get(), &callBack);
    }
    if (status != 0) {
        const Outcome outcome = DescribeStartStatus(status, context);
        Complain(outcome.message);
        object->Release();
        return outcome.status;
    }

    const int messageFd = library.MessageFd();
    if (messageFd < 0) {
        Complain("the download component gave no message descriptor");
        object->Abort();
        object->Release();
        return kExitComponent;
    }

    int interruptedBy = 0;
    auto suspendedAt = std::chrono::steady_clock::time_point{};
    while (!callBack.stopped) {
        pollfd fds[2] = {{messageFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        const int ready = poll(fds, 2, 250);
        if (ready < 0 && errno != EINTR) {
            Complain(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // A second signal while suspending changes nothing: Suspend
                // runs once, on this thread, and returns before it is read.
                if (interruptedBy) continue;
                interruptedBy = static_cast<int>(info.ssi_signo);
                display.Line(interruptedBy == SIGINT ? "interrupted, suspending" : "terminated, suspending");
                suspendedAt = std::chrono::steady_clock::now();
                object->Suspend();
            }
        }
        if (fds[0].revents & POLLIN) library.Dispatch();
        // Suspend reports its stop before it returns; should that report have
        // been the worker's own, wait for it only a little.
        if (interruptedBy && !callBack.stopped &&
            std::chrono::steady_clock::now() - suspendedAt > std::chrono::seconds(10))
            break;
    }
    // The worker may still send its last messages after the stop report;
    // answer them for a moment so that it ends before the process does, and
    // stop answering as soon as it has ended (this program runs no thread of
    // its own), so that a finished download does not wait the whole moment.
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (auto now = std::chrono::steady_clock::now(); now < drainEnd && OtherThreads() != 0;
         now = std::chrono::steady_clock::now()) {
        pollfd fd = {messageFd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainEnd - now).count();
        if (poll(&fd, 1, static_cast<int>(std::min<long long>(left + 1, 5))) > 0) library.Dispatch();
    }
    display.EndLine();

    int exitStatus;
    if (interruptedBy && (!callBack.stopped || callBack.stopCode == -1)) {
        std::fprintf(stderr,
                     "%s: interrupted; the partial file %s.lmd and its resume record stay.\n"
                     "%s: run the same command again to continue.\n",
                     kProgram, o.savePath.c_str(), kProgram);
        exitStatus = 128 + interruptedBy;
    } else if (!callBack.stopped) {
        exitStatus = kExitFailed;
    } else if (callBack.stopCode == 0) {
        struct stat st{};
        stat(o.savePath.c_str(), &st);
        display.Line("saved " + o.savePath + " (" + FormatBytes(static_cast<double>(st.st_size)) + ", " +
                     std::to_string(static_cast<long long>(st.st_size)) + " bytes)");
        exitStatus = kExitDone;
    } else {
        context.acceleratorListening = o.port == 0 || Listening(o.port);
        const Outcome outcome = DescribeStopCode(callBack.stopCode, callBack.stopText, context);
        Complain(outcome.message);
        exitStatus = outcome.status;
    }
    object->Release();
    close(signalFd);
    return exitStatus;
}

}  // namespace

}  // namespace lmvod::cli

int main(int argc, char** argv) {
    lmvod::cli::Options options;
    const std::string problem = lmvod::cli::ParseOptions(argc, argv, options);
    if (problem == "help") {
        std::fputs(lmvod::cli::kHelp, stdout);
        return 0;
    }
    if (!problem.empty()) {
        lmvod::cli::Complain(problem);
        std::fprintf(stderr, "Try 'lmvod-download --help' for more information.\n");
        return lmvod::cli::kExitUsage;
    }
    try {
        return lmvod::cli::Run(options);
    } catch (const std::exception& e) {
        lmvod::cli::Complain(e.what());
        return lmvod::cli::kExitFailed;
    }
}
