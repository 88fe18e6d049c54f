// The segment head check on arbitrary bytes arriving in arbitrary pieces.
//
// Input: one byte that seeds the piece sizes, then the head bytes. After
// every piece the head is checked; once it passes, the serialised head must
// parse again to the same head size, and no check may read outside the
// bytes it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mp4/mp4_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0];
    ++data;
    --size;
    lmvod::CLmMp4Head head;
    head.SetWritePosition(0);
    size_t at = 0;
    bool valid = false;
    while (at < size && !valid) {
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 2048;
        if (piece > size - at) piece = size - at;
        if (head.AppendHeadData(data + at, static_cast<int32_t>(piece)) != 1) abort();
        at += piece;
        valid = head.CheckMp4Head() == 1;
    }
    if (!valid) {
        if (head.BuildHead() != 0) abort();
        return 0;
    }
    // A passed head: its size is the offset of the first media byte, and the
    // head it writes is a head again.
    if (head.GetHeadSize() == 0 || head.GetHeadSize() > at) abort();
    if (head.BuildHead() != 1) abort();
    std::vector<uint8_t> out(head.GetHeadSize());
    if (head.ReadHead(out.data(), static_cast<int64_t>(out.size())) != 1) abort();
    lmvod::CLmMp4Head again;
    if (again.AppendHeadData(out.data(), static_cast<int32_t>(out.size())) != 1) abort();
    if (again.CheckMp4Head() != 1 || again.GetHeadSize() != head.GetHeadSize()) abort();
    return 0;
}
