/*
 * Reads how many requests may run at once and falls back to kDefaultInFlight when the setting
 * yields no number within 1 to kMaxInFlight.
 */
#include "task/in_flight.h"

#include <string>

#include "log/debug_log.h"

namespace lmvod {

int32_t ReadInFlightSetting() {
    std::string refused;
    const auto n = platform::ReadWholeNumberSetting(kInFlightSetting, 1, kMaxInFlight, &refused);
    if (n) return static_cast<int32_t>(*n);
    // An empty refused leaves no text to report, so the default applies silently.
    if (!refused.empty())
        WriteDebugLog("RequestSettings InFlight refused: %s is not a whole number from 1 to %d in %s or [%s] %s; %d apply",
                      refused.c_str(), kMaxInFlight, kInFlightSetting.environmentVariable, kInFlightSetting.section,
                      kInFlightSetting.key, kDefaultInFlight);
    return kDefaultInFlight;
}

}  // namespace lmvod
