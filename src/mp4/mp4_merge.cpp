// Merging the head of one segment into the head of segment 0.
//
// Every merge runs in two phases: a plan that pairs the tracks, finds every
// atom, checks every precondition and works out exactly how many bytes the
// head grows by, without changing anything; and an apply step that cannot
// fail. A merge that is refused therefore leaves the destination as it was.
//
// Work per merge is proportional to the source's tables plus the number of
// destination tracks: what would otherwise be recounted over the growing
// destination tables (its media end, its sample group coverage, the checks
// of its own tables) is kept per track in a tally.
#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "log/debug_log.h"
#include "mp4/mp4_codec_setup.h"
#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"

namespace lmvod {

namespace {

__extension__ typedef unsigned __int128 Mp4U128;
__extension__ typedef __int128 Mp4I128;

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

template <typename T>
T* Find(CLmMp4ContainerAtom* trak, const char* path) {
    return dynamic_cast<T*>(trak->FindChild(std::string_view(path)));
}

// value * to / from, rounded down; from != 0.
uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from) {
    return static_cast<uint64_t>(static_cast<Mp4U128>(value) * to / from);
}

uint32_t HandlerType(CLmMp4ContainerAtom* trak) {
    auto* hdlr = Find<CLmMp4HdlrAtom>(trak, "mdia/hdlr");
    return hdlr != nullptr ? hdlr->m_nHandlerType : 0;
}

uint32_t TrackId(CLmMp4ContainerAtom* trak) {
    auto* tkhd = Find<CLmMp4TimedHeaderAtom>(trak, "tkhd");
    return tkhd != nullptr ? tkhd->GetTrackId() : 0;
}

uint64_t SampleCount(CLmMp4ContainerAtom* trak) {
    auto* stsz = Find<CLmMp4StszAtom>(trak, "mdia/minf/stbl/stsz");
    return stsz != nullptr ? stsz->m_nSampleCount : 0;
}

// Timed text: samples that show for a while and leave gaps, so a segment's
// samples need not cover the segment. Such a track is placed on the movie's
// timeline segment by segment instead of being run on back to back.
bool IsSparse(CLmMp4ContainerAtom* trak) {
    const uint32_t h = HandlerType(trak);
    return h == Mp4Type("sbtl") || h == Mp4Type("text") || h == Mp4Type("subt");
}

std::string TrackName(const char* which, size_t index, CLmMp4ContainerAtom* trak) {
    std::string s = std::string(which) + " track " + std::to_string(index + 1);
    const uint32_t h = HandlerType(trak);
    auto* stsd = Find<CLmMp4StsdAtom>(trak, "mdia/minf/stbl/stsd");
    s += " (" + (h != 0 ? Mp4TypeText(h) : std::string("no handler"));
    if (stsd != nullptr && !stsd->m_Entries.empty()) s += " " + Mp4TypeText(stsd->m_Entries[0].nFormat);
    return s + ")";
}

// Where the presentation of a track begins, from its edit list: the movie
// time of the leading empty edits and the media time of the first edit
// that shows media. No edit list: both 0.
struct EditStart {
    uint64_t nEmpty = 0;     // movie timescale
    int64_t nMediaTime = 0;  // media timescale
};
EditStart StartOfEdits(CLmMp4ContainerAtom* trak) {
    EditStart s;
    auto* elst = Find<CLmMp4ElstAtom>(trak, "edts/elst");
    if (elst == nullptr) return s;
    for (const auto& e : elst->m_Entries) {
        if (e.nMediaTime < 0) {
            s.nEmpty += e.nSegmentDuration;
            continue;
        }
        s.nMediaTime = e.nMediaTime;
        break;
    }
    return s;
}

// Media time an audio track's edit list skips at its start: the encoder's
// priming samples, in a track without composition offsets.
int64_t PrimingOf(CLmMp4ContainerAtom* trak) {
    if (HandlerType(trak) != Mp4Type("soun") || trak->FindChild("mdia/minf/stbl/ctts") != nullptr) return 0;
    return std::max<int64_t>(0, StartOfEdits(trak).nMediaTime);
}

// A movie made of fragments: its samples are described in moof atoms, not in
// the moov's sample tables.
bool IsFragmented(const CLmMp4File& file) {
    for (const auto& atom : file.GetTopLevelAtoms()) {
        if (atom->GetType() == Mp4Type("moof")) return true;
    }
    const CLmMp4Movie* movie = file.GetMovie();
    return movie != nullptr && movie->GetMoovAtom()->FindChild(Mp4Type("mvex")) != nullptr;
}

bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

uint16_t Language(CLmMp4ContainerAtom* trak) {
    auto* mdhd = Find<CLmMp4TimedHeaderAtom>(trak, "mdia/mdhd");
    return mdhd != nullptr ? mdhd->GetLanguage() : 0;
}

// Tracks of one kind: same handler, same number of sample descriptions,
// same sample entry format at every index, same language.
bool SameKind(CLmMp4ContainerAtom* a, CLmMp4ContainerAtom* b) {
    return CLmMp4Head::HasSameSampleDescriptions(a, b) == 1 && Language(a) == Language(b);
}

// The one track pairing that the merge and every check use. Every
// destination track gets the source track of its kind (and language) whose
// decoder set-up is the same: the one with the same track ID when there is one, else the
// only such track; several candidates without a same-ID one are ambiguous.
// A source track with samples that no destination track takes refuses the
// pairing too, so that no track is dropped silently.
bool PairTracks(const std::vector<CLmMp4ContainerAtom*>& dest, const std::vector<CLmMp4ContainerAtom*>& src,
                std::vector<CLmMp4ContainerAtom*>* pairs, std::string* error) {
    pairs->assign(dest.size(), nullptr);
    std::vector<bool> taken(src.size(), false);
    std::vector<std::vector<size_t>> candidates(dest.size());
    for (size_t t = 0; t < dest.size(); ++t) {
        const auto setupT = Mp4CodecSetupOfTrack(dest[t]);
        std::string differs;
        for (size_t s = 0; s < src.size(); ++s) {
            if (!SameKind(dest[t], src[s])) continue;
            const std::string why = Mp4CompareCodecSetup(setupT, Mp4CodecSetupOfTrack(src[s]));
            if (why.empty()) {
                candidates[t].push_back(s);
            } else if (differs.empty()) {
                differs = TrackName("source", s, src[s]) + ": " + why + " from " + TrackName("segment 0", t, dest[t]) +
                          "; segments of different encodes cannot be joined";
            }
        }
        if (candidates[t].empty()) {
            return Fail(error, !differs.empty() ? differs
                                                : "no source track like " + TrackName("segment 0", t, dest[t]));
        }
    }
    // Same track ID first, then the only candidate left.
    for (size_t t = 0; t < dest.size(); ++t) {
        for (size_t s : candidates[t]) {
            if (!taken[s] && TrackId(src[s]) == TrackId(dest[t])) {
                (*pairs)[t] = src[s];
                taken[s] = true;
                break;
            }
        }
    }
    for (size_t t = 0; t < dest.size(); ++t) {
        if ((*pairs)[t] != nullptr) continue;
        std::vector<size_t> left;
        for (size_t s : candidates[t]) {
            if (!taken[s]) left.push_back(s);
        }
        if (left.empty()) return Fail(error, "no source track left for " + TrackName("segment 0", t, dest[t]));
        if (left.size() > 1) {
            return Fail(error, "ambiguous pairing: " + TrackName("source", left[0], src[left[0]]) + " and " +
                                   TrackName("source", left[1], src[left[1]]) + " both match " +
                                   TrackName("segment 0", t, dest[t]) + " and neither has its track ID");
        }
        (*pairs)[t] = src[left[0]];
        taken[left[0]] = true;
    }
    for (size_t s = 0; s < src.size(); ++s) {
        if (!taken[s] && SampleCount(src[s]) > 0)
            return Fail(error, TrackName("source", s, src[s]) + " has samples but segment 0 has no such track");
    }
    return true;
}

// Everything one track pair needs, found and checked before any change.
struct TrackPlan {
    CLmMp4ContainerAtom* T = nullptr;
    CLmMp4ContainerAtom* S = nullptr;
    CLmMp4Head::TrackTally* tally = nullptr;
    CLmMp4ContainerAtom* tStbl = nullptr;
    CLmMp4TimedHeaderAtom* tTkhd = nullptr;
    CLmMp4TimedHeaderAtom* tMdhd = nullptr;
    CLmMp4SttsAtom* tStts = nullptr;
    CLmMp4SttsAtom* sStts = nullptr;
    CLmMp4CttsAtom* tCtts = nullptr;
    CLmMp4CttsAtom* sCtts = nullptr;
    bool bMakeCtts = false;  // T has none, S has offsets that matter
    CLmMp4ChunkOffsetAtom* tStco = nullptr;
    CLmMp4ChunkOffsetAtom* sStco = nullptr;
    CLmMp4StscAtom* tStsc = nullptr;
    CLmMp4StscAtom* sStsc = nullptr;
    CLmMp4StszAtom* tStsz = nullptr;
    CLmMp4StszAtom* sStsz = nullptr;
    CLmMp4StssAtom* tStss = nullptr;
    CLmMp4StssAtom* sStss = nullptr;
    CLmMp4ElstAtom* tElst = nullptr;
    CLmMp4SdtpAtom* tSdtp = nullptr;
    CLmMp4SdtpAtom* sSdtp = nullptr;
    // Each destination sbgp with the source's sbgp of the same grouping (or null).
    std::vector<std::pair<CLmMp4SbgpAtom*, CLmMp4SbgpAtom*>> groups;
    uint64_t nSamplesT = 0;  // N
    uint64_t nSamplesS = 0;
    // Sparse tracks: the last stts entries from index nTailFrom on are
    // replaced by tail, so that the destination's samples end where the
    // source segment starts.
    size_t nTailFrom = 0;
    std::vector<Mp4TimeToSampleEntry> tail;
    uint64_t nMediaEndAfter = 0;  // destination media end once merged
    uint64_t nSourceDuration = 0;  // sum of the source's sample durations
    uint64_t nMdhdGrown = 0;  // mdhd grown by what the source adds
    uint64_t nMdhdAfter = 0;  // at least the samples' total
    uint64_t nTkhdAfter = 0;
    uint64_t nLastEditAfter = 0;  // with an edit list: its last edit's duration
    // Exactly how many bytes applying this plan adds to the head (with the
    // chunk offset table in its present form).
    uint64_t nGrowth = 0;
};

// The durations of a stts table from entry index from on, rewritten so that
// they add up to target (shorter: the last samples lose time, down to 0;
// longer: the last sample gains it). False when that cannot be said in
// 32-bit durations or the table has no sample.
bool RetimeTail(const std::vector<Mp4TimeToSampleEntry>& entries, uint64_t end, uint64_t target, size_t* from,
                std::vector<Mp4TimeToSampleEntry>* tail) {
    tail->clear();
    size_t last = entries.size();
    while (last > 0 && entries[last - 1].nSampleCount == 0) --last;
    if (last == 0) return false;
    if (target >= end) {
        const Mp4TimeToSampleEntry e = entries[last - 1];
        const uint64_t longer = uint64_t{e.nSampleDelta} + (target - end);
        if (longer > kMax32) return false;
        *from = last - 1;
        if (e.nSampleCount > 1) tail->push_back({e.nSampleCount - 1, e.nSampleDelta});
        tail->push_back({1, static_cast<uint32_t>(longer)});
        return true;
    }
    // Shorter: walk back over runs, taking whole samples down to 0 and one
    // sample part way. Built in reverse, then turned around.
    uint64_t cut = end - target;
    size_t i = last;
    std::vector<Mp4TimeToSampleEntry> rev;
    while (cut > 0 && i > 0) {
        const Mp4TimeToSampleEntry e = entries[--i];
        if (e.nSampleDelta == 0 || e.nSampleCount == 0) {
            rev.push_back(e);
            continue;
        }
        const uint64_t whole = std::min<uint64_t>(e.nSampleCount, cut / e.nSampleDelta);
        cut -= whole * e.nSampleDelta;
        uint32_t keep = e.nSampleCount - static_cast<uint32_t>(whole);
        if (whole > 0) rev.push_back({static_cast<uint32_t>(whole), 0});
        if (keep > 0 && cut > 0) {
            rev.push_back({1, static_cast<uint32_t>(e.nSampleDelta - cut)});
            cut = 0;
            --keep;
        }
        if (keep > 0) rev.push_back({keep, e.nSampleDelta});
    }
    if (cut > 0) return false;  // the table lasts less than the cut (its end was not its samples')
    *from = i;
    tail->assign(rev.rbegin(), rev.rend());
    return true;
}

// Appending run e to a table whose last run is back (or none): 1 when it
// makes a new entry, 0 when it joins the last one.
bool JoinsRun(const Mp4TimeToSampleEntry* back, const Mp4TimeToSampleEntry& e) {
    return back != nullptr && back->nSampleDelta == e.nSampleDelta &&
           uint64_t{back->nSampleCount} + e.nSampleCount <= kMax32;
}

// Sample sizes of the chunks of a track, against the media bytes of its
// file: every chunk must start and end inside [mediaStart, mediaEnd).
bool CheckChunks(const char* which, CLmMp4StscAtom* stsc, CLmMp4StszAtom* stsz, CLmMp4ChunkOffsetAtom* stco,
                 uint64_t mediaStart, uint64_t mediaEnd, std::string* error) {
    uint64_t sample = 1;
    const auto& runs = stsc->m_Entries;
    for (size_t i = 0; i < runs.size(); ++i) {
        const uint64_t first = runs[i].nFirstChunk;
        const uint64_t next = i + 1 < runs.size() ? runs[i + 1].nFirstChunk : stco->m_Values.size() + 1;
        for (uint64_t chunk = first; chunk < next; ++chunk) {
            const uint64_t at = stco->m_Values[chunk - 1];
            uint64_t bytes = 0;
            if (stsz->m_nUniformSize != 0) {
                bytes = uint64_t{runs[i].nSamplesPerChunk} * stsz->m_nUniformSize;
                sample += runs[i].nSamplesPerChunk;
            } else {
                for (uint32_t k = 0; k < runs[i].nSamplesPerChunk; ++k) bytes += stsz->m_Sizes[sample++ - 1];
            }
            if (at < mediaStart || at >= mediaEnd || bytes > mediaEnd - at)
                return Fail(error, std::string(which) + " chunk " + std::to_string(chunk) +
                                       " lies outside its media bytes");
        }
    }
    return true;
}

// A sample table must describe one sample count throughout, its
// sample-to-chunk runs must cover exactly its chunks, and its optional
// tables must have one entry per sample.
bool CheckSampleTable(const char* which, CLmMp4ContainerAtom* trak, uint64_t mediaStart, uint64_t mediaEnd,
                      std::string* error) {
    auto* stts = Find<CLmMp4SttsAtom>(trak, "mdia/minf/stbl/stts");
    auto* stsz = Find<CLmMp4StszAtom>(trak, "mdia/minf/stbl/stsz");
    auto* stsc = Find<CLmMp4StscAtom>(trak, "mdia/minf/stbl/stsc");
    auto* stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/stco"));
    if (stco == nullptr) stco = Find<CLmMp4ChunkOffsetAtom>(trak, "mdia/minf/stbl/co64");
    auto* stsd = Find<CLmMp4StsdAtom>(trak, "mdia/minf/stbl/stsd");
    const std::string w = std::string(which) + " track: ";
    if (stts == nullptr || stsz == nullptr || stsc == nullptr || stco == nullptr || stsd == nullptr)
        return Fail(error, w + "sample table without stts, stsz, stsc, stsd or chunk offsets (stco/co64)");
    const uint64_t n = stsz->m_nSampleCount;
    if (stts->GetSampleCount() != n) return Fail(error, w + "stts and stsz disagree on the sample count");
    uint64_t inChunks = 0;
    if (!stsc->CountSamples(stco->m_Values.size(), &inChunks) || inChunks != n)
        return Fail(error, w + "stsc does not describe its chunks and samples");
    for (const auto& e : stsc->m_Entries) {
        if (e.nSampleDescriptionIndex == 0 || e.nSampleDescriptionIndex > stsd->m_Entries.size())
            return Fail(error, w + "stsc names a sample description that does not exist");
    }
    if (auto* ctts = Find<CLmMp4CttsAtom>(trak, "mdia/minf/stbl/ctts"); ctts != nullptr && ctts->GetSampleCount() != n)
        return Fail(error, w + "ctts and stsz disagree on the sample count");
    if (auto* sdtp = Find<CLmMp4SdtpAtom>(trak, "mdia/minf/stbl/sdtp"); sdtp != nullptr && sdtp->m_Flags.size() != n)
        return Fail(error, w + "sdtp does not have one entry per sample");
    if (auto* stss = Find<CLmMp4StssAtom>(trak, "mdia/minf/stbl/stss")) {
        for (uint32_t v : stss->m_Values) {
            if (v == 0 || v > n) return Fail(error, w + "stss names a sample that does not exist");
        }
    }
    return CheckChunks(which, stsc, stsz, stco, mediaStart, mediaEnd, error);
}

// The sample groups of a sample table by grouping type (and parameter).
using GroupKey = std::pair<uint32_t, uint32_t>;
std::map<GroupKey, CLmMp4SbgpAtom*> SampleGroups(CLmMp4ContainerAtom* stbl) {
    std::map<GroupKey, CLmMp4SbgpAtom*> groups;
    for (const auto& child : stbl->GetChildren()) {
        if (auto* sbgp = dynamic_cast<CLmMp4SbgpAtom*>(child.get()))
            groups.emplace(GroupKey{sbgp->m_nGroupingType, sbgp->m_nGroupingTypeParameter}, sbgp);
    }
    return groups;
}
std::map<uint32_t, CLmMp4SgpdAtom*> GroupDescriptions(CLmMp4ContainerAtom* stbl) {
    std::map<uint32_t, CLmMp4SgpdAtom*> descriptions;
    for (const auto& child : stbl->GetChildren()) {
        if (auto* sgpd = dynamic_cast<CLmMp4SgpdAtom*>(child.get())) descriptions.emplace(sgpd->m_nGroupingType, sgpd);
    }
    return descriptions;
}

CLmMp4ChunkOffsetAtom* ChunkOffsets(CLmMp4ContainerAtom* trak) {
    if (auto* stco = Find<CLmMp4ChunkOffsetAtom>(trak, "mdia/minf/stbl/stco")) return stco;
    return Find<CLmMp4ChunkOffsetAtom>(trak, "mdia/minf/stbl/co64");
}

// Where and how the source segment lands in the destination's movie.
struct MergeContext {
    uint64_t nHeadSizeD = 0;
    uint64_t nFileSizeD = 0;
    uint64_t nHeadSizeS = 0;
    uint64_t nFileSizeS = 0;
    uint32_t nMovieTimeScale = 0;
    // Movie time at which the source segment starts, from the destination's
    // first continuous track; absent when every track is sparse.
    bool bHasStart = false;
    uint64_t nSegmentStart = 0;
};

bool PlanTrack(TrackPlan& p, const MergeContext& c, std::string* error) {
    CLmMp4ContainerAtom* T = p.T;
    CLmMp4ContainerAtom* S = p.S;
    p.tTkhd = Find<CLmMp4TimedHeaderAtom>(T, "tkhd");
    if (p.tTkhd == nullptr || Find<CLmMp4TimedHeaderAtom>(S, "tkhd") == nullptr) return Fail(error, "track without tkhd");
    p.tMdhd = Find<CLmMp4TimedHeaderAtom>(T, "mdia/mdhd");
    auto* sMdhd = Find<CLmMp4TimedHeaderAtom>(S, "mdia/mdhd");
    if (p.tMdhd == nullptr || sMdhd == nullptr) return Fail(error, "track without mdhd");
    if (p.tMdhd->GetTimeScale() == 0 || p.tMdhd->GetTimeScale() != sMdhd->GetTimeScale())
        return Fail(error, "media timescales differ or are zero");
    p.tStbl = Find<CLmMp4ContainerAtom>(T, "mdia/minf/stbl");
    auto* sStbl = Find<CLmMp4ContainerAtom>(S, "mdia/minf/stbl");
    if (p.tStbl == nullptr || sStbl == nullptr) return Fail(error, "track without stbl");
    // The destination's own tables are checked once, at its first merge;
    // after that they are what earlier merges made of checked tables.
    if (!p.tally->bChecked && !CheckSampleTable("destination", T, c.nHeadSizeD, c.nFileSizeD, error))
        return false;
    if (!CheckSampleTable("source", S, c.nHeadSizeS, c.nFileSizeS, error)) return false;
    p.tStts = Find<CLmMp4SttsAtom>(T, "mdia/minf/stbl/stts");
    p.sStts = Find<CLmMp4SttsAtom>(S, "mdia/minf/stbl/stts");
    p.tCtts = Find<CLmMp4CttsAtom>(T, "mdia/minf/stbl/ctts");
    p.sCtts = Find<CLmMp4CttsAtom>(S, "mdia/minf/stbl/ctts");
    if (p.tCtts != nullptr && p.sCtts == nullptr)
        return Fail(error, "destination track has ctts, source track has none");
    if (p.tCtts == nullptr && p.sCtts != nullptr) {
        for (const auto& e : p.sCtts->m_Entries) {
            if (e.nSampleCount != 0 && e.nSampleOffset != 0) p.bMakeCtts = true;
        }
    }
    p.tStco = ChunkOffsets(T);
    p.sStco = ChunkOffsets(S);
    p.tStsc = Find<CLmMp4StscAtom>(T, "mdia/minf/stbl/stsc");
    p.sStsc = Find<CLmMp4StscAtom>(S, "mdia/minf/stbl/stsc");
    p.tStsz = Find<CLmMp4StszAtom>(T, "mdia/minf/stbl/stsz");
    p.sStsz = Find<CLmMp4StszAtom>(S, "mdia/minf/stbl/stsz");
    p.nSamplesT = p.tStsz->m_nSampleCount;
    p.nSamplesS = p.sStsz->m_nSampleCount;
    if (p.nSamplesT + p.nSamplesS > kMax32) return Fail(error, "too many samples in one track");
    if (p.tStco->m_Values.size() + p.sStco->m_Values.size() > kMax32) return Fail(error, "too many chunks in one track");
    p.tStss = Find<CLmMp4StssAtom>(T, "mdia/minf/stbl/stss");
    p.sStss = Find<CLmMp4StssAtom>(S, "mdia/minf/stbl/stss");
    p.tSdtp = Find<CLmMp4SdtpAtom>(T, "mdia/minf/stbl/sdtp");
    p.sSdtp = Find<CLmMp4SdtpAtom>(S, "mdia/minf/stbl/sdtp");

    // Segments encoded one by one each carry their own encoder priming,
    // skipped by their own edit list; run on back to back, the priming would
    // play at every boundary. Segments cut from one encode start where the
    // last one stopped and skip no priming of their own.
    const int64_t priming = PrimingOf(T);
    if (priming > 0 && PrimingOf(S) == priming)
        return Fail(error, "source audio track skips " + std::to_string(priming) +
                               " units of encoder priming like segment 0 does: segments encoded one by one, not "
                               "cut from one encode, cannot be joined");

    // Edit list: only a last edit that plays media at normal rate can grow.
    if (T->FindChild("edts") != nullptr) {
        p.tElst = Find<CLmMp4ElstAtom>(T, "edts/elst");
        if (p.tElst != nullptr) {
            if (p.tElst->m_Entries.empty()) return Fail(error, "destination edit list has no entry to extend");
            const auto& last = p.tElst->m_Entries.back();
            if (last.nMediaTime < 0 || last.nRateInteger != 1 || last.nRateFraction != 0)
                return Fail(error, "destination edit list ends in an edit that cannot be extended");
        }
    }

    // Durations come from the samples: the destination's media grows by the
    // durations of the samples the source adds, whatever its mdhd says.
    const uint32_t mediaScale = p.tMdhd->GetTimeScale();
    p.nSourceDuration = p.sStts->GetTotalDuration();
    const uint64_t endBefore = p.tally->nMediaEnd;
    uint64_t endAtSource = endBefore;
    p.nTailFrom = p.tStts->m_Entries.size();
    if (IsSparse(T) && c.bHasStart) {
        // The source's samples start where the source segment starts in the
        // movie: media time of that movie time through T's first edits.
        const EditStart start = StartOfEdits(T);
        const uint64_t sinceEdits = c.nSegmentStart > start.nEmpty ? c.nSegmentStart - start.nEmpty : 0;
        endAtSource = static_cast<uint64_t>(start.nMediaTime) + Rescale(sinceEdits, mediaScale, c.nMovieTimeScale);
        if (endAtSource != endBefore &&
            !RetimeTail(p.tStts->m_Entries, endBefore, endAtSource, &p.nTailFrom, &p.tail))
            return Fail(error, "sparse destination track cannot be placed on the movie's timeline (no sample to "
                               "stretch, or a gap beyond 32-bit durations)");
    }
    p.nMediaEndAfter = endAtSource + p.nSourceDuration;
    const uint64_t mdhdBefore = p.tMdhd->GetDuration();
    const uint64_t mdhdAtSource = mdhdBefore + endAtSource >= endBefore ? mdhdBefore + endAtSource - endBefore : 0;
    // The media lasts at least as long as its samples, even where segment
    // 0's own mdhd said less; the last edit grows by what the source adds.
    p.nMdhdGrown = mdhdAtSource + p.nSourceDuration;
    p.nMdhdAfter = std::max(p.nMdhdGrown, p.nMediaEndAfter);

    // Exact growth of the head.
    uint64_t growth = 0;
    if (p.tElst != nullptr) {
        // The last edit grows with the media duration, in the movie
        // timescale; converting running totals keeps rounding from adding up.
        // (A sparse track's edit may shrink; it stops at 0.)
        const Mp4I128 duration = Mp4I128{p.tElst->m_Entries.back().nSegmentDuration} +
                                 Rescale(p.nMdhdGrown, c.nMovieTimeScale, mediaScale) -
                                 Rescale(mdhdBefore, c.nMovieTimeScale, mediaScale);
        p.nLastEditAfter = duration < 0 ? 0
                           : duration > Mp4I128{std::numeric_limits<uint64_t>::max()}
                               ? std::numeric_limits<uint64_t>::max()
                               : static_cast<uint64_t>(duration);
        uint64_t total = p.nLastEditAfter;
        for (size_t i = 0; i + 1 < p.tElst->m_Entries.size(); ++i) total += p.tElst->m_Entries[i].nSegmentDuration;
        p.nTkhdAfter = total;
        if (p.tElst->GetVersion() == 0 && p.nLastEditAfter > kMax32) growth += 8 * p.tElst->m_Entries.size();
    } else {
        p.nTkhdAfter = p.tTkhd->GetDuration() + Rescale(p.nMdhdGrown, c.nMovieTimeScale, mediaScale) -
                       std::min(p.tTkhd->GetDuration(), Rescale(mdhdBefore, c.nMovieTimeScale, mediaScale));
    }
    growth += p.tTkhd->GrowthForDuration(p.nTkhdAfter) + p.tMdhd->GrowthForDuration(p.nMdhdAfter);
    // stts: the retimed tail, then the source's runs, each joining the last
    // run when the durations are equal.
    {
        const auto& entries = p.tStts->m_Entries;
        int64_t count = static_cast<int64_t>(p.nTailFrom) + static_cast<int64_t>(p.tail.size());
        Mp4TimeToSampleEntry back{};
        bool hasBack = false;
        if (!p.tail.empty()) {
            back = p.tail.back();
            hasBack = true;
        } else if (p.nTailFrom > 0) {
            back = entries[p.nTailFrom - 1];
            hasBack = true;
        }
        for (const auto& e : p.sStts->m_Entries) {
            if (e.nSampleCount == 0) continue;
            if (JoinsRun(hasBack ? &back : nullptr, e)) {
                back.nSampleCount += e.nSampleCount;
            } else {
                back = e;
                hasBack = true;
                ++count;
            }
        }
        growth += static_cast<uint64_t>(8 * (count - static_cast<int64_t>(entries.size())));
    }
    if (p.tCtts != nullptr) growth += 8 * p.sCtts->m_Entries.size();
    if (p.bMakeCtts) growth += 16 + 8 * ((p.nSamplesT > 0 ? 1 : 0) + p.sCtts->m_Entries.size());
    growth += 12 * p.sStsc->m_Entries.size();
    {
        const CLmMp4StszAtom* t = p.tStsz;
        const CLmMp4StszAtom* s = p.sStsz;
        const bool staysUniform = t->m_nUniformSize != 0 && (s->m_nUniformSize == t->m_nUniformSize || s->m_nSampleCount == 0);
        const bool becomesUniform = t->m_nSampleCount == 0 && s->m_nUniformSize != 0;
        if (!staysUniform && !becomesUniform) growth += 4 * ((t->m_nUniformSize != 0 ? p.nSamplesT : 0) + p.nSamplesS);
    }
    growth += (p.tStco->IsLarge() ? 8 : 4) * p.sStco->m_Values.size();
    if (p.tStss != nullptr) {
        growth += 4 * (p.sStss != nullptr ? p.sStss->m_Values.size() : p.nSamplesS);
    } else if (p.sStss != nullptr) {
        growth += 16 + 4 * (p.nSamplesT + p.sStss->m_Values.size());
    }
    if (p.tSdtp != nullptr) growth += p.nSamplesS;

    // Sample groups: source indices refer to the source's sgpd, which must
    // then say exactly what the destination's says.
    const auto sourceGroups = SampleGroups(sStbl);
    const auto tDescriptions = GroupDescriptions(p.tStbl);
    const auto sDescriptions = GroupDescriptions(sStbl);
    for (const auto& [key, tg] : SampleGroups(p.tStbl)) {
        auto it = sourceGroups.find(key);
        CLmMp4SbgpAtom* sg = it != sourceGroups.end() ? it->second : nullptr;
        auto covered = p.tally->groupCovered.find(tg);
        uint64_t tCovered = 0;
        if (covered == p.tally->groupCovered.end()) {
            for (const auto& e : tg->m_Entries) tCovered += e.nSampleCount;
            if (tCovered > p.nSamplesT) return Fail(error, "destination sbgp covers more samples than the track has");
        } else {
            tCovered = covered->second;
        }
        uint64_t sCovered = 0;
        if (sg != nullptr) {
            auto td = tDescriptions.find(key.first);
            auto sd = sDescriptions.find(key.first);
            const bool tHas = td != tDescriptions.end();
            const bool sHas = sd != sDescriptions.end();
            if (tHas != sHas || (tHas && !td->second->SaysTheSameAs(*sd->second)))
                return Fail(error, "sample group descriptions differ between the segments");
            for (const auto& e : sg->m_Entries) sCovered += e.nSampleCount;
            if (sCovered > p.nSamplesS) return Fail(error, "source sbgp covers more samples than the track has");
        }
        // Entries the apply step adds: runs join the last one of the same index.
        uint64_t added = 0;
        bool hasBack = !tg->m_Entries.empty();
        uint32_t backIndex = hasBack ? tg->m_Entries.back().nGroupDescriptionIndex : 0;
        auto append = [&](uint64_t count, uint32_t index) {
            if (count == 0) return;
            if (!hasBack || backIndex != index) ++added;
            hasBack = true;
            backIndex = index;
        };
        append(p.nSamplesT - tCovered, 0);
        if (sg != nullptr) {
            for (const auto& e : sg->m_Entries) append(e.nSampleCount, e.nGroupDescriptionIndex);
        }
        append(p.nSamplesS - sCovered, 0);
        growth += 8 * added;
        p.groups.emplace_back(tg, sg);
    }
    p.nGrowth = growth;
    return true;
}

// Applies one planned track pair. headSizeD and mediaSizeBeforeMerge are the
// destination's values before this merge; the chunk offsets of T are left as
// offsets from the start of the merged media bytes, still without the new
// head size.
void ApplyTrack(const TrackPlan& p, uint64_t headSizeD, uint64_t mediaSizeBeforeMerge, uint64_t headSizeS) {
    p.tMdhd->SetDuration(p.nMdhdAfter);
    if (p.tElst != nullptr) {
        p.tElst->m_Entries.back().nSegmentDuration = p.nLastEditAfter;
        p.tElst->FitVersion();
        p.tElst->ReportChange();
    }
    p.tTkhd->SetDuration(p.nTkhdAfter);

    // stts: the retimed tail, then the source's runs.
    auto& runs = p.tStts->m_Entries;
    runs.resize(p.nTailFrom);
    runs.insert(runs.end(), p.tail.begin(), p.tail.end());
    for (const auto& e : p.sStts->m_Entries) {
        if (e.nSampleCount == 0) continue;
        if (JoinsRun(runs.empty() ? nullptr : &runs.back(), e)) {
            runs.back().nSampleCount += e.nSampleCount;
        } else {
            runs.push_back(e);
        }
    }
    p.tStts->ReportChange();
    p.tally->nMediaEnd = p.nMediaEndAfter;

    // ctts: appended when the destination has one; made (offset 0 for the
    // destination's samples) when only the source's offsets matter.
    CLmMp4CttsAtom* ctts = p.tCtts;
    if (p.bMakeCtts) {
        auto made = std::make_unique<CLmMp4CttsAtom>(Mp4Type("ctts"), 0, 0);
        ctts = made.get();
        if (p.nSamplesT > 0) ctts->m_Entries.push_back({static_cast<uint32_t>(p.nSamplesT), 0});
        p.tStbl->InsertChildAfter(std::move(made), Mp4Type("stts"));
    }
    if (ctts != nullptr) {
        ctts->m_Entries.insert(ctts->m_Entries.end(), p.sCtts->m_Entries.begin(), p.sCtts->m_Entries.end());
        ctts->RaiseVersion(p.sCtts->GetVersion());
        ctts->ReportChange();
    }

    // stsc: the source's runs, renumbered to follow the destination's chunks.
    const uint32_t chunksT = static_cast<uint32_t>(p.tStco->m_Values.size());
    for (const auto& e : p.sStsc->m_Entries) {
        p.tStsc->m_Entries.push_back({chunksT + e.nFirstChunk, e.nSamplesPerChunk, e.nSampleDescriptionIndex});
    }
    p.tStsc->ReportChange();

    // stsz
    CLmMp4StszAtom* t = p.tStsz;
    const CLmMp4StszAtom* s = p.sStsz;
    if (t->m_nUniformSize != 0 && (s->m_nUniformSize == t->m_nUniformSize || s->m_nSampleCount == 0)) {
        t->m_nSampleCount += s->m_nSampleCount;
    } else if (t->m_nSampleCount == 0 && s->m_nUniformSize != 0) {
        t->m_nUniformSize = s->m_nUniformSize;
        t->m_nSampleCount = s->m_nSampleCount;
        t->m_Sizes.clear();
    } else {
        if (t->m_nUniformSize != 0) {
            t->m_Sizes.assign(t->m_nSampleCount, t->m_nUniformSize);
            t->m_nUniformSize = 0;
        }
        t->m_Sizes.reserve(t->m_Sizes.size() + s->m_nSampleCount);
        for (uint32_t k = 1; k <= s->m_nSampleCount; ++k) t->m_Sizes.push_back(s->GetSampleSize(k));
        t->m_nSampleCount = static_cast<uint32_t>(t->m_Sizes.size());
    }
    t->ReportChange();

    // Chunk offsets: destination chunks relative to the media start, then
    // the source's behind the destination's media bytes.
    auto& offsets = p.tStco->m_Values;
    for (uint64_t& v : offsets) v -= headSizeD;
    offsets.reserve(offsets.size() + p.sStco->m_Values.size());
    for (uint64_t v : p.sStco->m_Values) offsets.push_back(v - headSizeS + mediaSizeBeforeMerge);
    p.tStco->ReportChange();

    // stss: sync samples of the source, numbered on. A track without a sync
    // table has only sync samples: a destination without one gets a table
    // listing all of its samples when the source has non-sync ones, and a
    // source without one contributes all of its samples.
    const uint32_t n = static_cast<uint32_t>(p.nSamplesT);
    if (p.tStss != nullptr || p.sStss != nullptr) {
        CLmMp4StssAtom* stss = p.tStss;
        if (stss == nullptr) {
            auto made = std::make_unique<CLmMp4StssAtom>(Mp4Type("stss"), 0, 0);
            stss = made.get();
            for (uint32_t k = 1; k <= n; ++k) stss->m_Values.push_back(k);
            const uint32_t after = ctts != nullptr ? Mp4Type("ctts") : Mp4Type("stts");
            p.tStbl->InsertChildAfter(std::move(made), after);
        }
        if (p.sStss != nullptr) {
            for (uint32_t v : p.sStss->m_Values) stss->m_Values.push_back(v + n);
        } else {
            for (uint64_t k = 1; k <= p.nSamplesS; ++k) stss->m_Values.push_back(static_cast<uint32_t>(k + n));
        }
        stss->ReportChange();
    }

    // sdtp: one entry per sample; unknown (0) where the source has none.
    if (p.tSdtp != nullptr) {
        auto& flags = p.tSdtp->m_Flags;
        if (p.sSdtp != nullptr) {
            flags.insert(flags.end(), p.sSdtp->m_Flags.begin(), p.sSdtp->m_Flags.end());
        } else {
            flags.resize(flags.size() + p.nSamplesS, 0);
        }
        p.tSdtp->ReportChange();
    }

    // sbgp: runs cover every destination sample first (index 0: no group),
    // then the source's runs, then no group for any source sample left.
    for (const auto& group : p.groups) {
        CLmMp4SbgpAtom* tg = group.first;
        const CLmMp4SbgpAtom* sg = group.second;
        auto append = [&](uint64_t count, uint32_t index) {
            if (count == 0) return;
            auto& entries = tg->m_Entries;
            if (!entries.empty() && entries.back().nGroupDescriptionIndex == index) {
                entries.back().nSampleCount += static_cast<uint32_t>(count);
            } else {
                entries.push_back({static_cast<uint32_t>(count), index});
            }
        };
        auto covered = p.tally->groupCovered.find(tg);
        uint64_t tCovered = 0;
        if (covered != p.tally->groupCovered.end()) {
            tCovered = covered->second;
        } else {
            for (const auto& e : tg->m_Entries) tCovered += e.nSampleCount;
        }
        append(p.nSamplesT - tCovered, 0);
        uint64_t sCovered = 0;
        if (sg != nullptr) {
            for (const auto& e : sg->m_Entries) {
                append(e.nSampleCount, e.nGroupDescriptionIndex);
                sCovered += e.nSampleCount;
            }
        }
        append(p.nSamplesS - sCovered, 0);
        p.tally->groupCovered[tg] = p.nSamplesT + p.nSamplesS;
        tg->ReportChange();
    }
    p.tally->bChecked = true;
}

}  // namespace

CLmMp4Head::TrackTally* CLmMp4Head::GetTally(CLmMp4ContainerAtom* trak) {
    for (auto& tally : m_TrackTallies) {
        if (tally->trak == trak) return tally.get();
    }
    auto tally = std::make_unique<TrackTally>();
    tally->trak = trak;
    if (auto* stts = Find<CLmMp4SttsAtom>(trak, "mdia/minf/stbl/stts")) tally->nMediaEnd = stts->GetTotalDuration();
    m_TrackTallies.push_back(std::move(tally));
    return m_TrackTallies.back().get();
}

int CLmMp4Head::HasSameSampleDescriptions(CLmMp4ContainerAtom* a, CLmMp4ContainerAtom* b) {
    if (a == nullptr || b == nullptr) return 0;
    auto* sa = Find<CLmMp4StsdAtom>(a, "mdia/minf/stbl/stsd");
    auto* sb = Find<CLmMp4StsdAtom>(b, "mdia/minf/stbl/stsd");
    if (sa == nullptr || sb == nullptr || sa->m_Entries.size() != sb->m_Entries.size()) return 0;
    const uint32_t ha = HandlerType(a);
    const uint32_t hb = HandlerType(b);
    if (ha != 0 && hb != 0 && ha != hb) return 0;
    for (size_t i = 0; i < sa->m_Entries.size(); ++i) {
        if (sa->m_Entries[i].nFormat != sb->m_Entries[i].nFormat) return 0;
    }
    return 1;
}

int CLmMp4Head::HasSameDecoderSetup(CLmMp4ContainerAtom* a, CLmMp4ContainerAtom* b) {
    if (a == nullptr || b == nullptr) return 0;
    return Mp4CompareCodecSetup(Mp4CodecSetupOfTrack(a), Mp4CodecSetupOfTrack(b)).empty() ? 1 : 0;
}

int CLmMp4Head::PairTracks(CLmMp4Head* source, std::vector<CLmMp4ContainerAtom*>* pairs, std::string* error) {
    if (source == nullptr || m_pMovie == nullptr || source->m_pMovie == nullptr || pairs == nullptr) return 0;
    return lmvod::PairTracks(m_pMovie->GetTracks(), source->m_pMovie->GetTracks(), pairs, error) ? 1 : 0;
}

int CLmMp4Head::FindMatchingTrack(CLmMp4Head* source, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom** S) {
    if (source == nullptr || m_pMovie == nullptr || source->m_pMovie == nullptr || S == nullptr) return 0;
    const auto tracks = m_pMovie->GetTracks();
    std::vector<CLmMp4ContainerAtom*> pairs;
    std::string why;
    if (!lmvod::PairTracks(tracks, source->m_pMovie->GetTracks(), &pairs, &why)) return 0;
    for (size_t t = 0; t < tracks.size(); ++t) {
        if (tracks[t] == T) {
            *S = pairs[t];
            return 1;
        }
    }
    return 0;
}

int CLmMp4Head::MergeTrack(CLmMp4Head* source, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom* S,
                           CLmMp4ChunkOffsetAtom** chunkOffsets) {
    if (T == nullptr || S == nullptr) return 0;
    return Merge(source, T, S, chunkOffsets);
}

int CLmMp4Head::MergeSegment(CLmMp4Head* source) { return Merge(source, nullptr, nullptr, nullptr); }

int CLmMp4Head::CheckSegment() {
    m_strLastError.clear();
    auto refuse = [&](const std::string& why) {
        if (m_strLastError.empty()) m_strLastError = why;
        WriteDebugLog("CheckSegment bReturn:0 %s", m_strLastError.c_str());
        return 0;
    };
    if (!m_bHeadValid || m_pMovie == nullptr) return refuse("head not parsed");
    if (m_nFileSize < m_nHeadSize) return refuse("file size below its head size");
    if (IsFragmented(*m_pFile))
        return refuse("segment is a fragmented MP4 (mvex or moof): its samples are not in its sample tables");
    auto* mvhd = m_pMovie->GetHeader();
    if (mvhd == nullptr) return refuse("movie without mvhd");
    if (mvhd->GetTimeScale() == 0) return refuse("movie timescale 0");
    for (CLmMp4ContainerAtom* trak : m_pMovie->GetTracks()) {
        if (Find<CLmMp4TimedHeaderAtom>(trak, "tkhd") == nullptr) return refuse("track without tkhd");
        auto* mdhd = Find<CLmMp4TimedHeaderAtom>(trak, "mdia/mdhd");
        if (mdhd == nullptr) return refuse("track without mdhd");
        if (mdhd->GetTimeScale() == 0) return refuse("media timescale 0");
        if (Find<CLmMp4ContainerAtom>(trak, "mdia/minf/stbl") == nullptr) return refuse("track without stbl");
        if (!CheckSampleTable("segment", trak, m_nHeadSize, m_nFileSize, &m_strLastError)) return refuse("");
    }
    return 1;
}

int CLmMp4Head::Merge(CLmMp4Head* source, CLmMp4ContainerAtom* onlyT, CLmMp4ContainerAtom* onlyS,
                      CLmMp4ChunkOffsetAtom** chunkOffsets) {
    m_strLastError.clear();
    auto refuse = [&](const std::string& why) {
        if (m_strLastError.empty()) m_strLastError = why;
        WriteDebugLog("MergeSegment bReturn:0 %s", m_strLastError.c_str());
        return 0;
    };
    if (source == nullptr || source == this) return refuse("no source head");
    if (!m_bHeadValid || m_pMovie == nullptr) return refuse("destination head not parsed");
    if (!source->m_bHeadValid || source->m_pMovie == nullptr) return refuse("source head not parsed");
    if (m_nFileSize < m_nHeadSize) return refuse("destination file size below its head size");
    if (source->m_nFileSize < source->m_nHeadSize) return refuse("source file size below its head size");
    // A fragmented movie keeps its samples in moof atoms after the moov; its
    // moov's sample tables describe none or only the first of them.
    if (IsFragmented(*m_pFile))
        return refuse("segment 0 is a fragmented MP4 (mvex or moof): its samples are not in its sample tables");
    if (IsFragmented(*source->m_pFile))
        return refuse("source is a fragmented MP4 (mvex or moof): its samples are not in its sample tables");

    // Plan: find and check everything first.
    auto* mvhdD = m_pMovie->GetHeader();
    if (mvhdD == nullptr || source->m_pMovie->GetHeader() == nullptr) return refuse("movie without mvhd");
    if (mvhdD->GetTimeScale() == 0) return refuse("movie timescale 0");
    MergeContext c;
    c.nHeadSizeD = m_nHeadSize;
    c.nFileSizeD = m_nFileSize;
    c.nHeadSizeS = source->m_nHeadSize;
    c.nFileSizeS = source->m_nFileSize;
    c.nMovieTimeScale = mvhdD->GetTimeScale();
    const uint64_t mediaBefore = m_nFileSize - m_nHeadSize;
    const uint64_t mediaSource = source->m_nFileSize - source->m_nHeadSize;

    std::vector<CLmMp4ContainerAtom*> tracks = m_pMovie->GetTracks();
    // The source segment starts in the movie where the first continuous
    // track of the destination ends.
    for (CLmMp4ContainerAtom* T : tracks) {
        auto* mdhd = Find<CLmMp4TimedHeaderAtom>(T, "mdia/mdhd");
        if (IsSparse(T) || mdhd == nullptr || mdhd->GetTimeScale() == 0) continue;
        c.nSegmentStart = StartOfEdits(T).nEmpty + Rescale(GetTally(T)->nMediaEnd, c.nMovieTimeScale, mdhd->GetTimeScale());
        c.bHasStart = true;
        break;
    }
    std::vector<CLmMp4ContainerAtom*> pairs;
    if (onlyT != nullptr) {
        tracks = {onlyT};
        pairs = {onlyS};
    } else if (!lmvod::PairTracks(tracks, source->m_pMovie->GetTracks(), &pairs, &m_strLastError)) {
        return refuse("");
    }
    std::vector<TrackPlan> plans(tracks.size());
    uint64_t growth = 0;
    uint64_t movieAfter = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        TrackPlan& plan = plans[i];
        plan.T = tracks[i];
        plan.S = pairs[i];
        plan.tally = GetTally(tracks[i]);
        if (!PlanTrack(plan, c, &m_strLastError)) return refuse("");
        growth += plan.nGrowth;
        movieAfter = std::max(movieAfter, plan.nTkhdAfter);
    }
    const bool wholeSegment = onlyT == nullptr;
    const uint64_t media = mediaBefore + mediaSource;
    bool largeMdat = false;
    bool largeOffsets = false;
    if (wholeSegment) {
        // The movie lasts as long as its longest track.
        growth += mvhdD->GrowthForDuration(movieAfter);
        // A title of 4 GiB or more needs the 64-bit mdat size and 64-bit
        // chunk offsets (co64) in every track.
        largeMdat = m_pMediaData != nullptr && !m_pMediaData->UsesLargeSize() && m_nMediaDataHeaderSize + media > kMax32;
        if (largeMdat) growth += 8;
        largeOffsets = m_nHeadSize + growth + media > kMax32;
        if (largeOffsets) {
            for (const TrackPlan& plan : plans) {
                if (!plan.tStco->IsLarge()) growth += 4 * (plan.tStco->m_Values.size() + plan.sStco->m_Values.size());
            }
        }
    }
    // The head as it will really be must fit the head stream.
    if (m_nHeadSize + growth > static_cast<uint64_t>(kMaxStreamSize)) return refuse("merged head would exceed 64 MiB");

    // Apply: nothing below can fail.
    m_nMediaSizeBeforeMerge = mediaBefore;
    for (const TrackPlan& plan : plans) {
        ApplyTrack(plan, m_nHeadSize, m_nMediaSizeBeforeMerge, source->m_nHeadSize);
        if (largeOffsets && !plan.tStco->IsLarge()) {
            plan.tStco->SetLarge(true);
            plan.tStco->ReportChange();
        }
    }
    if (!wholeSegment) {
        if (chunkOffsets != nullptr) *chunkOffsets = plans[0].tStco;
        return 1;
    }
    mvhdD->SetDuration(movieAfter);
    if (largeMdat) {
        m_pMediaData->SetLargeSize(true);
        m_nMediaDataHeaderSize = 16;
    }
    const uint64_t predicted = m_nHeadSize + growth;
    m_nHeadSize = ComputeHeadSize();
    assert(m_nHeadSize == predicted);
    (void)predicted;
    for (const TrackPlan& plan : plans) {
        for (uint64_t& v : plan.tStco->m_Values) v += m_nHeadSize;
    }
    m_nFileSize = media + m_nHeadSize;
    if (m_pMediaData != nullptr) m_pMediaData->SetDeclaredSize(m_nMediaDataHeaderSize + media);
    WriteDebugLog("MergeSegment bReturn:1 headsize:%" PRIu64 " filesize:%" PRIu64, m_nHeadSize, m_nFileSize);
    return 1;
}

}  // namespace lmvod
