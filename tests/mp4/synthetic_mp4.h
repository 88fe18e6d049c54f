// Small MP4 files made in code for the head and merge tests, the fuzz seeds
// and the benchmark: a movie of one or more tracks whose sample bytes are a
// known function of (track, sample number), so a merged file can be checked
// sample by sample. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mp4/mp4_atoms.h"
#include "mp4/mp4_file.h"

namespace lmvod::testmp4 {

// Turns a Movie description into the bytes of an MP4 file and reads a parsed file back as a flat
// list of samples. Boxes are built from the inside out: the Put helpers append big-endian fields
// to a payload, and Box then puts the size in front. BuildFile first deals the samples into
// chunks, then serialises the head twice, because the chunk offsets inside the head depend on how
// long the head is. ListSamples goes the other way, from the chunk, size and time tables to an
// offset, size and time per sample. VideoTrack and AudioTrack fill in typical Track values.
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}
inline void Put64(std::vector<uint8_t>& v, uint64_t x) {
    Put32(v, static_cast<uint32_t>(x >> 32));
    Put32(v, static_cast<uint32_t>(x));
}
// Takes exactly four characters: a shorter string would be read past its end, and the rest of a
// longer one is dropped. Track::handler and Track::format go through here too.
inline void PutType(std::vector<uint8_t>& v, const std::string& t) { v.insert(v.end(), t.begin(), t.begin() + 4); }

// The 32-bit size counts the 8 header bytes as well, so a payload of 24 bytes gives a size of 32.
// There is no 64-bit form here; BuildFile writes the large mdat header by hand.
inline std::vector<uint8_t> Box(const std::string& type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> v;
    Put32(v, static_cast<uint32_t>(8 + payload.size()));
    PutType(v, type);
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}
inline std::vector<uint8_t> FullBox(const std::string& type, uint8_t version, uint32_t flags,
                                    const std::vector<uint8_t>& fields) {
    std::vector<uint8_t> p;
    // Version and flags share one word, the version in the top byte, so flags must stay within 24
    // bits. Version 1 with flags 0 gives 01 00 00 00.
    Put32(p, (static_cast<uint32_t>(version) << 24) | flags);
    p.insert(p.end(), fields.begin(), fields.end());
    return Box(type, p);
}
// An empty part adds nothing, which lets BuildFile pass an optional box such as edts without a
// test.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct Edit {
    uint64_t nDuration;  // movie timescale
    // In the track's own timescale, unlike nDuration. It is written as a signed 32-bit value, so
    // -1, the mark of an empty edit, survives.
    int64_t nMediaTime;
};

// sizes and durations must have the same length, which nothing checks: sizes drives the chunks,
// stsc, stsz and the media bytes, while durations drives stts and the track's length.
struct Track {
    std::string handler = "vide";
    std::string format = "avc1";
    uint32_t nTimeScale = 12800;
    std::vector<uint32_t> sizes;       // one per sample
    std::vector<uint32_t> durations;   // one per sample
    std::vector<int32_t> ctsOffsets;   // empty: no ctts
    // An empty list differs from none: it writes an stss without entries, so no sample is a sync
    // sample, while without an stss all of them are. The numbers are 1-based and count within this
    // track.
    std::optional<std::vector<uint32_t>> syncSamples;  // none: no stss
    std::vector<uint8_t> sdtp;         // empty: no sdtp
    bool bRollGroup = false;           // sbgp/sgpd "roll" over every sample
    int16_t nRollDistance = -1;
    // Must be above 0: it is the step through the samples and also a divisor for stsc.
    uint32_t nSamplesPerChunk = 10;
    std::vector<Edit> edits;           // empty: no edts
    // Only sizes[0] is then written, while chunk offsets and media bytes still follow the whole
    // list, so all sizes must be equal.
    bool bUniformSize = false;         // stsz with one size for all samples
    uint64_t nFirstSample = 0;         // number of this track's first sample in the whole title
    uint32_t nId = 0;                  // which track of the title (seeds the sample bytes)
    uint32_t nTrackId = 0;             // tkhd track ID; 0: position in the movie + 1
    uint16_t nChannels = 0;            // audio: a real sound sample entry with this channel count
    uint16_t nLanguage = 0x55c4;       // mdhd language, packed ("und")
    bool bCo64 = false;                // 64-bit chunk offsets
    // In the track's timescale; must not exceed the sum of the durations, or the unsigned
    // subtraction wraps.
    uint32_t nMdhdShortBy = 0;         // mdhd duration this much below the samples' (as some muxers write it)
    uint32_t nExtraGroups = 0;         // that many more sbgp, each of its own grouping type, no group
};

struct Movie {
    uint32_t nTimeScale = 1000;
    std::vector<Track> tracks;
    bool bFreeBeforeMdat = false;
    bool bLargeMdat = false;
    bool bFragmented = false;  // an mvex in the moov (a movie made of fragments)
};

// The byte at position i of sample k (counted over the whole title) of
// track t.
inline uint8_t SampleByte(size_t t, uint64_t k, uint32_t i) {
    // Only the low byte is kept. Track 1, sample 2, position 3 gives 131 + 62 + 21 + 1 = 215. The
    // pattern repeats after 256 samples or 256 positions.
    return static_cast<uint8_t>(t * 131 + k * 31 + i * 7 + 1);
}

inline uint64_t MediaDuration(const Track& t) {
    uint64_t d = 0;
    for (uint32_t x : t.durations) d += x;
    return d;
}

// The result is in the movie timescale. Edits are already in that unit and are just added up;
// otherwise the media duration is converted, rounding down. 25 samples of 512 at 12800 give 12800
// * 1000 / 12800 = 1000, and one of 1024 at 44100 gives 23. Multiplying first keeps the fraction
// from being lost early.
inline uint64_t TrackDuration(const Movie& m, const Track& t) {
    if (!t.edits.empty()) {
        uint64_t d = 0;
        for (const auto& e : t.edits) d += e.nDuration;
        return d;
    }
    return MediaDuration(t) * m.nTimeScale / t.nTimeScale;
}

// A whole file: ftyp, moov, [free], mdat with the samples, chunks of all
// tracks interleaved. Without withMedia, only the head (ending with the mdat
// header, which still declares the media size); *mediaSizeOut gets the size
// of the media bytes.
inline std::vector<uint8_t> BuildFile(const Movie& m, size_t* headSizeOut = nullptr, bool withMedia = true,
                                      uint64_t* mediaSizeOut = nullptr) {
    struct Chunk {
        size_t track;
        // Zero-based index into this track's sizes, not the number within the title.
        uint32_t firstSample;
        uint32_t count;
    };
    std::vector<Chunk> chunks;
    std::vector<uint32_t> chunkCount(m.tracks.size(), 0);
    // Each round takes one chunk from each track that still has samples, and the first round that
    // adds nothing ends the loop. With 25 samples by 10 and 45 samples by 20 the order is 10, 20,
    // 10, 20, 5, 5. A shorter track simply drops out of the later rounds.
    for (size_t round = 0;; ++round) {
        bool any = false;
        for (size_t t = 0; t < m.tracks.size(); ++t) {
            const auto& tr = m.tracks[t];
            const size_t first = round * tr.nSamplesPerChunk;
            if (first >= tr.sizes.size()) continue;
            any = true;
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(tr.nSamplesPerChunk, tr.sizes.size() - first));
            chunks.push_back({t, static_cast<uint32_t>(first), count});
            ++chunkCount[t];
        }
        if (!any) break;
    }
    // Serialises everything before the mdat header. The offset values land only in stco or co64,
    // at a fixed width, so the length of the result depends on how many offsets there are and not
    // on their values. The two-pass layout below relies on this.
    auto build = [&](const std::vector<std::vector<uint32_t>>& offsets) {
        std::vector<uint8_t> moovPayload;
        uint64_t movieDuration = 0;
        for (const auto& t : m.tracks) movieDuration = std::max(movieDuration, TrackDuration(m, t));
        {
            std::vector<uint8_t> f;
            Put32(f, 0);
            Put32(f, 0);
            Put32(f, m.nTimeScale);
            Put32(f, static_cast<uint32_t>(movieDuration));
            // Rate 1.0 in 16.16 fixed point, followed by volume 1.0 in 8.8.
            Put32(f, 0x00010000);
            Put16(f, 0x0100);
            // Reserved bytes, matrix and predefined fields, all left zero; the next track ID must
            // follow right after them.
            f.resize(f.size() + 10 + 36 + 24, 0);
            Put32(f, static_cast<uint32_t>(m.tracks.size() + 1));
            auto mvhd = FullBox("mvhd", 0, 0, f);
            moovPayload.insert(moovPayload.end(), mvhd.begin(), mvhd.end());
        }
        for (size_t ti = 0; ti < m.tracks.size(); ++ti) {
            const auto& t = m.tracks[ti];
            std::vector<uint8_t> tkhd;
            Put32(tkhd, 0);
            Put32(tkhd, 0);
            Put32(tkhd, t.nTrackId != 0 ? t.nTrackId : static_cast<uint32_t>(ti + 1));
            Put32(tkhd, 0);
            Put32(tkhd, static_cast<uint32_t>(TrackDuration(m, t)));
            // The rest of a version 0 tkhd, from the reserved words to width and height, left
            // zero.
            tkhd.resize(tkhd.size() + 60, 0);
            std::vector<uint8_t> edts;
            if (!t.edits.empty()) {
                std::vector<uint8_t> e;
                Put32(e, static_cast<uint32_t>(t.edits.size()));
                for (const auto& ed : t.edits) {
                    Put32(e, static_cast<uint32_t>(ed.nDuration));
                    // Narrowing through int32_t keeps the sign, so -1 is written as ff ff ff ff.
                    // The two 16-bit fields after it are the playback rate, 1 and no fraction.
                    Put32(e, static_cast<uint32_t>(static_cast<int32_t>(ed.nMediaTime)));
                    Put16(e, 1);
                    Put16(e, 0);
                }
                edts = Box("edts", FullBox("elst", 0, 0, e));
            }
            std::vector<uint8_t> mdhd;
            Put32(mdhd, 0);
            Put32(mdhd, 0);
            Put32(mdhd, t.nTimeScale);
            Put32(mdhd, static_cast<uint32_t>(MediaDuration(t) - t.nMdhdShortBy));
            Put16(mdhd, t.nLanguage);
            Put16(mdhd, 0);
            std::vector<uint8_t> hdlr;
            Put32(hdlr, 0);
            PutType(hdlr, t.handler);
            hdlr.resize(hdlr.size() + 12, 0);
            // The handler name is an empty string, so only its terminating zero is stored.
            hdlr.push_back(0);
            // stsd: one sample entry of the format with a little config box.
            std::vector<uint8_t> entry(8, 0);
            // Index 1 points at the single dref entry written further down.
            entry[7] = 1;  // data reference index
            if (t.nChannels != 0) {
                // Sound sample entry, version 0: channels, 16-bit samples, rate.
                entry.resize(entry.size() + 8, 0);
                Put16(entry, t.nChannels);
                Put16(entry, 16);
                Put32(entry, 0);
                // The rate is 16.16 fixed point, so only timescales up to 65535 fit; 44100 does.
                Put32(entry, t.nTimeScale << 16);
            } else {
                // Filler with the same bytes each time, so two such entries of the same format are
                // identical.
                entry.resize(entry.size() + 20, 0x11);
            }
            std::vector<uint8_t> stsdFields;
            Put32(stsdFields, 1);
            auto se = Box(t.format, entry);
            stsdFields.insert(stsdFields.end(), se.begin(), se.end());
            // stts
            std::vector<uint8_t> stts;
            {
                // Neighbouring equal durations are merged into (count, delta) runs: 512, 512, 500
                // becomes (2, 512), (1, 500).
                std::vector<std::pair<uint32_t, uint32_t>> runs;
                for (uint32_t d : t.durations) {
                    if (!runs.empty() && runs.back().second == d) {
                        ++runs.back().first;
                    } else {
                        runs.push_back({1, d});
                    }
                }
                Put32(stts, static_cast<uint32_t>(runs.size()));
                for (auto& r : runs) {
                    Put32(stts, r.first);
                    Put32(stts, r.second);
                }
            }
            std::vector<uint8_t> stbl = FullBox("stsd", 0, 0, stsdFields);
            auto sttsBox = FullBox("stts", 0, 0, stts);
            stbl.insert(stbl.end(), sttsBox.begin(), sttsBox.end());
            if (!t.ctsOffsets.empty()) {
                std::vector<uint8_t> c;
                Put32(c, static_cast<uint32_t>(t.ctsOffsets.size()));
                // One entry per sample, with no merging into runs. A negative offset is stored as
                // its two's complement bits in a version 0 box, and ListSamples casts it back to
                // signed.
                for (int32_t o : t.ctsOffsets) {
                    Put32(c, 1);
                    Put32(c, static_cast<uint32_t>(o));
                }
                auto b = FullBox("ctts", 0, 0, c);
                stbl.insert(stbl.end(), b.begin(), b.end());
            }
            if (t.syncSamples) {
                std::vector<uint8_t> s;
                Put32(s, static_cast<uint32_t>(t.syncSamples->size()));
                for (uint32_t k : *t.syncSamples) Put32(s, k);
                auto b = FullBox("stss", 0, 0, s);
                stbl.insert(stbl.end(), b.begin(), b.end());
            }
            if (!t.sdtp.empty()) {
                // An sdtp box has no count of its own; a reader takes it from stsz, so the list
                // needs one byte per sample.
                auto b = FullBox("sdtp", 0, 0, t.sdtp);
                stbl.insert(stbl.end(), b.begin(), b.end());
            }
            {
                // stsc: full chunks, then possibly a shorter last chunk.
                std::vector<uint8_t> s;
                const uint32_t n = static_cast<uint32_t>(t.sizes.size());
                // Each entry holds first chunk (1-based), samples per chunk and sample entry
                // index. 25 samples by 10 give full = 2 and rest = 5, hence (1, 10, 1) and (3, 5,
                // 1). With 7 samples only (1, 7, 1) is written. This must describe the same split
                // as the chunk rounds above.
                const uint32_t full = n / t.nSamplesPerChunk;
                const uint32_t rest = n % t.nSamplesPerChunk;
                uint32_t entries = (full > 0 ? 1 : 0) + (rest > 0 ? 1 : 0);
                Put32(s, entries);
                if (full > 0) {
                    Put32(s, 1);
                    Put32(s, t.nSamplesPerChunk);
                    Put32(s, 1);
                }
                if (rest > 0) {
                    Put32(s, full + 1);
                    Put32(s, rest);
                    Put32(s, 1);
                }
                auto b = FullBox("stsc", 0, 0, s);
                stbl.insert(stbl.end(), b.begin(), b.end());
            }
            {
                std::vector<uint8_t> s;
                // A nonzero common size means that no per-sample table follows; a leading 0
                // announces one.
                if (t.bUniformSize && !t.sizes.empty()) {
                    Put32(s, t.sizes[0]);
                    Put32(s, static_cast<uint32_t>(t.sizes.size()));
                } else {
                    Put32(s, 0);
                    Put32(s, static_cast<uint32_t>(t.sizes.size()));
                    for (uint32_t z : t.sizes) Put32(s, z);
                }
                auto b = FullBox("stsz", 0, 0, s);
                stbl.insert(stbl.end(), b.begin(), b.end());
            }
            {
                std::vector<uint8_t> s;
                Put32(s, static_cast<uint32_t>(offsets[ti].size()));
                for (uint32_t o : offsets[ti]) {
                    // The offsets are held in 32 bits, so the upper half of a co64 entry is zero.
                    if (t.bCo64) Put32(s, 0);
                    Put32(s, o);
                }
                auto b = FullBox(t.bCo64 ? "co64" : "stco", 0, 0, s);
                stbl.insert(stbl.end(), b.begin(), b.end());
            }
            if (t.bRollGroup) {
                std::vector<uint8_t> g;
                PutType(g, "roll");
                Put32(g, 2);  // default length
                // One description, holding just the 16-bit roll distance; -1 is stored as ff ff.
                // The sbgp below maps a single run of all samples to it through group index 1.
                Put32(g, 1);
                Put16(g, static_cast<uint16_t>(t.nRollDistance));
                auto sgpd = FullBox("sgpd", 1, 0, g);
                std::vector<uint8_t> b;
                PutType(b, "roll");
                Put32(b, 1);
                Put32(b, static_cast<uint32_t>(t.sizes.size()));
                Put32(b, 1);
                auto sbgp = FullBox("sbgp", 0, 0, b);
                stbl.insert(stbl.end(), sgpd.begin(), sgpd.end());
                stbl.insert(stbl.end(), sbgp.begin(), sbgp.end());
            }
            for (uint32_t g = 0; g < t.nExtraGroups; ++g) {
                std::vector<uint8_t> b;
                // Adding g gives each box a different grouping type. The index 0 at its end means
                // that the samples belong to no group.
                Put32(b, 0x67000000u + g);
                Put32(b, 1);
                Put32(b, static_cast<uint32_t>(t.sizes.size()));
                Put32(b, 0);
                auto sbgp = FullBox("sbgp", 0, 0, b);
                stbl.insert(stbl.end(), sbgp.begin(), sbgp.end());
            }
            // Flag 1 on the url entry says that the media is in this same file, so no location
            // string follows.
            auto dinf = Box("dinf", FullBox("dref", 0, 0, Cat({{0, 0, 0, 1}, FullBox("url ", 0, 1, {})})));
            auto vmhd = FullBox("vmhd", 0, 1, std::vector<uint8_t>(8, 0));
            auto minf = Box("minf", Cat({vmhd, dinf, Box("stbl", stbl)}));
            auto mdia = Box("mdia", Cat({FullBox("mdhd", 0, 0, mdhd), FullBox("hdlr", 0, 0, hdlr), minf}));
            auto trak = Box("trak", Cat({FullBox("tkhd", 0, 3, tkhd), edts, mdia}));
            moovPayload.insert(moovPayload.end(), trak.begin(), trak.end());
        }
        if (m.bFragmented) {
            auto mvex = Box("mvex", FullBox("trex", 0, 0, std::vector<uint8_t>(20, 0)));
            moovPayload.insert(moovPayload.end(), mvex.begin(), mvex.end());
        }
        auto udta = Box("udta", Box("free", {0, 0, 0, 0}));
        moovPayload.insert(moovPayload.end(), udta.begin(), udta.end());
        std::vector<uint8_t> head = Box("ftyp", Cat({{'i', 's', 'o', 'm', 0, 0, 2, 0}, {'i', 's', 'o', 'm', 'a', 'v', 'c', '1'}}));
        auto moov = Box("moov", moovPayload);
        head.insert(head.end(), moov.begin(), moov.end());
        if (m.bFreeBeforeMdat) {
            auto fr = Box("free", std::vector<uint8_t>(24, 0));
            head.insert(head.end(), fr.begin(), fr.end());
        }
        return head;
    };
    std::vector<std::vector<uint32_t>> offsets(m.tracks.size());
    for (size_t t = 0; t < m.tracks.size(); ++t) offsets[t].assign(chunkCount[t], 0);
    // First pass: zero offsets, but the right number of them, to learn the head's length. The mdat
    // header is added by hand because build stops before it.
    const size_t headSize = build(offsets).size() + (m.bLargeMdat ? 16 : 8);
    // Place the chunks.
    uint64_t mediaSize = 0;
    std::vector<size_t> next(m.tracks.size(), 0);
    for (const auto& c : chunks) {
        // next[t] is the slot for the next chunk of track t. With a head of 1000 bytes and a first
        // chunk of samples of 100 and 137 bytes, that chunk starts at 1000 and the following one,
        // of whichever track, at 1237. The media loop below must walk chunks in this same order,
        // or the offsets would point at other samples.
        offsets[c.track][next[c.track]++] = static_cast<uint32_t>(headSize + mediaSize);
        for (uint32_t k = 0; k < c.count; ++k) mediaSize += m.tracks[c.track].sizes[c.firstSample + k];
    }
    // Second pass with the real offsets; it has the same length as the first, so headSize still
    // holds.
    std::vector<uint8_t> file = build(offsets);
    if (m.bLargeMdat) {
        // A 32-bit size of 1 announces a 64-bit size after the type, which makes the header 16
        // bytes long.
        Put32(file, 1);
        PutType(file, "mdat");
        Put64(file, 16 + mediaSize);
    } else {
        Put32(file, static_cast<uint32_t>(8 + mediaSize));
        PutType(file, "mdat");
    }
    if (mediaSizeOut != nullptr) *mediaSizeOut = mediaSize;
    for (const auto& c : chunks) {
        if (!withMedia) break;
        const auto& tr = m.tracks[c.track];
        for (uint32_t k = 0; k < c.count; ++k) {
            const uint32_t size = tr.sizes[c.firstSample + k];
            // Uses the track's nId and the sample number in the title, not positions in this file.
            // A file that starts at a later sample therefore carries the same bytes as that
            // stretch of the whole title.
            for (uint32_t i = 0; i < size; ++i) file.push_back(SampleByte(tr.nId, tr.nFirstSample + c.firstSample + k, i));
        }
    }
    if (headSizeOut != nullptr) *headSizeOut = headSize;
    return file;
}

// One sample as the merged file describes it.
struct SampleView {
    uint64_t nOffset;
    uint32_t nSize;
    // Sum of the durations before this sample, in the track's timescale; edits are not applied.
    uint64_t nDts;
    int64_t nCtsOffset;
    bool bSync;
};

// Walks the sample tables of every track of a parsed file.
inline std::vector<std::vector<SampleView>> ListSamples(const CLmMp4File& file) {
    std::vector<std::vector<SampleView>> all;
    for (CLmMp4ContainerAtom* trak : file.GetMovie()->GetTracks()) {
        auto* stts = dynamic_cast<CLmMp4SttsAtom*>(trak->FindChild("mdia/minf/stbl/stts"));
        auto* ctts = dynamic_cast<CLmMp4CttsAtom*>(trak->FindChild("mdia/minf/stbl/ctts"));
        auto* stsc = dynamic_cast<CLmMp4StscAtom*>(trak->FindChild("mdia/minf/stbl/stsc"));
        auto* stsz = dynamic_cast<CLmMp4StszAtom*>(trak->FindChild("mdia/minf/stbl/stsz"));
        auto* stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/stco"));
        if (stco == nullptr) stco = dynamic_cast<CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/co64"));
        auto* stss = dynamic_cast<CLmMp4StssAtom*>(trak->FindChild("mdia/minf/stbl/stss"));
        std::vector<SampleView> samples;
        // The 1-based sample number, running on across chunks and stsc entries.
        uint32_t k = 1;
        for (size_t e = 0; e < stsc->m_Entries.size(); ++e) {
            // An stsc entry holds until the chunk before the next entry's first one, and the final
            // entry holds to the end of the offset table. With entries starting at chunks 1 and 3
            // and three offsets, the first covers chunks 1 to 2 and the second chunk 3.
            const uint32_t last = e + 1 < stsc->m_Entries.size() ? stsc->m_Entries[e + 1].nFirstChunk - 1
                                                                 : static_cast<uint32_t>(stco->m_Values.size());
            for (uint32_t chunk = stsc->m_Entries[e].nFirstChunk; chunk <= last; ++chunk) {
                uint64_t at = stco->m_Values[chunk - 1];
                for (uint32_t i = 0; i < stsc->m_Entries[e].nSamplesPerChunk; ++i, ++k) {
                    const uint32_t size = stsz->GetSampleSize(k);
                    // Without an stss each sample counts as a sync sample; with one, all start as
                    // false and the listed ones are set below.
                    samples.push_back({at, size, 0, 0, stss == nullptr});
                    at += size;
                }
            }
        }
        uint64_t dts = 0;
        size_t idx = 0;
        for (const auto& e : stts->m_Entries) {
            // The bound on idx stops a table that counts too many samples from writing past the
            // list; samples beyond a short table keep a time of 0.
            for (uint32_t i = 0; i < e.nSampleCount && idx < samples.size(); ++i, ++idx) {
                samples[idx].nDts = dts;
                dts += e.nSampleDelta;
            }
        }
        if (ctts != nullptr) {
            idx = 0;
            for (const auto& e : ctts->m_Entries) {
                for (uint32_t i = 0; i < e.nSampleCount && idx < samples.size(); ++i, ++idx)
                    samples[idx].nCtsOffset = static_cast<int32_t>(e.nSampleOffset);
            }
        }
        if (stss != nullptr) {
            for (uint32_t s : stss->m_Values) {
                // Entries are 1-based; 0 and numbers beyond the last sample are skipped.
                if (s >= 1 && s <= samples.size()) samples[s - 1].bSync = true;
            }
        }
        all.push_back(std::move(samples));
    }
    return all;
}

// A video track of n samples of a 25 fps title with a keyframe every gop samples.
inline Track VideoTrack(uint32_t n, uint32_t gop = 25, uint64_t firstSample = 0) {
    Track t;
    t.nFirstSample = firstSample;
    for (uint32_t i = 0; i < n; ++i) {
        // Sizes run from 100 to 999 and depend on the number in the title, so parts of a title
        // agree with the whole: sample 1 has 137 bytes, sample 25 has 100 + 925 % 900 = 125.
        t.sizes.push_back(100 + static_cast<uint32_t>((firstSample + i) * 37 % 900));
        t.durations.push_back(512);
    }
    t.syncSamples = std::vector<uint32_t>{};
    // gop must be above 0 or the loop never ends. The count starts anew in each track, whatever
    // firstSample is: 60 samples with a gop of 25 give 1, 26 and 51.
    for (uint32_t i = 0; i < n; i += gop) t.syncSamples->push_back(i + 1);
    return t;
}

// An AAC-like audio track of n samples at 44.1 kHz.
inline Track AudioTrack(uint32_t n, uint64_t firstSample = 0) {
    Track t;
    t.handler = "soun";
    t.format = "mp4a";
    // Differs from the video track's 0, so the two tracks get different sample bytes for the same
    // sample number.
    t.nId = 1;
    t.nTimeScale = 44100;
    t.nFirstSample = firstSample;
    t.nSamplesPerChunk = 20;
    for (uint32_t i = 0; i < n; ++i) {
        t.sizes.push_back(200 + static_cast<uint32_t>((firstSample + i) * 13 % 150));
        t.durations.push_back(1024);
    }
    // nChannels is still 0 here, so the sample entry is filler unless the caller sets it.
    // syncSamples is unset, so no stss is written.
    return t;
}

}  // namespace lmvod::testmp4
