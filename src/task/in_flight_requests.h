// Requests of one task in flight at once (task/in_flight.h), on the task's
// helper threads: the head-only requests of a title ahead of the merge, and
// the media requests of several segments. The worker keeps all that reaches
// the host, the files and the record: it takes the heads in segment order
// and writes, records and reports every piece of media itself, so a helper
// never sends a window message and an abandoned worker's helpers can harm
// nothing.
//
// Threads: made, used and destroyed by the worker; destruction stops the
// requests still running (their sockets broken, download_manage.h) and
// waits for every helper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mp4/mp4_head.h"
#include "task/helper_threads.h"
#include "transfer/download_manage.h"
#include "transfer/request_procs.h"

namespace lmvod {

// One head-only request run ahead of the merge.
struct AheadHead {
    Mp4HeadRequest request;
    HelperContext helper;
    std::unique_ptr<CLmMp4Head> own;  // its head object, unless the caller gave one
    std::string plain;                // the segment's plain address, for reports
    int32_t result = 0;               // 0 while it has not ended
    std::exception_ptr error;         // what the request threw instead of ending (result 2 then)
};

class CLmHeadsAhead {
public:
    // Fills a slot for segment i on the worker (address, head length, user
    // agent, head object, plain address): false when its address cannot be
    // made, which is segment i's result 2.
    using Prepare = std::function<bool(int i, AheadHead& slot)>;

    // count segments; up to width requests at once, started at most
    // 2 * width segments ahead of the one the worker waits for.
    CLmHeadsAhead(CLmDownloadManage& manage, int width, int count, Prepare prepare);
    ~CLmHeadsAhead();
    CLmHeadsAhead(const CLmHeadsAhead&) = delete;
    CLmHeadsAhead& operator=(const CLmHeadsAhead&) = delete;

    // Segment i's request once it has ended, starting the requests after it
    // meanwhile; waiting(received body bytes of segment i) is called about
    // every 200 ms while it runs, and null comes back at once when it
    // answers false (the task is aborted). The slot stays the caller's
    // until Release; a slot with an error holds a request that threw, which
    // the caller rethrows (it fails the task as the worker's own would).
    AheadHead* Take(int i, const std::function<bool(int64_t received)>& waiting);
    void Release(int i);

private:
    void StartUpTo(int end);

    CLmDownloadManage& m_manage;
    const int m_width;
    const int m_count;
    Prepare m_prepare;
    int m_started = 0;
    std::vector<std::unique_ptr<AheadHead>> m_slots;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    CLmHelperThreads m_threads;  // last: the helpers end before the slots go
};

// What the media requests in flight hand to the worker: a piece of a
// segment's bytes to write, or the end of an attempt.
struct SegmentEvent {
    enum Kind { kPiece, kEnd };
    Kind kind = kPiece;
    int32_t index = 0;                 // the segment (its record's taskid)
    CLmDownloadSocket::DataBuffer data;  // kPiece: length bytes for after.curfileoffset - length
    int32_t length = 0;
    SegmentRequest after;              // kPiece: the record's counters once the piece is written
    int32_t result = 0;                // kEnd: the attempt's result (1, 2 or 3)
    std::exception_ptr error;          // kEnd: what the attempt threw instead of ending (result 2)
};

class CLmSegmentsInFlight {
public:
    CLmSegmentsInFlight(CLmDownloadManage& manage, int width);
    ~CLmSegmentsInFlight();
    CLmSegmentsInFlight(const CLmSegmentsInFlight&) = delete;
    CLmSegmentsInFlight& operator=(const CLmSegmentsInFlight&) = delete;

    // Starts one attempt of request (a segment with no attempt running) on
    // a helper. False when no helper can run it.
    bool Start(const SegmentRequest& request, const std::string& headLength, const std::string& userAgent);
    // The next event, waiting up to milliseconds; false when none came.
    // An attempt's pieces all come before its end.
    bool Next(SegmentEvent* event, uint32_t milliseconds);
    // The worker is done with a piece: its buffer is used again. With
    // stopAttempt the attempt delivers nothing more and ends as failed.
    void Done(SegmentEvent& piece, bool stopAttempt);
    // Why segment index's latest attempt failed (after its kEnd event).
    const StopDetail& Failure(int32_t index);
    // Bytes the attempts running have received beyond their pieces the
    // worker is done with: what progress counts besides the record's.
    int64_t ReceivedAhead();
    // Ends every request in flight (download_manage.h StopHelpers) and waits
    // for the helpers.
    void Stop();

private:
    // One attempt of one segment; the sink of its pieces.
    struct Job : CLmPieceSink {
        CLmSegmentsInFlight* owner = nullptr;
        SegmentRequest request;
        HelperContext helper;
        int outstanding = 0;  // pieces delivered and not yet done with
        bool stopped = false;
        std::condition_variable room;  // outstanding went down, or stopped
        int64_t doneTo = 0;   // curdownloadbytes after the last piece done with
        // The attempt's end, kept here rather than queued so that handing it
        // over cannot fail: ended, its result and what it threw; taken once
        // the worker has had it as a kEnd event.
        bool ended = false;
        bool endTaken = false;
        int32_t endResult = 0;
        std::exception_ptr error;
        bool Deliver(CLmDownloadSocket& socket, int32_t length, const SegmentRequest& after) override;
    };
    static constexpr int kPiecesAhead = 2;  // pieces one attempt may have waiting

    CLmDownloadManage& m_manage;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // an event came (the worker waits)
    std::deque<SegmentEvent> m_events;
    std::vector<CLmDownloadSocket::DataBuffer> m_free;
    std::map<int32_t, std::unique_ptr<Job>> m_jobs;
    int m_running = 0;
    int m_ends = 0;  // attempts ended and not yet taken by Next
    CLmHelperThreads m_threads;  // last: the helpers end before the jobs go
};

}  // namespace lmvod
