// The committed sample titles (tests/fixtures/mp4/, cut by ffmpeg): every
// segment head streamed in 2 KiB pieces as a download receives it, checked,
// and merged; no ffmpeg needed at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mp4/mp4_atoms.h"
#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"

namespace lmvod {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t BigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Offset of the first media byte: the end of the first top-level mdat
// header, found by walking the top-level box headers of the file.
uint64_t FirstMediaByte(const std::vector<uint8_t>& file) {
    uint64_t at = 0;
    while (at + 8 <= file.size()) {
        uint64_t size = BigEndian(&file[at], 4);
        uint64_t header = 8;
        if (size == 1) {
            size = BigEndian(&file[at + 8], 8);
            header = 16;
        }
        if (std::string(reinterpret_cast<const char*>(&file[at + 4]), 4) == "mdat") return at + header;
        if (size < header) break;
        at += size;
    }
    ADD_FAILURE() << "no mdat";
    return 0;
}

// Streams the file's head into a new head object in pieces of 2048 bytes,
// checking after every piece, as the head request does.
std::unique_ptr<CLmMp4Head> StreamHead(const std::vector<uint8_t>& file) {
    auto head = std::make_unique<CLmMp4Head>();
    head->SetWritePosition(0);
    for (size_t at = 0; at < file.size(); at += 2048) {
        const auto n = static_cast<int32_t>(std::min<size_t>(2048, file.size() - at));
        EXPECT_EQ(head->AppendHeadData(file.data() + at, n), 1);
        if (head->CheckMp4Head() == 1) {
            head->SetFileSize(static_cast<uint32_t>(file.size()));
            return head;
        }
    }
    ADD_FAILURE() << "the head never passed its check";
    return nullptr;
}

std::vector<uint32_t> SampleCounts(const CLmMp4Head& head) {
    std::vector<uint32_t> counts;
    for (CLmMp4ContainerAtom* trak : head.GetMovie()->GetTracks()) {
        auto* stsz = dynamic_cast<CLmMp4StszAtom*>(trak->FindChild("mdia/minf/stbl/stsz"));
        counts.push_back(stsz != nullptr ? stsz->m_nSampleCount : 0);
    }
    return counts;
}

TEST(Mp4Fixtures, CommittedTitlesStreamCheckAndMerge) {
    const fs::path root = fs::path(LMVOD_SOURCE_DIR) / "tests/fixtures/mp4";
    int titles = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        ++titles;
        SCOPED_TRACE(entry.path().filename().string());
        std::vector<std::vector<uint8_t>> segments;
        for (int i = 0; fs::exists(entry.path() / "segments" / (std::to_string(i) + ".mp4")); ++i)
            segments.push_back(ReadFile(entry.path() / "segments" / (std::to_string(i) + ".mp4")));
        ASSERT_GE(segments.size(), 2u);

        auto dest = StreamHead(segments[0]);
        ASSERT_NE(dest, nullptr);
        EXPECT_EQ(dest->GetHeadSize(), FirstMediaByte(segments[0]));
        std::vector<uint32_t> expectedCounts = SampleCounts(*dest);
        uint64_t media = segments[0].size() - dest->GetHeadSize();
        for (size_t j = 1; j < segments.size(); ++j) {
            auto src = StreamHead(segments[j]);
            ASSERT_NE(src, nullptr);
            EXPECT_EQ(src->GetHeadSize(), FirstMediaByte(segments[j]));
            const auto counts = SampleCounts(*src);
            ASSERT_EQ(counts.size(), expectedCounts.size());
            for (size_t t = 0; t < counts.size(); ++t) expectedCounts[t] += counts[t];
            media += segments[j].size() - src->GetHeadSize();
            ASSERT_EQ(dest->MergeSegment(src.get()), 1) << dest->GetLastError();
        }
        EXPECT_EQ(dest->GetFileSize(), dest->GetHeadSize() + media);
        EXPECT_EQ(SampleCounts(*dest), expectedCounts);
        for (CLmMp4ContainerAtom* trak : dest->GetMovie()->GetTracks()) {
            auto* stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/stco"));
            ASSERT_NE(stco, nullptr);
            for (uint32_t offset : stco->m_Values) {
                EXPECT_GE(offset, dest->GetHeadSize());
                EXPECT_LT(offset, dest->GetFileSize());
            }
        }

        // The merged head serialises to exactly its head size and checks
        // again with the same sizes.
        ASSERT_EQ(dest->BuildHead(), 1);
        std::vector<uint8_t> merged(dest->GetHeadSize());
        ASSERT_EQ(dest->ReadHead(merged.data(), static_cast<int64_t>(merged.size())), 1);
        auto again = StreamHead(merged);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->GetHeadSize(), dest->GetHeadSize());
        EXPECT_EQ(SampleCounts(*again), expectedCounts);
    }
    EXPECT_GE(titles, 4);
}

// A head used on its own (segment 0, the only segment of a title) gets the
// checks a merge makes of every later head: each committed segment passes
// both; a size that leaves no room for its samples fails both, for the same
// reason.
TEST(Mp4Fixtures, SegmentCheckRefusesWhatTheMergeRefuses) {
    const fs::path root = fs::path(LMVOD_SOURCE_DIR) / "tests/fixtures/mp4";
    for (const auto& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<uint8_t> first = ReadFile(entry.path() / "segments/0.mp4");
        const std::vector<uint8_t> second = ReadFile(entry.path() / "segments/1.mp4");
        auto dest = StreamHead(first);
        ASSERT_NE(dest, nullptr);
        EXPECT_EQ(dest->CheckSegment(), 1) << dest->GetLastError();

        const uint64_t head = FirstMediaByte(second);
        const struct {
            uint64_t size;
            bool ok;
        } sizes[] = {{second.size(), true}, {head, false}, {head - 1, false}, {second.size() - 100, false}};
        for (const auto& c : sizes) {
            SCOPED_TRACE(c.size);
            auto alone = StreamHead(second);
            ASSERT_NE(alone, nullptr);
            alone->SetFileSize(static_cast<uint32_t>(c.size));
            EXPECT_EQ(alone->CheckSegment(), c.ok ? 1 : 0) << alone->GetLastError();
            auto merged = StreamHead(second);
            ASSERT_NE(merged, nullptr);
            merged->SetFileSize(static_cast<uint32_t>(c.size));
            auto target = StreamHead(first);
            ASSERT_NE(target, nullptr);
            EXPECT_EQ(target->MergeSegment(merged.get()), c.ok ? 1 : 0) << target->GetLastError();
            if (!c.ok) {
                EXPECT_NE(alone->GetLastError(), "");
                EXPECT_NE(target->GetLastError().find(c.size < head ? "file size below its head size"
                                                                     : "lies outside its media bytes"),
                          std::string::npos)
                    << target->GetLastError();
                EXPECT_NE(alone->GetLastError().find(c.size < head ? "file size below its head size"
                                                                    : "lies outside its media bytes"),
                          std::string::npos)
                    << alone->GetLastError();
            }
        }
    }
}

}  // namespace
}  // namespace lmvod
