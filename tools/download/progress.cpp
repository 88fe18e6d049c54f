#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "log/shown_text.h"
#include "outcome.h"

namespace lmvod::cli {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr auto kSpeedWindow = std::chrono::seconds(5);
constexpr size_t kNameWidth = 24;

// text cut to at most columns characters: a cut text keeps its first
// columns - 1 characters and ends in "~".
std::string Fit(const std::string& text, size_t columns) {
    size_t count = 0;
    size_t keep = 0;  // where the columns-th character starts
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (++count == columns) keep = i;
        if (count > columns) return columns == 0 ? std::string() : text.substr(0, keep) + "~";
    }
    return text;
}

size_t Columns(const std::string& text) {
    size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}  // namespace

// ---- DownloadProgress

bool DownloadProgress::Report(uint32_t status, int64_t done, int64_t total, Clock::time_point now) {
    const Stage before = m_stage;
    switch (status) {
        case 2:
        case 3:
            m_stage = Stage::kChecking;
            break;
        case 6:
            m_stage = Stage::kChecking;
            m_recordOfThisLink = true;
            break;
        case 7:
            m_newPlan = true;
            m_headBytes = 0;
            m_stage = m_headLengths.empty() ? Stage::kAskingSize : Stage::kHeads;
            break;
        case 8:
            m_sized = true;
            m_planSized = m_newPlan;  // a title's first sizing comes before its heads
            m_stage = Stage::kAllocating;
            break;
        case 10:
            if (!m_sized && !m_newPlan) {
                // Begin reported straight after the checks: the stored plan
                // is taken over with the bytes it keeps.
                m_resumed = true;
                EnterDownloading(done, total, now);
                m_kept = Done();
            } else if (m_planSized) {
                EnterDownloading(done, total, now);
            } else {
                m_total = total;  // a title's segment sizes, reported before its heads
            }
            break;
        case 11:
            if (m_stage == Stage::kHeads) {
                m_headBytes = done;
            } else if (m_planSized || m_resumed) {
                if (m_stage != Stage::kDownloading) {
                    EnterDownloading(done, total, now);
                } else {
                    m_done = done;
                    m_total = total;
                    Sample(now);
                }
            }
            break;
        case 12:
            if (m_stage != Stage::kDownloading) EnterDownloading(total, total, now);
            m_done = m_total = total;
            Sample(now);
            m_stage = Stage::kFinished;
            break;
        default:
            break;
    }
    return m_stage != before;
}

void DownloadProgress::EnterDownloading(int64_t done, int64_t total, Clock::time_point now) {
    m_stage = Stage::kDownloading;
    m_done = done;
    m_total = total;
    // The partial file is sized for the plan by now.
    struct stat st{};
    if (stat(m_dataPath.c_str(), &st) == 0 && st.st_size > 0 && st.st_size <= total) m_fileSize = st.st_size;
    m_samples.clear();
    Sample(now);
}

void DownloadProgress::Sample(Clock::time_point now) {
    const int64_t bytes = Done();
    m_samples.emplace_back(now, bytes);
    while (m_samples.size() > 2 && now - m_samples.front().first > kSpeedWindow) m_samples.pop_front();
    const double seconds = std::chrono::duration<double>(now - m_samples.front().first).count();
    const int64_t gained = bytes - m_samples.front().second;
    if (seconds >= 0.2) m_speed = gained > 0 ? static_cast<double>(gained) / seconds : 0;
}

int64_t DownloadProgress::Done() const {
    if (m_stage != Stage::kDownloading && m_stage != Stage::kFinished) return 0;
    if (m_fileSize > 0) return std::clamp<int64_t>(m_done - (m_total - m_fileSize), 0, m_fileSize);
    return m_done;
}

int64_t DownloadProgress::Total() const {
    return m_fileSize > 0 ? m_fileSize : m_total;
}

std::string DownloadProgress::StageText() const {
    switch (m_stage) {
        case Stage::kStarting: return "starting";
        case Stage::kChecking: return "checking";
        case Stage::kAskingSize: return "asking size";
        case Stage::kHeads: {
            // Heads arrive in order; each request counts on from the head
            // bytes of the segments before it.
            size_t count = 0;
            int64_t sum = 0;
            for (const int64_t length : m_headLengths) {
                sum += length;
                if (sum > m_headBytes) break;
                ++count;
            }
            return "heads " + std::to_string(count) + "/" + std::to_string(m_headLengths.size());
        }
        case Stage::kAllocating: return "allocating";
        case Stage::kDownloading: return "downloading";
        case Stage::kFinished: return "finished";
    }
    return {};
}

// ---- ProgressView

std::string ProgressView::FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string ProgressView::FormatBytesLine(int64_t done, int64_t total, double speed) {
    std::string line;
    if (total > 0) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%",
                      static_cast<int>(std::min<int64_t>(done, total) * 100 / total));
        line = std::string(percent) + "  " + FormatBytes(static_cast<double>(done)) + " / " +
               FormatBytes(static_cast<double>(total));
    } else {
        line = FormatBytes(static_cast<double>(done));
    }
    if (speed > 0) line += "  " + FormatBytes(speed) + "/s";
    if (speed > 0 && total > done) line += "  ETA " + FormatDuration(static_cast<double>(total - done) / speed);
    return line;
}

void ProgressView::Show(const std::string& name, const DownloadProgress* progress) {
    m_entries.push_back({ShownText(name), progress});
}

void ProgressView::Hide(const DownloadProgress* progress) {
    std::erase_if(m_entries, [&](const Entry& e) { return e.progress == progress; });
    if (m_terminal && !m_quiet) Redraw(Clock::now(), true);
}

void ProgressView::Reported(const DownloadProgress* progress, bool stageChanged, Clock::time_point now) {
    if (m_quiet) return;
    if (m_terminal) {
        Redraw(now, stageChanged);
        return;
    }
    const auto e = std::find_if(m_entries.begin(), m_entries.end(),
                                [&](const Entry& x) { return x.progress == progress; });
    if (e == m_entries.end()) return;
    const std::string prefix = m_several ? e->name + ": " : std::string();
    using Stage = DownloadProgress::Stage;
    const Stage stage = progress->GetStage();
    if (stage != Stage::kDownloading && stage != Stage::kFinished) {
        if (stageChanged) std::fprintf(m_out, "%s%s\n", prefix.c_str(), progress->StageText().c_str());
    } else {
        const int64_t total = progress->Total();
        const int tenth = total > 0 ? static_cast<int>(std::min<int64_t>(progress->Done(), total) * 10 / total)
                                    : (stage == Stage::kFinished ? 10 : 0);
        if (tenth == e->lastTenth) return;
        e->lastTenth = tenth;
        std::fprintf(m_out, "%s%s\n", prefix.c_str(),
                     FormatBytesLine(progress->Done(), total, progress->Speed()).c_str());
    }
    std::fflush(m_out);
}

std::string ProgressView::TerminalLine(const Entry& e, size_t nameWidth) const {
    std::string line;
    if (m_several) {
        line = Fit(e.name, nameWidth);
        line.append(nameWidth - Columns(line) + 2, ' ');
    }
    const DownloadProgress& p = *e.progress;
    line += p.StageText();
    if (p.GetStage() == DownloadProgress::Stage::kDownloading || p.GetStage() == DownloadProgress::Stage::kFinished)
        line += "  " + FormatBytesLine(p.Done(), p.Total(), p.Speed());
    return line;
}

std::string ProgressView::TotalLine() const {
    int64_t done = m_endedBytes;
    double speed = 0;
    for (const Entry& e : m_entries) {
        done += e.progress->Done() - e.progress->Kept();
        speed += e.progress->Speed();
    }
    std::string line = "total  " + std::to_string(m_entries.size()) + " running";
    if (m_waitingCount) line += ", " + std::to_string(m_waitingCount) + " waiting";
    if (m_doneCount) line += ", " + std::to_string(m_doneCount) + " done";
    if (m_failedCount) line += ", " + std::to_string(m_failedCount) + " failed";
    line += "  " + FormatBytes(static_cast<double>(done)) + " this run";
    if (speed > 0) line += "  " + FormatBytes(speed) + "/s";
    return line;
}

void ProgressView::Draw() {
    size_t columns = 80;
    if (winsize size{}; ioctl(fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
    size_t nameWidth = 0;
    for (const Entry& e : m_entries) nameWidth = std::max(nameWidth, std::min(Columns(e.name), kNameWidth));
    std::vector<std::string> lines;
    for (const Entry& e : m_entries) lines.push_back(TerminalLine(e, nameWidth));
    if (m_several && !m_entries.empty()) lines.push_back(TotalLine());

    // Back to the first drawn line, then every line rewritten and the rest
    // of each cleared; lines no longer drawn are cleared below.
    std::string text;
    if (m_drawnLines > 0) {
        text += "\r";
        if (m_drawnLines > 1) text += "\x1b[" + std::to_string(m_drawnLines - 1) + "A";
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        // One column short of the width, so that the cursor never wraps.
        text += "\r" + Fit(lines[i], columns > 1 ? columns - 1 : 1) + "\x1b[K";
    }
    if (lines.size() < static_cast<size_t>(m_drawnLines)) text += lines.empty() ? "\r\x1b[J" : "\x1b[J";
    std::fputs(text.c_str(), m_out);
    std::fflush(m_out);
    m_drawnLines = static_cast<int>(lines.size());
}

void ProgressView::Redraw(Clock::time_point now, bool force) {
    if (m_quiet || !m_terminal) return;
    if (!force && now - m_lastDraw < kRedraw) return;
    m_lastDraw = now;
    Draw();
}

void ProgressView::Erase() {
    if (m_drawnLines == 0) return;
    std::string text = "\r";
    if (m_drawnLines > 1) text += "\x1b[" + std::to_string(m_drawnLines - 1) + "A";
    text += "\x1b[J";
    std::fputs(text.c_str(), m_out);
    m_drawnLines = 0;
}

void ProgressView::Message(const std::string& text, bool error) {
    if (m_quiet && !error) return;
    if (m_terminal) Erase();
    // Names, links and answers in it came from outside.
    std::fprintf(m_out, "%s\n", ShownText(text).c_str());
    if (m_terminal && !m_quiet && !m_entries.empty()) Draw();
    std::fflush(m_out);
}

void ProgressView::Clear() {
    if (m_terminal) Erase();
    std::fflush(m_out);
}

}  // namespace lmvod::cli
