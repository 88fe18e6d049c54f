// A ceiling on the rate at which a request procedure takes bytes from its
// connection, for hosts and users who want a download to leave room for
// other traffic.
//
// Deployment setting (environment variable, else the key in
// "LmVodDownload.ini" beside the host executable; platform/settings.h):
//   LMVOD_LIMIT_RATE     [Network] LimitRate     default none (no ceiling)
// The value is bytes per second, read as transfer/rate_text.h says ("500K",
// "2M", "1.5M", "1048576"). A value that does not read, or 0, means no
// ceiling; an unreadable one is logged as "RateLimit LimitRate refused: ...".
//
// The ceiling holds per attempt of a request procedure: each attempt that
// reads the setting paces its own receive loop so that the bytes received
// since its first receive never run ahead of the rate. It waits on the
// worker thread between receives; the connection's own flow control then
// holds the sender back. An abort shuts the connection down, which ends any
// wait at once. Without the setting Pace returns at once and nothing about a
// transfer changes.
//
// Threads: one object per attempt, used on the worker thread only.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/settings.h"
#include "platform/sockets.h"
#include "transfer/rate_text.h"

namespace lmvod {

inline constexpr platform::SettingName kLimitRateSetting{"LMVOD_LIMIT_RATE", "Network", "LimitRate"};

class CLmRateLimit {
public:
    // Reads the setting: a ceiling when it gives a positive rate, else none.
    static CLmRateLimit FromSetting();

    // bytesPerSecond 0 or less: no ceiling.
    explicit CLmRateLimit(int64_t bytesPerSecond) : m_nRate(bytesPerSecond > 0 ? bytesPerSecond : 0) {}

    bool IsOn() const { return m_nRate > 0; }
    int64_t Rate() const { return m_nRate; }

    // Counts n bytes just received on s and waits until the bytes counted so
    // far fit the rate, or until s is shut down. Nothing for n <= 0 or
    // without a ceiling.
    void Pace(int64_t n, platform::SOCKET s);

private:
    using Clock = std::chrono::steady_clock;

    int64_t m_nRate;
    int64_t m_nBytes = 0;
    Clock::time_point m_Start{};
};

}  // namespace lmvod
