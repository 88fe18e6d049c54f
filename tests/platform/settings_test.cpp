#include "platform/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "task/in_flight.h"

namespace lmvod {
namespace {

using test_support::LogCapture;
using test_support::ScopedEnv;

constexpr platform::SettingName kProbe{"LMVOD_TEST_WHOLE_NUMBER", "Test", "WholeNumber"};

TEST(WholeNumberSetting, DigitsWithinTheRangeElseRefusedWithTheText) {
    test_support::TempDir dir;  // no LmVodDownload.ini there yet
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    const struct {
        std::optional<std::string> value;
        std::optional<int64_t> number;
        bool refused;
    } cases[] = {
        {std::nullopt, std::nullopt, false}, {"", std::nullopt, false}, {"1", 1, false},
        {"16", 16, false},  {"007", 7, false}, {"0", std::nullopt, true}, {"17", std::nullopt, true},
        {"-1", std::nullopt, true}, {"+2", std::nullopt, true}, {" 2", std::nullopt, true},
        {"2.0", std::nullopt, true}, {"four", std::nullopt, true},
        {"99999999999999999999999", std::nullopt, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kProbe.environmentVariable, c.value);
        std::string refused;
        EXPECT_EQ(platform::ReadWholeNumberSetting(kProbe, 1, 16, &refused), c.number) << c.value.value_or("(none)");
        EXPECT_EQ(refused, c.refused ? *c.value : "") << c.value.value_or("(none)");
    }
    dir.Write("LmVodDownload.ini", "[Test]\nWholeNumber=9\n");
    {
        ScopedEnv env(kProbe.environmentVariable, std::nullopt);
        EXPECT_EQ(platform::ReadWholeNumberSetting(kProbe, 1, 16, nullptr), 9);
    }
    {
        ScopedEnv env(kProbe.environmentVariable, "3");  // the variable wins
        EXPECT_EQ(platform::ReadWholeNumberSetting(kProbe, 1, 16, nullptr), 3);
    }
    platform::SetHostExecutableDirectoryForTesting("");
}

TEST(InFlightSetting, FourUnlessAWholeNumberFromOneToSixteenIsSet) {
    test_support::TempDir dir;
    platform::SetHostExecutableDirectoryForTesting(dir.Path().string() + "/");
    const struct {
        std::optional<std::string> value;
        int32_t inFlight;
        bool refused;
    } cases[] = {
        {std::nullopt, 4, false}, {"1", 1, false}, {"2", 2, false}, {"16", 16, false},
        {"0", 4, true},           {"17", 4, true}, {"many", 4, true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScopedEnv env("LMVOD_IN_FLIGHT", c.value);
        EXPECT_EQ(ReadInFlightSetting(), c.inFlight) << c.value.value_or("(none)");
        EXPECT_EQ(log.Contains("RequestSettings InFlight refused: " + c.value.value_or("") +
                               " is not a whole number from 1 to 16 in LMVOD_IN_FLIGHT or [Network] InFlight; 4 apply"),
                  c.refused)
            << c.value.value_or("(none)");
    }
    dir.Write("LmVodDownload.ini", "[Network]\nInFlight=1\n");
    ScopedEnv env("LMVOD_IN_FLIGHT", std::nullopt);
    EXPECT_EQ(ReadInFlightSetting(), 1);
    platform::SetHostExecutableDirectoryForTesting("");
}

}  // namespace
}  // namespace lmvod
