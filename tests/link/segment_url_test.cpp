// Segment addresses: the three layouts, the access key they carry for the
// advancing server time (a wrapping tick counter included), the log lines,
// and the refusal without an access secret.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/access_key.h"
#include "link/url_encode.h"
#include "link/url_parser.h"
#include "platform/system.h"
#include "test_support.h"

namespace lmvod {
namespace {

using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr const char* kSecret = "Ab3dE7g";
constexpr uint32_t kServerTime = 1797154293u;  // 2026-12-13 09:31:33 UTC
constexpr double kServerDate = 46369.39690972222;

uint32_t KeyTime(const std::string& key) {
    uint32_t t = 0;
    EXPECT_TRUE(link_test::KeyTime(key, kSecret, t)) << key;
    return t;
}

class SegmentUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetHostExecutableDirectoryForTesting(m_dir.Path().string() + "/");  // no settings file
        std::string segments;
        for (int i = 0; i < 13; ++i) segments += "v" + std::to_string(i) + "|100|x|1000;";
        m_parser.SetType("typeA");
        m_parser.SetVvid("vvidB");
        m_parser.SetK("kC");
        m_parser.SetVipChannel(42);
        m_parser.SetPlayValues("cdn.example.test:8080", kServerDate, 3, platform::GetTickCount());
        m_parser.SetSegmentList(segments);
        m_parser.Clear();
        m_parser.SetUrl("lmvoddownload://movie.mp4");
        m_parser.SetVip(1);
        ASSERT_EQ(m_parser.ParserSegmentList(), 1);
    }
    void TearDown() override {
        platform::SetTickCountBiasForTesting(0);
        platform::SetHostExecutableDirectoryForTesting("");
    }

    TempDir m_dir;
    ScopedEnv m_secret{"LMVOD_ACCESS_SECRET", std::string(kSecret)};
    CLmUrlParser m_parser;
};

TEST_F(SegmentUrlTest, DirectFormWithPortZero) {
    m_parser.SetRUVOPort(0);
    std::string request, plain;
    ASSERT_EQ(m_parser.GetDownloadURL(0, request, plain), 1);
    EXPECT_EQ(plain, "http://cdn.example.test:8080/0/movie.mp4");
    const std::string prefix = plain + "?k=kC&type=typeA&vvid=vvidB&key=";
    ASSERT_EQ(request.compare(0, prefix.size(), prefix), 0) << request;
    const std::string key = request.substr(prefix.size());
    EXPECT_EQ(request.substr(0, request.find('?')), plain);
    const uint32_t t = KeyTime(key);
    EXPECT_TRUE(t == kServerTime || t == kServerTime + 1) << t;
}

TEST_F(SegmentUrlTest, AcceleratorFormWithNonZeroPort) {
    m_parser.SetRUVOPort(8888);
    std::string request, plain;
    ASSERT_EQ(m_parser.GetDownloadURL(12, request, plain), 1);
    EXPECT_EQ(plain, "http://cdn.example.test:8080/12/movie.mp4");
    const std::string encodedPrefix = "http%3A%2F%2Fcdn%2Eexample%2Etest%3A8080%2F12%2Fmovie%2Emp4%3Fk%3DkC%26type%3DtypeA%26vvid%3DvvidB%26key%3D";
    ASSERT_EQ(request.compare(0, encodedPrefix.size(), encodedPrefix), 0) << request;
    const std::string key = request.substr(encodedPrefix.size(), 32);
    EXPECT_EQ(request.substr(encodedPrefix.size() + 32), "&BWType=3&level=1&vip=1&vipchannel=42");
    const uint32_t t = KeyTime(key);
    EXPECT_TRUE(t == kServerTime || t == kServerTime + 1) << t;
}

TEST_F(SegmentUrlTest, NonAsciiFileNameEncodedAsUtf8InTheAcceleratorForm) {
    m_parser.Clear();
    m_parser.SetUrl("lmvoddownload://\xE7\x89\x87 a.mp4");
    ASSERT_EQ(m_parser.ParserSegmentList(), 1);
    std::string request, plain;
    m_parser.SetRUVOPort(0);
    ASSERT_EQ(m_parser.GetDownloadURL(1, request, plain), 1);
    EXPECT_EQ(plain, "http://cdn.example.test:8080/1/\xE7\x89\x87 a.mp4");
    EXPECT_EQ(request.compare(0, plain.size() + 3, plain + "?k="), 0);
    m_parser.SetRUVOPort(1);
    ASSERT_EQ(m_parser.GetDownloadURL(1, request, plain), 1);
    EXPECT_NE(request.find("%2F1%2F%E7%89%87+a%2Emp4%3Fk%3D"), std::string::npos) << request;
}

TEST_F(SegmentUrlTest, ElapsedSecondsAcrossAWrappedTickCounter) {
    // The host read the counter 70.5 s before the wrap point's far side: its
    // reading is near 2^32, the component's reading now is past 0.
    const uint32_t raw = platform::GetTickCount();
    platform::SetTickCountBiasForTesting(5000u - raw);  // the counter now reads about 5000
    m_parser.SetPlayValues("cdn.example.test:8080", kServerDate, 3, static_cast<uint32_t>(5000u - 70500u));
    ASSERT_GT(m_parser.GetServerTimeTick(), 0xFFFF0000u);
    m_parser.SetRUVOPort(0);
    std::string request, plain;
    ASSERT_EQ(m_parser.GetDownloadURL(0, request, plain), 1);
    const uint32_t t = KeyTime(request.substr(request.find("&key=") + 5));
    EXPECT_EQ(t, kServerTime + 70u);
}

TEST_F(SegmentUrlTest, LogLinesInOrderAndNoneOutOfRange) {
    LogCapture log;
    m_parser.SetRUVOPort(8888);
    std::string request = "r", plain = "p";
    EXPECT_EQ(m_parser.GetDownloadURL(13, request, plain), 0);
    EXPECT_EQ(request, "r");
    EXPECT_EQ(plain, "p");
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(m_parser.GetDownloadURL(2, request, plain), 1);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CLmUrlParser::GetDownloadURL URL:" + request);
    EXPECT_EQ(lines[1], "CLmUrlParser::GetDownloadURL QUERYURL:" + plain);
}

TEST_F(SegmentUrlTest, NoAddressWithoutAUsableSecret) {
    LogCapture log;
    std::string request = "r", plain = "p";
    {
        ScopedEnv none("LMVOD_ACCESS_SECRET", std::nullopt);
        EXPECT_EQ(m_parser.GetDownloadURL(0, request, plain), 0);
    }
    {
        ScopedEnv bad("LMVOD_ACCESS_SECRET", std::string("12345678"));
        EXPECT_EQ(m_parser.GetDownloadURL(0, request, plain), 0);
    }
    EXPECT_EQ(request, "r");
    EXPECT_EQ(plain, "p");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string ini = m_dir.Path().string() + "/LmVodDownload.ini";
    EXPECT_EQ(lines[0],
              "CLmUrlParser::GetDownloadURL ERROR: no access secret: set LMVOD_ACCESS_SECRET or AccessSecret in "
              "[Network] of " + ini);
    EXPECT_EQ(lines[1],
              "CLmUrlParser::GetDownloadURL ERROR: the access secret is not seven ASCII characters: check "
              "LMVOD_ACCESS_SECRET or AccessSecret in [Network] of " + ini);
    for (const auto& line : lines) EXPECT_EQ(line.find("12345678"), std::string::npos);  // never shown

    // The settings file serves when the environment is silent.
    ScopedEnv none("LMVOD_ACCESS_SECRET", std::nullopt);
    m_dir.Write("LmVodDownload.ini", "[Network]\nAccessSecret=Ab3dE7g\n");
    EXPECT_EQ(m_parser.GetDownloadURL(0, request, plain), 1);
}

TEST_F(SegmentUrlTest, EmptyServerValuesStillBuildAnAddress) {
    CLmUrlParser parser;
    parser.SetUrl("lmvoddownload://f");
    parser.SetSegmentList("a|1|x|1");
    ASSERT_EQ(parser.ParserSegmentList(), 1);
    std::string request, plain;
    ASSERT_EQ(parser.GetDownloadURL(0, request, plain), 1);
    EXPECT_EQ(plain, "http:///0/f");
    const std::string prefix = "http:///0/f?k=&type=&vvid=&key=";
    EXPECT_EQ(request.compare(0, prefix.size(), prefix), 0) << request;
    EXPECT_EQ(request.size(), prefix.size() + 32);
}

}  // namespace
}  // namespace lmvod
