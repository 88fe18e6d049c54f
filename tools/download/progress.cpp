#include "progress.h"

#include <cmath>

#include "outcome.h"

namespace lmvod::cli {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr auto kSpeedWindow = std::chrono::seconds(5);

std::string FormatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "--:--";
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

}  // namespace

const char* ProgressDisplay::StageWord(uint32_t status) {
    switch (status) {
        case 2: return "checking resume";
        case 3: return "checking record";
        case 6: return "checking link expiry";
        case 7: return "requesting heads";
        case 8: return "allocating file";
        case 10: return "downloading";
        case 12: return "finished";
        default: return "";
    }
}

std::string ProgressDisplay::FormatLine(double done, double total, double speed) {
    char percent[8] = "  ?%";
    if (total > 0) std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(done * 100 / total)));
    std::string line = std::string(percent) + "  " + FormatBytes(done) + " / " +
                       (total > 0 ? FormatBytes(total) : std::string("?"));
    line += "  " + (speed > 0 ? FormatBytes(speed) + "/s" : std::string("--- B/s"));
    line += "  ETA " + (speed > 0 && total >= done ? FormatDuration((total - done) / speed) : std::string("--:--"));
    return line;
}

double ProgressDisplay::Speed(Clock::time_point now, double done) {
    m_samples.emplace_back(now, done);
    while (m_samples.size() > 2 && now - m_samples.front().first > kSpeedWindow) m_samples.pop_front();
    const double seconds = std::chrono::duration<double>(now - m_samples.front().first).count();
    if (seconds < 0.2) return 0;
    const double bytes = done - m_samples.front().second;
    return bytes > 0 ? bytes / seconds : 0;
}

void ProgressDisplay::EndLine() {
    if (!m_open) return;
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_open = false;
}

void ProgressDisplay::Line(const std::string& text) {
    if (m_quiet) return;
    EndLine();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void ProgressDisplay::Report(uint32_t status, uint32_t done, uint32_t total, Clock::time_point now) {
    if (m_quiet) return;
    const char* word = StageWord(status);
    if (*word && status < 32 && status != 12 && !(m_stagesShown & (1u << status))) {
        m_stagesShown |= 1u << status;
        Line(word);
    }
    if (status != 10 && status != 11 && status != 12) return;
    const double d = done, t = total;
    const double speed = Speed(now, d);
    const bool last = status == 12;
    if (m_terminal) {
        if (!last && m_open && now - m_lastDraw < kRedraw) return;
        m_lastDraw = now;
        // Blanks after the text wipe what a longer earlier line left behind.
        std::fprintf(m_out, "\r%-60s", FormatLine(d, t, speed).c_str());
        m_open = true;
        if (last) EndLine();
        std::fflush(m_out);
        return;
    }
    const int tenth = t > 0 ? static_cast<int>(d * 10 / t) : 0;
    if (!last && tenth == m_lastTenth) return;
    if (last && m_lastTenth == 10) return;
    m_lastTenth = last ? 10 : tenth;
    std::fprintf(m_out, "%s\n", FormatLine(d, t, speed).c_str());
    std::fflush(m_out);
}

}  // namespace lmvod::cli
