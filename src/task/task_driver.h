// The worker thread of one download (StartDownloadThreadProc, declared with
// the download object): waits for the object's previous worker, opens the
// side files, decides whether the stored plan can be taken over, makes a new
// plan or takes the stored one, fetches every segment and turns the partial
// file into the finished file, reporting each stage to the host through the
// notification window.
//
// Besides the stop codes of the public table it reports the three that this
// implementation adds (lmvod/lmvod_download.h: -23, -24, -25).
#pragma once

#include <cstdint>

namespace lmvod {

// The wait for the previous worker, 5000 ms; shortened by tests.
void SetPreviousWorkerWaitForTesting(uint32_t milliseconds);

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
