// What lmvod-download needs of the operating system besides the component:
// its arguments and console, files by their UTF-8 names, the environment,
// the threads of the process, a probe of the accelerator's port, the save
// path's lock as the component takes it, and the wait for the component's
// messages or an interrupt. One home per system, chosen by the build:
// host_system_posix.cpp (signals through a descriptor, poll) and
// host_system_win32.cpp (the wide command line, the console's control
// handler, the thread's message queue). The rest of the tool calls only
// these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace lmvod::cli::host {

// The name of the component's library file, for messages
// ("liblmvoddownload.so", "lmvoddownload.dll").
extern const char kLibraryFileName[];
// The component's name in the version line ("liblmvoddownload",
// "lmvoddownload").
extern const char kLibraryName[];

// The program's arguments as UTF-8 words, without the program's name. On
// Windows they come from the wide command line (argv is the ANSI code page's
// reading of it), and standard output and standard error are made to show
// UTF-8: a console is switched to UTF-8 output for the run (and back at its
// end), with its control sequences enabled; a pipe or file gets the bytes as
// they are.
std::vector<std::string> Arguments(int argc, char** argv);

bool IsTerminal(std::FILE* stream);
// The width of the terminal behind stream in columns, 0 when unknown.
int TerminalColumns(std::FILE* stream);

// The characters that separate a path's steps ("/"; on Windows "/\\").
extern const char kPathSeparators[];
// Whether a path starts at a root rather than in the current folder ("/x";
// on Windows also "\\x", "C:x", "C:\\x").
bool IsRooted(const std::string& path);
// The folder or file a path leads to, with every link followed and "." and
// ".." resolved, written with "/" between steps; empty when nothing is there
// or it cannot be learned.
std::string RealPath(const std::string& path);

// What is at a path (the path itself: a link or reparse point is kOther).
enum class PathKind { kNone, kRegular, kFolder, kDevice, kPipe, kSocket, kOther };
PathKind KindOf(const std::string& path);
// What a path leads to, following links; kNone when nothing is there.
PathKind TargetKindOf(const std::string& path);
// Size of the file a path leads to, -1 when there is none.
int64_t FileSize(const std::string& path);
// Seconds since the file was last written (0 when in the future), -1 when
// there is none.
int64_t FileAgeSeconds(const std::string& path);
bool RemoveFile(const std::string& path);
// Opens a file by its UTF-8 name for reading.
void OpenForReading(std::ifstream& file, const std::string& path, std::ios::openmode mode = std::ios::in);
// "" when the file can be opened for reading, else why not in words.
std::string ReadProblem(const std::string& path);
// The text of the C library's error number err.
std::string ErrorText(int err);

// An environment variable as UTF-8 ("" when unset), and setting one for
// this process and the component in it.
std::string GetEnv(const char* name);
void SetEnv(const char* name, const std::string& value);

// Threads of this process besides the calling one: the component's workers
// (and their watchdogs after an abort) while they run. -1 when the system
// cannot tell.
int OtherThreads();
// The host's millisecond counter, as the component counts it.
int32_t TickCount();
// Whether something accepts a TCP connection on 127.0.0.1:port.
bool Listening(int port);

// A TCP connection of the play information's one request, with 10 s
// limits on sending and receiving.
class TcpConnection {
public:
    TcpConnection() = default;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();
    // "" once connected to host (a name or an address) at port, else why
    // not; *unresolved tells whether the name gave no address.
    std::string Connect(const std::string& hostName, const std::string& port, bool* unresolved);
    // Sends all of data; false on failure.
    bool Send(const std::string& data);
    // Bytes received into buffer, 0 at the end of the stream, -1 on failure
    // (*error says why).
    long Receive(char* buffer, size_t size, std::string* error);

private:
    intptr_t m_socket = -1;
};

// The lock the component holds on a running download's resume record.
// Probe() takes it when it is free and holds it until the object ends.
class RecordLock {
public:
    enum class State { kNoFile, kHeld, kBusy };
    RecordLock() = default;
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    ~RecordLock();
    State Probe(const std::string& recordPath);

private:
    intptr_t m_handle = -1;
};

// The interrupts that suspend the run (SIGINT and SIGTERM; on Windows the
// console's Ctrl-C and Ctrl-Break, read as SIGINT, and its close, log-off
// and shut-down events, read as SIGTERM) and the wait for the component's
// messages. Start() before the component starts any thread.
class Events {
public:
    Events() = default;
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;
    ~Events();

    // "" when set up, else why not.
    std::string Start();
    // Whether the component's messages come through a descriptor
    // (LmVodGetMessageFd) that Wait watches; on Windows they come through
    // the thread's message queue and there is none.
    static bool MessagesByDescriptor();
    // Waits up to timeoutMs for the component's messages (through
    // messageFd where MessagesByDescriptor) or an interrupt. True when
    // messages wait; false on time-out or interrupt.
    bool Wait(int messageFd, int timeoutMs, bool watchInterrupts = true);
    // The signal number of an interrupt that came since the last call
    // (several read as the first), 0 for none.
    int TakeInterrupt();

private:
    int m_signalFd = -1;
};

}  // namespace lmvod::cli::host
