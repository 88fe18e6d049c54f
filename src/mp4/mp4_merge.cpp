// Merging the head of one segment into the head of segment 0.
//
// Every merge runs in two phases: a plan that finds every atom and checks
// every precondition without changing anything, and an apply step that
// cannot fail. A merge that is refused therefore leaves the destination as
// it was.
#include <algorithm>
#include <cinttypes>
#include <limits>
#include <set>
#include <vector>

#include "log/debug_log.h"
#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"

namespace lmvod {

namespace {

__extension__ typedef unsigned __int128 Mp4U128;

constexpr uint64_t k4GiB = 0x100000000ull;

template <typename T>
T* Find(CLmMp4ContainerAtom* trak, const char* path) {
    return dynamic_cast<T*>(trak->FindChild(std::string_view(path)));
}

// value * to / from, rounded down; from != 0.
uint64_t Rescale(uint64_t value, uint32_t to, uint32_t from) {
    return static_cast<uint64_t>(static_cast<Mp4U128>(value) * to / from);
}

// value * to / from rounded to nearest, for durations moved between timescales.
uint64_t RescaleRound(uint64_t value, uint32_t to, uint32_t from) {
    if (to == from) return value;
    return static_cast<uint64_t>((static_cast<Mp4U128>(value) * to + from / 2) / from);
}

uint32_t HandlerType(CLmMp4ContainerAtom* trak) {
    auto* hdlr = Find<CLmMp4RawAtom>(trak, "mdia/hdlr");
    if (hdlr == nullptr || hdlr->GetPayload().size() < 12) return 0;
    const uint8_t* p = hdlr->GetPayload().data() + 8;
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The sgpd atom of a grouping type in a sample table, or null.
CLmMp4RawAtom* FindSampleGroupDescription(CLmMp4ContainerAtom* stbl, uint32_t groupingType) {
    for (const auto& child : stbl->GetChildren()) {
        if (child->GetType() != Mp4Type("sgpd")) continue;
        auto* raw = dynamic_cast<CLmMp4RawAtom*>(child.get());
        if (raw == nullptr || raw->GetPayload().size() < 8) continue;
        const uint8_t* p = raw->GetPayload().data() + 4;
        const uint32_t type = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                              (static_cast<uint32_t>(p[2]) << 8) | p[3];
        if (type == groupingType) return raw;
    }
    return nullptr;
}

std::vector<CLmMp4SbgpAtom*> SampleGroups(CLmMp4ContainerAtom* stbl) {
    std::vector<CLmMp4SbgpAtom*> groups;
    for (const auto& child : stbl->GetChildren()) {
        if (auto* sbgp = dynamic_cast<CLmMp4SbgpAtom*>(child.get())) groups.push_back(sbgp);
    }
    return groups;
}

// Everything one track pair needs, found and checked before any change.
struct TrackPlan {
    CLmMp4ContainerAtom* T = nullptr;
    CLmMp4ContainerAtom* S = nullptr;
    CLmMp4ContainerAtom* tStbl = nullptr;
    CLmMp4TimedHeaderAtom* tTkhd = nullptr;
    CLmMp4TimedHeaderAtom* sTkhd = nullptr;
    CLmMp4TimedHeaderAtom* tMdhd = nullptr;
    CLmMp4TimedHeaderAtom* sMdhd = nullptr;
    CLmMp4SttsAtom* tStts = nullptr;
    CLmMp4SttsAtom* sStts = nullptr;
    CLmMp4CttsAtom* tCtts = nullptr;
    CLmMp4CttsAtom* sCtts = nullptr;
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
    uint32_t nMovieTimeScaleD = 0;
    uint32_t nMovieTimeScaleS = 0;
    // Largest number of bytes the apply step may add to the head.
    uint64_t nMaxGrowth = 0;
};

bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
}

// A sample table must describe one sample count throughout, and its
// sample-to-chunk runs must cover exactly its chunks.
bool CheckSampleTable(const char* which, CLmMp4SttsAtom* stts, CLmMp4StszAtom* stsz, CLmMp4StscAtom* stsc,
                      CLmMp4ChunkOffsetAtom* stco, std::string* error) {
    const uint64_t n = stsz->m_nSampleCount;
    if (stts->GetSampleCount() != n)
        return Fail(error, std::string(which) + " track: stts and stsz disagree on the sample count");
    uint64_t inChunks = 0;
    if (!stsc->CountSamples(stco->m_Values.size(), &inChunks) || inChunks != n)
        return Fail(error, std::string(which) + " track: stsc does not describe its chunks and samples");
    return true;
}

bool PlanTrack(TrackPlan& p, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom* S, uint64_t headSizeD, uint64_t fileSizeD,
               uint64_t headSizeS, uint64_t fileSizeS, std::string* error) {
    p.T = T;
    p.S = S;
    if (fileSizeD < headSizeD || fileSizeS < headSizeS) return Fail(error, "file size below head size");
    p.tTkhd = Find<CLmMp4TimedHeaderAtom>(T, "tkhd");
    p.sTkhd = Find<CLmMp4TimedHeaderAtom>(S, "tkhd");
    if (p.tTkhd == nullptr || p.sTkhd == nullptr) return Fail(error, "track without tkhd");
    p.tMdhd = Find<CLmMp4TimedHeaderAtom>(T, "mdia/mdhd");
    p.sMdhd = Find<CLmMp4TimedHeaderAtom>(S, "mdia/mdhd");
    if (p.tMdhd == nullptr || p.sMdhd == nullptr) return Fail(error, "track without mdhd");
    if (p.tMdhd->GetTimeScale() == 0 || p.tMdhd->GetTimeScale() != p.sMdhd->GetTimeScale())
        return Fail(error, "media timescales differ or are zero");
    p.tStbl = Find<CLmMp4ContainerAtom>(T, "mdia/minf/stbl");
    auto* sStbl = Find<CLmMp4ContainerAtom>(S, "mdia/minf/stbl");
    if (p.tStbl == nullptr || sStbl == nullptr) return Fail(error, "track without stbl");
    p.tStts = Find<CLmMp4SttsAtom>(T, "mdia/minf/stbl/stts");
    p.sStts = Find<CLmMp4SttsAtom>(S, "mdia/minf/stbl/stts");
    if (p.tStts == nullptr || p.sStts == nullptr) return Fail(error, "track without stts");
    p.tCtts = Find<CLmMp4CttsAtom>(T, "mdia/minf/stbl/ctts");
    p.sCtts = Find<CLmMp4CttsAtom>(S, "mdia/minf/stbl/ctts");
    if (p.tCtts != nullptr && p.sCtts == nullptr)
        return Fail(error, "destination track has ctts, source track has none");
    if (T->FindChild("mdia/minf/stbl/co64") != nullptr || S->FindChild("mdia/minf/stbl/co64") != nullptr)
        return Fail(error, "track with 64-bit chunk offsets (co64)");
    p.tStco = Find<CLmMp4ChunkOffsetAtom>(T, "mdia/minf/stbl/stco");
    p.sStco = Find<CLmMp4ChunkOffsetAtom>(S, "mdia/minf/stbl/stco");
    if (p.tStco == nullptr || p.sStco == nullptr) return Fail(error, "track without stco");
    p.tStsc = Find<CLmMp4StscAtom>(T, "mdia/minf/stbl/stsc");
    p.sStsc = Find<CLmMp4StscAtom>(S, "mdia/minf/stbl/stsc");
    if (p.tStsc == nullptr || p.sStsc == nullptr) return Fail(error, "track without stsc");
    p.tStsz = Find<CLmMp4StszAtom>(T, "mdia/minf/stbl/stsz");
    p.sStsz = Find<CLmMp4StszAtom>(S, "mdia/minf/stbl/stsz");
    if (p.tStsz == nullptr || p.sStsz == nullptr) return Fail(error, "track without stsz");
    if (!CheckSampleTable("destination", p.tStts, p.tStsz, p.tStsc, p.tStco, error) ||
        !CheckSampleTable("source", p.sStts, p.sStsz, p.sStsc, p.sStco, error))
        return false;
    p.nSamplesT = p.tStsz->m_nSampleCount;
    p.nSamplesS = p.sStsz->m_nSampleCount;
    if (p.nSamplesT + p.nSamplesS > std::numeric_limits<uint32_t>::max())
        return Fail(error, "too many samples in one track");
    if (p.tStco->m_Values.size() + p.sStco->m_Values.size() > std::numeric_limits<uint32_t>::max())
        return Fail(error, "too many chunks in one track");
    auto* sStsd = Find<CLmMp4StsdAtom>(S, "mdia/minf/stbl/stsd");
    if (sStsd == nullptr || Find<CLmMp4StsdAtom>(T, "mdia/minf/stbl/stsd") == nullptr)
        return Fail(error, "track without stsd");
    const uint64_t descriptions = sStsd->m_Entries.size();
    for (const auto& e : p.sStsc->m_Entries) {
        if (e.nSampleDescriptionIndex == 0 || e.nSampleDescriptionIndex > descriptions)
            return Fail(error, "source stsc names a sample description that does not exist");
    }
    // Chunk offsets must point into the media bytes of their file.
    for (uint32_t v : p.tStco->m_Values) {
        if (v < headSizeD || v >= fileSizeD) return Fail(error, "destination chunk offset outside its media bytes");
    }
    for (uint32_t v : p.sStco->m_Values) {
        if (v < headSizeS || v >= fileSizeS) return Fail(error, "source chunk offset outside its media bytes");
    }
    p.tStss = Find<CLmMp4StssAtom>(T, "mdia/minf/stbl/stss");
    p.sStss = Find<CLmMp4StssAtom>(S, "mdia/minf/stbl/stss");
    if (p.sStss != nullptr) {
        for (uint32_t v : p.sStss->m_Values) {
            if (v == 0 || v > p.nSamplesS) return Fail(error, "source stss names a sample that does not exist");
        }
    }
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
    p.tSdtp = Find<CLmMp4SdtpAtom>(T, "mdia/minf/stbl/sdtp");
    p.sSdtp = Find<CLmMp4SdtpAtom>(S, "mdia/minf/stbl/sdtp");
    // Sample groups: source indices refer to the source's sgpd, which must
    // then say exactly what the destination's says.
    for (CLmMp4SbgpAtom* tg : SampleGroups(p.tStbl)) {
        CLmMp4SbgpAtom* sg = nullptr;
        for (CLmMp4SbgpAtom* cand : SampleGroups(sStbl)) {
            if (cand->m_nGroupingType == tg->m_nGroupingType &&
                cand->m_nGroupingTypeParameter == tg->m_nGroupingTypeParameter) {
                sg = cand;
                break;
            }
        }
        uint64_t tCovered = 0;
        for (const auto& e : tg->m_Entries) tCovered += e.nSampleCount;
        if (tCovered > p.nSamplesT) return Fail(error, "destination sbgp covers more samples than the track has");
        if (sg != nullptr) {
            auto* td = FindSampleGroupDescription(p.tStbl, tg->m_nGroupingType);
            auto* sd = FindSampleGroupDescription(sStbl, tg->m_nGroupingType);
            if ((td == nullptr) != (sd == nullptr) || (td != nullptr && td->GetPayload() != sd->GetPayload()))
                return Fail(error, "sample group descriptions differ between the segments");
            uint64_t sCovered = 0;
            for (const auto& e : sg->m_Entries) sCovered += e.nSampleCount;
            if (sCovered > p.nSamplesS) return Fail(error, "source sbgp covers more samples than the track has");
        }
        p.groups.emplace_back(tg, sg);
    }
    // What the apply step may add beyond the source's own table bytes: a
    // sync table or sample size table written out in full, sdtp padding,
    // version changes of edit list and duration atoms, joined runs.
    p.nMaxGrowth = 12 * (p.nSamplesT + p.nSamplesS) + 64 + 16 * p.groups.size() +
                   (p.tElst != nullptr ? 8 * p.tElst->m_Entries.size() : 0);
    return true;
}

// Applies one planned track pair. headSizeD and mediaSizeBeforeMerge are the
// destination's values before this merge; the chunk offsets of T are left as
// offsets from the start of the merged media bytes, still without the new
// head size.
void ApplyTrack(const TrackPlan& p, uint64_t headSizeD, uint64_t mediaSizeBeforeMerge, uint64_t headSizeS) {
    const uint64_t mediaDurationBefore = p.tMdhd->GetDuration();

    // Media duration (same media timescale on both sides).
    p.tMdhd->SetDuration(mediaDurationBefore + p.sMdhd->GetDuration());

    // Edit list: the last edit grows by the source's media duration in the
    // movie timescale. Converting the running total rather than each
    // segment's share keeps rounding from adding up over many segments.
    if (p.tElst != nullptr) {
        const uint32_t mediaScale = p.tMdhd->GetTimeScale();
        const uint64_t grow = Rescale(p.tMdhd->GetDuration(), p.nMovieTimeScaleD, mediaScale) -
                              Rescale(mediaDurationBefore, p.nMovieTimeScaleD, mediaScale);
        p.tElst->m_Entries.back().nSegmentDuration += grow;
        p.tElst->FitVersion();
        p.tElst->ReportChange();
        uint64_t total = 0;
        for (const auto& e : p.tElst->m_Entries) total += e.nSegmentDuration;
        p.tTkhd->SetDuration(total);
    } else {
        p.tTkhd->SetDuration(p.tTkhd->GetDuration() +
                             RescaleRound(p.sTkhd->GetDuration(), p.nMovieTimeScaleD, p.nMovieTimeScaleS));
    }

    // stts: the source's runs follow, a run joining the last one when the
    // durations are equal.
    for (const auto& e : p.sStts->m_Entries) {
        if (e.nSampleCount == 0) continue;
        auto& entries = p.tStts->m_Entries;
        if (!entries.empty() && entries.back().nSampleDelta == e.nSampleDelta &&
            static_cast<uint64_t>(entries.back().nSampleCount) + e.nSampleCount <= std::numeric_limits<uint32_t>::max()) {
            entries.back().nSampleCount += e.nSampleCount;
        } else {
            entries.push_back(e);
        }
    }
    p.tStts->ReportChange();

    // ctts: appended when the destination has one.
    if (p.tCtts != nullptr) {
        p.tCtts->m_Entries.insert(p.tCtts->m_Entries.end(), p.sCtts->m_Entries.begin(), p.sCtts->m_Entries.end());
        p.tCtts->RaiseVersion(p.sCtts->GetVersion());
        p.tCtts->ReportChange();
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

    // Chunk offsets, in 32-bit arithmetic: destination chunks relative to the
    // media start, then the source's behind the destination's media bytes.
    auto& offsets = p.tStco->m_Values;
    const uint32_t headD = static_cast<uint32_t>(headSizeD);
    for (uint32_t& v : offsets) v -= headD;
    const uint32_t shift = static_cast<uint32_t>(mediaSizeBeforeMerge) - static_cast<uint32_t>(headSizeS);
    offsets.reserve(offsets.size() + p.sStco->m_Values.size());
    for (uint32_t v : p.sStco->m_Values) offsets.push_back(v + shift);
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
            const uint32_t after = p.tCtts != nullptr ? Mp4Type("ctts") : Mp4Type("stts");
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
        flags.resize(p.nSamplesT, 0);
        for (uint64_t k = 0; k < p.nSamplesS; ++k) {
            flags.push_back(p.sSdtp != nullptr && k < p.sSdtp->m_Flags.size() ? p.sSdtp->m_Flags[k] : 0);
        }
        p.tSdtp->ReportChange();
    }

    // sbgp: runs cover every destination sample first (index 0: no group),
    // then the source's runs, then no group for any source sample left.
    for (const auto& group : p.groups) {
        CLmMp4SbgpAtom* tg = group.first;
        const CLmMp4SbgpAtom* sg = group.second;
        auto append = [&](uint32_t count, uint32_t index) {
            if (count == 0) return;
            auto& entries = tg->m_Entries;
            if (!entries.empty() && entries.back().nGroupDescriptionIndex == index) {
                entries.back().nSampleCount += count;
            } else {
                entries.push_back({count, index});
            }
        };
        uint64_t covered = 0;
        for (const auto& e : tg->m_Entries) covered += e.nSampleCount;
        append(static_cast<uint32_t>(p.nSamplesT - covered), 0);
        uint64_t sCovered = 0;
        if (sg != nullptr) {
            for (const auto& e : sg->m_Entries) {
                append(e.nSampleCount, e.nGroupDescriptionIndex);
                sCovered += e.nSampleCount;
            }
        }
        append(static_cast<uint32_t>(p.nSamplesS - sCovered), 0);
        tg->ReportChange();
    }
}

}  // namespace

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

int CLmMp4Head::FindMatchingTrack(CLmMp4Head* source, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom** S) {
    if (source == nullptr || source->m_pMovie == nullptr || S == nullptr) return 0;
    for (CLmMp4ContainerAtom* candidate : source->m_pMovie->GetTracks()) {
        if (HasSameSampleDescriptions(T, candidate)) {
            *S = candidate;
            return 1;
        }
    }
    return 0;
}

int CLmMp4Head::MergeTrack(CLmMp4Head* source, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom* S,
                           CLmMp4ChunkOffsetAtom** chunkOffsets) {
    if (source == nullptr || T == nullptr || S == nullptr || m_pMovie == nullptr || source->m_pMovie == nullptr)
        return 0;
    auto* mvhdD = m_pMovie->GetHeader();
    auto* mvhdS = source->m_pMovie->GetHeader();
    if (mvhdD == nullptr || mvhdS == nullptr || mvhdD->GetTimeScale() == 0 || mvhdS->GetTimeScale() == 0) return 0;
    TrackPlan plan;
    if (!PlanTrack(plan, T, S, m_nHeadSize, m_nFileSize, source->m_nHeadSize, source->m_nFileSize, &m_strLastError))
        return 0;
    plan.nMovieTimeScaleD = mvhdD->GetTimeScale();
    plan.nMovieTimeScaleS = mvhdS->GetTimeScale();
    // PlanTrack has checked that the file size is not below the head size.
    m_nMediaSizeBeforeMerge = m_nFileSize - m_nHeadSize;
    ApplyTrack(plan, m_nHeadSize, m_nMediaSizeBeforeMerge, source->m_nHeadSize);
    if (chunkOffsets != nullptr) *chunkOffsets = plan.tStco;
    return 1;
}

int CLmMp4Head::MergeSegment(CLmMp4Head* source) {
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

    // Plan: find and check everything first.
    auto* mvhdD = m_pMovie->GetHeader();
    auto* mvhdS = source->m_pMovie->GetHeader();
    if (mvhdD == nullptr || mvhdS == nullptr) return refuse("movie without mvhd");
    if (mvhdD->GetTimeScale() == 0 || mvhdS->GetTimeScale() == 0) return refuse("movie timescale 0");
    const uint64_t mediaBefore = m_nFileSize - m_nHeadSize;
    const uint64_t mediaSource = source->m_nFileSize - source->m_nHeadSize;

    std::vector<TrackPlan> plans;
    std::set<CLmMp4ContainerAtom*> paired;
    const auto sourceTracks = source->m_pMovie->GetTracks();
    uint64_t maxGrowth = source->m_nHeadSize + 64;
    for (CLmMp4ContainerAtom* T : m_pMovie->GetTracks()) {
        // Each source track serves one destination track: the first that
        // matches and is not yet paired.
        CLmMp4ContainerAtom* S = nullptr;
        for (CLmMp4ContainerAtom* candidate : sourceTracks) {
            if (paired.count(candidate) == 0 && HasSameSampleDescriptions(T, candidate)) {
                S = candidate;
                break;
            }
        }
        if (S == nullptr) return refuse("no source track matches a destination track");
        paired.insert(S);
        TrackPlan plan;
        if (!PlanTrack(plan, T, S, m_nHeadSize, m_nFileSize, source->m_nHeadSize, source->m_nFileSize,
                       &m_strLastError))
            return refuse("");
        plan.nMovieTimeScaleD = mvhdD->GetTimeScale();
        plan.nMovieTimeScaleS = mvhdS->GetTimeScale();
        maxGrowth += plan.nMaxGrowth;
        plans.push_back(std::move(plan));
    }
    // The output file, head included, must stay below 4 GiB.
    if (m_nHeadSize + maxGrowth + mediaBefore + mediaSource >= k4GiB)
        return refuse("merged file would reach 4 GiB");
    // A merged head that could outgrow the head stream would fail to build
    // anyway; refusing it here keeps a small head that claims millions of
    // samples from making the tables grow by gigabytes first.
    if (m_nHeadSize + maxGrowth > static_cast<uint64_t>(kMaxStreamSize))
        return refuse("merged head could exceed 64 MiB");

    // Apply: nothing below can fail.
    m_nMediaSizeBeforeMerge = mediaBefore;
    mvhdD->SetDuration(mvhdD->GetDuration() +
                       RescaleRound(mvhdS->GetDuration(), mvhdD->GetTimeScale(), mvhdS->GetTimeScale()));
    std::vector<CLmMp4ChunkOffsetAtom*> chunkOffsets;
    uint64_t longestTrack = 0;
    for (const TrackPlan& plan : plans) {
        ApplyTrack(plan, m_nHeadSize, m_nMediaSizeBeforeMerge, source->m_nHeadSize);
        chunkOffsets.push_back(plan.tStco);
        longestTrack = std::max(longestTrack, plan.tTkhd->GetDuration());
    }
    // A movie lasts at least as long as its longest track.
    if (mvhdD->GetDuration() < longestTrack) mvhdD->SetDuration(longestTrack);

    m_nHeadSize = ComputeHeadSize();
    const uint32_t headSize = static_cast<uint32_t>(m_nHeadSize);
    for (CLmMp4ChunkOffsetAtom* stco : chunkOffsets) {
        for (uint32_t& v : stco->m_Values) v += headSize;
    }
    m_nFileSize = mediaSource + m_nMediaSizeBeforeMerge + m_nHeadSize;
    if (m_pMediaData != nullptr) m_pMediaData->SetDeclaredSize(m_nMediaDataHeaderSize + (m_nFileSize - m_nHeadSize));
    WriteDebugLog("MergeSegment bReturn:1 headsize:%" PRIu64 " filesize:%" PRIu64, m_nHeadSize, m_nFileSize);
    return 1;
}

}  // namespace lmvod
