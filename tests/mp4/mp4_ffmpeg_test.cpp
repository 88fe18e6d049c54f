// Merging real segments made by ffmpeg: a movie with B-frames and AAC audio,
// cut at keyframes into standalone faststart segments with edit lists. The
// merged file must decode cleanly and carry the movie's packets unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "mp4/mp4_head.h"

namespace lmvod {
namespace {

namespace fs = std::filesystem;

int RunShell(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    return status;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Per stream, "size hash" of every packet in order, from ffmpeg's framemd5.
std::map<std::string, std::vector<std::string>> Packets(const fs::path& file) {
    std::string out;
    RunShell("ffmpeg -v error -i '" + file.string() + "' -map 0 -c copy -f framemd5 -", &out);
    std::map<std::string, std::vector<std::string>> streams;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string x;
        while (std::getline(fields, x, ',')) f.push_back(x.substr(x.find_first_not_of(' ')));
        if (f.size() >= 6) streams[f[0]].push_back(f[4] + " " + f[5]);
    }
    return streams;
}

class Mp4Ffmpeg : public ::testing::Test {
protected:
    void SetUp() override {
        if (RunShell("ffmpeg -version >/dev/null") != 0) GTEST_SKIP() << "ffmpeg not installed";
        m_Dir = fs::temp_directory_path() / ("lmvod_mp4_" + std::to_string(::getpid()));
        fs::create_directories(m_Dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_Dir.empty()) fs::remove_all(m_Dir, ec);
    }

    // Streams every segment's head into a CLmMp4Head in 2 KiB pieces, merges,
    // and writes the output file: the merged head, then each segment's media.
    void MergeSegments(const std::vector<fs::path>& segments, const fs::path& out) {
        std::vector<std::unique_ptr<CLmMp4Head>> heads;
        std::vector<std::vector<uint8_t>> files;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const auto& seg : segments) {
            files.push_back(ReadAll(seg));
            const auto& bytes = files.back();
            auto head = std::make_unique<CLmMp4Head>();
            head->SetWritePosition(0);
            bool ok = false;
            for (size_t at = 0; at < bytes.size() && !ok; at += 2048) {
                const size_t n = std::min<size_t>(2048, bytes.size() - at);
                ASSERT_EQ(head->AppendHeadData(bytes.data() + at, static_cast<int32_t>(n)), 1);
                ok = head->CheckMp4Head() == 1;
            }
            ASSERT_TRUE(ok) << seg << ": " << head->GetLastError();
            head->SetFileSize(static_cast<uint32_t>(bytes.size()));
            ranges.emplace_back(head->GetHeadSize(), head->GetFileSize());
            if (heads.empty()) {
                heads.push_back(std::move(head));
            } else {
                ASSERT_EQ(heads[0]->MergeSegment(head.get()), 1) << seg << ": " << heads[0]->GetLastError();
            }
        }
        CLmMp4Head& dest = *heads[0];
        ASSERT_EQ(dest.BuildHead(), 1);
        std::vector<uint8_t> head(dest.GetHeadSize());
        ASSERT_EQ(dest.ReadHead(head.data(), static_cast<int64_t>(head.size())), 1);
        std::ofstream o(out, std::ios::binary);
        o.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        for (size_t j = 0; j < files.size(); ++j) {
            o.write(reinterpret_cast<const char*>(files[j].data() + ranges[j].first),
                    static_cast<std::streamsize>(ranges[j].second - ranges[j].first));
        }
        o.close();
        EXPECT_EQ(fs::file_size(out), dest.GetFileSize());
    }

    fs::path m_Dir;
};

TEST_F(Mp4Ffmpeg, MergedSegmentsDecodeAndCarryEveryPacketOfTheMovie) {
    const fs::path src = m_Dir / "src.mp4";
    std::string log;
    ASSERT_EQ(RunShell("ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                  "-t 3.3 -c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 48k -shortest '" +
                      src.string() + "'",
                  &log),
              0)
        << log;
    ASSERT_EQ(RunShell("cd '" + m_Dir.string() +
                      "' && ffmpeg -v error -i src.mp4 -map 0 -c copy -f segment -segment_time 1 -reset_timestamps 1 "
                      "-segment_format_options movflags=+faststart seg%03d.mp4",
                  &log),
              0)
        << log;
    std::vector<fs::path> segments;
    for (int i = 0; fs::exists(m_Dir / ("seg" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".mp4")); ++i)
        segments.push_back(m_Dir / ("seg" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".mp4"));
    ASSERT_GE(segments.size(), 3u);
    const fs::path out = m_Dir / "out.mp4";
    MergeSegments(segments, out);
    if (HasFatalFailure()) return;
    EXPECT_EQ(RunShell("ffmpeg -v error -xerror -i '" + out.string() + "' -map 0 -f null -", &log), 0) << log;
    EXPECT_EQ(log, "");
    const auto want = Packets(src);
    const auto got = Packets(out);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lmvod
