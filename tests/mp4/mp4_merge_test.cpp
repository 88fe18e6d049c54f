// Merging segment heads: the output layout, every sample table, the rules for
// optional tables, edit lists, and refusals that leave the destination as it
// was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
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
    EXPECT_EQ(stco->m_Values, (std::vector<uint64_t>{h, h + 1000, h + 2000}));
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
    std::vector<uint64_t> trackDur(2, 0), media(2, 0);
    for (const auto& m : movies) {
        for (size_t t = 0; t < 2; ++t) {
            media[t] += MediaDuration(m.tracks[t]);
        }
    }
    // Track durations follow the summed media durations (rounded once, not
    // per segment); the movie lasts as long as its longest track.
    trackDur[0] = media[0] * 1000 / 12800;
    trackDur[1] = media[1] * 1000 / 44100;
    const uint64_t first0 = TrackDuration(movies[0], movies[0].tracks[0]);
    const uint64_t first1 = TrackDuration(movies[0], movies[0].tracks[1]);
    EXPECT_EQ(first0, MediaDuration(movies[0].tracks[0]) * 1000 / 12800);
    EXPECT_EQ(first1, MediaDuration(movies[0].tracks[1]) * 1000 / 44100);
    EXPECT_EQ(mvhd->GetDuration(), std::max(trackDur[0], trackDur[1]));
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_EQ(dynamic_cast<CLmMp4TimedHeaderAtom*>(tracks[t]->FindChild("tkhd"))->GetDuration(), trackDur[t]);
        EXPECT_EQ(dynamic_cast<CLmMp4TimedHeaderAtom*>(tracks[t]->FindChild("mdia/mdhd"))->GetDuration(), media[t]);
    }
}

// Some muxers write a media duration shorter than the samples last (by the
// B-frame delay); the merge goes by the samples, so nothing after the first
// segment falls outside the edit.
TEST(Mp4Merge, DurationsComeFromTheSamplesNotFromTheMediaHeader) {
    auto movies = Title({50, 50, 50});
    for (auto& m : movies) {
        m.tracks[0].nMdhdShortBy = 1024;
        m.tracks[0].edits = {{(MediaDuration(m.tracks[0]) - 1024) * 1000 / 12800, 1024}};
    }
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    const auto tracks = r.dest->GetMovie()->GetTracks();
    uint64_t samples = 0;
    for (const auto& m : movies) samples += MediaDuration(m.tracks[0]);
    auto* mdhd = dynamic_cast<CLmMp4TimedHeaderAtom*>(tracks[0]->FindChild("mdia/mdhd"));
    EXPECT_EQ(mdhd->GetDuration(), samples);  // segment 0's own shortfall too is made good
    auto* elst = dynamic_cast<CLmMp4ElstAtom*>(tracks[0]->FindChild("edts/elst"));
    ASSERT_EQ(elst->m_Entries.size(), 1u);
    // The edit shows from 1024 to the end of the last sample.
    EXPECT_EQ(elst->m_Entries[0].nSegmentDuration, (samples - 1024) * 1000 / 12800);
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

// Two sound tracks of one format but other channel counts or languages,
// listed the other way round after segment 0 (with their track IDs, or with
// each other's): each keeps its own samples. Alike tracks pair by track ID.
TEST(Mp4Merge, TracksPairByDecoderSetUpAndLanguageThenByTrackId) {
    struct Case {
        const char* name;
        uint16_t channels[2];
        uint16_t languages[2];
        bool swapIds;  // the later segment gives the tracks each other's IDs
    };
    for (const Case& c : {Case{"other channel counts, reordered", {2, 1}, {0x55c4, 0x55c4}, false},
                          Case{"alike, reordered with their IDs", {1, 1}, {0x55c4, 0x55c4}, false},
                          Case{"other channel counts, IDs swapped", {2, 1}, {0x55c4, 0x55c4}, true},
                          Case{"other languages, IDs swapped", {1, 1}, {0x15c7, 0x2a0e}, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<Movie> movies(2);
        for (uint32_t j = 0; j < 2; ++j) {
            for (uint32_t id = 0; id < 2; ++id) {
                Track t = AudioTrack(40, j * 40);
                t.nId = id;
                t.nChannels = c.channels[id];
                t.nLanguage = c.languages[id];
                t.nTrackId = id + 1;
                movies[j].tracks.push_back(t);
            }
        }
        std::swap(movies[1].tracks[0], movies[1].tracks[1]);
        if (c.swapIds) std::swap(movies[1].tracks[0].nTrackId, movies[1].tracks[1].nTrackId);
        const auto r = MergeFiles(Files(movies));
        ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
        ExpectSamples(r.output, ByTrack(movies));
    }
}

// A subtitle track has samples only while something shows: a segment's
// samples may end before the segment does, or run on past it. The next
// segment's samples start where that segment starts in the movie (where the
// video ends), whatever the subtitle track's own samples add up to.
TEST(Mp4Merge, TimedTextStartsEachSegmentWhereTheSegmentStarts) {
    auto movies = Title({50, 50, 50});  // 2 s segments, video at 12800 Hz
    const std::vector<std::vector<uint32_t>> cues = {{500, 500, 400}, {1000, 1500, 300}, {250, 250}};
    for (size_t j = 0; j < movies.size(); ++j) {
        Track t = AudioTrack(0);
        t.handler = "sbtl";
        t.format = "tx3g";
        t.nId = 2;
        t.nTimeScale = 1000;
        t.durations = cues[j];  // 1.4 s, 2.8 s, 0.5 s of a 2 s segment
        t.sizes.assign(cues[j].size(), 10);
        movies[j].tracks.push_back(t);
    }
    const auto r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    std::string error;
    auto file = CLmMp4File::Parse(r.output.data(), r.output.size(), &error);
    ASSERT_TRUE(file) << error;
    const auto samples = ListSamples(*file);
    ASSERT_EQ(samples[2].size(), 8u);
    std::vector<uint64_t> dts;
    for (const auto& s : samples[2]) dts.push_back(s.nDts);
    // Segment 0's last sample stretches to 2 s; segment 1 overran its end by
    // 0.8 s: its last sample shrinks to nothing, the one before it by 0.5 s.
    EXPECT_EQ(dts, (std::vector<uint64_t>{0, 500, 1000, 2000, 3000, 4000, 4000, 4250}));
}

// PCM: one sample per audio frame, hundreds of thousands per segment, all
// of one size in a few chunks. Its merged head stays small, so fifteen such
// segments merge.
TEST(Mp4Merge, ManySmallSamplesMergeWhileTheRealHeadIsSmall) {
    constexpr uint32_t kSamples = 480000;
    CLmMp4Head dest;
    uint64_t media = 0;
    for (uint32_t j = 0; j < 15; ++j) {
        Movie m;
        Track t = AudioTrack(0, uint64_t{j} * kSamples);
        t.format = "sowt";
        t.nTimeScale = 48000;
        t.sizes.assign(kSamples, 2);
        t.durations.assign(kSamples, 1);
        t.bUniformSize = true;
        t.nSamplesPerChunk = kSamples;
        m.tracks.push_back(t);
        size_t headSize = 0;
        uint64_t mediaSize = 0;
        const auto head = BuildFile(m, &headSize, false, &mediaSize);
        CLmMp4Head source;
        CLmMp4Head& into = j == 0 ? dest : source;
        ASSERT_EQ(into.AppendHeadData(head.data(), static_cast<int32_t>(head.size())), 1);
        ASSERT_EQ(into.CheckMp4Head(), 1) << into.GetLastError();
        into.SetFileSize(static_cast<uint32_t>(headSize + mediaSize));
        media += mediaSize;
        if (j > 0) {
            ASSERT_EQ(dest.MergeSegment(&source), 1) << "segment " << j << ": " << dest.GetLastError();
        }
    }
    EXPECT_LT(dest.GetHeadSize(), 2048u);
    EXPECT_EQ(dest.GetFileSize(), dest.GetHeadSize() + media);
    auto* stsz = dynamic_cast<CLmMp4StszAtom*>(dest.GetMovie()->GetTracks()[0]->FindChild("mdia/minf/stbl/stsz"));
    EXPECT_EQ(stsz->m_nSampleCount, 15 * kSamples);
    EXPECT_EQ(stsz->m_nUniformSize, 2u);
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
    // Destination without ctts, source with offsets that matter: the merged
    // track gets a ctts, offset 0 for the destination's samples.
    movies = Title({20, 20});
    for (size_t i = 0; i < 20; ++i) movies[1].tracks[0].ctsOffsets.push_back(static_cast<int32_t>((i % 3) * 512));
    r = MergeFiles(Files(movies));
    ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
    ExpectSamples(r.output, ByTrack(movies));
    auto* made = dynamic_cast<CLmMp4CttsAtom*>(r.dest->GetMovie()->GetTracks()[0]->FindChild("mdia/minf/stbl/ctts"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetSampleCount(), 40u);
    EXPECT_EQ(made->m_Entries[0].nSampleCount, 20u);
    EXPECT_EQ(made->m_Entries[0].nSampleOffset, 0u);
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
    // Segment 0's audio skips the encoder's priming; the segments after it
    // are cut from the same encode and skip nothing.
    std::vector<uint32_t> lengths(30, 25);
    auto movies = Title(lengths);
    for (auto& m : movies) {
        const uint64_t media = MediaDuration(m.tracks[1]);
        const int64_t priming = &m == &movies[0] ? 1024 : 0;
        m.tracks[1].edits = {{(media - static_cast<uint64_t>(priming)) * 1000 / 44100, priming}};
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
        for (auto& m : movies) {
            m.tracks[1].bRollGroup = true;
            m.tracks[1].nChannels = 1;
        }
        return movies;
    };
    auto extraTrack = [](Movie& m, const std::string& handler, const std::string& format) {
        Track t = m.tracks[1];
        t.handler = handler;
        t.format = format;
        t.nTrackId = 9;
        m.tracks.push_back(t);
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
        {"chunk ends beyond the media bytes", nullptr,
         [](std::vector<uint8_t>& bytes, CLmMp4Head& h) { h.SetFileSize(static_cast<uint32_t>(bytes.size() - 1)); }},
        {"other channel count (another encode)", [](Movie& m) { m.tracks[1].nChannels = 2; }, nullptr},
        {"fragmented source (mvex)", [](Movie& m) { m.bFragmented = true; }, nullptr},
        {"extra track with samples", [&](Movie& m) { extraTrack(m, "sbtl", "tx3g"); }, nullptr},
        {"two tracks match, neither by ID",
         [&](Movie& m) {
             extraTrack(m, "soun", "mp4a");
             m.tracks[1].nTrackId = 8;
         },
         nullptr},
        {"ctts shorter than the sample count", [](Movie& m) { m.tracks[0].ctsOffsets.assign(5, 512); }, nullptr},
        {"sdtp shorter than the sample count", [](Movie& m) { m.tracks[0].sdtp.assign(10, 0x18); }, nullptr},
        {"audio skips its own priming like segment 0 (independent encode)", [](Movie& m) {
             m.tracks[1].edits = {{500, 1024}};
         }, nullptr},
    };
    // The reason each case names (a part of it).
    const std::map<std::string, std::string> kWhy = {
        {"audio track missing", "no source track like segment 0 track 2 (soun mp4a)"},
        {"other format", "no source track like segment 0 track 1 (vide avc1)"},
        {"other media timescale", "mp4a decoder set-up"},
        {"sync sample beyond the track", "stss names a sample that does not exist"},
        {"sample group described differently", "sample group descriptions differ"},
        {"chunk offset outside the media bytes", "source chunk 1 lies outside its media bytes"},
        {"chunk ends beyond the media bytes", "source chunk 3 lies outside its media bytes"},
        {"other channel count (another encode)", "segments of different encodes cannot be joined"},
        {"fragmented source (mvex)", "source is a fragmented MP4"},
        {"extra track with samples", "source track 3 (sbtl tx3g) has samples but segment 0 has no such track"},
        {"two tracks match, neither by ID", "ambiguous pairing"},
        {"ctts shorter than the sample count", "ctts and stsz disagree on the sample count"},
        {"sdtp shorter than the sample count", "sdtp does not have one entry per sample"},
        {"audio skips its own priming like segment 0 (independent encode)", "encoder priming"},
    };
    // Segment 0 skips its audio priming: a source that does the same is a
    // separate encode (and refused), one that does not is cut from it.
    auto first = title()[0];
    first.tracks[1].edits = {{500, 1024}};
    const auto destFile = BuildFile(first);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dest = HeadOf(destFile);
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
        EXPECT_NE(dest->GetLastError().find(kWhy.at(c.name)), std::string::npos) << dest->GetLastError();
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
    // The merged sample size and sync tables alone take 8 bytes a sample.
    constexpr uint32_t kSamples = 9000000;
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
    EXPECT_EQ(dest->GetLastError(), "merged head would exceed 64 MiB");
    EXPECT_EQ(HeadBytes(*dest), before);
}

TEST(Mp4Merge, SixtyFourBitChunkOffsetsAreReadAndKept) {
    for (const std::vector<bool>& co64 : {std::vector<bool>{false, true}, std::vector<bool>{true, false}}) {
        auto movies = Title({20, 20});
        for (size_t j = 0; j < 2; ++j) movies[j].tracks[1].bCo64 = co64[j];
        const auto r = MergeFiles(Files(movies));
        ASSERT_TRUE(r.bOk) << r.dest->GetLastError();
        ExpectSamples(r.output, ByTrack(movies));
        EXPECT_EQ(r.dest->GetMovie()->GetTracks()[1]->FindChild("mdia/minf/stbl/co64") != nullptr, co64[0]);
    }
}

// A title of 4 GiB or more: every track moves to co64, the mdat header to its
// 64-bit form, and every offset lands where the layout puts it.
TEST(Mp4Merge, ATitleOfFourGiBOrMoreGetsSixtyFourBitOffsets) {
    const auto files = Files(Title({20, 20, 20}));
    constexpr uint32_t kSegmentSize = 0x70000000;  // 1.75 GiB: the media bytes run on past the samples
    auto dest = HeadOf(files[0]);
    dest->SetFileSize(kSegmentSize);
    const uint64_t h0 = dest->GetHeadSize();
    std::vector<std::vector<std::vector<uint64_t>>> offsets;  // per segment, per track
    std::vector<uint64_t> heads = {h0};
    auto offsetsOf = [](CLmMp4Head& h) {
        std::vector<std::vector<uint64_t>> all;
        for (auto* trak : h.GetMovie()->GetTracks()) {
            auto* stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/stco"));
            if (stco == nullptr) stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/co64"));
            all.push_back(stco->m_Values);
        }
        return all;
    };
    offsets.push_back(offsetsOf(*dest));
    for (size_t j = 1; j < files.size(); ++j) {
        auto src = HeadOf(files[j]);
        src->SetFileSize(kSegmentSize);
        heads.push_back(src->GetHeadSize());
        offsets.push_back(offsetsOf(*src));
        ASSERT_EQ(dest->MergeSegment(src.get()), 1) << dest->GetLastError();
    }
    const uint64_t h = dest->GetHeadSize();
    uint64_t media = 0;
    for (uint64_t hj : heads) media += kSegmentSize - hj;
    EXPECT_EQ(dest->GetFileSize(), h + media);
    EXPECT_GT(dest->GetFileSize(), 0x100000000ull);
    EXPECT_EQ(dest->GetMediaDataHeaderSize(), 16u);
    const auto merged = offsetsOf(*dest);
    for (size_t t = 0; t < 2; ++t) {
        std::vector<uint64_t> want;
        uint64_t before = 0;
        for (size_t j = 0; j < files.size(); ++j) {
            for (uint64_t v : offsets[j][t]) want.push_back(v - heads[j] + h + before);
            before += kSegmentSize - heads[j];
        }
        EXPECT_EQ(merged[t], want) << "track " << t;
        EXPECT_NE(dest->GetMovie()->GetTracks()[t]->FindChild("mdia/minf/stbl/co64"), nullptr);
    }
    // The head written out reads back as the same head.
    const auto bytes = HeadBytes(*dest);
    ASSERT_EQ(bytes.size(), h);
    CLmMp4Head again;
    ASSERT_EQ(again.AppendHeadData(bytes.data(), static_cast<int32_t>(bytes.size())), 1);
    ASSERT_EQ(again.CheckMp4Head(), 1) << again.GetLastError();
    EXPECT_EQ(again.GetHeadSize(), h);
    EXPECT_EQ(offsetsOf(again), merged);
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
