// The POSIX home of lmvod-download's system calls (host_system.h).
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_system.h"

namespace lmvod::cli::host {

const char kLibraryFileName[] = "liblmvoddownload.so";
const char kLibraryName[] = "liblmvoddownload";
const char kPathSeparators[] = "/";

namespace {

// A symbolic link matches none of the tests and ends as kOther; that happens only with a mode from
// lstat, since stat has followed the link.
PathKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return PathKind::kRegular;
    if (S_ISDIR(mode)) return PathKind::kFolder;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return PathKind::kDevice;
    if (S_ISFIFO(mode)) return PathKind::kPipe;
    if (S_ISSOCK(mode)) return PathKind::kSocket;
    return PathKind::kOther;
}

}  // namespace

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result, which is copied and then freed here.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string result = real;
    std::free(real);
    return result;
}

bool IsRooted(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::vector<std::string> Arguments(int argc, char** argv) {
    // The test also covers an argc of 0, where argv + 1 would lie beyond argv + argc.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int TerminalColumns(std::FILE* stream) {
    winsize size{};
    // A terminal that reports 0 columns reads the same as a failed call: unknown.
    return ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

PathKind KindOf(const std::string& path) {
    struct stat st{};
    // lstat does not follow a link, so a dangling one is kOther here and kNone in TargetKindOf.
    return lstat(path.c_str(), &st) == 0 ? KindOfMode(st.st_mode) : PathKind::kNone;
}

PathKind TargetKindOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? KindOfMode(st.st_mode) : PathKind::kNone;
}

int64_t FileSize(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t FileAgeSeconds(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return -1;
    const int64_t age = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime);
    // A file time ahead of the clock would give a negative age; it becomes 0, which leaves -1 to
    // mean a missing file.
    return age > 0 ? age : 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

void OpenForReading(std::ifstream& file, const std::string& path, std::ios::openmode mode) {
    file.open(path, mode);
}

std::string ReadProblem(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    // Tested before access, which would grant read permission on a folder although it cannot be
    // read as a file.
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    return {};
}

std::string ErrorText(int err) { return std::strerror(err); }

std::string GetEnv(const char* name) {
    const char* value = std::getenv(name);
    // A std::string must not be built from null, so an unset variable becomes "" and looks like an
    // empty one.
    return value ? value : "";
}

// The 1 makes setenv replace a value that is already there.
void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

// Linux lists one numbered entry per thread in this folder. Names starting with a dot are "." and
// "..", and the calling thread is taken off at the end: three entries give 2.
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

int32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Only the low 32 bits are kept, so the count turns negative after about 24.9 days (2147483648
    // ms becomes -2147483648) and wraps after about 49.7. Compare two readings by their unsigned
    // difference, not by size.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

// Only a refused connection proves that nobody listens. Any other failure, even that of making the
// socket, answers true.
bool Listening(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is read before close, which could overwrite it.
    const bool refused = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
    close(s);
    return !refused;
}

TcpConnection::~TcpConnection() {
    if (m_socket >= 0) close(static_cast<int>(m_socket));
}

// Tries the resolved addresses, IPv4 or IPv6, in the order getaddrinfo gives them and keeps the
// first that connects. When none does, the reason returned is that of the last connect that
// failed.
std::string TcpConnection::Connect(const std::string& hostName, const std::string& port, bool* unresolved) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    *unresolved = false;
    if (const int rc = getaddrinfo(hostName.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *unresolved = true;
        return gai_strerror(rc);
    }
    int s = -1;
    // Stays as the answer when no socket could be made for any of the addresses.
    std::string connectError = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        // Set before connect because on Linux the send limit bounds the connecting as well; an
        // address that does not answer then costs about 10 s.
        timeval limit{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) break;
        connectError = std::strerror(errno);
        close(s);
        // Marks the closed socket as gone, so that s is non-negative after the loop only for a
        // live connection.
        s = -1;
    }
    freeaddrinfo(found);
    if (s < 0) return connectError;
    m_socket = s;
    return {};
}

bool TcpConnection::Send(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE
        // could end the process.
        const ssize_t n = send(static_cast<int>(m_socket), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

long TcpConnection::Receive(char* buffer, size_t size, std::string* error) {
    const ssize_t n = recv(static_cast<int>(m_socket), buffer, size, 0);
    // The end of the stream, 0, leaves *error as it was.
    if (n < 0) *error = std::strerror(errno);
    return static_cast<long>(n);
}

RecordLock::~RecordLock() {
    // Closing the only descriptor of this open file gives up the lock that Probe took.
    if (m_handle >= 0) close(static_cast<int>(m_handle));
}

// The component holds an open-file-description lock over the whole record.
RecordLock::State RecordLock::Probe(const std::string& recordPath) {
    // A write lock needs a descriptor open for writing. O_NOFOLLOW refuses a link in the record's
    // place, and O_NONBLOCK keeps special files from stalling the open. Every failure to open,
    // lack of permission included, reads as kNoFile.
    const int fd = open(recordPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return State::kNoFile;
    // l_start and l_len stay 0, which means from the first byte to the end of the file, however
    // far it grows.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Such a lock belongs to the open file, not the process, so it conflicts even with one the
    // component holds within this same process. F_OFD_SETLK does not wait.
    if (fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        close(fd);
        return State::kBusy;
    }
    m_handle = fd;
    return State::kHeld;
}

Events::~Events() {
    if (m_signalFd >= 0) close(m_signalFd);
}

// SIGINT and SIGTERM arrive through a descriptor in the poll loop. They are
// blocked before the library starts any thread, so every thread inherits the
// mask and none is interrupted by them.
std::string Events::Start() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before signalfd: an unblocked signal would still take its default action and end
    // the process instead of waiting to be read.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return "cannot block SIGINT and SIGTERM";
    // Non-blocking, because TakeInterrupt reads until nothing is left and would otherwise hang on
    // its last read.
    m_signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signalFd < 0) return std::string("signalfd: ") + std::strerror(errno);
    // Writing to a closed pipe, such as standard output piped to a program that has ended, then
    // fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return {};
}

bool Events::MessagesByDescriptor() { return true; }

bool Events::Wait(int messageFd, int timeoutMs, bool watchInterrupts) {
    pollfd fds[2] = {{messageFd, POLLIN, 0}, {m_signalFd, POLLIN, 0}};
    // The signal descriptor sits second, so leaving it out only takes a smaller count.
    const nfds_t count = watchInterrupts && m_signalFd >= 0 ? 2 : 1;
    if (poll(fds, count, timeoutMs) <= 0) return false;
    // An interrupt wakes the poll but does not make the result true. When both are ready this
    // returns true, and the interrupt stays pending until TakeInterrupt reads it.
    return (fds[0].revents & POLLIN) != 0;
}

int Events::TakeInterrupt() {
    int first = 0;
    signalfd_siginfo info{};
    // Reads every pending signal, so none is left to wake the next Wait. With SIGINT read first
    // and SIGTERM after it, the result is SIGINT and both are used up.
    while (m_signalFd >= 0 && read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (first == 0) first = static_cast<int>(info.ssi_signo);
    return first;
}

}  // namespace lmvod::cli::host
