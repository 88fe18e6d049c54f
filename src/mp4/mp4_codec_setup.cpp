#include "mp4/mp4_codec_setup.h"

#include <cstddef>

#include "mp4/mp4_atoms.h"
#include "mp4/mp4_bytes.h"

namespace lmvod {
namespace {

uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) { return Mp4Be32(b.data() + at); }

bool IsVisual(uint32_t f) {
    return f == Mp4Type("avc1") || f == Mp4Type("avc3") || f == Mp4Type("hvc1") ||
           f == Mp4Type("hev1") || f == Mp4Type("av01") || f == Mp4Type("vp09") ||
           f == Mp4Type("mp4v") || f == Mp4Type("vp08");
}

bool IsAudio(uint32_t f) {
    return f == Mp4Type("mp4a") || f == Mp4Type("ac-3") || f == Mp4Type("ec-3") ||
           f == Mp4Type("Opus") || f == Mp4Type("fLaC") || f == Mp4Type("alac") || f == Mp4Type("sowt") ||
           f == Mp4Type("twos") || f == Mp4Type("ipcm") || f == Mp4Type("fpcm") || f == Mp4Type("lpcm");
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

Mp4CodecSetup Mp4CodecSetupOfSampleEntry(const std::vector<uint8_t>& e) {
    Mp4CodecSetup s;
    if (e.size() < 8) return s;
    s.format = ReadU32(e, 4);
    const size_t end = e.size();
    if (IsVisual(s.format) && end >= 86) {
        s.config.assign(e.begin() + 32, e.begin() + 36);  // width, height
        s.known = ChildSetup(e, 86, end, s.config);
    } else if (IsAudio(s.format) && end >= 36 && e[16] == 0 && e[17] == 0) {
        s.config.assign(e.begin() + 24, e.begin() + 28);                  // channel count, sample size
        s.config.insert(s.config.end(), e.begin() + 32, e.begin() + 36);  // sample rate
        s.known = ChildSetup(e, 36, end, s.config);
    }
    if (!s.known) s.config.clear();
    return s;
}

std::vector<Mp4CodecSetup> Mp4CodecSetupOfTrack(CLmMp4ContainerAtom* trak) {
    std::vector<Mp4CodecSetup> setups;
    const auto* stsd = dynamic_cast<const CLmMp4StsdAtom*>(trak->FindChild("mdia/minf/stbl/stsd"));
    if (stsd == nullptr) return setups;
    for (const auto& entry : stsd->m_Entries) {
        Mp4CodecSetup s = Mp4CodecSetupOfSampleEntry(entry.bytes);
        s.format = entry.nFormat;
        setups.push_back(std::move(s));
    }
    return setups;
}

std::string Mp4CompareCodecSetup(const std::vector<Mp4CodecSetup>& a, const std::vector<Mp4CodecSetup>& b) {
    if (a.size() != b.size()) return "number of sample descriptions differs";
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].format != b[i].format)
            return "sample format " + Mp4TypeText(b[i].format) + " differs from " + Mp4TypeText(a[i].format);
        if (a[i].known && b[i].known && a[i].config != b[i].config)
            return Mp4TypeText(a[i].format) +
                   " decoder set-up (codec configuration, picture size or audio format) differs";
    }
    return {};
}

}  // namespace lmvod
