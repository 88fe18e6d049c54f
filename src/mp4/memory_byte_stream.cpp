#include "mp4/memory_byte_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace lmvod {

CLmMemoryByteStream::CLmMemoryByteStream(int64_t initialSize, int64_t maxSize)
    : m_nSize(std::max<int64_t>(0, std::min(initialSize, maxSize))), m_nMaxSize(maxSize) {}

CLmMemoryByteStream::~CLmMemoryByteStream() { std::free(m_pData); }

bool CLmMemoryByteStream::Seek(int64_t position) {
    if (position < 0 || position > m_nMaxSize) return false;
    m_nPosition = position;
    return true;
}

bool CLmMemoryByteStream::Write(const void* data, int64_t n) {
    if (n < 0 || (n > 0 && data == nullptr)) return false;
    if (n == 0) return true;
    if (m_nPosition > m_nMaxSize - n) return false;
    const int64_t end = m_nPosition + n;
    if (end > m_nCapacity) {
        // Grow geometrically so that many small appends stay linear overall.
        const int64_t want = std::max<int64_t>({end, std::min<int64_t>(m_nMaxSize, m_nCapacity * 2), 4096});
        auto* grown = static_cast<uint8_t*>(std::realloc(m_pData, static_cast<size_t>(want)));
        if (grown == nullptr) return false;
        std::memset(grown + m_nCapacity, 0, static_cast<size_t>(want - m_nCapacity));
        m_pData = grown;
        m_nCapacity = want;
    }
    std::memcpy(m_pData + m_nPosition, data, static_cast<size_t>(n));
    m_nWritten = std::max(m_nWritten, end);
    m_nSize = std::max(m_nSize, end);
    m_nPosition = end;
    return true;
}

int64_t CLmMemoryByteStream::Read(void* buffer, int64_t n) {
    if (n <= 0 || buffer == nullptr || m_nPosition >= m_nSize) return 0;
    const int64_t count = std::min(n, m_nSize - m_nPosition);
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t stored = std::clamp<int64_t>(m_nCapacity - m_nPosition, 0, count);
    if (stored > 0) std::memcpy(out, m_pData + m_nPosition, static_cast<size_t>(stored));
    if (count > stored) std::memset(out + stored, 0, static_cast<size_t>(count - stored));
    m_nPosition += count;
    return count;
}

}  // namespace lmvod
