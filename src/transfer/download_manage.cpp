#include "transfer/download_manage.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <new>

#include "log/debug_log.h"
#include "transfer/request_procs.h"

namespace lmvod {

namespace {

constexpr uint32_t kAbortWaitMilliseconds = 5000;

std::atomic<uint32_t> g_abortWaitMilliseconds{kAbortWaitMilliseconds};

// Serialises Abort's use of a current socket with the worker giving it up
// (ReleaseCurrentSocket) before it closes it: an abort either reaches the
// socket while its worker still holds it open, or finds no socket at all.
// Held only around a table look-up and a shutdown, never while waiting.
std::mutex& CurrentSocketMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: usable from any static destructor
    return *mutex;
}

LPDOWNLOADPROC ProcedureOfKind(int32_t kind) {
    switch (kind) {
        case kDownloadSegmentProcKind: return &DownloadSegmentProc;
        case kRequestHeadProcKind: return &RequestHeadProc;
        case kDownloadMp4HeadProcKind: return &DownloadMp4HeadProc;
        default: return nullptr;
    }
}

// One attempt; a procedure that throws counts as a failed attempt.
int32_t RunAttempt(LPDOWNLOADPROC proc, void* record) {
    if (proc == nullptr) return 0;
    try {
        return proc(record);
    } catch (...) {
        return 2;
    }
}

}  // namespace

CLmDownloadManage::CLmDownloadManage() = default;

CLmDownloadManage::~CLmDownloadManage() {
    m_hThread.Close();
}

int CLmDownloadManage::AddDownloadProc(void* record, int32_t kind) {
    const LPDOWNLOADPROC proc = ProcedureOfKind(kind);
    if (proc == nullptr) return 0;
    return AddDownloadProcForTesting(record, proc);
}

int CLmDownloadManage::AddDownloadProcForTesting(void* record, LPDOWNLOADPROC proc) {
    try {
        m_Queue.push_back(Entry{record, proc});
    } catch (...) {
        return 0;
    }
    return 1;
}

void CLmDownloadManage::ClearDownloadProc() {
    m_Queue.clear();
}

int CLmDownloadManage::StartDownload() {
    m_CurrentSocket.store(0);
    int result = 0;
    for (;;) {
        if (m_Queue.empty()) {
            result = 1;
            break;
        }
        const Entry entry = m_Queue.front();
        m_Queue.pop_front();
        WriteDebugLog("CLmDownloadManage::StartDownload LPVOID:%" PRIxPTR " LPDOWNLOADPROC:%" PRIxPTR,
                      reinterpret_cast<uintptr_t>(entry.record), reinterpret_cast<uintptr_t>(entry.proc));

        const int32_t procResult = RunWithAttempts(entry.record, entry.proc, nullptr);
        WriteDebugLog("CLmDownloadManage::StartDownload nReturn:%d", procResult);
        if (procResult != 1) break;  // the rest stays queued until ClearDownloadProc
    }
    WriteDebugLog("CLmDownloadManage::StartDownload bReturn:%d", result);
    return result;
}

int32_t CLmDownloadManage::RunWithAttempts(void* record, LPDOWNLOADPROC proc, StopDetail* failure) {
    int32_t procResult = 0;
    // The first attempt always runs, whatever m_ReConnectNum says.
    for (int32_t i = 1;; ++i) {
        WriteDebugLog("CLmDownloadManage::StartDownload try num:%d", i);
        *(failure != nullptr ? failure : &m_StopDetail) = StopDetail{};
        procResult = RunAttempt(proc, record);
        if (procResult == 1 || procResult == 3) break;
        WriteDebugLog("i:%d m_ReConnectNum:%d", i, m_ReConnectNum);
        if (i >= m_ReConnectNum || m_bHelpersStopped.load() != 0) break;
        // The worker's own request is tried again: a host may show it.
        if (failure == nullptr) {
            Retry retry{i + 1, m_ReConnectNum, m_StopDetail.text};
            std::lock_guard<std::mutex> lock(m_RetryMutex);
            m_Retry = std::move(retry);
        }
    }
    if (failure == nullptr) {
        std::lock_guard<std::mutex> lock(m_RetryMutex);
        m_Retry = Retry{};
    }
    return procResult;
}

CLmDownloadManage::Retry CLmDownloadManage::GetRetry() const {
    std::lock_guard<std::mutex> lock(m_RetryMutex);
    return m_Retry;
}

void CLmDownloadManage::AddHelperSocket(platform::SOCKET s) {
    std::lock_guard<std::mutex> lock(CurrentSocketMutex());
    m_HelperSockets.push_back(s);
    // A stop or abort that came before found no socket to break.
    if (m_bHelpersStopped.load() != 0 || m_bAbort.load() != 0) platform::AbortSocket(s);
}

void CLmDownloadManage::RemoveHelperSocket(platform::SOCKET s) {
    std::lock_guard<std::mutex> lock(CurrentSocketMutex());
    const auto it = std::find(m_HelperSockets.begin(), m_HelperSockets.end(), s);
    if (it != m_HelperSockets.end()) m_HelperSockets.erase(it);
}

void CLmDownloadManage::StopHelpers() {
    std::lock_guard<std::mutex> lock(CurrentSocketMutex());
    m_bHelpersStopped.store(1);
    for (const platform::SOCKET s : m_HelperSockets) platform::AbortSocket(s);
}

void CLmDownloadManage::ReleaseCurrentSocket(platform::SOCKET s) {
    std::lock_guard<std::mutex> lock(CurrentSocketMutex());
    platform::SOCKET expected = s;
    m_CurrentSocket.compare_exchange_strong(expected, 0);
}

std::shared_ptr<CLmDownloadManage> CLmDownloadManage::CreateTaskManage() const {
    auto task = std::make_shared<CLmDownloadManage>();
    task->m_pCallBack = m_pCallBack;
    task->m_pDownloadObject = m_pDownloadObject;
    task->m_nPort = m_nPort;
    task->m_hWnd = m_hWnd;
    task->m_pFileLock = m_pFileLock;
    return task;
}

void CLmDownloadManage::SetCurrentTask(std::shared_ptr<CLmDownloadManage> task) {
    m_pCurrentTask = std::move(task);
    if (m_pCurrentTask) m_pCurrentTask->m_hThread = m_hThread;
    m_hThread.Close();
}

int CLmDownloadManage::Abort() {
    if (m_pCurrentTask) {
        m_bAbort.store(1);
        return m_pCurrentTask->Abort();
    }
    // The flag goes up before the socket is taken: a procedure that stores
    // its socket after this exchange sees the flag when it looks right after
    // storing (request_procs.cpp), so no transfer can start unnoticed.
    m_bAbort.store(1);
    {
        std::lock_guard<std::mutex> lock(CurrentSocketMutex());
        // Every request in flight breaks at once: the helpers' too.
        for (const platform::SOCKET h : m_HelperSockets) platform::AbortSocket(h);
        const platform::SOCKET s = m_CurrentSocket.exchange(0);
        // 0 is "no transfer"; the abort then fails like a close of no socket.
        int rc = -1;
        if (s != 0)
            rc = platform::AbortSocket(s);
        else
            platform::SetLastSocketError(platform::kSocketErrorNotSocket);
        if (rc != 0) WriteDebugLog("CLmDownloadManage::Abort closesocket error:%d", platform::GetLastSocketError());
    }

    auto* block = new (std::nothrow) platform::ThreadHandle(m_hThread);
    platform::ThreadHandle watchdog;
    if (block != nullptr) watchdog = platform::CreateThread(&CheckAbortThreadProc, block, false, nullptr);
    if (!watchdog) {
        delete block;
        WriteDebugLog("CLmDownloadManage::Abort CheckAbortThreadProc Failed");
        return -7;
    }
    m_hThread.Close();  // the watchdog owns the worker's handle now
    watchdog.Close();
    return 1;
}

uint32_t CLmDownloadManage::CheckAbortThreadProc(void* argument) {
    if (argument != nullptr) {
        platform::ThreadHandle thread;
        {
            std::unique_ptr<platform::ThreadHandle> block(static_cast<platform::ThreadHandle*>(argument));
            thread = *block;
        }
        if (platform::WaitForThread(thread, g_abortWaitMilliseconds.load()) == platform::kWaitTimeout) {
            WriteDebugLog("CheckAbortThreadProc WaitForSingleObject WAIT_TIMEOUT");
            uint32_t exitCode = 0;
            if (platform::GetExitCodeThread(thread, &exitCode) && exitCode == platform::kStillActive) {
                // No thread can be terminated safely here: the worker is
                // abandoned instead and can no longer write, save or call
                // the host (platform/threads.h).
                platform::AbandonThread(thread);
                WriteDebugLog("CheckAbortThreadProc TerminateThread");
            }
        }
        thread.Close();
    }
    WriteDebugLog("CheckAbortThreadProc Return");
    return 0;
}

void CLmDownloadManage::SetAbortWaitForTesting(uint32_t milliseconds) {
    g_abortWaitMilliseconds.store(milliseconds);
}

}  // namespace lmvod
