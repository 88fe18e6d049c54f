// The progress of lmvod-download's downloads as a user reads it, on
// standard error as curl and wget show it.
//
// DownloadProgress turns one download's OnProgress reports into a stage, the
// bytes of the finished file that are in place, and that file's size. The
// component counts a title's bytes with every segment's own head, and first
// reports the sum of the segment sizes; the finished file holds one merged
// head instead. Once the partial file is sized for the plan (the sizing
// report after the heads, or a stored plan taken over) its size is the
// finished file's size, and the bytes in place are the reported ones less
// the difference. Counts are 64-bit throughout, so that wider reports plug
// in unchanged.
//
// ProgressView draws the downloads that run. On a terminal: one line per
// running download, redrawn in place at most five times a second, with its
// stage as a word (checking, heads 12/40, allocating, downloading), and a
// total line below them when the run has several downloads. Otherwise:
// a line when a download enters a stage and a line at every tenth of its
// bytes, prefixed with its name when the run has several downloads. Quiet
// mode draws nothing. Messages (resuming, saved, failures) go above the
// drawn lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace lmvod::cli {

using Clock = std::chrono::steady_clock;

class DownloadProgress {
public:
    enum class Stage { kStarting, kChecking, kAskingSize, kHeads, kAllocating, kDownloading, kFinished };

    // dataPath: the partial file. headLengths: the head length of each
    // segment of a title, empty for a plain link.
    DownloadProgress(std::string dataPath, std::vector<int64_t> headLengths)
        : m_dataPath(std::move(dataPath)), m_headLengths(std::move(headLengths)) {}

    // One OnProgress report. True when the stage changed.
    bool Report(uint32_t status, int64_t done, int64_t total, Clock::time_point now);

    Stage GetStage() const { return m_stage; }
    // The stage as a word: "checking", "heads 12/40", "allocating", ...
    std::string StageText() const;
    // Bytes of the finished file in place, and its size (0: not known yet).
    int64_t Done() const;
    int64_t Total() const;
    // Bytes per second over the last few seconds; 0 while not known.
    double Speed() const { return m_speed; }

    // The stored plan was taken over, keeping Kept() bytes.
    bool Resumed() const { return m_resumed; }
    int64_t Kept() const { return m_kept; }
    // Whether the component had found a resume record of this link before it
    // made a new plan.
    bool RecordOfThisLink() const { return m_recordOfThisLink; }

private:
    void EnterDownloading(int64_t done, int64_t total, Clock::time_point now);
    void Sample(Clock::time_point now);

    std::string m_dataPath;
    std::vector<int64_t> m_headLengths;
    Stage m_stage = Stage::kStarting;
    bool m_newPlan = false;
    bool m_planSized = false;  // the data file was sized for the plan
    bool m_sized = false;      // any sizing report came
    bool m_resumed = false;
    bool m_recordOfThisLink = false;
    int64_t m_kept = 0;
    int64_t m_done = 0;        // as reported
    int64_t m_total = 0;       // as reported
    int64_t m_fileSize = 0;    // the finished file's size, 0 while not known
    int64_t m_headBytes = 0;   // head bytes received while the heads are asked
    double m_speed = 0;
    std::deque<std::pair<Clock::time_point, int64_t>> m_samples;
};

class ProgressView {
public:
    ProgressView(std::FILE* out, bool terminal, bool quiet) : m_out(out), m_terminal(terminal), m_quiet(quiet) {}

    // Names go in front of every line when the run has several downloads.
    void SetSeveral(bool several) { m_several = several; }
    // Starts and stops showing a download (the progress object outlives it).
    void Show(const std::string& name, const DownloadProgress* progress);
    void Hide(const DownloadProgress* progress);
    // The counts on the total line, and the bytes fetched in this run by
    // the downloads no longer shown.
    void SetCounts(int done, int failed, int waiting, int64_t endedBytes) {
        m_doneCount = done;
        m_failedCount = failed;
        m_waitingCount = waiting;
        m_endedBytes = endedBytes;
    }

    // After a report of a shown download: the lines it calls for.
    void Reported(const DownloadProgress* progress, bool stageChanged, Clock::time_point now = Clock::now());
    // Redraws the terminal lines when due (force: now).
    void Redraw(Clock::time_point now, bool force = false);
    // A line of its own, above the drawn lines; quiet mode drops it unless
    // it is an error. Control characters in it are shown escaped (\xNN),
    // as in the names of the downloads.
    void Message(const std::string& text, bool error = false);
    // Clears the drawn lines (before the program's last words).
    void Clear();

    // " 42%  1.2 MiB / 3.0 MiB  850 KiB/s  ETA 0:02", or what of it is known.
    static std::string FormatBytesLine(int64_t done, int64_t total, double speed);
    // 1:02:03 or 2:03.
    static std::string FormatDuration(double seconds);

private:
    struct Entry {
        std::string name;
        const DownloadProgress* progress;
        int lastTenth = -1;
    };

    std::string TerminalLine(const Entry& e, size_t nameWidth) const;
    std::string TotalLine() const;
    void Erase();
    void Draw();

    std::FILE* m_out;
    bool m_terminal;
    bool m_quiet;
    bool m_several = false;
    std::vector<Entry> m_entries;
    int m_drawnLines = 0;  // lines of the block now on the terminal
    Clock::time_point m_lastDraw{};
    int m_doneCount = 0, m_failedCount = 0, m_waitingCount = 0;
    int64_t m_endedBytes = 0;
};

}  // namespace lmvod::cli
