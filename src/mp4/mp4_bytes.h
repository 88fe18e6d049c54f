// Big-endian fields of the ISO base media file format: the one place where
// bytes become numbers and numbers become bytes.
//
// CLmMp4Reader reads over a fixed range and never past it: a read beyond the
// end marks the reader failed and yields 0, so a caller reads every field of
// a record and checks Ok() once. CLmMp4Writer appends to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lmvod {

inline uint16_t Mp4Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t Mp4Be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t Mp4Be64(const uint8_t* p) { return (static_cast<uint64_t>(Mp4Be32(p)) << 32) | Mp4Be32(p + 4); }

class CLmMp4Reader {
public:
    CLmMp4Reader(const uint8_t* p, uint64_t n) : m_p(p), m_n(n) {}
    bool Ok() const { return m_bOk; }
    uint64_t Remaining() const { return m_n - m_at; }
    uint64_t Position() const { return m_at; }
    const uint8_t* Here() const { return m_p + m_at; }

    // True when k more bytes are there; else the reader fails.
    bool Need(uint64_t k) {
        if (!m_bOk || Remaining() < k) m_bOk = false;
        return m_bOk;
    }
    uint8_t U8() { return Need(1) ? m_p[m_at++] : 0; }
    uint16_t U16() { return Take<uint16_t>(2, &Mp4Be16); }
    uint32_t U32() { return Take<uint32_t>(4, &Mp4Be32); }
    uint64_t U64() { return Take<uint64_t>(8, &Mp4Be64); }
    // A 32-bit field in version 0 of an atom, a 64-bit one in version 1.
    uint64_t U32Or64(bool wide) { return wide ? U64() : U32(); }
    void Skip(uint64_t k) {
        if (Need(k)) m_at += k;
    }
    // The next k bytes, appended to out.
    void Bytes(uint64_t k, std::vector<uint8_t>& out) {
        if (!Need(k)) return;
        out.insert(out.end(), m_p + m_at, m_p + m_at + k);
        m_at += k;
    }
    // The rest of the range, appended to out.
    void Rest(std::vector<uint8_t>& out) { Bytes(Remaining(), out); }

    // An entry count read from the data: count entries of entrySize bytes
    // must fit in what is left, else the reader fails (so a lying count
    // never makes a caller reserve memory for it).
    bool Fits(uint64_t count, uint64_t entrySize) {
        if (!m_bOk || count > Remaining() / entrySize) m_bOk = false;
        return m_bOk;
    }

private:
    template <typename T>
    T Take(uint64_t k, T (*decode)(const uint8_t*)) {
        if (!Need(k)) return 0;
        const T v = decode(m_p + m_at);
        m_at += k;
        return v;
    }

    const uint8_t* m_p;
    uint64_t m_n;
    uint64_t m_at = 0;
    bool m_bOk = true;
};

class CLmMp4Writer {
public:
    explicit CLmMp4Writer(std::vector<uint8_t>& out) : m_Out(out) {}
    void U8(uint8_t v) { m_Out.push_back(v); }
    void U16(uint16_t v) {
        m_Out.push_back(static_cast<uint8_t>(v >> 8));
        m_Out.push_back(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        m_Out.insert(m_Out.end(), b, b + 4);
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void U32Or64(bool wide, uint64_t v) {
        if (wide) {
            U64(v);
        } else {
            U32(static_cast<uint32_t>(v));
        }
    }
    void Bytes(const uint8_t* p, size_t n) { m_Out.insert(m_Out.end(), p, p + n); }
    void Bytes(const std::vector<uint8_t>& v) { Bytes(v.data(), v.size()); }
    std::vector<uint8_t>& Out() { return m_Out; }

private:
    std::vector<uint8_t>& m_Out;
};

}  // namespace lmvod
