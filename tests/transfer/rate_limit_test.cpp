#include "transfer/rate_limit.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "transfer/download_manage.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lmvod {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(RateText, ReadsNumbersWithCurlSuffixes) {
    const struct {
        const char* text;
        std::optional<int64_t> bytes;
    } cases[] = {
        {"1048576", 1048576}, {"500K", 512000}, {"500k", 512000}, {"2M", 2097152}, {"1.5M", 1572864},
        {"1G", 1073741824},   {"0", 0},         {".5K", 512},     {"", std::nullopt}, {"K", std::nullopt},
        {"2MB", std::nullopt}, {"-1", std::nullopt}, {"1 M", std::nullopt}, {"1e3", std::nullopt},
        {"99999999999999G", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseRateText(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(RateLimitSetting, EnvironmentThenSettingsFileElseNoCeiling) {
    TempDir dir;
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    {
        ScopedEnv env("LMVOD_LIMIT_RATE", std::nullopt);
        EXPECT_EQ(CLmRateLimit::ReadSetting(), 0);
        dir.Write("LmVodDownload.ini", "[Network]\nLimitRate=500K\n");
        EXPECT_EQ(CLmRateLimit::ReadSetting(), 512000);
        dir.Write("LmVodDownload.ini", "[Network]\nLimitRate=fast\n");
        EXPECT_EQ(CLmRateLimit::ReadSetting(), 0);
    }
    {
        ScopedEnv env("LMVOD_LIMIT_RATE", std::string("2M"));
        EXPECT_EQ(CLmRateLimit::ReadSetting(), 2097152);
    }
    {
        ScopedEnv env("LMVOD_LIMIT_RATE", std::string("0"));
        EXPECT_EQ(CLmRateLimit::ReadSetting(), 0);
    }
    platform::SetHostExecutableDirectoryForTesting("");
}

// A wait of the pacing ends when the download's requests are over: with a
// ceiling of one byte a second, a megabyte would hold a request for days.
// The manager's Abort and StopHelpers end it, for every thread that waits.
TEST(RateLimitPace, AnAbortEndsTheWait) {
    for (const bool viaAbort : {true, false}) {
        CLmDownloadManage manage;
        ScopedEnv env("LMVOD_LIMIT_RATE", std::string("1"));
        std::vector<std::future<void>> paced;
        for (int i = 0; i < 3; ++i)
            paced.push_back(std::async(std::launch::async, [&] { manage.GetRateLimit().Pace(1 << 20); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (viaAbort)
            manage.Abort();
        else
            manage.StopHelpers();
        for (auto& p : paced) EXPECT_EQ(p.wait_for(std::chrono::seconds(10)), std::future_status::ready) << viaAbort;
        // Later bytes are not held either.
        auto later = std::async(std::launch::async, [&] { manage.GetRateLimit().Pace(1 << 20); });
        EXPECT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Without a ceiling nothing waits at all.
    auto unpaced = std::async(std::launch::async, [] { CLmRateLimit(0).Pace(int64_t{1} << 40); });
    EXPECT_EQ(unpaced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// One budget for the requests of a download: four threads receiving at once
// together take no more than the rate (a pacer of their own each would let
// them take four times as much). A lower bound on the time only: a loaded
// machine can make it longer, never shorter.
TEST(RateLimitPace, RequestsInFlightShareOneBudget) {
    constexpr int64_t kRate = 4 << 20;   // bytes per second
    constexpr int64_t kChunk = 16 << 10;
    constexpr int kChunks = 16;          // per thread: 256 KiB, 1 MiB in all
    CLmRateLimit budget(kRate);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kChunks; ++i) budget.Pace(kChunk);
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Every byte after the first chunk waits for its place: 1 MiB less one
    // chunk at 4 MiB/s.
    EXPECT_GE(seconds, static_cast<double>(4 * kChunks * kChunk - kChunk) / kRate);
    EXPECT_LT(seconds, 30.0);
}

// A pause is not made up by a burst: after the bytes stopped for a while,
// the next ones wait again once the catch-up allowance is used.
TEST(RateLimitPace, APauseIsNotMadeUpByABurst) {
    constexpr int64_t kRate = 1 << 20;
    CLmRateLimit budget(kRate);
    budget.Pace(1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto start = std::chrono::steady_clock::now();
    budget.Pace(kRate / 2);  // half a second of bytes, of which kCatchUp were saved up
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.5 - std::chrono::duration<double>(CLmRateLimit::kCatchUp).count() - 0.01);
}

}  // namespace
}  // namespace lmvod
