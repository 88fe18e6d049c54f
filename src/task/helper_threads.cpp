#include "task/helper_threads.h"

#include <utility>

#include "log/debug_log.h"
#include "platform/system.h"

namespace lmvod {

CLmHelperThreads::CLmHelperThreads(int count) : m_count(count), m_owner(platform::GetCurrentThreadId()) {}

CLmHelperThreads::~CLmHelperThreads() {
    Close();
}

bool CLmHelperThreads::Queue(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closing) return false;
    m_jobs.push_back(std::move(job));
    if (m_idle > 0 || static_cast<int>(m_threads.size()) >= m_count) {
        m_wake.notify_one();
        return true;
    }
    // The handle's place is made before the thread exists, so that every
    // thread that runs is one Close waits for: a thread whose handle could
    // not be kept would outlive the pool it reads.
    try {
        m_threads.emplace_back();
    } catch (...) {
        if (!m_threads.empty()) return true;  // a running helper takes it
        m_jobs.pop_back();
        return false;
    }
    m_threads.back() = platform::CreateThread(&HelperProc, this, false, nullptr);
    if (m_threads.back()) return true;
    m_threads.pop_back();
    if (!m_threads.empty()) return true;  // a running helper takes it
    m_jobs.pop_back();
    return false;
}

void CLmHelperThreads::Close() {
    std::vector<platform::ThreadHandle> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_jobs.clear();
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (platform::ThreadHandle& thread : threads) {
        platform::WaitForThread(thread, platform::kInfinite);
        thread.Close();
    }
}

uint32_t CLmHelperThreads::HelperProc(void* self) {
    auto* threads = static_cast<CLmHelperThreads*>(self);
    // The helper's lines go into the download's log with the worker's; a
    // helper that cannot share it still runs its jobs.
    try {
        ShareDebugLogFile(threads->m_owner);
    } catch (...) {
    }
    threads->RunJobs();
    CloseDebugLogFile(platform::GetCurrentThreadId());
    return 0;
}

void CLmHelperThreads::RunJobs() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            if (m_closing) return;
            ++m_idle;
            m_wake.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
            --m_idle;
            continue;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Jobs hand their own failures to their owner (see Queue); this
            // only keeps the helper serving the others.
        }
        lock.lock();
    }
}

}  // namespace lmvod
