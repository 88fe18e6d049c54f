// CLmDownloadManage: runs the network requests of one download object. The
// task driver queues request procedures with their records and calls
// StartDownload, which runs them in order on the worker thread, each with up
// to m_ReConnectNum attempts. The manager also carries what a procedure needs
// besides its record (window, files, port, callback, link kind, head length,
// current address), and it is where an abort from the host thread reaches the
// running transfer: Abort breaks the socket in use and starts a watchdog that
// abandons the worker if it has not ended within 5000 ms.
//
// One manager per task: the download object keeps one manager for its whole
// life (configured by StartDownload on the host thread), and every task runs
// on a manager of its own that the object's manager makes for it
// (CreateTaskManage) and then names as its current task (SetCurrentTask).
// The object's Abort reaches the current task's manager. A worker changes
// only its own manager (queue, attempts, link kind, head length, current
// address, socket, abort flag), so a worker that outlived its task (one the
// watchdog abandoned) can change nothing that its successor uses. Task
// managers share the object manager's file lock, since the file objects are
// the object's.
//
// Threads: the setters run on the host thread before the worker is released
// (callback, object, window, port, thread handle) or on the worker thread
// (the rest, on the task's own manager). StartDownload and the procedures run
// on the worker thread; Abort on the host thread. The current socket and the
// abort flag are the only fields both touch; they are atomic. Between
// receives a procedure asks for the abort through WM_QUERYMANAGEABORT (the
// read happens on the host thread); the waits that do not pass through the
// window (the name resolve, the connect) read the atomic flag directly.
//
// Helper threads: with more than one request in flight (task/in_flight.h)
// the worker runs requests on helper threads of the task (RunWithAttempts).
// Their sockets are the manager's helper sockets, which Abort breaks along
// with the current one (all at once), and which StopHelpers breaks when the
// worker ends a task's requests early. A helper reads the abort flag from
// the manager itself: it sends no window message.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lmvod/lmvod_download.h"
#include "log/stop_detail.h"
#include "platform/message_window.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace lmvod {

class CLmDownload;
class CLmDownloadConfigFile;
class CLmDownloadFile;

// A request procedure: one attempt on one request record. 1 done, 2 failed
// (may be tried again), 3 the task is aborted.
using LPDOWNLOADPROC = int32_t (*)(void* record);

// Procedure kinds for AddDownloadProc.
inline constexpr int32_t kDownloadSegmentProcKind = 1;
inline constexpr int32_t kRequestHeadProcKind = 3;
inline constexpr int32_t kDownloadMp4HeadProcKind = 4;

class CLmDownloadManage {
public:
    CLmDownloadManage();
    virtual ~CLmDownloadManage();
    CLmDownloadManage(const CLmDownloadManage&) = delete;
    CLmDownloadManage& operator=(const CLmDownloadManage&) = delete;

    void SetCallBack(ILmDownloadCallBack* callBack) { m_pCallBack = callBack; }
    void SetDownloadObject(CLmDownload* object) { m_pDownloadObject = object; }
    void SetConfigFile(CLmDownloadConfigFile* file) { m_pConfigFile = file; }
    void SetDownloadFile(CLmDownloadFile* file) { m_pDownloadFile = file; }
    void SetPort(int32_t port) { m_nPort = port; }
    void SetWnd(platform::HWND window) { m_hWnd = window; }
    // Keeps its own duplicate of the handle.
    void SetThreadHandle(const platform::ThreadHandle& thread) { m_hThread = thread; }
    void SetAbort(int32_t abort) { m_bAbort.store(abort); }
    void SetLinkKind(int32_t kind) { m_nLinkKind = kind; }
    void SetReConnectNum(int32_t attempts) { m_ReConnectNum = attempts; }
    void SetHeadLength(const std::string& headLength) { m_strHeadLength = headLength; }
    void SetCurrentAddress(const std::string& address) { m_strCurrentAddress = address; }
    void SetCurrentSocket(platform::SOCKET s) { m_CurrentSocket.store(s); }
    // Worker thread, before it closes s: s stops being the current socket
    // (when it still is), so that a later Abort can never reach the number
    // once the system hands it out again. Serialised with Abort's use of the
    // current socket.
    void ReleaseCurrentSocket(platform::SOCKET s);

    // A helper thread's socket: from Add until Remove, Abort and
    // StopHelpers break it. Remove comes before the socket is closed.
    void AddHelperSocket(platform::SOCKET s);
    void RemoveHelperSocket(platform::SOCKET s);
    // Worker thread: breaks every helper socket, now and any added later,
    // so that the helpers' requests end at once. The task's requests are
    // over then.
    void StopHelpers();
    // True once StopHelpers or Abort ran: a helper's request ends.
    bool HelpersStopped() const { return m_bHelpersStopped.load() != 0 || m_bAbort.load() != 0; }

    // Runs record with up to m_ReConnectNum attempts (the first always
    // runs), as StartDownload runs each entry of its queue, and returns the
    // last attempt's result; failure (the manager's stop detail when null)
    // is cleared before every attempt. Safe on several threads at once (the
    // helper threads of a task, each with a failure of its own); an attempt
    // after the first runs only while the helpers are not stopped.
    int32_t RunWithAttempts(void* record, LPDOWNLOADPROC proc, StopDetail* failure);

    // Worker thread: progress, never less than the task has shown before
    // (a head retried, or a head read past its end, would otherwise make the
    // "Downloading data" bytes go back); the value becomes what was shown.
    int64_t ProgressToShow(int64_t progress) {
        m_nProgressShown = std::max(m_nProgressShown, progress);
        return m_nProgressShown;
    }

    // 1 when kind names a procedure and the entry was queued, else 0.
    int AddDownloadProc(void* record, int32_t kind);
    // Queues a procedure of the caller's own (tests of the queue and the
    // attempt rule). 1, or 0 when it cannot be queued.
    int AddDownloadProcForTesting(void* record, LPDOWNLOADPROC proc);
    // Empties the queue (the records are the caller's).
    void ClearDownloadProc();
    // Runs the queue; 1 when every procedure completed (or it was empty).
    int StartDownload();
    // Host thread: breaks the current transfer, marks the manager aborted and
    // starts the watchdog. 1, or -7 when the watchdog cannot start. With a
    // current task, all of this happens on the task's manager.
    int Abort();

    // Host thread: a new manager for one task, with this manager's callback,
    // object, window and port, sharing its file lock; everything else as
    // after construction. This manager must outlive it.
    std::shared_ptr<CLmDownloadManage> CreateTaskManage() const;
    // Host thread: task becomes the manager that Abort reaches, and takes
    // over this manager's worker thread handle.
    void SetCurrentTask(std::shared_ptr<CLmDownloadManage> task);

    // The watchdog: argument is a heap ThreadHandle it takes over. Waits
    // 5000 ms for the thread, abandons it if it still runs. Returns 0.
    static uint32_t CheckAbortThreadProc(void* argument);
    // The watchdog's wait, shortened by tests.
    static void SetAbortWaitForTesting(uint32_t milliseconds);

    ILmDownloadCallBack* GetCallBack() const { return m_pCallBack; }
    CLmDownload* GetDownloadObject() const { return m_pDownloadObject; }
    CLmDownloadConfigFile* GetConfigFile() const { return m_pConfigFile; }
    CLmDownloadFile* GetDownloadFile() const { return m_pDownloadFile; }
    int32_t GetPort() const { return m_nPort; }
    platform::HWND GetWnd() const { return m_hWnd; }
    int32_t GetAbort() const { return m_bAbort.load(); }
    int32_t GetLinkKind() const { return m_nLinkKind; }
    int32_t GetReConnectNum() const { return m_ReConnectNum; }
    const std::string& GetHeadLength() const { return m_strHeadLength; }
    const std::string& GetCurrentAddress() const { return m_strCurrentAddress; }
    platform::SOCKET GetCurrentSocket() const { return m_CurrentSocket.load(); }

    // Worker thread: what made the task's latest attempt fail (log/
    // stop_detail.h), set where the failure happens, cleared before every
    // attempt; the task driver hands it over with its stop report.
    void SetStopDetail(StopDetail detail) { m_StopDetail = std::move(detail); }
    const StopDetail& GetStopDetail() const { return m_StopDetail; }

    // A request of the worker's own queue being tried again (ILmDownloadRetry):
    // the attempt under way (2 or more), the most that are made, and what
    // the attempt before failed on; all empty while none is.
    struct Retry {
        int32_t attempt = 0;
        int32_t attempts = 0;
        std::string failure;
    };
    // Any thread: the task's retry now.
    Retry GetRetry() const;
    // Host thread: the current task's retry (none before the first task).
    Retry GetCurrentTaskRetry() const { return m_pCurrentTask ? m_pCurrentTask->GetRetry() : Retry{}; }

    // Guards the direct operations on the task's two file objects (open,
    // seek, close, in-memory record updates) between the worker, which
    // makes them itself, and the host thread's Abort, which closes the
    // files. Writes and saves through the window run on the host thread and
    // need no lock; never send a window message while holding it.
    std::mutex& GetFileLock() { return *m_pFileLock; }

private:
    struct Entry {
        void* record;
        LPDOWNLOADPROC proc;
    };

    ILmDownloadCallBack* m_pCallBack = nullptr;
    CLmDownload* m_pDownloadObject = nullptr;
    CLmDownloadConfigFile* m_pConfigFile = nullptr;
    CLmDownloadFile* m_pDownloadFile = nullptr;
    int32_t m_nPort = 0;
    platform::HWND m_hWnd = 0;
    std::deque<Entry> m_Queue;
    platform::ThreadHandle m_hThread;
    std::atomic<platform::SOCKET> m_CurrentSocket{0};
    std::atomic<int32_t> m_bAbort{0};
    std::atomic<int32_t> m_bHelpersStopped{0};
    std::vector<platform::SOCKET> m_HelperSockets;  // under the current-socket mutex
    int64_t m_nProgressShown = 0;
    int32_t m_nLinkKind = 0;
    int32_t m_ReConnectNum = 1;
    std::string m_strHeadLength;
    std::string m_strCurrentAddress;
    StopDetail m_StopDetail;
    mutable std::mutex m_RetryMutex;
    Retry m_Retry;  // under m_RetryMutex: written by the worker, read by the host thread
    std::mutex m_FileLock;
    std::mutex* m_pFileLock = &m_FileLock;  // a task manager's points to its object manager's
    std::shared_ptr<CLmDownloadManage> m_pCurrentTask;
};

}  // namespace lmvod
