// Merging segment heads: the output layout, every sample table, the rules for
// optional tables, edit lists, and refusals that leave the destination as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"
#include "synthetic_mp4.h"

namespace lmvod {
namespace {

using namespace testmp4;

std::unique_ptr<CLmMp4Head> HeadOf(const std::vector<uint8_t>& file) {
    auto head = std::make_unique<CLmMp4Head>();
    EXPECT_EQ(head->AppendHeadData(file.data(), static_cast<int32_t>(file.size())), 1);
    EXPECT_EQ(head->CheckMp4Head(), 1) << head->GetLastError();
    head->SetFileSize(static_cast<uint32_t>(file.size()));
    return head;
}

std::vector<uint8_t> HeadBytes(CLmMp4Head& head) {
    EXPECT_EQ(head.BuildHead(), 1);
    std::vector<uint8_t> out(head.GetHeadSize());
    EXPECT_EQ(head.ReadHead(out.data(), static_cast<int64_t>(out.size())), 1);
    return out;
}

struct MergeResult {
    std::unique_ptr<CLmMp4Head> dest;
    std::vector<uint8_t> output;  // the whole output file
    bool bOk = true;
};

// Merges the files' heads in order and writes the output file as the
// download would: the merged head, then each segment's media bytes.
MergeResult MergeFiles(const std::vector<std::vector<uint8_t>>& files) {
    MergeResult r;
    r.dest = HeadOf(files[0]);
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{r.dest->GetHeadSize(), r.dest->GetFileSize()}};
    for (size_t j = 1; j < files.size(); ++j) {
        auto src = HeadOf(files[j]);
        ranges.emplace_back(src->GetHeadSize(), src->GetFileSize());
        if (!r.dest->MergeSegment(src.get())) {
            r.bOk = false;
            return r;
        }
    }
    r.output = HeadBytes(*r.dest);
    for (size_t j = 0; j < files.size(); ++j) {
        r.output.insert(r.output.end(), files[j].begin() + static_cast<long>(ranges[j].first),
                        files[j].begin() + static_cast<long>(ranges[j].second));
    }
    EXPECT_EQ(r.output.size(), r.dest->GetFileSize());
    return r;
}

// Checks every sample of the output against the tracks it came from: bytes,
// decode times, composition offsets and sync flags, in order.
void ExpectSamples(const std::vector<uint8_t>& output, const std::vector<std::vector<Track>>& expected) {
    std::string error;
    auto file = CLmMp4File::Parse(output.data(), output.size(), &error);
    ASSERT_TRUE(file) << error;
    const auto samples = ListSamples(*file);
    ASSERT_EQ(samples.size(), expected.size());
    for (size_t t = 0; t < expected.size(); ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        size_t k = 0;
        uint64_t dts = 0;
        for (const Track& part : expected[t]) {
            for (size_t i = 0; i < part.sizes.size(); ++i, ++k) {
                ASSERT_LT(k, samples[t].size());
                const SampleView& s = samples[t][k];
                ASSERT_EQ(s.nSize, part.sizes[i]) << "sample " << k;
                ASSERT_LE(s.nOffset + s.nSize, output.size());
                for (uint32_t b = 0; b < s.nSize; b += 97) {
                    ASSERT_EQ(output[s.nOffset + b], SampleByte(part.nId, part.nFirstSample + i, b)) << "sample " << k;
                }
                EXPECT_EQ(s.nDts, dts) << "sample " << k;
                dts += part.durations[i];
                if (!part.ctsOffsets.empty()) {
                    EXPECT_EQ(s.nCtsOffset, part.ctsOffsets[i]) << "sample " << k;
                }
                const bool sync = !part.syncSamples ||
                                  std::find(part.syncSamples->begin(), part.syncSamples->end(), i + 1) !=
                                      part.syncSamples->end();
                EXPECT_EQ(s.bSync, sync) << "sample " << k;
            }
        }
        EXPECT_EQ(k, samples[t].size());
    }
}

// A title of the given segment lengths (in video samples), video and audio.
std::vector<Movie> Title(const std::vector<uint32_t>& videoSamples) {
    std::vector<Movie> movies;
    uint64_t v = 0;
    uint64_t a = 0;
    for (uint32_t n : videoSamples) {
        Movie m;
        m.tracks.push_back(VideoTrack(n, 25, v));
        const uint32_t na = n * 43 / 25;
        m.tracks.push_back(AudioTrack(na, a));
        v += n;
        a += na;
        movies.push_back(std::move(m));
    }
    return movies;
}

std::vector<std::vector<uint8_t>> Files(const std::vector<Movie>& movies) {
    std::vector<std::vector<uint8_t>> files;
    for (const auto& m : movies) files.push_back(BuildFile(m));
    return files;
}

std::vector<std::vector<Track>> ByTrack(const std::vector<Movie>& movies) {
    std::vector<std::vector<Track>> out(movies[0].tracks.size());
    for (const auto& m : movies) {
        for (const auto& t : m.tracks) out[t.nId].push_back(t);
    }
    return out;
}

TEST(Mp4Merge, ChunkOffsetsFollowTheOutputLayout) {
    // Segment 0: chunks at H0 + 0 and H0 + 1000, 2000 media bytes; segment 1:
    // one chunk at H1. Afterwards they sit at H, H + 1000 and H + 2000.
    Movie a;
    a.tracks.push_back(VideoTrack(2));
    a.tracks[0].sizes = {1000, 1000};
    a.tracks[0].nSamplesPerChunk = 1;
    Movie b;
    b.tracks.push_back(VideoTrack(1, 25, 2));
    b.tracks[0].sizes = {700};
    const auto fa = BuildFile(a);
    const auto fb = BuildFile(b);
    auto dest = HeadOf(fa);
    auto src = HeadOf(fb);
    const uint64_t h1 = src->GetHeadSize();
    ASSERT_EQ(dest->MergeSegment(src.get()), 1) << dest->GetLastError();
    const uint64_t h = dest->GetHeadSize();
    auto* stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(
        dest->GetMovie()->GetTracks()[0]->FindChild("mdia/minf/stbl/stco"));
    ASSERT_NE(stco, nullptr);
    EXPECT_EQ(stco->m_Values, (std::vector<uint32_t>{static_cast<uint32_t>(h), static_cast<uint32_t>(h + 1000),
                                                     static_cast<uint32_t>(h + 2000)}));
    EXPECT_EQ(dest->GetFileSize(), h + 2000 + (fb.size() - h1));
    // The mdat header declares exactly the media bytes of both segments.
    const auto bytes = HeadBytes(*dest);
    const uint32_t mdatSize = (uint32_t{bytes[h - 8]} << 24) | (uint32_t{bytes[h - 7]} << 16) |
                              (uint32_t{bytes[h - 6]} << 8) | bytes[h - 5];
    EXPECT_EQ(mdatSize, 8 + 2000 + 700);
}

TEST(Mp4Merge, EverySampleOfEverySegmentIsDescribedInOrder) {
    auto movies = Title({50, 50, 37});
    for (auto& m : movies) m.bFreeBeforeMdat = true;
    movies[1].bLargeMdat = true;  // segments may differ in their mdat form
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
    // The output's own head passes the check and has the head size we wrote.
    CLmMp4Head again;
    ASSERT_EQ(again.AppendHeadData(r.output.data(), static_cast<int32_t>(r.output.size())), 1);
    ASSERT_EQ(again.CheckMp4Head(), 1);
    EXPECT_EQ(again.GetHeadSize(), r.dest->GetHeadSize());
}

TEST(Mp4Merge, DurationsAreSummedInEachSegmentsUnits) {
    const auto movies = Title({50, 25, 40});
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk);
    auto* mvhd = r.dest->GetMovie()->GetHeader();
    const auto tracks = r.dest->GetMovie()->GetTracks();
    uint64_t movie = 0;
    std::vector<uint64_t> trackDur(2, 0), media(2, 0);
    for (const auto& m : movies) {
        uint64_t longest = 0;
        for (size_t t = 0; t < 2; ++t) {
            trackDur[t] += TrackDuration(m, m.tracks[t]);
            media[t] += MediaDuration(m.tracks[t]);
            longest = std::max(longest, TrackDuration(m, m.tracks[t]));
        }
        movie += longest;
    }
    EXPECT_EQ(mvhd->GetDuration(), movie);
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(dynamic_cast<CLmMp4TimedHeaderAtom*>(tracks[t]->FindChild("tkhd"))->GetDuration(), trackDur[t]);
        EXPECT_EQ(dynamic_cast<CLmMp4TimedHeaderAtom*>(tracks[t]->FindChild("mdia/mdhd"))->GetDuration(), media[t]);
    }
}

TEST(Mp4Merge, ReorderedTracksArePairedByFormat) {
    auto movies = Title({30, 30});
    std::swap(movies[1].tracks[0], movies[1].tracks[1]);  // audio listed first
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
}

TEST(Mp4Merge, TwoTracksOfOneFormatArePairedInOrderOnce) {
    std::vector<Movie> movies(2);
    for (uint32_t j = 0; j < 2; ++j) {
        for (uint32_t id = 0; id < 2; ++id) {
            Track t = AudioTrack(40, j * 40);
            t.nId = id;
            t.sizes[0] += id;  // tell them apart
            movies[j].tracks.push_back(t);
        }
    }
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
}

TEST(Mp4Merge, SampleDurationsAreKeptWhenASegmentEndsShort) {
    // Audio whose last sample in segment 0 is shorter, as at the end of an
    // AAC stream cut at a segment boundary; the next segment's samples keep
    // their own durations.
    auto movies = Title({25, 25, 25});
    movies[0].tracks[1].durations.back() = 300;
    movies[1].tracks[1].durations.back() = 500;
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk);
    ExpectSamples(r.output, ByTrack(movies));
    auto* stts = dynamic_cast<CLmMp4SttsAtom*>(r.dest->GetMovie()->GetTracks()[1]->FindChild("mdia/minf/stbl/stts"));
    // Runs: 42 x 1024, 300, 42 x 1024, 500, 43 x 1024 (equal runs joined).
    ASSERT_EQ(stts->m_Entries.size(), 5u);
    EXPECT_EQ(stts->m_Entries[0].nSampleCount, 42u);
    EXPECT_EQ(stts->m_Entries[2].nSampleCount, 42u);
    EXPECT_EQ(stts->m_Entries[4].nSampleCount, 43u);
    auto* video = dynamic_cast<CLmMp4SttsAtom*>(r.dest->GetMovie()->GetTracks()[0]->FindChild("mdia/minf/stbl/stts"));
    ASSERT_EQ(video->m_Entries.size(), 1u);  // uniform segments: one run
    EXPECT_EQ(video->m_Entries[0].nSampleCount, 75u);
}

TEST(Mp4Merge, CompositionOffsetsAndSampleGroupsAndDependencyFlagsFollowEverySample) {
    auto movies = Title({20, 20});
    for (auto& m : movies) {
        auto& v = m.tracks[0];
        for (size_t i = 0; i < v.sizes.size(); ++i) v.ctsOffsets.push_back(static_cast<int32_t>((i % 3) * 512));
        v.sdtp.assign(v.sizes.size(), 0x18);
        m.tracks[1].bRollGroup = true;
    }
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
    const auto tracks = r.dest->GetMovie()->GetTracks();
    auto* sdtp = dynamic_cast<CLmMp4SdtpAtom*>(tracks[0]->FindChild("mdia/minf/stbl/sdtp"));
    EXPECT_EQ(sdtp->m_Flags, std::vector<uint8_t>(40, 0x18));
    auto* sbgp = dynamic_cast<CLmMp4SbgpAtom*>(tracks[1]->FindChild("mdia/minf/stbl/sbgp"));
    ASSERT_EQ(sbgp->m_Entries.size(), 1u);
    EXPECT_EQ(sbgp->m_Entries[0].nSampleCount, movies[0].tracks[1].sizes.size() + movies[1].tracks[1].sizes.size());
    EXPECT_EQ(sbgp->m_Entries[0].nGroupDescriptionIndex, 1u);
}

TEST(Mp4Merge, SourceWithoutSdtpOrSampleGroupGetsUnknownEntries) {
    auto movies = Title({20, 20});
    movies[0].tracks[0].sdtp.assign(20, 0x18);
    movies[0].tracks[1].bRollGroup = true;
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    const auto tracks = r.dest->GetMovie()->GetTracks();
    auto* sdtp = dynamic_cast<CLmMp4SdtpAtom*>(tracks[0]->FindChild("mdia/minf/stbl/sdtp"));
    std::vector<uint8_t> want(20, 0x18);
    want.resize(40, 0);
    EXPECT_EQ(sdtp->m_Flags, want);
    auto* sbgp = dynamic_cast<CLmMp4SbgpAtom*>(tracks[1]->FindChild("mdia/minf/stbl/sbgp"));
    ASSERT_EQ(sbgp->m_Entries.size(), 2u);
    EXPECT_EQ(sbgp->m_Entries[1].nGroupDescriptionIndex, 0u);
    EXPECT_EQ(sbgp->m_Entries[1].nSampleCount, movies[1].tracks[1].sizes.size());
}

TEST(Mp4Merge, CttsRules) {
    // Destination without ctts: the source's is ignored.
    auto movies = Title({20, 20});
    movies[1].tracks[0].ctsOffsets.assign(20, 0);
    auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    EXPECT_EQ(r.dest->GetMovie()->GetTracks()[0]->FindChild("mdia/minf/stbl/ctts"), nullptr);
    // Destination with ctts, source without: refused.
    movies = Title({20, 20});
    movies[0].tracks[0].ctsOffsets.assign(20, 512);
    r = MergeFiles(Files(movies));
    EXPECT_FALSE(r.bOk);
    EXPECT_NE(r.dest->GetLastError().find("ctts"), std::string::npos);
}

TEST(Mp4Merge, SyncSampleRules) {
    // Destination without stss (all sync), source with non-sync samples: the
    // merged track gets a sync table that lists every destination sample and
    // the source's sync samples.
    auto movies = Title({20, 50});
    movies[0].tracks[0].syncSamples.reset();
    auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
    // Neither has one: none is made.
    movies = Title({20, 20});
    movies[0].tracks[0].syncSamples.reset();
    movies[1].tracks[0].syncSamples.reset();
    r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk);
    EXPECT_EQ(r.dest->GetMovie()->GetTracks()[0]->FindChild("mdia/minf/stbl/stss"), nullptr);
    // Destination with stss, source without (a segment of sync samples only,
    // such as a one-frame last segment): every source sample stays sync.
    movies = Title({20, 1});
    movies[1].tracks[0].syncSamples.reset();
    r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
}

TEST(Mp4Merge, TheLastEditGrowsBySourceMediaDurationWithoutRoundingDrift) {
    // 30 segments, audio at 44100 Hz in a 1000 Hz movie: every segment's
    // media duration converts with a remainder.
    std::vector<uint32_t> lengths(30, 25);
    auto movies = Title(lengths);
    for (auto& m : movies) {
        const uint64_t media = MediaDuration(m.tracks[1]);
        m.tracks[1].edits = {{(media - 1024) * 1000 / 44100, 1024}};
        m.tracks[0].edits = {{0 + 40, -1}, {MediaDuration(m.tracks[0]) * 1000 / 12800, 0}};
    }
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
    uint64_t audioMedia = 0;
    uint64_t videoMedia = 0;
    for (const auto& m : movies) {
        audioMedia += MediaDuration(m.tracks[1]);
        videoMedia += MediaDuration(m.tracks[0]);
    }
    const auto tracks = r.dest->GetMovie()->GetTracks();
    auto* audioElst = dynamic_cast<CLmMp4ElstAtom*>(tracks[1]->FindChild("edts/elst"));
    ASSERT_EQ(audioElst->m_Entries.size(), 1u);
    const uint64_t first = MediaDuration(movies[0].tracks[1]);
    EXPECT_EQ(audioElst->m_Entries[0].nSegmentDuration,
              movies[0].tracks[1].edits[0].nDuration + audioMedia * 1000 / 44100 - first * 1000 / 44100);
    EXPECT_EQ(audioElst->m_Entries[0].nMediaTime, 1024);
    auto* videoElst = dynamic_cast<CLmMp4ElstAtom*>(tracks[0]->FindChild("edts/elst"));
    ASSERT_EQ(videoElst->m_Entries.size(), 2u);
    EXPECT_EQ(videoElst->m_Entries[0].nSegmentDuration, 40u);  // the leading empty edit stays
    EXPECT_EQ(videoElst->m_Entries[1].nSegmentDuration, videoMedia * 1000 / 12800);
    // Track durations follow their edit lists; the movie lasts as long as its longest track.
    EXPECT_EQ(dynamic_cast<CLmMp4TimedHeaderAtom*>(tracks[0]->FindChild("tkhd"))->GetDuration(),
              40 + videoMedia * 1000 / 12800);
    EXPECT_GE(r.dest->GetMovie()->GetHeader()->GetDuration(), 40 + videoMedia * 1000 / 12800);
}

TEST(Mp4Merge, EditListsThatCannotGrowAreRefused) {
    for (const std::vector<Edit>& edits : {std::vector<Edit>{{100, 0}, {50, -1}}}) {
        auto movies = Title({20, 20});
        movies[0].tracks[0].edits = edits;
        const auto r = MergeFiles(Files(movies));
        EXPECT_FALSE(r.bOk);
        EXPECT_NE(r.dest->GetLastError().find("edit"), std::string::npos);
    }
}

// Every refusal leaves the destination exactly as it was: same head bytes,
// same sizes; and the same destination then merges a sound source.
TEST(Mp4Merge, RefusedMergeLeavesTheDestinationUnchanged) {
    auto title = [] {
        auto movies = Title({30, 30});
        for (auto& m : movies) m.tracks[1].bRollGroup = true;
        return movies;
    };
    const auto files = Files(title());
    struct Case {
        const char* name;
        std::function<void(Movie&)> spoilMovie;
        std::function<void(std::vector<uint8_t>&, CLmMp4Head&)> spoilHead;
    };
    const std::vector<Case> cases = {
        {"audio track missing", [](Movie& m) { m.tracks.pop_back(); }, nullptr},
        {"other format", [](Movie& m) { m.tracks[0].format = "hvc1"; }, nullptr},
        {"other media timescale", [](Movie& m) { m.tracks[1].nTimeScale = 48000; }, nullptr},
        {"sync sample beyond the track", [](Movie& m) { m.tracks[0].syncSamples->push_back(31); }, nullptr},
        {"sample group described differently",
         [](Movie& m) { m.tracks[1].nRollDistance = -2; }, nullptr},
        {"chunk offset outside the media bytes", nullptr,
         [](std::vector<uint8_t>&, CLmMp4Head& h) { h.SetFileSize(static_cast<uint32_t>(h.GetHeadSize() + 10)); }},
        {"output file would reach 4 GiB", nullptr,
         [](std::vector<uint8_t>&, CLmMp4Head& h) { h.SetFileSize(0xFFFFFFF0u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dest = HeadOf(files[0]);
        const auto before = HeadBytes(*dest);
        const uint64_t headSize = dest->GetHeadSize();
        const uint64_t fileSize = dest->GetFileSize();
        Movie m = title()[1];
        if (c.spoilMovie) c.spoilMovie(m);
        auto bytes = BuildFile(m);
        auto src = HeadOf(bytes);
        if (c.spoilHead) c.spoilHead(bytes, *src);
        EXPECT_EQ(dest->MergeSegment(src.get()), 0);
        EXPECT_FALSE(dest->GetLastError().empty());
        EXPECT_EQ(HeadBytes(*dest), before);
        EXPECT_EQ(dest->GetHeadSize(), headSize);
        EXPECT_EQ(dest->GetFileSize(), fileSize);
        auto good = HeadOf(files[1]);
        EXPECT_EQ(dest->MergeSegment(good.get()), 1) << dest->GetLastError();
    }
}

// A small source head can claim millions of samples (one size for all, one
// chunk, no sync table); merged into a track with a sync table and sample
// sizes of its own, the tables would be written out in full. Such a merge is
// refused before anything grows, and the destination stays as it was.
TEST(Mp4Merge, SourceThatWouldGrowTheHeadPast64MiBIsRefused) {
    Movie a;
    a.tracks.push_back(VideoTrack(30));
    Movie b;
    constexpr uint32_t kSamples = 6000000;
    b.tracks.push_back(VideoTrack(0, 25, 30));
    b.tracks[0].sizes.assign(kSamples, 1);
    b.tracks[0].durations.assign(kSamples, 512);
    b.tracks[0].bUniformSize = true;
    b.tracks[0].nSamplesPerChunk = kSamples;
    b.tracks[0].syncSamples.reset();
    size_t headSize = 0;
    uint64_t mediaSize = 0;
    const auto fb = BuildFile(b, &headSize, false, &mediaSize);
    ASSERT_LT(headSize, 4096u);

    auto dest = HeadOf(BuildFile(a));
    const auto before = HeadBytes(*dest);
    auto src = std::make_unique<CLmMp4Head>();
    ASSERT_EQ(src->AppendHeadData(fb.data(), static_cast<int32_t>(fb.size())), 1);
    ASSERT_EQ(src->CheckMp4Head(), 1) << src->GetLastError();
    src->SetFileSize(static_cast<uint32_t>(headSize + mediaSize));
    EXPECT_EQ(dest->MergeSegment(src.get()), 0);
    EXPECT_EQ(dest->GetLastError(), "merged head could exceed 64 MiB");
    EXPECT_EQ(HeadBytes(*dest), before);
}

TEST(Mp4Merge, ATrackWithSixtyFourBitChunkOffsetsIsRefused) {
    const auto movies = Title({20, 20});
    auto files = Files(movies);
    // Rename the source's audio stco to co64 (layout differs, so it is kept
    // as an unknown atom and the track has no stco either way).
    auto& f = files[1];
    for (size_t i = 0; i + 4 < f.size(); ++i) {
        if (f[i] == 's' && f[i + 1] == 't' && f[i + 2] == 'c' && f[i + 3] == 'o') {
            f[i] = 'c';
            f[i + 1] = 'o';
            f[i + 2] = '6';
            f[i + 3] = '4';
            break;
        }
    }
    auto dest = HeadOf(files[0]);
    auto src = HeadOf(files[1]);
    EXPECT_EQ(dest->MergeSegment(src.get()), 0);
    EXPECT_NE(dest->GetLastError().find("co64"), std::string::npos);
}

TEST(Mp4Merge, UniformSampleSizesStayUniformOrAreWrittenOut) {
    auto movies = Title({20, 20, 20});
    for (auto& m : movies) {
        m.tracks[1].sizes.assign(m.tracks[1].sizes.size(), 300);
        m.tracks[1].bUniformSize = true;
    }
    movies[2].tracks[1].sizes.assign(movies[2].tracks[1].sizes.size(), 301);
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk);
    ExpectSamples(r.output, ByTrack(movies));
}

TEST(Mp4Merge, MergeTrackAndFindMatchingTrackWorkOnTheirOwn) {
    const auto movies = Title({20, 20});
    const auto files = Files(movies);
    auto dest = HeadOf(files[0]);
    auto src = HeadOf(files[1]);
    const auto destTracks = dest->GetMovie()->GetTracks();
    CLmMp4ContainerAtom* S = nullptr;
    ASSERT_EQ(dest->FindMatchingTrack(src.get(), destTracks[1], &S), 1);
    EXPECT_EQ(S, src->GetMovie()->GetTracks()[1]);
    EXPECT_EQ(CLmMp4Head::HasSameSampleDescriptions(destTracks[0], S), 0);
    CLmMp4ChunkOffsetAtom* stco = nullptr;
    EXPECT_EQ(dest->MergeTrack(src.get(), destTracks[1], S, &stco), 1);
    EXPECT_EQ(stco, destTracks[1]->FindChild("mdia/minf/stbl/stco"));
    EXPECT_EQ(stco->m_Values.size(), 2u + 2u);  // 34 audio samples, 20 to a chunk
}

TEST(Mp4Merge, ThrowsNothingAtNullsOrUnparsedHeads) {
    auto dest = HeadOf(Files(Title({20}))[0]);
    CLmMp4Head empty;
    EXPECT_EQ(dest->MergeSegment(nullptr), 0);
    EXPECT_EQ(dest->MergeSegment(dest.get()), 0);
    EXPECT_EQ(dest->MergeSegment(&empty), 0);
    EXPECT_EQ(empty.MergeSegment(dest.get()), 0);
}

}  // namespace
}  // namespace lmvod
