/*
 * Thin wrappers over Linux calls for the thread id, a millisecond tick, debug text on stderr and
 * the path of the running executable. The tick's bias is the only state they share.
 */
#include "platform/system.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace lmvod::platform {

namespace {
std::atomic<uint32_t> g_tickBias{0};
}  // namespace

uint32_t GetCurrentThreadId() {
    return static_cast<uint32_t>(::gettid());
}

uint32_t GetTickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Wraps modulo 2^32, about every 49.7 days, so subtract ticks as uint32_t: 5 - 0xFFFFFFFB
    // gives 10.
    return static_cast<uint32_t>(ms) + g_tickBias.load(std::memory_order_relaxed);
}

void SetTickCountBiasForTesting(uint32_t bias) {
    g_tickBias.store(bias, std::memory_order_relaxed);
}

void OutputDebugText(std::string_view text) {
    // One write per message so that concurrent messages do not interleave.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part of the line; go on with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string GetHostExecutablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long path without an error, so a full buffer counts as cut: 4096 bytes
        // read into 4096 are read again with 8192.
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        if (buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace lmvod::platform
