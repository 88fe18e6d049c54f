// The Win32 home of the platform layer, run under Wine: each facility
// against the system call that serves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include "platform/automation_date.h"
#include "platform/dynamic_library.h"
#include "platform/file_system.h"
#include "platform/guid_source.h"
#include "platform/ini_file.h"
#include "platform/message_window.h"
#include "platform/own_module.h"
#include "platform/peer_window.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/text_encoding.h"
#include "platform/threads.h"
#include "support/temp_dir.h"

// After the layer's headers, whose functions share names with the system's
// macros.
#include <winsock2.h>
#include <windows.h>
#include <oleauto.h>

#undef SendMessage
#undef DefWindowProc

namespace lmvod::platform {
namespace {

using test_support::TempDir;

// ---- threads ------------------------------------------------------------

std::atomic<int> g_ran{0};

// The argument is the exit code itself, carried in the pointer's bits: 42 cast to a pointer comes
// back as return value 42. g_ran counts the calls, so a test can tell a thread that has not run
// yet from one that ran once.
uint32_t CountAndReturn(void* argument) {
    ++g_ran;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
}

TEST(Win32Threads, CreatedSuspendedRunOnlyWhenReleasedAndKeepTheirExitCode) {
    g_ran = 0;
    uint32_t id = 0;
    ThreadHandle thread = CreateThread(&CountAndReturn, reinterpret_cast<void*>(uintptr_t{42}), true, &id);
    ASSERT_TRUE(thread);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread), id);
    // The thread was created suspended, so this wait can only end by its time limit. Until the
    // thread is released, g_ran stays 0 and the exit code reads as kStillActive, although the id
    // is already valid.
    EXPECT_EQ(WaitForThread(thread, 100), kWaitTimeout);
    EXPECT_EQ(g_ran.load(), 0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, kStillActive);
    // Another handle by id, as the next task of an object opens its
    // predecessor.
    ThreadHandle opened = OpenThread(id);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(ResumeThread(thread));
    EXPECT_EQ(WaitForThread(opened, 10000), kWaitObject0);
    EXPECT_EQ(g_ran.load(), 1);
    // The code is read through the handle opened by id, while the release went through the first
    // handle. Getting 42 here proves that both refer to the same thread.
    ASSERT_TRUE(GetExitCodeThread(opened, &code));
    EXPECT_EQ(code, 42u);
    // An empty handle is reported as a failure, which stays distinct from kWaitTimeout even with a
    // limit of 0.
    EXPECT_EQ(WaitForThread(ThreadHandle(), 0), kWaitFailed);
}

HANDLE g_release = nullptr;

// Holds the thread alive until the test sets the event and asks about abandonment only after
// waking. The exit code therefore tells what the thread itself sees at its end: 7 if it was
// abandoned meanwhile, 0 if not.
uint32_t WaitForRelease(void*) {
    ::WaitForSingleObject(g_release, INFINITE);
    return IsCurrentThreadAbandoned() ? 7u : 0u;
}

TEST(Win32Threads, AbandonedThreadKnowsItAndIsNotWaitedFor) {
    // The event is manual-reset and starts unset. It has to exist before the thread is created,
    // because the thread reads g_release as soon as it runs.
    g_release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint32_t id = 0;
    ThreadHandle thread = CreateThread(&WaitForRelease, nullptr, false, &id);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitForThread(thread, 50), kWaitTimeout);
    EXPECT_FALSE(IsThreadAbandoned(id));
    EXPECT_TRUE(AbandonThread(thread));
    EXPECT_TRUE(IsThreadAbandoned(id));
    EXPECT_TRUE(WaitForRunningThreads(100));  // the abandoned one does not count
    ::SetEvent(g_release);
    // Abandoning a thread does not invalidate its handle: it can still be waited for and still
    // yields the exit code. The wait also ensures that the thread is finished with g_release
    // before the event is closed.
    EXPECT_EQ(WaitForThread(thread, 10000), kWaitObject0);
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(IsThreadAbandoned(id));  // ended
    ::CloseHandle(g_release);
}

std::atomic<int> g_slotFreed{0};
// Runs for a slot value left behind by an ending thread. It deletes the value, so whatever is
// still in the slot at that point must be an int made with new.
void FreeSlotValue(void* value) {
    ++g_slotFreed;
    delete static_cast<int*>(value);
}

TEST(Win32Threads, SlotValuesArePerThreadAndFreedWhenTheThreadEnds) {
    g_slotFreed = 0;
    const uint32_t slot = AllocThreadSlot(&FreeSlotValue);
    ASSERT_NE(slot, kNoThreadSlot);
    EXPECT_EQ(GetThreadSlotValue(slot), nullptr);
    int own = 5;
    ASSERT_TRUE(SetThreadSlotValue(slot, &own));
    std::thread other([&] {
        EXPECT_EQ(GetThreadSlotValue(slot), nullptr);
        // Allocated with new because nobody clears it: the value is still in the slot when this
        // thread ends, and FreeSlotValue deletes it then.
        EXPECT_TRUE(SetThreadSlotValue(slot, new int(6)));
        EXPECT_EQ(*static_cast<int*>(GetThreadSlotValue(slot)), 6);
    });
    other.join();
    // The count is 1 after the join: the other thread's value was freed, and this thread's own
    // value was left alone, as the next check confirms.
    EXPECT_EQ(g_slotFreed.load(), 1);
    EXPECT_EQ(GetThreadSlotValue(slot), &own);
    // own lives on the stack, so its address is taken out of the slot before the slot is given up.
    // Otherwise FreeSlotValue could be handed a pointer that delete must not get.
    ASSERT_TRUE(SetThreadSlotValue(slot, nullptr));
    FreeThreadSlot(slot);
}

// ---- message-only windows ------------------------------------------------

struct ProcRecord {
    std::atomic<uint32_t> ranOn{0};
    // The thread the message came from. It equals ranOn for a direct send and differs from it when
    // another thread sends.
    std::atomic<uint32_t> sender{0};
};
ProcRecord g_proc;

// Answers WM_USER + 7 with the sum of both parameters, so the result shows that both arrived: 2
// and 3 give 5, 40 and 2 give 42. The sender is recorded here because GetMessageSenderThreadId
// gives 0 outside a procedure. Other messages get the default handling.
LRESULT RecordingProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 7) {
        g_proc.ranOn = GetCurrentThreadId();
        g_proc.sender = GetMessageSenderThreadId();
        return static_cast<LRESULT>(wParam) + lParam;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

TEST(Win32MessageWindow, SendFromAnotherThreadRunsOnTheOwnerWhileItPumps) {
    ASSERT_TRUE(RegisterWindowClass("LmVodTestWindow", &RecordingProc));
    EXPECT_TRUE(RegisterWindowClass("LmVodTestWindow", &RecordingProc));  // again, same procedure
    const HWND window = CreateMessageWindow("LmVodTestWindow");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(GetWindowThreadId(window), GetCurrentThreadId());

    // Direct: the caller's own thread is the sender.
    EXPECT_EQ(SendMessage(window, WM_USER + 7, 2, 3), 5);
    EXPECT_EQ(g_proc.sender.load(), GetCurrentThreadId());

    // Starts at -1, which is neither the expected 42 nor the 0 of a send that failed, so the loop
    // below ends on either outcome.
    std::atomic<LRESULT> answer{-1};
    std::atomic<uint32_t> workerId{0};
    std::thread worker([&] {
        workerId = GetCurrentThreadId();
        answer = SendMessage(window, WM_USER + 7, 40, 2);
    });
    // The worker's send cannot complete until this thread pumps, so the pumping must come before
    // the join; joining first would leave both threads waiting for each other. The deadline keeps
    // the loop from running forever if no answer comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answer.load() == -1 && std::chrono::steady_clock::now() < deadline) PumpMessages(50);
    worker.join();
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(g_proc.ranOn.load(), GetCurrentThreadId());
    EXPECT_EQ(g_proc.sender.load(), workerId.load());
    EXPECT_EQ(GetMessageSenderThreadId(), 0u);  // outside a procedure
    EXPECT_TRUE(DestroyMessageWindow(window));
    EXPECT_FALSE(IsWindow(window));
    // Had the procedure still run, the answer would be 1 + 1 = 2. The 0 shows that a send to a
    // destroyed window no longer reaches it.
    EXPECT_EQ(SendMessage(window, WM_USER + 7, 1, 1), 0);
}

TEST(Win32MessageWindow, WindowsDieWithTheirThreadAndSendsThenAnswerZero) {
    ASSERT_TRUE(RegisterWindowClass("LmVodTestWindow", &RecordingProc));
    HWND window = 0;
    // The window's owner ends right after creating it. The join makes sure that the thread is gone
    // and that window has been written before the checks read it.
    std::thread owner([&] { window = CreateMessageWindow("LmVodTestWindow"); });
    owner.join();
    // Creation must have succeeded, or the failures expected below would say nothing about a
    // window that died with its thread.
    ASSERT_NE(window, 0u);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(GetWindowThreadId(window), 0u);
    EXPECT_EQ(SendMessage(window, WM_USER + 7, 1, 1), 0);
    EXPECT_FALSE(DestroyMessageWindow(window));
    EXPECT_EQ(CreateMessageWindow("NoSuchClass"), 0u);
}

// ---- peer window -----------------------------------------------------------

class PeerProcess {
public:
    // Starts the helper program with a command line such as "folder\lmvod-test-peer.exe"
    // "MeshKeeper_TEST" 18345 0. The quotes keep a path or title with spaces in one argument. A
    // failed start does not throw; the caller has to ask Started().
    PeerProcess(const std::wstring& title, int port, int hangMs) {
        std::wstring command = L"\"" + ProgramPath() + L"\" \"" + title + L"\" " + std::to_wstring(port) + L" " +
                               std::to_wstring(hangMs);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW may write into the command line, so it gets the string's own modifiable
        // buffer. The thread handle is closed at once, while the process handle is kept for the
        // destructor.
        if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &m_info)) {
            ::CloseHandle(m_info.hThread);
            m_started = true;
        }
    }
    // Ends the peer even when a failed ASSERT leaves the test early. TerminateProcess does not
    // wait for the end, hence the wait of up to five seconds before the handle is closed. Without
    // a started process there is no handle to close.
    ~PeerProcess() {
        if (!m_started) return;
        ::TerminateProcess(m_info.hProcess, 0);
        ::WaitForSingleObject(m_info.hProcess, 5000);
        ::CloseHandle(m_info.hProcess);
    }
    bool Started() const { return m_started; }

private:
    static std::wstring ProgramPath() {
        wchar_t path[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring folder(path);
        // Keeps the last separator, so the name can be appended directly; the helper must lie
        // beside the test program. Without any separator, npos + 1 wraps to 0 and the bare file
        // name remains.
        folder.resize(folder.find_last_of(L"\\/") + 1);
        return folder + L"lmvod-test-peer.exe";
    }
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

// CreateProcessW returns before the peer has made its window, so a query sent straight away could
// miss it. This polls 200 times with 50 ms pauses, about ten seconds in all, and returns false if
// the title never appears.
bool WaitForTitle(const std::wstring& title) {
    for (int i = 0; i < 200; ++i) {
        if (::FindWindowW(nullptr, title.c_str()) != nullptr) return true;
        ::Sleep(50);
    }
    return false;
}

TEST(Win32PeerWindow, FoundByTitleAndAnsweredWithinTheLimit) {
    EXPECT_EQ(QueryPeerWindow("MeshKeeper_NoSuchPeer", 1233, 0, 0, 200, nullptr), PeerQueryResult::kNotFound);
    PeerProcess peer(L"MeshKeeper_TEST", 18345, 0);
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(WaitForTitle(L"MeshKeeper_TEST")) << "no top-level window (is there a display?)";
    int64_t port = 0;
    EXPECT_EQ(QueryPeerWindow("MeshKeeper_TEST", 1233, 0, 0, 200, &port), PeerQueryResult::kAnswered);
    EXPECT_EQ(port, 18345);
}

TEST(Win32PeerWindow, APeerThatDoesNotAnswerInTimeIsATimeOut) {
    PeerProcess peer(L"MeshKeeper_SLOW", 18346, 2000);
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(WaitForTitle(L"MeshKeeper_SLOW"));
    int64_t port = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryPeerWindow("MeshKeeper_SLOW", 1233, 0, 0, 200, &port), PeerQueryResult::kTimedOut);
    // The peer sleeps 2000 ms before it answers and the query's limit is 200 ms. A bound of 1900
    // ms leaves room for a slow machine, yet still fails if the query sat out the peer's whole
    // delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

// ---- sockets ----------------------------------------------------------------

class Win32Sockets : public ::testing::Test {
protected:
    // Starts the socket library before each test, which the raw system calls in Listen need as
    // much as the layer's functions do. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        SocketLibraryInfo info;
        ASSERT_EQ(StartupSocketLibrary(kSocketVersion22, &info), 0);
        EXPECT_EQ(info.wVersion, kSocketVersion22);
    }
    void TearDown() override { CleanupSocketLibrary(); }

    // A listening socket on 127.0.0.1 of the system itself, with its port.
    static ::SOCKET Listen(uint16_t* port) {
        ::SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays 0, so bind lets the system choose a free one. getsockname then overwrites
        // address with the real port, and ntohs brings it into host order for the caller.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        ::listen(s, 4);
        *port = ntohs(address.sin_port);
        // The caller owns the listening socket and has to close it.
        return s;
    }
};

TEST_F(Win32Sockets, RefusedConnectIsTheSystemsOwnCode) {
    uint16_t port = 0;
    ::closesocket(Listen(&port));  // a port nobody listens on any more
    const SOCKET s = CreateTcpSocket(kAddressFamilyIPv4);
    ASSERT_NE(s, kInvalidSocket);
    const SocketAddress address = LoopbackAddress(port);
    EXPECT_EQ(SocketAddressText(address), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ConnectSocket(s, address.Get(), address.length), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorConnectionRefused);
    EXPECT_EQ(GetLastSocketError(), 10061);
    EXPECT_EQ(CloseSocket(s), 0);
    // The second close must fail cleanly. No socket is opened between the two calls, so the number
    // cannot have been given to a new one.
    EXPECT_EQ(CloseSocket(s), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorNotSocket);
}

TEST_F(Win32Sockets, ReceiveTimeOutKeepAliveExchangeAndAbort) {
    uint16_t port = 0;
    const ::SOCKET listener = Listen(&port);
    const SOCKET s = CreateTcpSocket(kAddressFamilyIPv4);
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_EQ(SetKeepAlive(s, 1), 0);
    // Starts as FALSE and is then read back through the system's getsockopt, so the check fails if
    // the option was not really set or could not be read.
    BOOL keepAlive = FALSE;
    int size = sizeof keepAlive;
    ::getsockopt(static_cast<::SOCKET>(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&keepAlive), &size);
    EXPECT_TRUE(keepAlive);
    const SocketAddress address = LoopbackAddress(port);
    ASSERT_EQ(ConnectSocket(s, address.Get(), address.length), 0);
    // The connect above could succeed before this accept because the system completes connections
    // into the listen queue. That is why one thread can play both ends.
    const ::SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);

    ASSERT_EQ(SetReceiveTimeout(s, 200), 0);
    char buffer[16] = {};
    EXPECT_EQ(RecvSocket(s, buffer, sizeof buffer), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorTimedOut);

    ::send(server, "hello", 5, 0);
    // A receive that timed out leaves the connection usable: the next one still gets all five
    // bytes.
    EXPECT_EQ(RecvSocket(s, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(SendSocket(s, "back", 4), 4);
    EXPECT_EQ(::recv(server, buffer, sizeof buffer, 0), 4);

    // An abort from another thread ends a receive that waits without limit.
    ASSERT_EQ(SetReceiveTimeout(s, 0), 0);
    // The starting values 1 and 0 differ from what an aborted receive must yield, -1 and
    // kSocketErrorInterrupted. The error is fetched on the reader's own thread, since Winsock
    // keeps the last error per thread.
    std::atomic<int> result{1};
    std::atomic<int> error{0};
    std::thread reader([&] {
        result = RecvSocket(s, buffer, sizeof buffer);
        error = GetLastSocketError();
    });
    ::Sleep(200);
    // The sleep before this gives the reader time to enter its receive. The abort does not close
    // the socket: s stays a valid descriptor on which a later send fails with the same code, and
    // it still has to be closed.
    EXPECT_EQ(AbortSocket(s), 0);
    reader.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), kSocketErrorInterrupted);
    EXPECT_EQ(SendSocket(s, "x", 1), -1);
    EXPECT_EQ(GetLastSocketError(), kSocketErrorInterrupted);
    EXPECT_EQ(CloseSocket(s), 0);
    ::closesocket(server);
    ::closesocket(listener);
}

TEST_F(Win32Sockets, PairsLiteralsAndNames) {
    SOCKET pair[2];
    ASSERT_EQ(CreateSocketPair(pair), 0);
    EXPECT_EQ(SendSocket(pair[0], "abc", 3), 3);
    char buffer[4] = {};
    EXPECT_EQ(RecvSocket(pair[1], buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    CloseSocket(pair[0]);
    CloseSocket(pair[1]);

    EXPECT_TRUE(IsIPv6Literal("::1"));
    EXPECT_FALSE(IsIPv6Literal("127.0.0.1"));
    EXPECT_FALSE(IsIPv6Literal("example"));
    SocketAddress address;
    ASSERT_TRUE(ResolveHostAddress("127.0.0.1", 8080, 0, {}, &address));
    EXPECT_EQ(SocketAddressText(address), "127.0.0.1:8080");
    ASSERT_TRUE(ResolveHostAddress("::1", 8080, 0, {}, &address));
    // An IPv6 address is put in brackets, so that the colon before the port cannot be taken for
    // part of the address.
    EXPECT_EQ(SocketAddressText(address), "[::1]:8080");
    ASSERT_TRUE(ResolveHostAddress("localhost", 80, 10000, {}, &address));
    EXPECT_EQ(SocketAddressText(address).rfind(":80"), SocketAddressText(address).size() - 3);
}

// ---- files -------------------------------------------------------------------

TEST(Win32Files, SharedOpensPositionsSizesMovesAndDeletes) {
    TempDir dir;
    const std::string path = (dir.Path() / "data.lmd").string();
    FileRefusal refusal = FileRefusal::kNone;
    const int fd = OpenOwnFile(path, O_RDWR | O_CREAT, true, &refusal);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(refusal, FileRefusal::kNone);
    // Others may read and write a file the component has open.
    const int other = OpenFileDescriptor(path, O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(WriteFully(fd, "0123456789", 10), 10);
    char buffer[10] = {};
    // Each descriptor has its own position: fd stands at 10 after the write, while other still
    // stands at 0 and reads the file from its start.
    EXPECT_EQ(ReadFully(other, buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    uint64_t volumeA = 0, numberA = 0, volumeB = 0, numberB = 0;
    ASSERT_TRUE(GetFileIdentity(fd, &volumeA, &numberA));
    ASSERT_TRUE(GetFileIdentity(other, &volumeB, &numberB));
    EXPECT_EQ(volumeA, volumeB);
    EXPECT_EQ(numberA, numberB);
    EXPECT_EQ(IsSameFile(fd, path), 1);

    // The save-path lock: one holder; the file's bytes stay readable and
    // writable through every handle.
    EXPECT_EQ(LockWholeFile(fd), 0);
    // The result 1 means that someone else holds the lock, as opposed to 0 for a lock obtained. It
    // applies even between two descriptors of the same process.
    EXPECT_EQ(LockWholeFile(other), 1);
    EXPECT_EQ(SeekFile(other, 0, SEEK_SET), 0);
    // Written through the descriptor that did not get the lock. It turns the content into
    // "ab23456789", which the check after the move relies on.
    EXPECT_EQ(WriteFully(other, "ab", 2), 2);

    // 64-bit positions.
    const int64_t distant = (int64_t{5} << 30) + 3;
    // The position is 5368709123, beyond what 32 bits can hold, so a truncated offset would come
    // back different. Seeking past the end does not lengthen the file: it stays at 10 bytes, and
    // two before the end is 8.
    EXPECT_EQ(SeekFile(fd, distant, SEEK_SET), distant);
    EXPECT_EQ(SeekFile(fd, 0, SEEK_CUR), distant);
    EXPECT_EQ(GetFileLength(fd), 10);
    EXPECT_EQ(SeekFile(fd, -2, SEEK_END), 8);
    CloseFileDescriptor(other);
    CloseFileDescriptor(fd);

    // Sized with its space allocated, both ways; the bytes read as zeros.
    for (bool unsupported : {false, true}) {
        SetReservationUnsupportedForTesting(unsupported);
        const std::string sized = (dir.Path() / (unsupported ? "zeros.lmd" : "sized.lmd")).string();
        const int s = OpenOwnFile(sized, O_RDWR | O_CREAT | O_TRUNC, true, nullptr);
        ASSERT_GE(s, 0);
        EXPECT_EQ(ReserveFileSpace(s, 3 << 20), 1);
        EXPECT_EQ(GetFileLength(s), 3 << 20);
        // Reserving must leave the position at 0 in both variants, because the read below starts
        // from wherever the descriptor stands.
        EXPECT_EQ(SeekFile(s, 0, SEEK_CUR), 0);
        // Filled with 'x' beforehand, so all 3145728 zeros counted below must have come from the
        // file.
        std::vector<char> bytes(3 << 20, 'x');
        EXPECT_EQ(ReadFully(s, bytes.data(), static_cast<int64_t>(bytes.size())), 3 << 20);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 3 << 20);
        EXPECT_EQ(SetFileLength(s, 5), 1);
        EXPECT_EQ(GetFileLength(s), 5);
        CloseFileDescriptor(s);
    }
    SetReservationUnsupportedForTesting(false);

    // Moved onto an existing file, which it replaces; then deleted.
    const std::string target = dir.Write("final.mp4", "old");
    EXPECT_EQ(RenameFile(path, target), 1);
    EXPECT_EQ(PathExists(path), 0);
    std::ifstream in(target, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream has to be closed before RemoveFile, since Windows refuses to delete a file that
    // is open without delete sharing.
    in.close();
    EXPECT_EQ(text, "ab23456789");
    EXPECT_EQ(RemoveFile(target), 1);
    EXPECT_EQ(PathExists(target), 0);
    EXPECT_EQ(RemoveFile(target), 0);
    EXPECT_EQ(errno, ENOENT);

    const std::string folder = (dir.Path() / "sub").string();
    EXPECT_EQ(MakeDirectory(folder), 1);
    EXPECT_EQ(MakeDirectory(folder), 0);
    EXPECT_EQ(IsFolderPath(folder), 1);
    EXPECT_EQ(IsFolderPath(folder + "\\"), 1);
    // target was deleted above, so this covers a path that does not exist.
    EXPECT_EQ(IsFolderPath(target), 0);

    // O_CREAT | O_EXCL fails on an existing file.
    const std::string once = dir.Write("once", "1");
    EXPECT_EQ(OpenOwnFile(once, O_WRONLY | O_CREAT | O_EXCL, true, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(Win32Files, NothingButAPlainFileOfItsOwnIsOpened) {
    TempDir dir;
    FileRefusal refusal = FileRefusal::kNone;
    const std::string folder = (dir.Path() / "folder.lmd").string();
    ASSERT_EQ(MakeDirectory(folder), 1);
    EXPECT_EQ(OpenOwnFile(folder, O_RDWR | O_CREAT, true, &refusal), -1);
    EXPECT_EQ(refusal, FileRefusal::kNotRegular);

    // A second name (a hard link) is refused where a single name is asked.
    const std::string file = dir.Write("file.lmd.cfg", "x");
    const std::string second = (dir.Path() / "second").string();
    // Where the file system has no hard links, this part is passed over. Otherwise the file now
    // has two names, and even its first name is refused when the third argument is true; with
    // false the same file opens.
    if (::CreateHardLinkW(std::filesystem::path(second).c_str(), std::filesystem::path(file).c_str(), nullptr)) {
        EXPECT_EQ(OpenOwnFile(file, O_RDWR, true, &refusal), -1);
        EXPECT_EQ(refusal, FileRefusal::kOtherNames);
        const int fd = OpenOwnFile(file, O_RDONLY, false, &refusal);
        EXPECT_GE(fd, 0);
        CloseFileDescriptor(fd);
    }

    // A link planted at a side file's name is not followed and not written
    // through: the open is refused and the target keeps its bytes.
    const std::string target = dir.Write("elsewhere.txt", "keep");
    const std::string planted = (dir.Path() / "title.mp4.lmd").string();
    // Creating a symbolic link can need a privilege the user lacks. The skip ends the test here,
    // after the folder and hard link checks have already counted.
    if (!::CreateSymbolicLinkW(std::filesystem::path(planted).c_str(), std::filesystem::path(target).c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << ::GetLastError() << ")";
    const int fd = OpenOwnFile(planted, O_RDWR | O_CREAT | O_TRUNC, true, &refusal);
    // If the open did succeed, the test writes through the descriptor, so that a followed link
    // would show in the target. O_TRUNC alone would already have emptied it.
    if (fd >= 0) {
        WriteFully(fd, "written", 7);
        CloseFileDescriptor(fd);
    }
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    // These are the attributes of the link itself, not of its target. The refusal is demanded only
    // where the system shows a reparse point, but the check that the target kept its bytes comes
    // first and holds in either case.
    const DWORD attributes = ::GetFileAttributesW(std::filesystem::path(planted).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "the system does not show the link as a reparse point (Wine keeps it as a host link)";
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(refusal, FileRefusal::kSymbolicLink);
    EXPECT_STREQ(FileRefusalText(refusal), "a symbolic link");
}

// ---- INI keys, text, system ----------------------------------------------------

TEST(Win32Profile, IntegerAndTextKeys) {
    TempDir dir;
    const std::string ini = dir.Write("DebugConfig.ini", "[Debug]\r\nLmVodDownload=1\r\nLevel = 25 \r\n"
                                                        "Name=abc\r\n[Other]\r\nLmVodDownload=9\r\n");
    // The same key stands in [Other] with the value 9, so 1 proves that the section is respected.
    // The next line shows that case is ignored and that blanks around "= 25 " do no harm.
    EXPECT_EQ(ReadIniInt(ini, "Debug", "LmVodDownload", 0), 1);
    EXPECT_EQ(ReadIniInt(ini, "debug", "level", 0), 25);
    EXPECT_EQ(ReadIniInt(ini, "Debug", "Missing", 17), 17);
    EXPECT_EQ(ReadIniInt(ini, "Nothing", "LmVodDownload", -3), -3);
    EXPECT_EQ(ReadIniInt((dir.Path() / "none.ini").string(), "Debug", "LmVodDownload", 4), 4);
    EXPECT_EQ(ReadIniString(ini, "Debug", "Name"), std::optional<std::string>("abc"));
    EXPECT_EQ(ReadIniString(ini, "Debug", "Missing"), std::nullopt);
}

TEST(Win32Text, AnsiCodePageConversions) {
    EXPECT_EQ(Utf8ToAnsi("plain ascii"), "plain ascii");
    EXPECT_EQ(AnsiToUtf8("plain ascii"), "plain ascii");
    if (::GetACP() == 1252) {
        EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9"), "caf\xE9");
        EXPECT_EQ(AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
    }
    // Any code page: what it can hold comes back unchanged.
    const std::string ansi = Utf8ToAnsi("\xC3\xA9");
    // A "?" means that the code page has no such character and a substitute was put in, so the
    // original cannot be recovered and the way back is not tested.
    if (ansi != "?") {
        EXPECT_EQ(AnsiToUtf8(ansi), "\xC3\xA9");
    }
    // The four-byte sequence lies beyond the 16-bit range and becomes a surrogate pair in UTF-16,
    // so both directions must handle pairs.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("\xE4\xB8\xAD\xF0\x9F\x98\x80")), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
}

TEST(Win32System, HostPathTicksGuidsAndDebuggerOutput) {
    const std::string exe = GetHostExecutablePath();
    ASSERT_GT(exe.size(), 4u);
    EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
    const std::string folder = GetHostExecutableDirectory();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(exe.rfind(folder, 0), 0u);
    EXPECT_TRUE(folder.back() == '\\' || folder.back() == '/');
    // The program holds this code itself (the test links it statically).
    EXPECT_EQ(OwnModulePath(), exe);

    const uint32_t before = static_cast<uint32_t>(::GetTickCount());
    const uint32_t tick = GetTickCount();
    // Unsigned subtraction stays right when the counter wraps around: from 4294967290 to 4 the
    // difference is 10. A plain comparison of the two values would fail there.
    EXPECT_LT(tick - before, 5000u);
    EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(::GetCurrentThreadId()));

    lmvod::GUID a{}, b{};
    ASSERT_TRUE(CreateGuid(a));
    ASSERT_TRUE(CreateGuid(b));
    EXPECT_FALSE(a == b);
    // The top four bits of Data3 hold the GUID's version, and version 4 is the random kind.
    EXPECT_EQ(a.Data3 >> 12, 4);  // a random GUID

    OutputDebugText("lmvod platform test: debugger output");
    EXPECT_FALSE(ErrnoText(ENOENT).empty());
}

TEST(Win32System, AutomationDatesMatchTheSystemsConversion) {
    // Day 0 is 1899-12-30, so 1900-01-01 at noon is 2.5. Before day 0 the fraction still counts as
    // time of day, away from zero: 1899-12-29 at 6:00 is -1.25, not -0.75. The other rows cover a
    // leap day and years near both ends of the range.
    const CalendarTime cases[] = {
        {1899, 12, 30, 0, 0, 0, 0}, {1899, 12, 29, 6, 0, 0, 0},  {1900, 1, 1, 12, 0, 0, 0},
        {1970, 1, 1, 0, 0, 0, 0},   {2000, 2, 29, 23, 59, 59, 0}, {2026, 12, 14, 16, 25, 30, 0},
        {1601, 1, 1, 0, 0, 1, 0},   {9999, 12, 31, 23, 59, 59, 0}, {100, 3, 1, 8, 30, 0, 0},
    };
    for (const CalendarTime& c : cases) {
        SYSTEMTIME system{};
        system.wYear = static_cast<WORD>(c.year);
        system.wMonth = static_cast<WORD>(c.month);
        system.wDay = static_cast<WORD>(c.day);
        system.wHour = static_cast<WORD>(c.hour);
        system.wMinute = static_cast<WORD>(c.minute);
        system.wSecond = static_cast<WORD>(c.second);
        double expected = 0;
        ASSERT_TRUE(::SystemTimeToVariantTime(&system, &expected)) << c.year;
        double own = 0;
        ASSERT_TRUE(CalendarToAutomationDate(c, own)) << c.year;
        // The tolerance is in days: 1e-6 is about 0.09 seconds, well below the one second that the
        // fields can resolve.
        EXPECT_NEAR(own, expected, 1e-6) << c.year << "-" << c.month << "-" << c.day;
        SYSTEMTIME back{};
        ASSERT_TRUE(::VariantTimeToSystemTime(own, &back));
        CalendarTime ours{};
        // The conversions back are crossed: the system decodes the layer's number and the layer
        // decodes the system's. Every field from year to second must then agree, so rounding to a
        // neighbouring second would be noticed.
        ASSERT_TRUE(AutomationDateToCalendar(expected, ours));
        EXPECT_EQ(ours.year, back.wYear);
        EXPECT_EQ(ours.month, back.wMonth);
        EXPECT_EQ(ours.day, back.wDay);
        EXPECT_EQ(ours.hour, back.wHour);
        EXPECT_EQ(ours.minute, back.wMinute);
        EXPECT_EQ(ours.second, back.wSecond);
    }
}

TEST(Win32System, LibrariesLoadedAtRunTime) {
    DynamicLibrary kernel;
    ASSERT_TRUE(kernel.Open("kernel32.dll")) << kernel.LastError();
    EXPECT_NE(kernel.GetSymbol("GetTickCount"), nullptr);
    EXPECT_EQ(kernel.GetSymbol("NoSuchExport"), nullptr);
    // A failed lookup leaves the library open and puts the symbol's name into the error text, as a
    // failed Open does below with the library's name.
    EXPECT_NE(kernel.LastError().find("NoSuchExport"), std::string::npos);
    DynamicLibrary missing;
    EXPECT_FALSE(missing.Open("lmvod-no-such-library.dll"));
    EXPECT_NE(missing.LastError().find("lmvod-no-such-library.dll"), std::string::npos);
    EXPECT_FALSE(missing.IsOpen());
}

}  // namespace
}  // namespace lmvod::platform
