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
    platform::ThreadHandle thread = platform::CreateThread(&HelperProc, this, false, nullptr);
    if (thread) {
        m_threads.push_back(std::move(thread));
        return true;
    }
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
    // The helper's lines go into the download's log with the worker's.
    ShareDebugLogFile(threads->m_owner);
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
            // A job's own failure is its business; the helper goes on.
        }
        lock.lock();
    }
}

}  // namespace lmvod
