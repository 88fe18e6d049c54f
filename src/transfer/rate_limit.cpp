#include "transfer/rate_limit.h"

#include <string>

#include "log/debug_log.h"

namespace lmvod {

int64_t CLmRateLimit::ReadSetting() {
    const auto text = platform::ReadSetting(kLimitRateSetting);
    if (!text) return 0;
    const auto rate = ParseRateText(*text);
    if (!rate) {
        WriteDebugLog("RateLimit LimitRate refused: \"%s\" of %s or [%s] %s is not a rate such as 500K or 2M; no limit",
                      text->c_str(), kLimitRateSetting.environmentVariable, kLimitRateSetting.section,
                      kLimitRateSetting.key);
        return 0;
    }
    return *rate > 0 ? *rate : 0;
}

void CLmRateLimit::Pace(int64_t n) {
    if (n <= 0) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bRateKnown) {
        m_nRate = ReadSetting();
        m_bRateKnown = true;
    }
    if (m_nRate <= 0 || m_bCancelled) return;
    const Clock::time_point now = Clock::now();
    // The clock starts with the first bytes, so that connecting and the
    // first answer's head do not count as time in which bytes could have
    // come.
    if (!m_bStarted) {
        m_Paid = now;
        m_bStarted = true;
    } else if (m_Paid < now - kCatchUp) {
        m_Paid = now - kCatchUp;
    }
    m_Paid += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(m_nRate)));
    const Clock::time_point due = m_Paid;
    m_wake.wait_until(lock, due, [this] { return m_bCancelled; });
}

void CLmRateLimit::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCancelled = true;
    }
    m_wake.notify_all();
}

}  // namespace lmvod
