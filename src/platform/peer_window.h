// The peer-window query: a window of another process, found by its title, is
// on this platform a local endpoint in the abstract Unix-socket namespace
// named exactly after the title. A query connects, sends three little-endian
// 64-bit integers (message, wParam, lParam) and reads one little-endian
// 64-bit integer, the message's result. The time limit covers the whole
// exchange.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod::platform {

enum class PeerQueryResult {
    kAnswered,  // *result holds the answer
    kNotFound,  // no endpoint of that name (no such window)
    kTimedOut,  // the peer did not answer within the limit
    kFailed,    // it answered with too few bytes, or another error
};

PeerQueryResult QueryPeerWindow(const std::string& title, uint32_t message, uint64_t wParam,
                                uint64_t lParam, int timeoutMs, int64_t* result);

}  // namespace lmvod::platform
