// The helper threads of one task: up to a fixed number of threads that run
// the jobs the worker queues, in the order queued, for the requests a task
// has in flight besides the one a worker would run itself
// (task/in_flight.h). Threads are made as jobs need them and are the
// platform's own (platform/threads.h), so the library waits for them like
// for its workers, and they write their log lines into the worker's log
// file.
//
// Threads: the worker makes, fills and closes it; the jobs run on the
// helpers and must not outlive what they use: Close (and destruction) waits
// for every job that started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/threads.h"

namespace lmvod {

class CLmHelperThreads {
public:
    explicit CLmHelperThreads(int count);
    ~CLmHelperThreads();
    CLmHelperThreads(const CLmHelperThreads&) = delete;
    CLmHelperThreads& operator=(const CLmHelperThreads&) = delete;

    // Queues job for the next free helper (making one when fewer than the
    // count run). False when no helper runs and none can be made. A job must
    // hand every failure of its own (an exception included) to whoever
    // waits for its result: one that escapes is dropped here, and its
    // result would never come.
    bool Queue(std::function<void()> job);

    // Takes no more jobs, drops those not started and waits until every
    // helper has ended.
    void Close();

private:
    static uint32_t HelperProc(void* self);
    void RunJobs();

    const int m_count;
    const uint32_t m_owner;  // the worker, whose log file the helpers share
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<platform::ThreadHandle> m_threads;
    int m_idle = 0;
    bool m_closing = false;
};

}  // namespace lmvod
