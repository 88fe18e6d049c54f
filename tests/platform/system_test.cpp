#include "platform/system.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/guid_source.h"
#include "platform/ini_file.h"

namespace lmvod::platform {
namespace {

TEST(System, ThreadIdsDifferBetweenThreads) {
    const uint32_t mine = GetCurrentThreadId();
    uint32_t other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, GetCurrentThreadId());
}

TEST(System, TickCountWrapsWithBias) {
    const uint32_t before = GetTickCount();
    SetTickCountBiasForTesting(0xFFFFFFFFu - before);  // just below the wrap
    const uint32_t biased = GetTickCount();
    SetTickCountBiasForTesting(0);
    // Differences taken modulo 2^32 stay small across the wrap.
    EXPECT_LT(static_cast<uint32_t>(biased - (0xFFFFFFFFu - before) - before), 1000u);
}

TEST(System, HostExecutableDirectoryHoldsThisTest) {
    const std::string dir = GetHostExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(GetHostExecutablePath()));
    EXPECT_EQ(std::filesystem::path(GetHostExecutablePath()).parent_path().string() + "/", dir);
}

class IniFile : public testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("ini_test_" + std::to_string(::getpid()) + ".ini");
    }
    void TearDown() override { std::filesystem::remove(path_); }
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    int32_t Read(const char* section, const char* key) { return ReadIniInt(path_.string(), section, key, -7); }
    std::filesystem::path path_;
};

TEST_F(IniFile, MissingPiecesGiveTheDefault) {
    EXPECT_EQ(Read("Debug", "LmVodDownload"), -7);  // no file
    Write("[Other]\nLmVodDownload=1\n");
    EXPECT_EQ(Read("Debug", "LmVodDownload"), -7);  // no section
    Write("[Debug]\nSomethingElse=1\n");
    EXPECT_EQ(Read("Debug", "LmVodDownload"), -7);  // no key
}

TEST_F(IniFile, ValuesFromLeadingDigits) {
    struct Case {
        const char* value;
        int32_t expected;
    };
    const Case cases[] = {{"1", 1}, {"2", 2}, {" 42 ", 42}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"-3", -3}, {"0", 0}};
    for (const auto& c : cases) {
        Write(std::string("; comment\r\n[ debug ]\r\n lmvoddownload = ") + c.value + "\r\n[Next]\r\nLmVodDownload=9\r\n");
        EXPECT_EQ(Read("Debug", "LmVodDownload"), c.expected) << c.value;
    }
}

TEST_F(IniFile, OnlyTheFirstMatchingSectionCounts) {
    Write("[Debug]\nOther=1\n[Next]\n[debug]\nLmVodDownload=5\n");
    EXPECT_EQ(Read("Debug", "LmVodDownload"), -7);
    Write("[Debug]\nLmVodDownload=3\nLmVodDownload=4\n[Debug]\nLmVodDownload=5\n");
    EXPECT_EQ(Read("Debug", "LmVodDownload"), 3);
}

TEST(Guid, NewGuidsAreRandomVersion4) {
    GUID a{}, b{};
    ASSERT_TRUE(CreateGuid(a));
    ASSERT_TRUE(CreateGuid(b));
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

}  // namespace
}  // namespace lmvod::platform
