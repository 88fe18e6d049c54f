#include "mp4/memory_byte_stream.h"

#include <algorithm>
#include <cstring>

namespace lmvod {

CLmMemoryByteStream::CLmMemoryByteStream(int64_t initialSize, int64_t maxSize)
    : m_Data(static_cast<size_t>(std::max<int64_t>(0, std::min(initialSize, maxSize))), 0),
      m_nMaxSize(maxSize) {}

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
    if (end > GetSize()) {
        // Grow geometrically so that many small appends stay linear overall.
        int64_t want = std::max<int64_t>(end, std::min<int64_t>(m_nMaxSize, GetSize() * 2));
        m_Data.reserve(static_cast<size_t>(want));
        m_Data.resize(static_cast<size_t>(end), 0);
    }
    std::memcpy(m_Data.data() + m_nPosition, data, static_cast<size_t>(n));
    m_nPosition = end;
    return true;
}

int64_t CLmMemoryByteStream::Read(void* buffer, int64_t n) {
    if (n <= 0 || buffer == nullptr || m_nPosition >= GetSize()) return 0;
    const int64_t count = std::min(n, GetSize() - m_nPosition);
    std::memcpy(buffer, m_Data.data() + m_nPosition, static_cast<size_t>(count));
    m_nPosition += count;
    return count;
}

}  // namespace lmvod
