#include "codec_setup.h"

#include <cstddef>
#include <cstdio>

#include "mp4/mp4_atoms.h"
#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"

namespace lmvod {
namespace {

uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
}

bool IsVisual(uint32_t f) {
    return f == Mp4Type("avc1") || f == Mp4Type("avc3") || f == Mp4Type("hvc1") ||
           f == Mp4Type("hev1") || f == Mp4Type("av01") || f == Mp4Type("vp09") ||
           f == Mp4Type("mp4v");
}

bool IsAudio(uint32_t f) {
    return f == Mp4Type("mp4a") || f == Mp4Type("ac-3") || f == Mp4Type("ec-3") ||
           f == Mp4Type("Opus") || f == Mp4Type("fLaC") || f == Mp4Type("alac");
}

// Length of an MPEG-4 descriptor at b[at] (tag at b[at]); sets *body to its
// payload's start. False when it does not fit [at, end).
bool Descriptor(const std::vector<uint8_t>& b, size_t at, size_t end, uint8_t* tag, size_t* body,
                size_t* size) {
    if (at >= end) return false;
    *tag = b[at];
    size_t pos = at + 1;
    size_t len = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end) return false;
        const uint8_t c = b[pos++];
        len = (len << 7) | (c & 0x7F);
        if ((c & 0x80) == 0) break;
        if (i == 3) return false;
    }
    if (len > end - pos) return false;
    *body = pos;
    *size = len;
    return true;
}

// From an esds payload: object type, stream type and the decoder specific
// info, leaving out buffer size and bitrates. False when malformed.
bool EsdsSetup(const std::vector<uint8_t>& b, size_t at, size_t end, std::vector<uint8_t>& out) {
    at += 4;  // version and flags
    uint8_t tag = 0;
    size_t body = 0, size = 0;
    if (!Descriptor(b, at, end, &tag, &body, &size) || tag != 3 || size < 3) return false;
    size_t pos = body + 2;  // ES_ID
    const size_t esEnd = body + size;
    const uint8_t flags = b[pos++];
    if (flags & 0x80) pos += 2;  // depends on ES_ID
    if (flags & 0x40) {          // URL
        if (pos >= esEnd) return false;
        pos += 1 + size_t{b[pos]};
    }
    if (flags & 0x20) pos += 2;  // OCR ES_ID
    if (pos >= esEnd) return false;
    if (!Descriptor(b, pos, esEnd, &tag, &body, &size) || tag != 4 || size < 13) return false;
    out.push_back(b[body]);      // objectTypeIndication
    out.push_back(b[body + 1]);  // streamType
    const size_t dcEnd = body + size;
    pos = body + 13;
    while (pos < dcEnd) {
        size_t inner = 0, innerSize = 0;
        if (!Descriptor(b, pos, dcEnd, &tag, &inner, &innerSize)) return false;
        if (tag == 5) out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(inner),
                                 b.begin() + static_cast<ptrdiff_t>(inner + innerSize));
        pos = inner + innerSize;
    }
    return true;
}

// Appends the child atoms in [at, end) except btrt; esds reduced to its
// decoder set-up. False when a child overruns.
bool ChildSetup(const std::vector<uint8_t>& b, size_t at, size_t end, std::vector<uint8_t>& out) {
    while (at + 8 <= end) {
        const uint32_t size = ReadU32(b, at);
        const uint32_t type = ReadU32(b, at + 4);
        if (size < 8 || size > end - at) return false;
        if (type == Mp4Type("esds")) {
            if (!EsdsSetup(b, at + 8, at + size, out)) return false;
        } else if (type != Mp4Type("btrt")) {
            out.insert(out.end(), b.begin() + static_cast<ptrdiff_t>(at),
                       b.begin() + static_cast<ptrdiff_t>(at + size));
        }
        at += size;
    }
    return true;
}

}  // namespace

TrackCodecSetup CodecSetupOfSampleEntry(const std::vector<uint8_t>& e) {
    TrackCodecSetup s;
    if (e.size() < 8) return s;
    s.format = ReadU32(e, 4);
    const size_t end = e.size();
    if (IsVisual(s.format) && end >= 86) {
        s.config.assign(e.begin() + 32, e.begin() + 36);  // width, height
        s.known = ChildSetup(e, 86, end, s.config);
    } else if (IsAudio(s.format) && end >= 36 && e[16] == 0 && e[17] == 0) {
        s.config.assign(e.begin() + 24, e.begin() + 26);  // channel count
        s.config.insert(s.config.end(), e.begin() + 32, e.begin() + 36);  // sample rate
        s.known = ChildSetup(e, 36, end, s.config);
    }
    if (!s.known) s.config.clear();
    return s;
}

std::vector<TrackCodecSetup> ReadCodecSetup(const CLmMp4Head& head) {
    std::vector<TrackCodecSetup> tracks;
    const CLmMp4Movie* movie = head.GetMovie();
    if (movie == nullptr) return tracks;
    for (CLmMp4ContainerAtom* trak : movie->GetTracks()) {
        const auto* stsd = dynamic_cast<const CLmMp4StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd"));
        if (stsd == nullptr || stsd->m_Entries.empty()) {
            tracks.emplace_back();
            continue;
        }
        TrackCodecSetup s = CodecSetupOfSampleEntry(stsd->m_Entries[0].bytes);
        s.format = stsd->m_Entries[0].nFormat;
        tracks.push_back(std::move(s));
    }
    return tracks;
}

std::string CompareCodecSetup(const std::vector<TrackCodecSetup>& first,
                              const std::vector<TrackCodecSetup>& other) {
    if (first.size() != other.size()) {
        return "it has " + std::to_string(other.size()) + " track(s), segment 0 has " +
               std::to_string(first.size());
    }
    std::vector<bool> used(other.size(), false);
    for (size_t t = 0; t < first.size(); ++t) {
        bool sameFormat = false;
        bool matched = false;
        for (size_t k = 0; k < other.size() && !matched; ++k) {
            if (used[k] || other[k].format != first[t].format) continue;
            sameFormat = true;
            if (first[t].known && other[k].known && first[t].config != other[k].config) continue;
            used[k] = true;
            matched = true;
        }
        if (!matched) {
            const std::string format = Mp4TypeText(first[t].format);
            return sameFormat ? "its " + format + " decoder set-up (codec configuration, picture "
                                "size or audio format) differs from segment 0's track " +
                                    std::to_string(t)
                              : "it has no " + format + " track like segment 0's track " +
                                    std::to_string(t);
        }
    }
    return {};
}

}  // namespace lmvod
