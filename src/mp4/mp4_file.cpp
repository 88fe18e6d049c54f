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

// Reads an atom header from data[0, avail). The atom itself may extend
// beyond avail; the caller decides whether that is allowed.
bool ReadHeader(const uint8_t* data, uint64_t avail, AtomHeader* h, std::string* error) {
    if (avail < 8) {
        SetError(error, "truncated atom header");
        return false;
    }
    const uint32_t size32 = Mp4Be32(data);
    h->nType = Mp4Be32(data + 4);
    if (size32 == 1) {
        if (avail < 16) {
            SetError(error, "truncated 64-bit atom header of " + Mp4TypeText(h->nType));
            return false;
        }
        h->nSize = Mp4Be64(data + 8);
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

template <typename T>
std::unique_ptr<CLmMp4FullAtom> MakeFull(uint32_t type, uint8_t version, uint32_t flags) {
    return std::make_unique<T>(type, version, flags);
}

// Every atom type this layer interprets, with the class that reads it: a
// container (make == null) or a full atom that reads its own fields. Any
// other type is kept byte for byte. Adding a kind of atom is one line here.
struct Mp4AtomKind {
    uint32_t nType;
    std::unique_ptr<CLmMp4FullAtom> (*make)(uint32_t type, uint8_t version, uint32_t flags);
};
const Mp4AtomKind kAtomKinds[] = {
    {Mp4Type("moov"), nullptr},
    {Mp4Type("trak"), nullptr},
    {Mp4Type("mdia"), nullptr},
    {Mp4Type("minf"), nullptr},
    {Mp4Type("stbl"), nullptr},
    {Mp4Type("edts"), nullptr},
    {Mp4Type("mvex"), nullptr},
    {Mp4Type("mvhd"), &MakeFull<CLmMp4TimedHeaderAtom>},
    {Mp4Type("tkhd"), &MakeFull<CLmMp4TimedHeaderAtom>},
    {Mp4Type("mdhd"), &MakeFull<CLmMp4TimedHeaderAtom>},
    {Mp4Type("hdlr"), &MakeFull<CLmMp4HdlrAtom>},
    {Mp4Type("stts"), &MakeFull<CLmMp4SttsAtom>},
    {Mp4Type("ctts"), &MakeFull<CLmMp4CttsAtom>},
    {Mp4Type("stsc"), &MakeFull<CLmMp4StscAtom>},
    {Mp4Type("stsz"), &MakeFull<CLmMp4StszAtom>},
    {Mp4Type("stss"), &MakeFull<CLmMp4StssAtom>},
    {Mp4Type("stco"), &MakeFull<CLmMp4ChunkOffsetAtom>},
    {Mp4Type("co64"), &MakeFull<CLmMp4ChunkOffsetAtom>},
    {Mp4Type("stsd"), &MakeFull<CLmMp4StsdAtom>},
    {Mp4Type("elst"), &MakeFull<CLmMp4ElstAtom>},
    {Mp4Type("sdtp"), &MakeFull<CLmMp4SdtpAtom>},
    {Mp4Type("sbgp"), &MakeFull<CLmMp4SbgpAtom>},
    {Mp4Type("sgpd"), &MakeFull<CLmMp4SgpdAtom>},
};

const Mp4AtomKind* FindAtomKind(uint32_t type) {
    for (const auto& kind : kAtomKinds) {
        if (kind.nType == type) return &kind;
    }
    return nullptr;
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
    const Mp4AtomKind* kind = FindAtomKind(h.nType);
    if (kind != nullptr && kind->make == nullptr) {
        atom = ReadContainer(h.nType, payload, n, depth, error);
        if (!atom) return nullptr;
    } else if (kind != nullptr) {
        if (n < 4) {
            SetError(error, "truncated full atom header of " + Mp4TypeText(h.nType));
            return nullptr;
        }
        const uint32_t vf = Mp4Be32(payload);
        auto full = kind->make(h.nType, static_cast<uint8_t>(vf >> 24), vf & 0xFFFFFF);
        CLmMp4Reader r(payload + 4, n - 4);
        if (!full->ReadFields(r)) {
            SetError(error, "malformed " + Mp4TypeText(h.nType) + " atom (count or field beyond the atom)");
            return nullptr;
        }
        if (r.Remaining() > 0) full->SetExtraBytes(r.Here(), static_cast<size_t>(r.Remaining()));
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

int64_t CLmMp4File::FindMediaDataHeader(const uint8_t* data, uint64_t size, uint64_t* walked) {
    uint64_t pos = walked != nullptr ? *walked : 0;
    while (pos <= size) {
        AtomHeader h;
        if (!ReadHeader(data + pos, size - pos, &h, nullptr)) {
            // An mdat of size 0 runs to the end of the file. Its declared size
            // is kept, never trusted, so it is accepted like any other.
            if (size - pos >= 8 && Mp4Be32(data + pos) == 0 && Mp4Be32(data + pos + 4) == Mp4Type("mdat"))
                return static_cast<int64_t>(pos);
            break;
        }
        if (h.nType == Mp4Type("mdat")) return static_cast<int64_t>(pos);
        if (h.nSize > size - pos) break;
        pos += h.nSize;
        if (walked != nullptr) *walked = pos;
    }
    return -1;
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
