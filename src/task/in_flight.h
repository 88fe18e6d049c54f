// How many requests of one download may be in flight at once: a deployment
// setting (environment variable, else the key in "LmVodDownload.ini" beside
// the host executable; platform/settings.h):
//   LMVOD_IN_FLIGHT  [Network] InFlight  default kDefaultInFlight
//
// 1 is the order of one request at a time: every request of a download
// waits for the one before it. With n above 1 the head-only requests of a
// title run up to n at once, each on a connection of its own, and so do the
// media requests of different segments; the heads are still merged, and the
// head phase's progress still counts, in segment order. A value that is not
// a whole number from 1 to kMaxInFlight is refused with a log line
// ("RequestSettings InFlight refused: ...") and the default applies.
//
// Threads: read by the worker at the start of each request phase.
#pragma once

#include <cstdint>

#include "platform/settings.h"

namespace lmvod {

inline constexpr platform::SettingName kInFlightSetting{"LMVOD_IN_FLIGHT", "Network", "InFlight"};
inline constexpr int32_t kDefaultInFlight = 4;
inline constexpr int32_t kMaxInFlight = 16;

// The setting, or the default (logging a refused value).
int32_t ReadInFlightSetting();

}  // namespace lmvod
