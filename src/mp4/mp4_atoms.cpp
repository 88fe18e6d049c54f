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
    const uint64_t size = GetSize();
    const uint64_t counted = m_nCountedSize;
    m_nCountedSize = size;
    if (m_pParent != nullptr && size != counted) m_pParent->OnChildResized(counted, size);
}

// ---------------------------------------------------------------------------

void CLmMp4ContainerAtom::AddChild(std::unique_ptr<CLmMp4Atom> child) {
    child->SetParent(this);
    child->m_nCountedSize = child->GetSize();
    m_nPayloadSize += child->m_nCountedSize;
    m_Children.push_back(std::move(child));
    ReportChange();
}

void CLmMp4ContainerAtom::InsertChildAfter(std::unique_ptr<CLmMp4Atom> child, uint32_t after) {
    child->SetParent(this);
    child->m_nCountedSize = child->GetSize();
    m_nPayloadSize += child->m_nCountedSize;
    auto it = m_Children.begin();
    while (it != m_Children.end() && (*it)->GetType() != after) ++it;
    if (it != m_Children.end()) ++it;
    m_Children.insert(it, std::move(child));
    ReportChange();
}

void CLmMp4ContainerAtom::SetTrailingBytes(const uint8_t* p, size_t n) {
    m_nPayloadSize -= m_Trailing.size();
    m_Trailing.assign(p, p + n);
    m_nPayloadSize += m_Trailing.size();
    ReportChange();
}

void CLmMp4ContainerAtom::OnChildResized(uint64_t oldSize, uint64_t newSize) {
    m_nPayloadSize = m_nPayloadSize - oldSize + newSize;
    ReportChange();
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
    for (const auto& child : m_Children) {
        child->m_nCountedSize = child->GetSize();
        sum += child->m_nCountedSize;
    }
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

bool CLmMp4TimedHeaderAtom::IsTrackHeader() const { return GetType() == Mp4Type("tkhd"); }

bool CLmMp4TimedHeaderAtom::ReadFields(CLmMp4Reader& r) {
    if (GetVersion() > 1) return false;
    const bool v1 = GetVersion() == 1;
    m_nCreationTime = r.U32Or64(v1);
    m_nModificationTime = r.U32Or64(v1);
    if (IsTrackHeader()) {
        m_nTrackId = r.U32();
        m_nReserved = r.U32();
    } else {
        m_nTimeScale = r.U32();
    }
    m_nDuration = r.U32Or64(v1);
    if (!r.Ok()) return false;
    r.Rest(m_Rest);
    return true;
}

uint64_t CLmMp4TimedHeaderAtom::GrowthForDuration(uint64_t duration) const {
    return GetVersion() == 0 && duration > std::numeric_limits<uint32_t>::max() ? 12 : 0;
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
    w.U32Or64(v1, m_nCreationTime);
    w.U32Or64(v1, m_nModificationTime);
    if (IsTrackHeader()) {
        w.U32(m_nTrackId);
        w.U32(m_nReserved);
    } else {
        w.U32(m_nTimeScale);
    }
    w.U32Or64(v1, m_nDuration);
    w.Bytes(m_Rest);
}

// ---------------------------------------------------------------------------

uint64_t CLmMp4SttsAtom::GetSampleCount() const {
    uint64_t n = 0;
    for (const auto& e : m_Entries) n += e.nSampleCount;
    return n;
}

uint64_t CLmMp4SttsAtom::GetTotalDuration() const {
    uint64_t d = 0;
    for (const auto& e : m_Entries) d += uint64_t{e.nSampleCount} * e.nSampleDelta;
    return d;
}

bool CLmMp4SttsAtom::ReadFields(CLmMp4Reader& r) {
    const uint32_t count = r.U32();
    if (!r.Fits(count, 8)) return false;
    m_Entries.resize(count);
    for (auto& e : m_Entries) {
        e.nSampleCount = r.U32();
        e.nSampleDelta = r.U32();
    }
    return r.Ok();
}

uint64_t CLmMp4CttsAtom::GetSampleCount() const {
    uint64_t n = 0;
    for (const auto& e : m_Entries) n += e.nSampleCount;
    return n;
}

bool CLmMp4CttsAtom::ReadFields(CLmMp4Reader& r) {
    const uint32_t count = r.U32();
    if (!r.Fits(count, 8)) return false;
    m_Entries.resize(count);
    for (auto& e : m_Entries) {
        e.nSampleCount = r.U32();
        e.nSampleOffset = r.U32();
    }
    return r.Ok();
}

bool CLmMp4StscAtom::ReadFields(CLmMp4Reader& r) {
    const uint32_t count = r.U32();
    if (!r.Fits(count, 12)) return false;
    m_Entries.resize(count);
    for (auto& e : m_Entries) {
        e.nFirstChunk = r.U32();
        e.nSamplesPerChunk = r.U32();
        e.nSampleDescriptionIndex = r.U32();
    }
    return r.Ok();
}

bool CLmMp4StszAtom::ReadFields(CLmMp4Reader& r) {
    m_nUniformSize = r.U32();
    m_nSampleCount = r.U32();
    if (m_nUniformSize == 0) {
        if (!r.Fits(m_nSampleCount, 4)) return false;
        m_Sizes.resize(m_nSampleCount);
        for (auto& v : m_Sizes) v = r.U32();
    }
    return r.Ok();
}

bool CLmMp4StssAtom::ReadFields(CLmMp4Reader& r) {
    const uint32_t count = r.U32();
    if (!r.Fits(count, 4)) return false;
    m_Values.resize(count);
    for (auto& v : m_Values) v = r.U32();
    return r.Ok();
}

bool CLmMp4ChunkOffsetAtom::ReadFields(CLmMp4Reader& r) {
    const bool large = IsLarge();
    const uint32_t count = r.U32();
    if (!r.Fits(count, large ? 8 : 4)) return false;
    m_Values.resize(count);
    for (auto& v : m_Values) v = r.U32Or64(large);
    return r.Ok();
}

void CLmMp4ChunkOffsetAtom::WriteFields(CLmMp4Writer& w) const {
    const bool large = IsLarge();
    w.U32(static_cast<uint32_t>(m_Values.size()));
    for (uint64_t v : m_Values) w.U32Or64(large, v);
}

bool CLmMp4StsdAtom::ReadFields(CLmMp4Reader& r) {
    const uint32_t count = r.U32();
    if (!r.Fits(count, 8)) return false;
    m_Entries.resize(count);
    for (auto& e : m_Entries) {
        if (!r.Need(8)) return false;
        uint64_t size = Mp4Be32(r.Here());
        e.nFormat = Mp4Be32(r.Here() + 4);
        if (size == 1) {
            if (!r.Need(16)) return false;
            size = Mp4Be64(r.Here() + 8);
            if (size < 16) return false;
        } else if (size < 8) {
            return false;
        }
        r.Bytes(size, e.bytes);
        if (!r.Ok()) return false;
    }
    return true;
}

bool CLmMp4ElstAtom::ReadFields(CLmMp4Reader& r) {
    if (GetVersion() > 1) return false;
    const bool v1 = GetVersion() == 1;
    const uint32_t count = r.U32();
    if (!r.Fits(count, v1 ? 20 : 12)) return false;
    m_Entries.resize(count);
    for (auto& e : m_Entries) {
        e.nSegmentDuration = r.U32Or64(v1);
        e.nMediaTime = v1 ? static_cast<int64_t>(r.U64()) : static_cast<int32_t>(r.U32());
        e.nRateInteger = static_cast<int16_t>(r.U16());
        e.nRateFraction = static_cast<int16_t>(r.U16());
    }
    return r.Ok();
}

bool CLmMp4SdtpAtom::ReadFields(CLmMp4Reader& r) {
    r.Rest(m_Flags);
    return r.Ok();
}

bool CLmMp4SbgpAtom::ReadFields(CLmMp4Reader& r) {
    if (GetVersion() > 1) return false;
    m_nGroupingType = r.U32();
    if (GetVersion() == 1) m_nGroupingTypeParameter = r.U32();
    const uint32_t count = r.U32();
    if (!r.Fits(count, 8)) return false;
    m_Entries.resize(count);
    for (auto& e : m_Entries) {
        e.nSampleCount = r.U32();
        e.nGroupDescriptionIndex = r.U32();
    }
    return r.Ok();
}

bool CLmMp4HdlrAtom::ReadFields(CLmMp4Reader& r) {
    m_nPreDefined = r.U32();
    m_nHandlerType = r.U32();
    if (!r.Ok()) return false;
    r.Rest(m_Rest);
    return true;
}

void CLmMp4HdlrAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(m_nPreDefined);
    w.U32(m_nHandlerType);
    w.Bytes(m_Rest);
}

bool CLmMp4SgpdAtom::ReadFields(CLmMp4Reader& r) {
    m_nGroupingType = r.U32();
    if (!r.Ok()) return false;
    r.Rest(m_Rest);
    return true;
}

void CLmMp4SgpdAtom::WriteFields(CLmMp4Writer& w) const {
    w.U32(m_nGroupingType);
    w.Bytes(m_Rest);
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

void CLmMp4StssAtom::WriteFields(CLmMp4Writer& w) const {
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
