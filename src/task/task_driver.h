// The worker thread of one download (StartDownloadThreadProc, declared with
// the download object): waits for the object's previous worker, opens the
// side files, decides whether the stored plan can be taken over, makes a new
// plan or takes the stored one, fetches every segment and turns the partial
// file into the finished file, reporting each stage to the host through the
// notification window.
//
// Besides the stop codes of the public table it reports the ones that this
// implementation adds (lmvod/lmvod_download.h: -23 and after). An unexpected
// error (an exception, such as an allocation failure) ends the task like any
// failure, with -26 "Internal error": its clean-up always runs.
#pragma once

#include <cstdint>
#include <functional>

namespace lmvod {

// The wait for the previous worker, 5000 ms; shortened by tests.
void SetPreviousWorkerWaitForTesting(uint32_t milliseconds);
// The wait for another download's save path, 5000 ms (never given up while
// an abort's watchdog is pending); shortened by tests.
void SetSavePathWaitForTesting(uint32_t milliseconds);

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
    kPlanSave,       // a new plan is made (its data file sized and written), before it is saved
};
using TaskStepHook = std::function<void(TaskStep step, int32_t requestKind)>;
void SetTaskStepHookForTesting(TaskStepHook hook);

class CLmDownloadConfigFile;
class CLmDownloadFile;
class CLmUrlParser;

// The checks a stored plan passes before a start takes it over (the caller
// holds the file lock): the records are consistent and tile the data file of
// dataLength bytes exactly, from headSize on (0 for a plain link).
bool RecordsTileDataFile(const CLmDownloadConfigFile& config, int64_t headSize, int64_t dataLength);
// The size of the MP4 head at the start of the open data file when its first
// end bytes hold a complete head (the mdat header at most at end); -1 when
// they do not, or end is not within the file and the head limit.
int64_t StoredHeadSize(CLmDownloadFile& data, int64_t end);
// A segmented title's stored plan: one record per segment of the parsed
// list, each with that segment's varid and counters in order, tiling the
// data file from exactly behind the head it holds.
bool StoredTitlePlanMatches(const CLmDownloadConfigFile& config, const CLmUrlParser& parser, CLmDownloadFile& data);

}  // namespace lmvod
