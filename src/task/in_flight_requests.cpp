/*
 * Runs a download's requests on helper threads while one worker consumes the outcome, in two
 * forms. For heads, the worker takes results by index, and each Take also queues requests further
 * on. For segments, Start queues an attempt, Deliver passes its filled buffers to the worker as
 * events, Next hands out those events and then the ends, and Done returns each buffer and makes
 * room for another. In both, a mutex guards results and counts, and the helpers hold raw pointers
 * to slots or jobs, so these must stay alive until the request has ended.
 */
#include "task/in_flight_requests.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace lmvod {

namespace {

constexpr std::chrono::milliseconds kReportInterval{200};

}  // namespace

// ---- heads ahead of the merge ----------------------------------------------

CLmHeadsAhead::CLmHeadsAhead(CLmDownloadManage& manage, int width, int count, Prepare prepare)
    : m_manage(manage), m_width(width), m_count(count), m_prepare(std::move(prepare)), m_slots(count),
      m_threads(width) {}

CLmHeadsAhead::~CLmHeadsAhead() {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A result of 0 marks a request that has not ended, whether it is queued or already
        // running.
        for (const auto& slot : m_slots) running = running || (slot && slot->result == 0);
    }
    // Requests still running when the worker gives up on the heads end at
    // once; the task has no more requests then.
    if (running) m_manage.StopHelpers();
    // Must finish before the members go: a running job still writes to its slot and locks m_mutex.
    m_threads.Close();
}

// m_started only grows, so each index is prepared and queued at most once, and m_prepare runs on
// the calling thread without the lock. A head that fails to prepare gets result 2 and no job.
void CLmHeadsAhead::StartUpTo(int end) {
    for (; m_started < end && m_started < m_count; ++m_started) {
        const int i = m_started;
        auto slot = std::make_unique<AheadHead>();
        AheadHead* const s = slot.get();
        const bool prepared = m_prepare(i, *s);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_slots[static_cast<size_t>(i)] = std::move(slot);
            if (!prepared) s->result = 2;
        }
        if (!prepared) continue;
        s->request.helper = &s->helper;
        const bool queued = m_threads.Queue([this, s] {
            // Whatever the request meets, its end reaches the worker: an
            // exception (an allocation failure, say) as the error that the
            // worker rethrows.
            int32_t r = 2;
            std::exception_ptr error;
            try {
                r = m_manage.RunOnHelper(&s->request, &DownloadMp4HeadProc, &s->helper.failure);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            s->error = error;
            // A returned 0 is stored as 2, since 0 would read as still running and Take would go
            // on waiting.
            s->result = error || r == 0 ? 2 : r;
            m_ended.notify_all();
        });
        if (!queued) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // No job will set this result, so it is set here for Take to return at once.
            s->result = 2;
        }
    }
}

AheadHead* CLmHeadsAhead::Take(int i, const std::function<bool(int64_t received)>& waiting) {
    // Keeps up to two widths started from i on. With width 4 and 10 heads, Take(0) starts 0 to 7,
    // Take(1) adds 8, Take(2) adds 9 and later calls add nothing.
    StartUpTo(i + 2 * m_width);
    // i must be below m_count and not yet released, or there is no slot to refer to.
    AheadHead& slot = *m_slots[static_cast<size_t>(i)];
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_ended.wait_for(lock, kReportInterval, [&slot] { return slot.result != 0; })) {
        // waiting is called about every 200 ms without the lock, so helpers can store results
        // meanwhile. When it returns false, Take gives up but the request keeps running.
        lock.unlock();
        if (!waiting(slot.helper.received.load())) return nullptr;
        lock.lock();
    }
    return &slot;
}

// Call only once the head's result is set: until then the helper still writes through its pointer
// to this slot.
void CLmHeadsAhead::Release(int i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots[static_cast<size_t>(i)].reset();
}

// ---- media requests of several segments ------------------------------------

CLmSegmentsInFlight::CLmSegmentsInFlight(CLmDownloadManage& manage, int width)
    : m_manage(manage), m_threads(width) {}

CLmSegmentsInFlight::~CLmSegmentsInFlight() {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        running = m_running > 0;
    }
    if (running) Stop();
    m_threads.Close();
}

bool CLmSegmentsInFlight::Start(const SegmentRequest& request, const std::string& headLength,
                                const std::string& userAgent) {
    auto job = std::make_unique<Job>();
    Job* const j = job.get();
    j->owner = this;
    j->request = request;
    j->request.helper = &j->helper;
    j->helper.headLength = headLength;
    j->helper.userAgent = userAgent;
    j->helper.sink = j;
    // Starts level with doneTo, so bytes from before this attempt do not count in ReceivedAhead.
    j->helper.received.store(request.curdownloadbytes);
    j->doneTo = request.curdownloadbytes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Destroys the job of an earlier attempt at this index. That attempt's end must have been
        // taken by Next, or m_ends would count an end that no job holds.
        m_jobs[request.index] = std::move(job);
        // Counted before queuing, because the helper may finish and count down before Queue
        // returns.
        ++m_running;
    }
    const bool queued = m_threads.Queue([this, j] {
        // Whatever the attempt meets, its end reaches the worker (Next): an
        // exception (an allocation failure, say) as the error that the
        // worker rethrows. Nothing here allocates.
        int32_t r = 2;
        std::exception_ptr error;
        try {
            r = m_manage.RunOnHelper(&j->request, &DownloadSegmentProc, &j->helper.failure);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        j->endResult = error || r == 0 ? 2 : r;
        j->error = error;
        j->ended = true;
        ++m_ends;
        --m_running;
        m_changed.notify_one();
    });
    // The job stays in the map without an end, so Next never reports it; the false returned here
    // is the only sign.
    if (!queued) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_running;
    }
    return queued;
}

bool CLmSegmentsInFlight::Next(SegmentEvent* event, uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return !m_events.empty() || m_ends > 0; }))
        return false;
    // Pieces first: an attempt delivers every piece before it ends.
    if (!m_events.empty()) {
        *event = std::move(m_events.front());
        m_events.pop_front();
        return true;
    }
    for (auto& [index, job] : m_jobs) {
        if (!job->ended || job->endTaken) continue;
        // Each end is reported once, but the job stays in the map so that Failure can still find
        // its details.
        job->endTaken = true;
        --m_ends;
        event->kind = SegmentEvent::kEnd;
        event->index = index;
        event->result = job->endResult;
        event->error = job->error;
        return true;
    }
    return false;
}

// Call once for each piece taken from Next: it lowers outstanding, which lets a Deliver blocked at
// kPiecesAhead go on. With stopAttempt, the attempt's next Deliver returns false instead.
void CLmSegmentsInFlight::Done(SegmentEvent& piece, bool stopAttempt) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (piece.data) m_free.push_back(std::move(piece.data));
    const auto it = m_jobs.find(piece.index);
    if (it != m_jobs.end()) {
        --it->second->outstanding;
        it->second->doneTo = piece.after.curdownloadbytes;
        if (stopAttempt) it->second->stopped = true;
        it->second->room.notify_one();
    }
}

const StopDetail& CLmSegmentsInFlight::Failure(int32_t index) {
    static const StopDetail kNone;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_jobs.find(index);
    return it == m_jobs.end() ? kNone : it->second->helper.failure;
}

int64_t CLmSegmentsInFlight::ReceivedAhead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t ahead = 0;
    for (const auto& [index, job] : m_jobs)
        if (!job->stopped) ahead += std::max<int64_t>(job->helper.received.load() - job->doneTo, 0);
    return ahead;
}

void CLmSegmentsInFlight::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [index, job] : m_jobs) {
            // Set and signalled before Close, which would otherwise wait for ever on a helper
            // blocked in Deliver for room.
            job->stopped = true;
            job->room.notify_one();
        }
    }
    m_manage.StopHelpers();
    m_threads.Close();
}

// Blocks the helper while kPiecesAhead pieces await Done, which bounds the buffers held for a slow
// worker. False means the attempt was stopped and nothing was queued.
bool CLmSegmentsInFlight::Job::Deliver(CLmDownloadSocket& socket, int32_t length, const SegmentRequest& after) {
    CLmSegmentsInFlight& o = *owner;
    std::unique_lock<std::mutex> lock(o.m_mutex);
    room.wait(lock, [this] { return stopped || outstanding < kPiecesAhead; });
    if (stopped) return false;
    CLmDownloadSocket::DataBuffer fresh;
    if (!o.m_free.empty()) {
        fresh = std::move(o.m_free.back());
        o.m_free.pop_back();
    } else {
        fresh = CLmDownloadSocket::MakeDataBuffer();
    }
    SegmentEvent piece;
    piece.kind = SegmentEvent::kPiece;
    piece.index = request.index;
    // Swaps the filled buffer for an empty one, so the data reaches the worker without a copy and
    // the socket can keep receiving.
    piece.data = socket.ExchangeDataBuffer(std::move(fresh));
    piece.length = length;
    piece.after = after;
    // The event's copy must not point into this Job, which a later Start for the same index
    // destroys.
    piece.after.helper = nullptr;
    ++outstanding;
    o.m_events.push_back(std::move(piece));
    o.m_changed.notify_one();
    return true;
}

}  // namespace lmvod
