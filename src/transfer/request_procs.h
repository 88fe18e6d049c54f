// The three request procedures and their records. Each is an LPDOWNLOADPROC:
// the download manager calls it on the worker thread with one record, and
// one call is one attempt that returns 1 (done), 2 (failed, may be tried
// again) or 3 (the task is aborted).
//
//   DownloadSegmentProc  accelerator  the missing bytes of one segment (or of
//                                     a plain link's file) into the data file
//   DownloadMp4HeadProc  accelerator  the MP4 head of one segment into a head
//                                     object
//   RequestHeadProc      the link's   the response head of the address
//                        own host
//
// Records are built by the task driver, which owns them and frees them after
// the manager has run them. No exception leaves a procedure.
//
// A head-only or segment request may run on a helper thread of the task
// (more than one request in flight, task/in_flight.h): its record then
// points to a HelperContext. Such a request sends exactly the bytes it
// would send on the worker, but it sends no window message: it reads the
// abort flag from the manager (download_manage.h), reports no progress, and
// a segment request hands the bytes it would write to the worker through a
// piece sink instead of writing them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "log/stop_detail.h"
#include "platform/system.h"
#include "transfer/download_socket.h"
#include "transfer/http_head.h"

namespace lmvod {

class CLmDownloadManage;
class CLmMp4Head;
class CLmPieceSink;
struct StructDownloadConfigFileData_version2;

// What a request on a helper thread takes from its worker, and what it
// leaves for it.
struct HelperContext {
    std::string headLength;  // the head length parameter (the manager's on the worker)
    std::string userAgent;   // the User-Agent text (the host client library's on the worker)
    CLmPieceSink* sink = nullptr;  // segment requests: where the bytes go
    StopDetail failure;            // why the latest attempt failed (the manager's on the worker)
    // What the latest attempt has received: the body bytes of a head-only
    // request; a segment request's curdownloadbytes.
    std::atomic<int64_t> received{0};
    // The task's (worker's) thread id, which the request's log lines name
    // as one at a time would: the worker makes the context.
    uint32_t taskThreadId = platform::GetCurrentThreadId();
};

struct HeadRequest {
    std::string address;
    int32_t index = 0;
    HttpHeadMap responseFields;  // filled on success
    CLmDownloadManage* manager = nullptr;
};

struct Mp4HeadRequest {
    std::string address;
    int32_t index = 0;
    CLmMp4Head* head = nullptr;
    int64_t progressStart = 0;  // head bytes of the segments before this one
    int64_t progressMax = 0;    // total size of all segments
    CLmDownloadManage* manager = nullptr;
    HelperContext* helper = nullptr;  // set when it runs on a helper thread
};

struct SegmentRequest {
    std::string address;
    int64_t curdownloadbytes = 0;
    int64_t totaldownloadbytes = 0;
    int64_t beginfileoffset = 0;
    int64_t curfileoffset = 0;
    int64_t endfileoffset = 0;
    int32_t index = 0;  // the segment record's taskid
    CLmDownloadManage* manager = nullptr;
    HelperContext* helper = nullptr;  // set when it runs on a helper thread
};

// Where a segment request on a helper thread hands the bytes it would write
// out: each piece at most 1 MiB, in order.
class CLmPieceSink {
public:
    virtual ~CLmPieceSink() = default;
    // Takes the socket's data buffer (ExchangeDataBuffer), whose first
    // length bytes belong at after.curfileoffset - length of the data file;
    // after holds the request's counters once they are written. May wait
    // while the worker is behind. False when the worker wants nothing more
    // of this attempt: it then ends as failed.
    virtual bool Deliver(CLmDownloadSocket& socket, int32_t length, const SegmentRequest& after) = 0;
};

// A segment request's counters as its resume record holds them (taskid the
// request's index), and back: the counters of record r into request, whose
// index becomes index (the record's place in the plan).
StructDownloadConfigFileData_version2 ToConfigRecord(const SegmentRequest& r);
void CopyRecordCounters(const StructDownloadConfigFileData_version2& r, int32_t index, SegmentRequest* request);

int32_t DownloadSegmentProc(void* record);
int32_t DownloadMp4HeadProc(void* record);
int32_t RequestHeadProc(void* record);

}  // namespace lmvod
