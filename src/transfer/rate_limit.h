// A ceiling on the rate at which a download takes bytes from its
// connections, for hosts and users who want a download to leave room for
// other traffic.
//
// Deployment setting (environment variable, else the key in
// "LmVodDownload.ini" beside the host executable; platform/settings.h):
//   LMVOD_LIMIT_RATE     [Network] LimitRate     default none (no ceiling)
// The value is bytes per second, read as transfer/rate_text.h says ("500K",
// "2M", "1.5M", "1048576"). A value that does not read, or 0, means no
// ceiling; an unreadable one is logged as "RateLimit LimitRate refused: ...".
//
// The ceiling holds per download: one budget (kept by the download's task
// manager, transfer/download_manage.h) is shared by every request of the
// download, those in flight at once included (task/in_flight.h), and reads
// the setting when the download's first bytes arrive. Each request counts
// the bytes it has just received and waits until every byte counted so far
// fits the rate, counted from the download's first byte; the connection's
// own flow control then holds the sender back. A budget that fell behind
// the rate (the bytes came slower, or a new connection was being made)
// keeps at most kCatchUp of it, so that a pause is not made up by a burst.
// Cancel (an abort, or the worker ending the requests) ends every wait at
// once. Without the setting Pace returns at once and nothing about a
// transfer changes.
//
// Threads: Pace and Cancel are safe on several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/settings.h"
#include "transfer/rate_text.h"

namespace lmvod {

inline constexpr platform::SettingName kLimitRateSetting{"LMVOD_LIMIT_RATE", "Network", "LimitRate"};

class CLmRateLimit {
public:
    // The setting as it is now: bytes per second, 0 for no ceiling.
    static int64_t ReadSetting();

    // A budget that reads the setting at its first bytes.
    CLmRateLimit() = default;
    // A budget of bytesPerSecond; 0 or less: no ceiling.
    explicit CLmRateLimit(int64_t bytesPerSecond) : m_bRateKnown(true), m_nRate(bytesPerSecond > 0 ? bytesPerSecond : 0) {}
    CLmRateLimit(const CLmRateLimit&) = delete;
    CLmRateLimit& operator=(const CLmRateLimit&) = delete;

    // Counts n bytes just received and waits until the bytes counted so far
    // fit the rate, or until Cancel. Nothing for n <= 0, without a ceiling,
    // or once cancelled.
    void Pace(int64_t n);
    // Ends every wait, now and later: the download's requests are over.
    void Cancel();

    static constexpr std::chrono::milliseconds kCatchUp{250};

private:
    using Clock = std::chrono::steady_clock;

    std::mutex m_mutex;
    std::condition_variable m_wake;  // cancelled
    bool m_bRateKnown = false;
    int64_t m_nRate = 0;
    bool m_bStarted = false;
    bool m_bCancelled = false;
    Clock::time_point m_Paid{};  // when the bytes counted so far fit the rate
};

}  // namespace lmvod
