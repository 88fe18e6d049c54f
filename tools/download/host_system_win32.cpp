// The Win32 home of lmvod-download's system calls (host_system.h): the wide
// command line as UTF-8, a UTF-8 console, files by their UTF-8 names through
// the wide file calls, Winsock for the port probe, the component's lock byte
// of the resume record, and the console's control events with the thread's
// message queue as the run's one wait.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host_system.h"
#include "host_text_win32.h"

namespace lmvod::cli::host::win32 {

std::wstring Wide(const std::string& utf8) {
    // MultiByteToWideChar fails when given a length of 0, so empty text is answered here.
    if (utf8.empty()) return {};
    // The first call only counts UTF-16 units and the second fills the string. The length is
    // explicit, so no NUL is counted: the two UTF-8 bytes of "é" give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8(const wchar_t* text, int length) {
    if (!text) return {};
    // Measured here rather than passing -1 on, because the system would then count the NUL and the
    // string would end in a stray zero byte.
    if (length < 0) length = static_cast<int>(wcslen(text));
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string SystemMessage(unsigned long error) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast pointer, hence the LocalFree below. IGNORE_INSERTS leaves marks such as %1
    // alone, since no arguments are passed for them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n ? Utf8(text, static_cast<int>(n)) : std::string();
    if (text) LocalFree(text);
    // The text is placed inside longer sentences, so "Access is denied.\r\n" is cut to "Access is
    // denied".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

}  // namespace lmvod::cli::host::win32

namespace lmvod::cli::host {

const char kLibraryFileName[] = "lmvoddownload.dll";
const char kLibraryName[] = "lmvoddownload";
const char kPathSeparators[] = "/\\";

namespace {

using win32::Utf8;
using win32::Wide;

std::string SystemErrorText(DWORD error) {
    const std::string words = win32::SystemMessage(error);
    return words.empty() ? "system error " + std::to_string(error) : words;
}

// The console's output code page before the run, restored at its end.
UINT g_outputCodePage = 0;

void RestoreConsole() {
    if (g_outputCodePage) SetConsoleOutputCP(g_outputCodePage);
}

// The handle still belongs to the stream and must not be closed by the caller.
HANDLE HandleOf(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so a pipe, a disk file or NUL gives false.
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

PathKind KindOfAttributes(DWORD attributes, bool followed) {
    // A junction or folder link carries the directory attribute too, so this test has to come
    // before the folder test.
    if (!followed && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return PathKind::kOther;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kDevice;
    return PathKind::kRegular;
}

// Devices by name (NUL, CON, COM1, \\.\...) are no files on disk.
bool NamesADevice(const std::wstring& path) {
    if (path.rfind(L"\\\\.\\", 0) == 0) return true;
    // Access 0 is enough to ask for the type and needs no right to read. Backup semantics let a
    // folder open as well, and the reparse flag opens a link itself, not its target.
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

PathKind Kind(const std::string& path, bool follow) {
    const std::wstring wide = Wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A device name may have no file attributes, so the device test runs before the path is
    // reported as absent.
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
        return NamesADevice(wide) ? PathKind::kDevice : PathKind::kNone;
    if (NamesADevice(wide)) return PathKind::kDevice;
    return KindOfAttributes(data.dwFileAttributes, follow);
}

// Ctrl-C and Ctrl-Break come on a thread of the system's own; the run's
// thread learns of them through an event it waits on with its messages.
std::atomic<int> g_interrupt{0};
// Made by Events::Start as a manual-reset event: it stays set until TakeInterrupt resets it.
HANDLE g_interruptEvent = nullptr;

// Runs on the system's thread, so it touches only the atomic and the event. Returning TRUE keeps
// the default handler from ending the process at once.
BOOL WINAPI OnConsoleControl(DWORD type) {
    int signal = 0;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: signal = SIGINT; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: signal = SIGTERM; break;
        default: return FALSE;
    }
    int none = 0;
    // Only the first signal is kept until TakeInterrupt clears it: Ctrl-C followed by closing the
    // console still reads as SIGINT. It is stored before the event is set, so a woken thread finds
    // it.
    g_interrupt.compare_exchange_strong(none, signal);
    if (g_interruptEvent) SetEvent(g_interruptEvent);
    // A closed console ends the process once this returns: give the run a
    // moment to suspend and keep its files.
    if (signal == SIGTERM) Sleep(4000);
    return TRUE;
}

bool g_winsock = false;

}  // namespace

std::string RealPath(const std::string& path) {
    // The path the system gives for an open handle of the folder or file:
    // links and junctions followed, "." and ".." gone.
    const HANDLE handle = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    // Room for the longest path Windows allows, 32767 units, and its NUL.
    std::wstring final(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
    CloseHandle(handle);
    // 0 is a failure. When the buffer is too small the call returns the size it needs, so n at or
    // above the buffer's size means nothing usable was written.
    if (n == 0 || n >= final.size()) return {};
    final.resize(n);
    // The system's long-path prefix goes: the result is used as an ordinary path.
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
        final = L"\\\\" + final.substr(8);
    else if (final.rfind(L"\\\\?\\", 0) == 0)
        final = final.substr(4);
    // By now "\\?\UNC\srv\v" has become "\\srv\v", and "\\?\C:\v" has become "C:\v". The UNC
    // prefix is tested first because it also begins with the shorter one.
    std::string result = Utf8(final.c_str(), static_cast<int>(final.size()));
    for (char& c : result)
        if (c == '\\') c = '/';
    return result;
}

bool IsRooted(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    // A drive letter and colon are enough: both "C:/v" and "C:v" count as rooted. The cast matters
    // because isalpha is undefined for negative values, which UTF-8 bytes can be as plain char.
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> words;
    int count = 0;
    // The parameters are ignored, since main's narrow argv is in the ANSI code page and may have
    // lost characters. The words are split again from the wide command line, without the program's
    // name.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv) {
        for (int i = 1; i < count; ++i) words.push_back(Utf8(argv[i]));
        LocalFree(argv);
    }
    // UTF-8 on a console; a pipe or file takes the bytes as they are.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    if (IsConsole(out) || IsConsole(err)) {
        g_outputCodePage = GetConsoleOutputCP();
        // The code page belongs to the console and outlives the process, so a change is undone at
        // exit. When nothing was changed the saved value goes back to 0.
        if (g_outputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreConsole);
        else g_outputCodePage = 0;
        for (const HANDLE h : {out, err}) {
            DWORD mode = 0;
            if (IsConsole(h) && GetConsoleMode(h, &mode))
                SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        }
    }
    return words;
}

bool IsTerminal(std::FILE* stream) { return IsConsole(HandleOf(stream)); }

int TerminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return 0;
    // The window's edges are inclusive: columns 0 to 119 make 120. This is the visible width, not
    // that of the scroll buffer.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

PathKind KindOf(const std::string& path) { return Kind(path, false); }

PathKind TargetKindOf(const std::string& path) { return Kind(path, true); }

int64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    // The high half is widened before the shift, or its bits would be lost. For 5 GiB the halves
    // are 1 and 0x40000000, giving 5368709120. Callers take -1 as "no such file".
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

int64_t FileAgeSeconds(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {
        return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    // File times count units of 100 ns, 10,000,000 to a second, so 25,000,000 units give 2. A
    // write time in the future gives 0, which keeps -1 for a file that cannot be queried.
    const int64_t age = (ticks(now) - ticks(data.ftLastWriteTime)) / 10000000;
    return age > 0 ? age : 0;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(Wide(path).c_str()) != 0; }

void OpenForReading(std::ifstream& file, const std::string& path, std::ios::openmode mode) {
    file.open(Wide(path).c_str(), mode);
}

std::string ReadProblem(const std::string& path) {
    const std::wstring wide = Wide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return SystemErrorText(GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a folder";
    // Attributes can be visible on a file that may not be read, so only a real open for reading
    // proves it. An empty result means readable.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return SystemErrorText(GetLastError());
    CloseHandle(h);
    return {};
}

std::string ErrorText(int err) { return std::strerror(err); }

std::string GetEnv(const char* name) {
    const std::wstring wide = Wide(name);
    // This count includes the NUL, the next one does not: "500K" gives n = 5, then got = 4. If the
    // value grew in between, got is not below n and the result is "". Unset and empty variables
    // both read as "".
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
    return got < n ? Utf8(value.data(), static_cast<int>(got)) : std::string();
}

// Both the system's environment and the C library's copy, which the
// component reads.
void SetEnv(const char* name, const std::string& value) {
    SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
    _putenv_s(name, value.c_str());
}

int OtherThreads() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
    // The calling thread is not counted. The -1 of a failed snapshot is not 0 either, so
    // Runner::Drain treats it as threads still working and waits out its time.
    return count - 1;
}

// Turns negative after about 24.8 days of uptime and wraps, so differences are to be taken in
// unsigned arithmetic, as Runner::Start does.
int32_t TickCount() { return static_cast<int32_t>(GetTickCount()); }

static bool StartWinsock() {
    if (!g_winsock) {
        WSADATA data{};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        g_winsock = true;
    }
    return true;
}

bool Listening(int port) {
    if (!StartWinsock()) return true;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The error is read before closesocket, which may replace it.
    const bool refused = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         WSAGetLastError() == WSAECONNREFUSED;
    closesocket(s);
    return !refused;
}

TcpConnection::~TcpConnection() {
    if (m_socket != -1) closesocket(static_cast<SOCKET>(m_socket));
}

std::string TcpConnection::Connect(const std::string& hostName, const std::string& port, bool* unresolved) {
    *unresolved = false;
    if (!StartWinsock()) return SystemErrorText(static_cast<DWORD>(WSAGetLastError()));
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    if (const int rc = GetAddrInfoW(Wide(hostName).c_str(), Wide(port).c_str(), &hints, &found); rc != 0) {
        *unresolved = true;
        return SystemErrorText(static_cast<DWORD>(rc));
    }
    SOCKET s = INVALID_SOCKET;
    // Reported as it stands only if no address got as far as connect; otherwise the last address's
    // failure replaces it.
    std::string connectError = "no address";
    for (ADDRINFOW* a = found; a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        // Winsock takes these limits in milliseconds: each send and each receive may block for 10
        // seconds.
        const DWORD limit = 10000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
        // Addresses are tried in the system's order, and the first that connects leaves the loop
        // with its socket open.
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
        connectError = SystemErrorText(static_cast<DWORD>(WSAGetLastError()));
        closesocket(s);
        s = INVALID_SOCKET;
    }
    FreeAddrInfoW(found);
    if (s == INVALID_SOCKET) return connectError;
    // The object owns the socket from here and its destructor closes it.
    m_socket = static_cast<intptr_t>(s);
    return {};
}

bool TcpConnection::Send(const std::string& data) {
    // send may take only part of the data, so the loop goes on from what was accepted. Empty data
    // succeeds without a call.
    for (size_t sent = 0; sent < data.size();) {
        const int n = send(static_cast<SOCKET>(m_socket), data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

long TcpConnection::Receive(char* buffer, size_t size, std::string* error) {
    // 0 means the other side closed the connection. A negative result, a timeout included, is the
    // only case that fills in the error.
    const int n = recv(static_cast<SOCKET>(m_socket), buffer, static_cast<int>(size), 0);
    if (n < 0) *error = SystemErrorText(static_cast<DWORD>(WSAGetLastError()));
    return n;
}

RecordLock::~RecordLock() {
    // Closing the handle also gives up the byte lock, so the lock lasts exactly as long as this
    // object.
    if (m_handle != -1) CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

// The component locks one byte far beyond any real length of the record
// (Windows byte-range locks are mandatory, so none covers the bytes read and
// written), at 2^62, exclusively, for as long as a download runs.
RecordLock::State RecordLock::Probe(const std::string& recordPath) {
    // Delete sharing lets RemoveLitterFiles remove the record while this handle still holds its
    // lock.
    const HANDLE h = CreateFileW(Wide(recordPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A sharing violation means someone has the record open exclusively. Any other failure,
        // not just a missing file, is reported as kNoFile.
        return error == ERROR_SHARING_VIOLATION ? State::kBusy : State::kNoFile;
    }
    OVERLAPPED where{};
    where.OffsetHigh = 0x40000000u;
    // FAIL_IMMEDIATELY makes this a probe: without it the call would block until the running
    // download let go of the byte.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        CloseHandle(h);
        return State::kBusy;
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    return State::kHeld;
}

Events::~Events() {
    // The event is left open, so a handler already running on the system's thread still has a
    // valid handle to set.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

std::string Events::Start() {
    // Created before the handler is registered, so the first Ctrl-C already finds an event to set.
    if (!g_interruptEvent) g_interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_interruptEvent) return "cannot make the interrupt event: " + SystemErrorText(GetLastError());
    // A console started with Ctrl-C ignored (start /b, CREATE_NEW_PROCESS_GROUP)
    // passes it on again, as the handler below asks for it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE))
        return "cannot watch Ctrl-C: " + SystemErrorText(GetLastError());
    m_signalFd = 0;
    return {};
}

// Lets Runner::Run accept a component without a message descriptor, since Wait watches the
// thread's queue instead.
bool Events::MessagesByDescriptor() { return false; }

// The thread's message queue carries the component's messages (sent ones
// are delivered while the thread waits here or peeks).
bool Events::Wait(int, int timeoutMs, bool watchInterrupts) {
    const HANDLE handles[1] = {g_interruptEvent};
    // Runner::Drain passes false: the event then stays out of the wait, and an interrupt cannot
    // cut it short.
    const DWORD count = watchInterrupts && g_interruptEvent ? 1 : 0;
    if (count && g_interrupt.load() != 0) return false;
    // MWMO_INPUTAVAILABLE also wakes for messages already seen but not removed; without it the
    // wait could sleep on them. A negative timeout waits without limit.
    const DWORD result = MsgWaitForMultipleObjectsEx(count, handles, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs),
                                                     QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // The message queue's index comes after the handles: with the event watched, 0 is the event
    // and 1 a message; without it, 0 is a message. A timeout gives false.
    return result == WAIT_OBJECT_0 + count;
}

int Events::TakeInterrupt() {
    // Reads and clears in one step; 0 means no interrupt. Runner::ExitStatus adds 128, so SIGINT
    // (2) ends as 130 and SIGTERM (15) as 143.
    const int signal = g_interrupt.exchange(0);
    // A manual-reset event stays set, and each later Wait that watches it would return at once.
    if (signal && g_interruptEvent) ResetEvent(g_interruptEvent);
    return signal;
}

}  // namespace lmvod::cli::host
