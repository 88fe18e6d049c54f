#include "transfer/rate_limit.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/system.h"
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
        EXPECT_FALSE(CLmRateLimit::FromSetting().IsOn());
        dir.Write("LmVodDownload.ini", "[Network]\nLimitRate=500K\n");
        EXPECT_EQ(CLmRateLimit::FromSetting().Rate(), 512000);
        dir.Write("LmVodDownload.ini", "[Network]\nLimitRate=fast\n");
        EXPECT_FALSE(CLmRateLimit::FromSetting().IsOn());
    }
    {
        ScopedEnv env("LMVOD_LIMIT_RATE", std::string("2M"));
        EXPECT_EQ(CLmRateLimit::FromSetting().Rate(), 2097152);
    }
    {
        ScopedEnv env("LMVOD_LIMIT_RATE", std::string("0"));
        EXPECT_FALSE(CLmRateLimit::FromSetting().IsOn());
    }
    platform::SetHostExecutableDirectoryForTesting("");
}

// A wait of the pacing ends when the transfer is aborted: with a ceiling of
// one byte a second, a megabyte would hold the worker for days.
TEST(RateLimitPace, AnAbortEndsTheWait) {
    platform::SOCKET pair[2];
    ASSERT_EQ(platform::CreateSocketPair(pair), 0);
    std::thread abort([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::AbortSocket(pair[0]);
    });
    auto paced = std::async(std::launch::async, [&] {
        CLmRateLimit limit(1);
        limit.Pace(1 << 20, pair[0]);
    });
    EXPECT_EQ(paced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    abort.join();
    // Without a ceiling the same call does not wait at all.
    auto unpaced = std::async(std::launch::async, [&] { CLmRateLimit(0).Pace(int64_t{1} << 40, pair[1]); });
    EXPECT_EQ(unpaced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    paced.wait();
    platform::CloseSocket(pair[0]);
    platform::CloseSocket(pair[1]);
}

}  // namespace
}  // namespace lmvod
