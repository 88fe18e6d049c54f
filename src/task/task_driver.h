// The worker thread of one download (StartDownloadThreadProc, declared with
// the download object): waits for the object's previous worker, opens the
// side files, decides whether the stored plan can be taken over, makes a new
// plan or takes the stored one, fetches every segment and turns the partial
// file into the finished file, reporting each stage to the host through the
// notification window.
//
// Stop codes this implementation adds to the host-visible table:
//   -23 "Move file error"     the finished data could not be moved onto the
//                             save path; the partial file and its resume
//                             record stay, so a later start finishes
//   -24 "Link too long"       a plain link whose encoded form exceeds 999
//                             characters; nothing was requested
//   -25 "Access secret error" a segmented title without a usable access
//                             secret; nothing was requested (the log says
//                             what is wrong with the setting)
#pragma once

#include <cstdint>

namespace lmvod {

inline constexpr int32_t kStopMoveFileError = -23;
inline constexpr int32_t kStopLinkTooLong = -24;
inline constexpr int32_t kStopAccessSecretError = -25;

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
