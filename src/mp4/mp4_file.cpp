#include "mp4/mp4_file.h"

namespace lmvod {

namespace {

constexpr int kMaxDepth = 16;

struct AtomHeader {
    uint32_t nType = 0;
    uint64_t nSize = 0;
    uint32_t nHeaderSize = 8;
};

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr && error->empty()) *error = text;
}

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }

// Reads an atom header from data[0, avail). The atom itself may extend
// beyond avail; the caller decides whether that is allowed.
bool ReadHeader(const uint8_t* data, uint64_t avail, AtomHeader* h, std::string* error) {
    if (avail < 8) {
        SetError(error, "truncated atom header");
        return false;
    }
    const uint32_t size32 = Be32(data);
    h->nType = Be32(data + 4);
    if (size32 == 1) {
        if (avail < 16) {
            SetError(error, "truncated 64-bit atom header of " + Mp4TypeText(h->nType));
            return false;
        }
        h->nSize = Be64(data + 8);
        h->nHeaderSize = 16;
    } else {
        h->nSize = size32;
        h->nHeaderSize = 8;
    }
    if (size32 == 0) {
        SetError(error, "atom " + Mp4TypeText(h->nType) + " with size 0");
        return false;
    }
    if (h->nSize < h->nHeaderSize) {
        SetError(error, "atom " + Mp4TypeText(h->nType) + " smaller than its header");
        return false;
    }
    return true;
}

// Bounds-checked big-endian reads over one atom's payload. Any read past the
// end marks the cursor failed and yields 0.
class Cursor {
public:
    Cursor(const uint8_t* p, uint64_t n) : m_p(p), m_n(n) {}
    bool Ok() const { return m_bOk; }
    uint64_t Remaining() const { return m_n - m_at; }
    const uint8_t* Here() const { return m_p + m_at; }
    bool Need(uint64_t k) {
        if (!m_bOk || Remaining() < k) m_bOk = false;
        return m_bOk;
    }
    uint8_t U8() { return Need(1) ? m_p[m_at++] : 0; }
    uint16_t U16() {
        if (!Need(2)) return 0;
        const uint16_t v = static_cast<uint16_t>((m_p[m_at] << 8) | m_p[m_at + 1]);
        m_at += 2;
        return v;
    }
    uint32_t U32() {
        if (!Need(4)) return 0;
        const uint32_t v = Be32(m_p + m_at);
        m_at += 4;
        return v;
    }
    uint64_t U64() {
        if (!Need(8)) return 0;
        const uint64_t v = Be64(m_p + m_at);
        m_at += 8;
        return v;
    }
    void Skip(uint64_t k) {
        if (Need(k)) m_at += k;
    }
    // Entry count check: count entries of entrySize bytes must fit.
    bool Fits(uint64_t count, uint64_t entrySize) {
        if (!m_bOk || count > Remaining() / entrySize) m_bOk = false;
        return m_bOk;
    }

private:
    const uint8_t* m_p;
    uint64_t m_n;
    uint64_t m_at = 0;
    bool m_bOk = true;
};

bool IsContainerType(uint32_t type) {
    return type == Mp4Type("moov") || type == Mp4Type("trak") || type == Mp4Type("mdia") ||
           type == Mp4Type("minf") || type == Mp4Type("stbl") || type == Mp4Type("edts");
}

std::unique_ptr<CLmMp4Atom> ReadAtomAt(const uint8_t* data, uint64_t size, int depth, std::string* error);

std::unique_ptr<CLmMp4Atom> ReadContainer(uint32_t type, const uint8_t* p, uint64_t n, int depth,
                                          std::string* error) {
    auto container = std::make_unique<CLmMp4ContainerAtom>(type);
    uint64_t at = 0;
    while (n - at >= 8) {
        auto child = ReadAtomAt(p + at, n - at, depth + 1, error);
        if (!child) return nullptr;
        at += child->GetSize();
        container->AddChild(std::move(child));
    }
    if (at < n) container->SetTrailingBytes(p + at, static_cast<size_t>(n - at));
    return container;
}

// Reads the fields of a full atom after its version and flags. False on any
// count or field that does not fit.
bool ReadFullAtomFields(CLmMp4FullAtom* atom, Cursor& c) {
    const uint32_t type = atom->GetType();
    if (auto* timed = dynamic_cast<CLmMp4TimedHeaderAtom*>(atom)) {
        if (!timed->ReadFields(c.Here(), static_cast<size_t>(c.Remaining()))) return false;
        c.Skip(c.Remaining());
        return true;
    }
    if (auto* stts = dynamic_cast<CLmMp4SttsAtom*>(atom)) {
        const uint32_t count = c.U32();
        if (!c.Fits(count, 8)) return false;
        stts->m_Entries.resize(count);
        for (auto& e : stts->m_Entries) {
            e.nSampleCount = c.U32();
            e.nSampleDelta = c.U32();
        }
        return c.Ok();
    }
    if (auto* ctts = dynamic_cast<CLmMp4CttsAtom*>(atom)) {
        const uint32_t count = c.U32();
        if (!c.Fits(count, 8)) return false;
        ctts->m_Entries.resize(count);
        for (auto& e : ctts->m_Entries) {
            e.nSampleCount = c.U32();
            e.nSampleOffset = c.U32();
        }
        return c.Ok();
    }
    if (auto* stsc = dynamic_cast<CLmMp4StscAtom*>(atom)) {
        const uint32_t count = c.U32();
        if (!c.Fits(count, 12)) return false;
        stsc->m_Entries.resize(count);
        for (auto& e : stsc->m_Entries) {
            e.nFirstChunk = c.U32();
            e.nSamplesPerChunk = c.U32();
            e.nSampleDescriptionIndex = c.U32();
        }
        return c.Ok();
    }
    if (auto* stsz = dynamic_cast<CLmMp4StszAtom*>(atom)) {
        stsz->m_nUniformSize = c.U32();
        stsz->m_nSampleCount = c.U32();
        if (stsz->m_nUniformSize == 0) {
            if (!c.Fits(stsz->m_nSampleCount, 4)) return false;
            stsz->m_Sizes.resize(stsz->m_nSampleCount);
            for (auto& v : stsz->m_Sizes) v = c.U32();
        }
        return c.Ok();
    }
    if (auto* table = dynamic_cast<CLmMp4U32TableAtom*>(atom)) {
        const uint32_t count = c.U32();
        if (!c.Fits(count, 4)) return false;
        table->m_Values.resize(count);
        for (auto& v : table->m_Values) v = c.U32();
        return c.Ok();
    }
    if (auto* stsd = dynamic_cast<CLmMp4StsdAtom*>(atom)) {
        const uint32_t count = c.U32();
        if (!c.Fits(count, 8)) return false;
        stsd->m_Entries.resize(count);
        for (auto& e : stsd->m_Entries) {
            AtomHeader h;
            if (!ReadHeader(c.Here(), c.Remaining(), &h, nullptr) || h.nSize > c.Remaining()) return false;
            e.nFormat = h.nType;
            e.bytes.assign(c.Here(), c.Here() + h.nSize);
            c.Skip(h.nSize);
        }
        return c.Ok();
    }
    if (auto* elst = dynamic_cast<CLmMp4ElstAtom*>(atom)) {
        if (elst->GetVersion() > 1) return false;
        const bool v1 = elst->GetVersion() == 1;
        const uint32_t count = c.U32();
        if (!c.Fits(count, v1 ? 20 : 12)) return false;
        elst->m_Entries.resize(count);
        for (auto& e : elst->m_Entries) {
            if (v1) {
                e.nSegmentDuration = c.U64();
                e.nMediaTime = static_cast<int64_t>(c.U64());
            } else {
                e.nSegmentDuration = c.U32();
                e.nMediaTime = static_cast<int32_t>(c.U32());
            }
            e.nRateInteger = static_cast<int16_t>(c.U16());
            e.nRateFraction = static_cast<int16_t>(c.U16());
        }
        return c.Ok();
    }
    if (auto* sdtp = dynamic_cast<CLmMp4SdtpAtom*>(atom)) {
        sdtp->m_Flags.assign(c.Here(), c.Here() + c.Remaining());
        c.Skip(c.Remaining());
        return true;
    }
    if (auto* sbgp = dynamic_cast<CLmMp4SbgpAtom*>(atom)) {
        if (sbgp->GetVersion() > 1) return false;
        sbgp->m_nGroupingType = c.U32();
        if (sbgp->GetVersion() == 1) sbgp->m_nGroupingTypeParameter = c.U32();
        const uint32_t count = c.U32();
        if (!c.Fits(count, 8)) return false;
        sbgp->m_Entries.resize(count);
        for (auto& e : sbgp->m_Entries) {
            e.nSampleCount = c.U32();
            e.nGroupDescriptionIndex = c.U32();
        }
        return c.Ok();
    }
    (void)type;
    return false;
}

std::unique_ptr<CLmMp4FullAtom> MakeFullAtom(uint32_t type, uint8_t version, uint32_t flags) {
    if (type == Mp4Type("mvhd") || type == Mp4Type("tkhd") || type == Mp4Type("mdhd"))
        return std::make_unique<CLmMp4TimedHeaderAtom>(type, version, flags);
    if (type == Mp4Type("stts")) return std::make_unique<CLmMp4SttsAtom>(type, version, flags);
    if (type == Mp4Type("ctts")) return std::make_unique<CLmMp4CttsAtom>(type, version, flags);
    if (type == Mp4Type("stsc")) return std::make_unique<CLmMp4StscAtom>(type, version, flags);
    if (type == Mp4Type("stsz")) return std::make_unique<CLmMp4StszAtom>(type, version, flags);
    if (type == Mp4Type("stss")) return std::make_unique<CLmMp4StssAtom>(type, version, flags);
    if (type == Mp4Type("stco")) return std::make_unique<CLmMp4ChunkOffsetAtom>(type, version, flags);
    if (type == Mp4Type("stsd")) return std::make_unique<CLmMp4StsdAtom>(type, version, flags);
    if (type == Mp4Type("elst")) return std::make_unique<CLmMp4ElstAtom>(type, version, flags);
    if (type == Mp4Type("sdtp")) return std::make_unique<CLmMp4SdtpAtom>(type, version, flags);
    if (type == Mp4Type("sbgp")) return std::make_unique<CLmMp4SbgpAtom>(type, version, flags);
    return nullptr;
}

bool IsTableType(uint32_t type) {
    for (const uint32_t t : {Mp4Type("mvhd"), Mp4Type("tkhd"), Mp4Type("mdhd"), Mp4Type("stts"), Mp4Type("ctts"),
                             Mp4Type("stsc"), Mp4Type("stsz"), Mp4Type("stss"), Mp4Type("stco"), Mp4Type("stsd"),
                             Mp4Type("elst"), Mp4Type("sdtp"), Mp4Type("sbgp")}) {
        if (t == type) return true;
    }
    return false;
}

std::unique_ptr<CLmMp4Atom> ReadAtomAt(const uint8_t* data, uint64_t size, int depth, std::string* error) {
    AtomHeader h;
    if (!ReadHeader(data, size, &h, error)) return nullptr;
    if (h.nSize > size) {
        SetError(error, "atom " + Mp4TypeText(h.nType) + " extends beyond its parent or the received bytes");
        return nullptr;
    }
    if (depth > kMaxDepth) {
        SetError(error, "atoms nested too deeply");
        return nullptr;
    }
    const uint8_t* payload = data + h.nHeaderSize;
    const uint64_t n = h.nSize - h.nHeaderSize;
    std::unique_ptr<CLmMp4Atom> atom;
    if (IsContainerType(h.nType)) {
        atom = ReadContainer(h.nType, payload, n, depth, error);
        if (!atom) return nullptr;
    } else if (IsTableType(h.nType)) {
        if (n < 4) {
            SetError(error, "truncated full atom header of " + Mp4TypeText(h.nType));
            return nullptr;
        }
        const uint32_t vf = Be32(payload);
        auto full = MakeFullAtom(h.nType, static_cast<uint8_t>(vf >> 24), vf & 0xFFFFFF);
        Cursor c(payload + 4, n - 4);
        if (!ReadFullAtomFields(full.get(), c)) {
            SetError(error, "malformed " + Mp4TypeText(h.nType) + " atom (count or field beyond the atom)");
            return nullptr;
        }
        if (c.Remaining() > 0) full->SetExtraBytes(c.Here(), static_cast<size_t>(c.Remaining()));
        atom = std::move(full);
    } else {
        atom = std::make_unique<CLmMp4RawAtom>(h.nType, payload, static_cast<size_t>(n));
    }
    atom->SetLargeSize(h.nHeaderSize == 16);
    if (atom->GetSize() != h.nSize) {
        // Every atom must be written back with exactly the size it was read with.
        SetError(error, "atom " + Mp4TypeText(h.nType) + " does not round-trip");
        return nullptr;
    }
    return atom;
}

}  // namespace

std::unique_ptr<CLmMp4Atom> ReadMp4Atom(const uint8_t* data, uint64_t size, std::string* error) {
    return ReadAtomAt(data, size, 0, error);
}

CLmMp4TimedHeaderAtom* CLmMp4Movie::GetHeader() const {
    return dynamic_cast<CLmMp4TimedHeaderAtom*>(m_pMoov->FindChild(Mp4Type("mvhd")));
}

std::vector<CLmMp4ContainerAtom*> CLmMp4Movie::GetTracks() const {
    std::vector<CLmMp4ContainerAtom*> tracks;
    for (const auto& child : m_pMoov->GetChildren()) {
        if (child->GetType() == Mp4Type("trak")) {
            if (auto* trak = dynamic_cast<CLmMp4ContainerAtom*>(child.get())) tracks.push_back(trak);
        }
    }
    return tracks;
}

int64_t CLmMp4File::FindMediaDataHeader(const uint8_t* data, uint64_t size) {
    uint64_t pos = 0;
    while (true) {
        AtomHeader h;
        if (!ReadHeader(data + pos, size - pos, &h, nullptr)) {
            // An mdat of size 0 runs to the end of the file. Its declared size
            // is kept, never trusted, so it is accepted like any other.
            if (size - pos >= 8 && Be32(data + pos) == 0 && Be32(data + pos + 4) == Mp4Type("mdat"))
                return static_cast<int64_t>(pos);
            return -1;
        }
        if (h.nType == Mp4Type("mdat")) return static_cast<int64_t>(pos);
        if (h.nSize > size - pos) return -1;
        pos += h.nSize;
    }
}

std::unique_ptr<CLmMp4File> CLmMp4File::Parse(const uint8_t* data, uint64_t size, std::string* error) {
    const int64_t mdatOffset = FindMediaDataHeader(data, size);
    if (mdatOffset < 0) {
        SetError(error, "no complete head: no mdat header after well-formed top-level atoms");
        return nullptr;
    }
    auto file = std::make_unique<CLmMp4File>();
    uint64_t pos = 0;
    while (pos < static_cast<uint64_t>(mdatOffset)) {
        auto atom = ReadAtomAt(data + pos, static_cast<uint64_t>(mdatOffset) - pos, 1, error);
        if (!atom) return nullptr;
        pos += atom->GetSize();
        if (atom->GetType() == Mp4Type("moov") && !file->m_pMovie) {
            file->m_pMovie = std::make_unique<CLmMp4Movie>(static_cast<CLmMp4ContainerAtom*>(atom.get()));
        } else if (atom->GetType() == Mp4Type("ftyp") && file->m_pFileType == nullptr) {
            file->m_pFileType = atom.get();
        }
        file->m_Atoms.push_back(std::move(atom));
    }
    AtomHeader h;
    ReadHeader(data + pos, size - pos, &h, nullptr);  // false only for size 0: nSize 0, 8-byte header
    auto mdat = std::make_unique<CLmMp4MediaDataAtom>(h.nSize, h.nHeaderSize == 16);
    file->m_pMediaData = mdat.get();
    file->m_Atoms.push_back(std::move(mdat));
    return file;
}

}  // namespace lmvod
