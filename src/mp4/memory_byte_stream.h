// A growable in-memory byte stream with a position, used for MP4 heads.
//
// The stream starts with a given number of zero bytes, so that reading past
// what was written yields zeros. Writing past the end grows it (new bytes
// zero) up to a fixed maximum; a write that would pass the maximum is
// refused whole. Reads never pass the end: a read returns how many bytes it
// could copy.
//
// The initial zeros are virtual: memory is taken only for the bytes up to
// the furthest write, so a 4 MiB stream that holds a 3 KiB head costs 3 KiB.
#pragma once

#include <cstdint>

namespace lmvod {

class CLmMemoryByteStream {
public:
    CLmMemoryByteStream(int64_t initialSize, int64_t maxSize);
    ~CLmMemoryByteStream();
    CLmMemoryByteStream(const CLmMemoryByteStream&) = delete;
    CLmMemoryByteStream& operator=(const CLmMemoryByteStream&) = delete;

    // Position for the next Read or Write; 0 <= position <= maximum size.
    bool Seek(int64_t position);
    int64_t Tell() const { return m_nPosition; }

    // Current size: the initial size, or more after writes beyond it.
    int64_t GetSize() const { return m_nSize; }

    // Bytes up to the furthest write; every byte after them is zero.
    int64_t GetWrittenSize() const { return m_nWritten; }

    // Writes n bytes at the position and advances it; false (nothing
    // written, position unchanged) when n < 0, data is null with n > 0, the
    // write would pass the maximum size, or memory runs out.
    bool Write(const void* data, int64_t n);

    // Copies up to n bytes from the position into buffer and advances past
    // them; returns the count copied (0 at or beyond the end, or for n <= 0).
    int64_t Read(void* buffer, int64_t n);

    // The first GetWrittenSize() bytes of the stream.
    const uint8_t* Data() const { return m_pData; }

private:
    uint8_t* m_pData = nullptr;  // zero-filled beyond m_nWritten up to m_nCapacity
    int64_t m_nCapacity = 0;
    int64_t m_nWritten = 0;
    int64_t m_nSize = 0;
    int64_t m_nMaxSize;
    int64_t m_nPosition = 0;
};

}  // namespace lmvod
