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
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "transfer/http_head.h"

namespace lmvod {

class CLmDownloadManage;
class CLmMp4Head;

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
};

int32_t DownloadSegmentProc(void* record);
int32_t DownloadMp4HeadProc(void* record);
int32_t RequestHeadProc(void* record);

}  // namespace lmvod
