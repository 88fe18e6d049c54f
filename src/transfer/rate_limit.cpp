#include "transfer/rate_limit.h"

#include <string>

#include "log/debug_log.h"

namespace lmvod {

CLmRateLimit CLmRateLimit::FromSetting() {
    const auto text = platform::ReadSetting(kLimitRateSetting);
    if (!text) return CLmRateLimit(0);
    const auto rate = ParseRateText(*text);
    if (!rate) {
        WriteDebugLog("RateLimit LimitRate refused: \"%s\" of %s or [%s] %s is not a rate such as 500K or 2M; no limit",
                      text->c_str(), kLimitRateSetting.environmentVariable, kLimitRateSetting.section,
                      kLimitRateSetting.key);
        return CLmRateLimit(0);
    }
    return CLmRateLimit(*rate);
}

void CLmRateLimit::Pace(int64_t n, platform::SOCKET s) {
    if (m_nRate <= 0 || n <= 0) return;
    const Clock::time_point now = Clock::now();
    // The clock starts with the first bytes, so that connecting and the
    // answer's head do not count as time in which bytes could have come.
    if (m_nBytes == 0) m_Start = now;
    m_nBytes += n;
    const auto due = m_Start + std::chrono::microseconds(static_cast<int64_t>(
                                   static_cast<double>(m_nBytes) * 1e6 / static_cast<double>(m_nRate)));
    for (Clock::time_point t = now; t < due; t = Clock::now()) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - t).count() + 1;
        if (platform::WaitForSocketAbort(s, static_cast<int>(wait > 1000 ? 1000 : wait))) return;
    }
}

}  // namespace lmvod
