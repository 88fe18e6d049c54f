// The ISO base media file format atoms that a segment head and its merge use.
//
// Every atom knows its type, whether it uses the 64-bit size form, its
// parent, and how to write itself back. Sizes are computed from the content:
// a leaf atom's size follows its tables; a container keeps the sum of its
// children, refreshed through OnChildChanged whenever a child reports a
// change, up to the top-level atom. Atoms this layer does not interpret are
// kept byte for byte.
//
// Reading is done by CLmMp4File and ReadMp4Atom (mp4_file.h) through one
// table from atom type to the class that reads it; each full atom class reads
// its own fields with the bounds-checked CLmMp4Reader (mp4_bytes.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mp4/mp4_bytes.h"

namespace lmvod {

constexpr uint32_t Mp4Type(const char (&s)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

// "abcd" for a type code, with non-printable bytes as '.'.
std::string Mp4TypeText(uint32_t type);

class CLmMp4ContainerAtom;

class CLmMp4Atom {
public:
    explicit CLmMp4Atom(uint32_t type) : m_nType(type) {}
    virtual ~CLmMp4Atom() = default;
    CLmMp4Atom(const CLmMp4Atom&) = delete;
    CLmMp4Atom& operator=(const CLmMp4Atom&) = delete;

    uint32_t GetType() const { return m_nType; }

    // 8 for the 32-bit size form, 16 for the 64-bit form.
    uint32_t GetHeaderSize() const { return m_bLargeSize ? 16 : 8; }
    bool UsesLargeSize() const { return m_bLargeSize; }
    void SetLargeSize(bool large) { m_bLargeSize = large; }

    // Whole size of the atom as written (header and payload). The media data
    // atom answers its declared size instead.
    virtual uint64_t GetSize() const { return GetHeaderSize() + GetPayloadSize(); }
    virtual uint64_t GetPayloadSize() const = 0;

    // Appends the atom (header and payload) to out.
    virtual void Write(std::vector<uint8_t>& out) const;

    CLmMp4ContainerAtom* GetParent() const { return m_pParent; }
    void SetParent(CLmMp4ContainerAtom* parent) { m_pParent = parent; }

    // Tells the parent chain that this atom's size may have changed. Each
    // container adds the difference to its own size, so a report costs the
    // depth of the atom, not the number of its siblings.
    void ReportChange();

protected:
    virtual void WritePayload(CLmMp4Writer& w) const = 0;
    void WriteHeader(CLmMp4Writer& w, uint64_t size) const;
    void SetType(uint32_t type) { m_nType = type; }

private:
    friend class CLmMp4ContainerAtom;
    uint32_t m_nType;
    bool m_bLargeSize = false;
    CLmMp4ContainerAtom* m_pParent = nullptr;
    uint64_t m_nCountedSize = 0;  // this atom's size as its parent counts it
};

// An atom kept as the bytes of its payload.
class CLmMp4RawAtom : public CLmMp4Atom {
public:
    CLmMp4RawAtom(uint32_t type, const uint8_t* payload, size_t n)
        : CLmMp4Atom(type), m_Payload(payload, payload + n) {}
    uint64_t GetPayloadSize() const override { return m_Payload.size(); }
    const std::vector<uint8_t>& GetPayload() const { return m_Payload; }

protected:
    void WritePayload(CLmMp4Writer& w) const override { w.Bytes(m_Payload); }

private:
    std::vector<uint8_t> m_Payload;
};

// An atom made of child atoms, plus any bytes after the last child too short
// to be an atom (kept as they were).
class CLmMp4ContainerAtom : public CLmMp4Atom {
public:
    explicit CLmMp4ContainerAtom(uint32_t type) : CLmMp4Atom(type) {}
    uint64_t GetPayloadSize() const override { return m_nPayloadSize; }

    void AddChild(std::unique_ptr<CLmMp4Atom> child);
    // Inserts child right after the first child of type after (at the end
    // when there is none).
    void InsertChildAfter(std::unique_ptr<CLmMp4Atom> child, uint32_t after);
    void SetTrailingBytes(const uint8_t* p, size_t n);
    const std::vector<std::unique_ptr<CLmMp4Atom>>& GetChildren() const { return m_Children; }

    // First child of the given type, or first atom along a path of types
    // such as "mdia/minf/stbl/stts"; null when absent.
    CLmMp4Atom* FindChild(uint32_t type) const;
    CLmMp4Atom* FindChild(std::string_view path) const;

    // Recomputes this atom's size from all of its children and passes the
    // report on (ReportChange on a child does the same in constant time).
    void OnChildChanged();

protected:
    void WritePayload(CLmMp4Writer& w) const override;

private:
    friend class CLmMp4Atom;
    void OnChildResized(uint64_t oldSize, uint64_t newSize);

    std::vector<std::unique_ptr<CLmMp4Atom>> m_Children;
    std::vector<uint8_t> m_Trailing;
    uint64_t m_nPayloadSize = 0;
};

// An atom with a version byte and 24 bits of flags before its fields.
class CLmMp4FullAtom : public CLmMp4Atom {
public:
    CLmMp4FullAtom(uint32_t type, uint8_t version, uint32_t flags)
        : CLmMp4Atom(type), m_nVersion(version), m_nFlags(flags & 0xFFFFFF) {}
    uint8_t GetVersion() const { return m_nVersion; }
    uint32_t GetFlags() const { return m_nFlags; }
    uint64_t GetPayloadSize() const override { return 4 + GetFieldsSize() + m_Extra.size(); }

    // Bytes after the fields that the atom's layout does not account for,
    // kept so that the atom is written back with the size it was read with.
    void SetExtraBytes(const uint8_t* p, size_t n) { m_Extra.assign(p, p + n); }

    // Reads the fields after version and flags from r (which covers the rest
    // of the atom); false when a count or field does not fit or the version
    // is one this layer cannot write back. Bytes left in r are extra bytes.
    virtual bool ReadFields(CLmMp4Reader& r) = 0;

protected:
    void SetVersion(uint8_t v) { m_nVersion = v; }
    virtual uint64_t GetFieldsSize() const = 0;
    virtual void WriteFields(CLmMp4Writer& w) const = 0;
    void WritePayload(CLmMp4Writer& w) const override;

private:
    uint8_t m_nVersion;
    uint32_t m_nFlags;
    std::vector<uint8_t> m_Extra;
};

// The mdat atom, header only: its type and declared size, never its payload.
class CLmMp4MediaDataAtom : public CLmMp4Atom {
public:
    CLmMp4MediaDataAtom(uint64_t declaredSize, bool largeSize);
    uint64_t GetSize() const override { return m_nDeclaredSize; }
    uint64_t GetPayloadSize() const override { return 0; }
    void Write(std::vector<uint8_t>& out) const override;

    // Sets the declared size; switches to the 64-bit form when the size does
    // not fit 32 bits (an atom in the 64-bit form keeps it).
    void SetDeclaredSize(uint64_t size);

protected:
    void WritePayload(CLmMp4Writer&) const override {}

private:
    uint64_t m_nDeclaredSize;
};

// mvhd, tkhd and mdhd: creation and modification times, a timescale (not in
// tkhd), a duration, and the rest of the fields kept as bytes. Version 0
// stores times and duration in 32 bits, version 1 in 64; a duration that no
// longer fits 32 bits moves the atom to version 1.
class CLmMp4TimedHeaderAtom : public CLmMp4FullAtom {
public:
    CLmMp4TimedHeaderAtom(uint32_t type, uint8_t version, uint32_t flags)
        : CLmMp4FullAtom(type, version, flags) {}
    uint32_t GetTimeScale() const { return m_nTimeScale; }
    uint32_t GetTrackId() const { return m_nTrackId; }  // tkhd only
    // mdhd only: the packed ISO-639-2 language code (0 when absent).
    uint16_t GetLanguage() const { return m_Rest.size() >= 2 ? Mp4Be16(m_Rest.data()) : 0; }
    uint64_t GetDuration() const { return m_nDuration; }
    void SetDuration(uint64_t duration);
    // Bytes SetDuration(duration) would add to the atom.
    uint64_t GrowthForDuration(uint64_t duration) const;

    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override;
    void WriteFields(CLmMp4Writer& w) const override;

private:
    bool IsTrackHeader() const;
    uint64_t m_nCreationTime = 0;
    uint64_t m_nModificationTime = 0;
    uint32_t m_nTimeScale = 0;   // mvhd, mdhd
    uint32_t m_nTrackId = 0;     // tkhd
    uint32_t m_nReserved = 0;    // tkhd
    uint64_t m_nDuration = 0;
    std::vector<uint8_t> m_Rest;
};

// Tables of fixed-size entries share this shape: a 32-bit entry count and the
// entries. Entry is a plain struct; ReadEntry/WriteEntry are supplied by each.
struct Mp4TimeToSampleEntry {
    uint32_t nSampleCount;
    uint32_t nSampleDelta;
};
struct Mp4CompositionOffsetEntry {
    uint32_t nSampleCount;
    uint32_t nSampleOffset;  // signed in version 1
};
struct Mp4SampleToChunkEntry {
    uint32_t nFirstChunk;
    uint32_t nSamplesPerChunk;
    uint32_t nSampleDescriptionIndex;
};
struct Mp4EditEntry {
    uint64_t nSegmentDuration;
    int64_t nMediaTime;
    int16_t nRateInteger;
    int16_t nRateFraction;
};
struct Mp4SampleGroupEntry {
    uint32_t nSampleCount;
    uint32_t nGroupDescriptionIndex;
};

// stts
class CLmMp4SttsAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<Mp4TimeToSampleEntry> m_Entries;
    uint64_t GetSampleCount() const;
    // Sum of all sample durations (media timescale).
    uint64_t GetTotalDuration() const;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return 4 + 8ull * m_Entries.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

// ctts
class CLmMp4CttsAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<Mp4CompositionOffsetEntry> m_Entries;
    void RaiseVersion(uint8_t v) {
        if (v > GetVersion()) SetVersion(v);
    }
    uint64_t GetSampleCount() const;
    // An entry's composition offset (signed in version 1).
    int64_t GetOffset(const Mp4CompositionOffsetEntry& e) const {
        return GetVersion() == 0 ? static_cast<int64_t>(e.nSampleOffset)
                                 : static_cast<int64_t>(static_cast<int32_t>(e.nSampleOffset));
    }
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return 4 + 8ull * m_Entries.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

// stsc. Entries as stored: first chunk (from 1), samples per chunk, sample
// description index (from 1); an entry's run ends where the next one begins,
// the last runs to the last chunk of the track.
class CLmMp4StscAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<Mp4SampleToChunkEntry> m_Entries;

    // Number of samples in chunks 1..chunkCount described by the table; false
    // when the table is inconsistent with chunkCount (first chunks not
    // ascending from 1, or beyond the count).
    bool CountSamples(uint64_t chunkCount, uint64_t* samples) const;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return 4 + 12ull * m_Entries.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

// stsz. A non-zero uniform sample size stands for every sample, with no
// table; otherwise one size per sample.
class CLmMp4StszAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    uint32_t m_nUniformSize = 0;
    uint32_t m_nSampleCount = 0;
    std::vector<uint32_t> m_Sizes;  // empty when m_nUniformSize != 0

    // Size of sample k, numbered from 1 (k within the count).
    uint32_t GetSampleSize(uint32_t k) const {
        return m_nUniformSize != 0 ? m_nUniformSize : m_Sizes[k - 1];
    }
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override {
        return 8 + (m_nUniformSize != 0 ? 0 : 4ull * m_Sizes.size());
    }
    void WriteFields(CLmMp4Writer& w) const override;
};

// stss: a count and sample numbers (from 1).
class CLmMp4StssAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<uint32_t> m_Values;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return 4 + 4ull * m_Values.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

// stco (32-bit chunk offsets) or co64 (64-bit): one class for both, since a
// merged title may outgrow 32-bit offsets. The values are held in 64 bits
// whatever the form; SetLarge(true) turns an stco into a co64.
class CLmMp4ChunkOffsetAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<uint64_t> m_Values;
    bool IsLarge() const { return GetType() == Mp4Type("co64"); }
    void SetLarge(bool large) { SetType(large ? Mp4Type("co64") : Mp4Type("stco")); }
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return 4 + (IsLarge() ? 8ull : 4ull) * m_Values.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

// stsd: the entry count and the sample entries, each kept as its bytes, with
// its format (the sample entry's type code).
class CLmMp4StsdAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    struct Entry {
        uint32_t nFormat;
        std::vector<uint8_t> bytes;  // the whole sample entry atom
    };
    std::vector<Entry> m_Entries;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override;
    void WriteFields(CLmMp4Writer& w) const override;
};

// elst
class CLmMp4ElstAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<Mp4EditEntry> m_Entries;
    // Moves to version 1 when a duration or media time needs 64 bits.
    void FitVersion();
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override {
        return 4 + (GetVersion() == 1 ? 20ull : 12ull) * m_Entries.size();
    }
    void WriteFields(CLmMp4Writer& w) const override;
};

// sdtp: one byte per sample (its count is the track's sample count).
class CLmMp4SdtpAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    std::vector<uint8_t> m_Flags;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return m_Flags.size(); }
    void WriteFields(CLmMp4Writer& w) const override { w.Bytes(m_Flags); }
};

// sbgp: runs of samples mapped to an entry of the sgpd of the same grouping
// type (index 0: no group).
class CLmMp4SbgpAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    uint32_t m_nGroupingType = 0;
    uint32_t m_nGroupingTypeParameter = 0;  // version 1 only
    std::vector<Mp4SampleGroupEntry> m_Entries;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override {
        return (GetVersion() == 1 ? 12 : 8) + 8ull * m_Entries.size();
    }
    void WriteFields(CLmMp4Writer& w) const override;
};

// hdlr: the handler type ("vide", "soun", "sbtl", ...) and the rest (name)
// kept as bytes.
class CLmMp4HdlrAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    uint32_t m_nPreDefined = 0;
    uint32_t m_nHandlerType = 0;
    std::vector<uint8_t> m_Rest;
    bool ReadFields(CLmMp4Reader& r) override;

protected:
    uint64_t GetFieldsSize() const override { return 8 + m_Rest.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

// sgpd: the grouping type and the descriptions, kept as bytes (the merge
// only asks whether two of them say the same).
class CLmMp4SgpdAtom : public CLmMp4FullAtom {
public:
    using CLmMp4FullAtom::CLmMp4FullAtom;
    uint32_t m_nGroupingType = 0;
    std::vector<uint8_t> m_Rest;
    bool ReadFields(CLmMp4Reader& r) override;
    bool SaysTheSameAs(const CLmMp4SgpdAtom& other) const {
        return GetVersion() == other.GetVersion() && GetFlags() == other.GetFlags() &&
               m_nGroupingType == other.m_nGroupingType && m_Rest == other.m_Rest;
    }

protected:
    uint64_t GetFieldsSize() const override { return 4 + m_Rest.size(); }
    void WriteFields(CLmMp4Writer& w) const override;
};

}  // namespace lmvod
