#include "mp4/mp4_atoms.h"

#include <limits>

namespace lmvod {

std::string Mp4TypeText(uint32_t type) {
    std::string s(4, '.');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) s[static_cast<size_t>(i)] = c;
    }
    return s;
}

void CLmMp4Writer::U16(uint16_t v) {
    m_Out.push_back(static_cast<uint8_t>(v >> 8));
    m_Out.push_back(static_cast<uint8_t>(v));
}

void CLmMp4Writer::U32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    m_Out.insert(m_Out.end(), b, b + 4);
}

void CLmMp4Writer::U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
}

// ---------------------------------------------------------------------------

void CLmMp4Atom::WriteHeader(CLmMp4Writer& w, uint64_t size) const {
    if (m_bLargeSize) {
        w.U32(1);
        w.U32(m_nType);
        w.U64(size);
    } else {
        w.U32(static_cast<uint32_t>(size));
        w.U32(m_nType);
    }
}

void CLmMp4Atom::Write(std::vector<uint8_t>& out) const {
    CLmMp4Writer w(out);
    WriteHeader(w, GetSize());
    WritePayload(w);
}

void CLmMp4Atom::ReportChange() {
    // A size that outgrows the 32-bit form moves the atom to the 64-bit form.
    if (!m_bLargeSize && GetSize() > std::numeric_limits<uint32_t>::max()) m_bLargeSize = true;
    if (m_pParent != nullptr) m_pParent->OnChildChanged();
}

// ---------------------------------------------------------------------------

void CLmMp4ContainerAtom::AddChild(std::unique_ptr<CLmMp4Atom> child) {
    child->SetParent(this);
    m_Children.push_back(std::move(child));
    OnChildChanged();
}

void CLmMp4ContainerAtom::InsertChildAfter(std::unique_ptr<CLmMp4Atom> child, uint32_t after) {
    child->SetParent(this);
    auto it = m_Children.begin();
    while (it != m_Children.end() && (*it)->GetType() != after) ++it;
    if (it != m_Children.end()) ++it;
    m_Children.insert(it, std::move(child));
    OnChildChanged();
}

void CLmMp4ContainerAtom::SetTrailingBytes(const uint8_t* p, size_t n) {
    m_Trailing.assign(p, p + n);
    OnChildChanged();
}

CLmMp4Atom* CLmMp4ContainerAtom::FindChild(uint32_t type) const {
    for (const auto& child : m_Children) {
        if (child->GetType() == type) return child.get();
    }
    return nullptr;
}

CLmMp4Atom* CLmMp4ContainerAtom::FindChild(std::string_view path) const {
    const CLmMp4ContainerAtom* container = this;
    CLmMp4Atom* found = nullptr;
    while (!path.empty()) {
        if (container == nullptr || path.size() < 4) return nullptr;
        const char name[5] = {path[0], path[1], path[2], path[3], 0};
        found = container->FindChild(Mp4Type(name));
        if (found == nullptr) return nullptr;
        path.remove_prefix(4);
        if (!path.empty()) {
            if (path[0] != '/') return nullptr;
            path.remove_prefix(1);
            container = dynamic_cast<CLmMp4ContainerAtom*>(found);
        }
    }
    return found;
}

void CLmMp4ContainerAtom::OnChildChanged() {
    uint64_t sum = m_Trailing.size();
    for (const auto& child : m_Children) sum += child->GetSize();
    m_nPayloadSize = sum;
    ReportChange();
}

void CLmMp4ContainerAtom::WritePayload(CLmMp4Writer& w) const {
    for (const auto& child : m_Children) child->Write(w.Out());
    w.Bytes(m_Trailing);
}

// ---------------------------------------------------------------------------

void CLmMp4FullAtom::WritePayload(CLmMp4Writer& w) const {
    w.U32((static_cast<uint32_t>(m_nVersion) << 24) | m_nFlags);
    WriteFields(w);
    w.Bytes(m_Extra);
}

// ---------------------------------------------------------------------------

CLmMp4MediaDataAtom::CLmMp4MediaDataAtom(uint64_t declaredSize, bool largeSize)
    : CLmMp4Atom(Mp4Type("mdat")), m_nDeclaredSize(declaredSize) {
    SetLargeSize(largeSize);
}

void CLmMp4MediaDataAtom::Write(std::vector<uint8_t>& out) const {
    CLmMp4Writer w(out);
    WriteHeader(w, m_nDeclaredSize);
}

void CLmMp4MediaDataAtom::SetDeclaredSize(uint64_t size) {
    if (!UsesLargeSize() && size > std::numeric_limits<uint32_t>::max()) SetLargeSize(true);
    m_nDeclaredSize = size;
}

// ---------------------------------------------------------------------------

namespace {

uint32_t Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }

}  // namespace

bool CLmMp4TimedHeaderAtom::IsTrackHeader() const { return GetType() == Mp4Type("tkhd"); }

bool CLmMp4TimedHeaderAtom::ReadFields(const uint8_t* p, size_t n) {
    const bool v1 = GetVersion() == 1;
    const size_t timeSize = v1 ? 8 : 4;
    // times, timescale or track id, [reserved], duration
    const size_t need = 2 * timeSize + 4 + (IsTrackHeader() ? 4 : 0) + timeSize;
    if (GetVersion() > 1 || n < need) return false;
    size_t at = 0;
    auto time = [&]() {
        const uint64_t v = v1 ? Be64(p + at) : Be32(p + at);
        at += timeSize;
        return v;
    };
    m_nCreationTime = time();
    m_nModificationTime = time();
    if (IsTrackHeader()) {
        m_nTrackId = Be32(p + at);
        m_nReserved = Be32(p + at + 4);
        at += 8;
    } else {
        m_nTimeScale = Be32(p + at);
        at += 4;
    }
    m_nDuration = time();
    m_Rest.assign(p + at, p + n);
    return true;
}

void CLmMp4TimedHeaderAtom::SetDuration(uint64_t duration) {
    m_nDuration = duration;
    if (GetVersion() == 0 && duration > std::numeric_limits<uint32_t>::max()) SetVersion(1);
    ReportChange();
}

uint64_t CLmMp4TimedHeaderAtom::GetFieldsSize() const {
    const uint64_t timeSize = GetVersion() == 1 ? 8 : 4;
    return 3 * timeSize + (IsTrackHeader() ? 8 : 4) + m_Rest.size();
}

void CLmMp4TimedHeaderAtom::WriteFields(CLmMp4Writer& w) const {
    const bool v1 = GetVersion() == 1;
    auto time = [&](uint64_t v) {
        if (v1) {
            w.U64(v);
        } else {
            w.U32(static_cast<uint32_t>(v));
        }
    };
    time(m_nCreationTime);
    time(m_nModificationTime);
    if (IsTrackHeader()) {
        w.U32(m_nTrackId);
        w.U32(m_nReserved);
    } else {
        w.U32(m_nTimeScale);
    }
    time(m_nDuration);
    w.Bytes(m_Rest);
}

// ---------------------------------------------------------------------------

uint64_t CLmMp4SttsAtom::GetSampleCount() const {
    uint64_t n = 0;
    for (const auto& e : m_Entries) n += e.nSampleCount;
    return n;
}

void CLmMp4SttsAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(static_cast<uint32_t>(m_Entries.size()));
    for (const auto& e : m_Entries) {
        w.U32(e.nSampleCount);
        w.U32(e.nSampleDelta);
    }
}

void CLmMp4CttsAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(static_cast<uint32_t>(m_Entries.size()));
    for (const auto& e : m_Entries) {
        w.U32(e.nSampleCount);
        w.U32(e.nSampleOffset);
    }
}

bool CLmMp4StscAtom::CountSamples(uint64_t chunkCount, uint64_t* samples) const {
    uint64_t total = 0;
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        const uint64_t first = m_Entries[i].nFirstChunk;
        const uint64_t next = i + 1 < m_Entries.size() ? m_Entries[i + 1].nFirstChunk : chunkCount + 1;
        if (first == 0 || (i == 0 && first != 1) || next <= first || next > chunkCount + 1) return false;
        total += (next - first) * m_Entries[i].nSamplesPerChunk;
    }
    if (m_Entries.empty() && chunkCount != 0) return false;
    *samples = total;
    return true;
}

void CLmMp4StscAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(static_cast<uint32_t>(m_Entries.size()));
    for (const auto& e : m_Entries) {
        w.U32(e.nFirstChunk);
        w.U32(e.nSamplesPerChunk);
        w.U32(e.nSampleDescriptionIndex);
    }
}

void CLmMp4StszAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(m_nUniformSize);
    w.U32(m_nSampleCount);
    if (m_nUniformSize == 0) {
        for (uint32_t v : m_Sizes) w.U32(v);
    }
}

void CLmMp4U32TableAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(static_cast<uint32_t>(m_Values.size()));
    for (uint32_t v : m_Values) w.U32(v);
}

uint64_t CLmMp4StsdAtom::GetFieldsSize() const {
    uint64_t n = 4;
    for (const auto& e : m_Entries) n += e.bytes.size();
    return n;
}

void CLmMp4StsdAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(static_cast<uint32_t>(m_Entries.size()));
    for (const auto& e : m_Entries) w.Bytes(e.bytes);
}

void CLmMp4ElstAtom::FitVersion() {
    if (GetVersion() == 1) return;
    for (const auto& e : m_Entries) {
        if (e.nSegmentDuration > std::numeric_limits<uint32_t>::max() ||
            e.nMediaTime > std::numeric_limits<int32_t>::max() ||
            e.nMediaTime < std::numeric_limits<int32_t>::min()) {
            SetVersion(1);
            return;
        }
    }
}

void CLmMp4ElstAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(static_cast<uint32_t>(m_Entries.size()));
    const bool v1 = GetVersion() == 1;
    for (const auto& e : m_Entries) {
        if (v1) {
            w.U64(e.nSegmentDuration);
            w.U64(static_cast<uint64_t>(e.nMediaTime));
        } else {
            w.U32(static_cast<uint32_t>(e.nSegmentDuration));
            w.U32(static_cast<uint32_t>(static_cast<int32_t>(e.nMediaTime)));
        }
        w.U16(static_cast<uint16_t>(e.nRateInteger));
        w.U16(static_cast<uint16_t>(e.nRateFraction));
    }
}

void CLmMp4SbgpAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(m_nGroupingType);
    if (GetVersion() == 1) w.U32(m_nGroupingTypeParameter);
    w.U32(static_cast<uint32_t>(m_Entries.size()));
    for (const auto& e : m_Entries) {
        w.U32(e.nSampleCount);
        w.U32(e.nGroupDescriptionIndex);
    }
}

}  // namespace lmvod
