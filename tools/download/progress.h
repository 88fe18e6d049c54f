// The progress display of lmvod-download, on standard error as curl and wget
// do: percent, bytes done and total, speed and time left.
//
// On a terminal one line is redrawn in place, at most five times a second;
// otherwise a plain line is written at every tenth of the way, so that logs
// stay short. Stage reports of the component show as short status words,
// each the first time it begins. Quiet mode shows nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace lmvod::cli {

class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    ProgressDisplay(std::FILE* out, bool terminal, bool quiet) : m_out(out), m_terminal(terminal), m_quiet(quiet) {}

    // One OnProgress of the component.
    void Report(uint32_t status, uint32_t done, uint32_t total, Clock::time_point now = Clock::now());
    // A line of its own (ends a line drawn in place first).
    void Line(const std::string& text);
    // Ends the line drawn in place, if any.
    void EndLine();

    // The short status word of a stage report, or "" for a byte report.
    static const char* StageWord(uint32_t status);
    // The progress line for a state: " 42%  1.2 MiB / 3.0 MiB  850 KiB/s  ETA 0:02".
    static std::string FormatLine(double done, double total, double speed);

private:
    double Speed(Clock::time_point now, double done);

    std::FILE* m_out;
    bool m_terminal;
    bool m_quiet;
    uint32_t m_stagesShown = 0;  // bit n: stage n was shown
    bool m_open = false;  // a line drawn in place waits for its end
    Clock::time_point m_lastDraw{};
    int m_lastTenth = -1;
    std::deque<std::pair<Clock::time_point, double>> m_samples;
};

}  // namespace lmvod::cli
