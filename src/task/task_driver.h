// The worker thread of one download (StartDownloadThreadProc, declared with
// the download object): waits for the object's previous worker, opens the
// side files, decides whether the stored plan can be taken over, makes a new
// plan or takes the stored one, fetches every segment and turns the partial
// file into the finished file, reporting each stage to the host through the
// notification window.
//
// Besides the stop codes of the public table it reports those that this
// implementation adds (lmvod/lmvod_download.h: -23 and after). An unexpected
// error (an exception, such as an allocation failure) ends the task like any
// failure, with -26 "Internal error": its clean-up always runs.
#pragma once

#include <cstdint>
#include <functional>

namespace lmvod {

// The wait for the previous worker, 5000 ms; shortened by tests.
void SetPreviousWorkerWaitForTesting(uint32_t milliseconds);

// Test hook: every worker calls it, on its own thread, at these steps of its
// task. A hook may hold the worker there (as an uninterruptible step would)
// or throw, as a failure at that step would (std::bad_alloc). requestKind is
// the procedure kind of a queued request, else 0. An empty hook: none (the
// default).
enum class TaskStep {
    kRequestQueued,  // a request is in the task manager's queue, about to run
    kMergeSegment,   // before a segment's head is merged into the joined head
    kBuildHead,      // before the joined head is built
    kHeadBuffer,     // before the buffer for the joined head is made
};
using TaskStepHook = std::function<void(TaskStep step, int32_t requestKind)>;
void SetTaskStepHookForTesting(TaskStepHook hook);

class CLmDownloadConfigFile;
class CLmUrlParser;

// The checks a stored plan passes before a start takes it over (the caller
// holds the file lock): the records are consistent and tile the data file of
// dataLength bytes exactly, from 0 for a plain link, from behind the head for
// a segmented title.
bool RecordsTileDataFile(const CLmDownloadConfigFile& config, bool segmented, int64_t dataLength);
// A segmented title's stored plan: besides the tiling, one record per segment
// of the parsed list, each with that segment's varid and counters in order.
bool StoredTitlePlanMatches(const CLmDownloadConfigFile& config, const CLmUrlParser& parser, int64_t dataLength);

}  // namespace lmvod
