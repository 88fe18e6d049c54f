// A committed segment file of the test titles (made by ffmpeg) and the size
// of its head: the offset of its first media byte, the end of the first
// top-level mdat header, found by walking the top-level box headers.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace lmvod::testing {

struct SegmentFile {
    std::string bytes;
    int64_t head = 0;  // 0 when the file has no mdat
};

// tests/fixtures/mp4/<set>/segments/<index>.mp4
inline SegmentFile ReadSegmentFile(const std::string& set, int index) {
    SegmentFile s;
    std::ifstream in(std::string(LMVOD_SOURCE_DIR) + "/tests/fixtures/mp4/" + set + "/segments/" +
                         std::to_string(index) + ".mp4",
                     std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at + 8 <= s.bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.bytes.data() + at);
        const uint32_t size = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        if (s.bytes.compare(at + 4, 4, "mdat") == 0) {
            s.head = static_cast<int64_t>(at) + (size == 1 ? 16 : 8);
            break;
        }
        if (size < 8) break;
        at += size;
    }
    return s;
}

}  // namespace lmvod::testing
