// Merging two arbitrary heads.
//
// Input: a 16-bit length n, then n bytes of the destination head and the
// rest as the source head; each file's size is set just past its chunks
// plus a little from the input (or, by the input's choice, near
// 4 GiB, so that the output needs 64-bit offsets). A merge that succeeds
// must yield a head that parses again with the head size it reports and
// chunk offsets laid out for the output file; a merge that fails must leave
// the destination byte for byte as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"

namespace {

std::vector<uint64_t> ChunkOffsets(lmvod::CLmMp4ContainerAtom* trak) {
    auto* stco = dynamic_cast<lmvod::CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/stco"));
    if (stco == nullptr) stco = dynamic_cast<lmvod::CLmMp4ChunkOffsetAtom*>(trak->FindChild("mdia/minf/stbl/co64"));
    return stco != nullptr ? stco->m_Values : std::vector<uint64_t>();
}

bool Load(lmvod::CLmMp4Head& head, const uint8_t* data, size_t size, uint32_t extra) {
    if (head.AppendHeadData(data, static_cast<int32_t>(size)) != 1 || head.CheckMp4Head() != 1) return false;
    // Past the end of every chunk: its last offset plus all of the track's
    // sample bytes.
    uint64_t end = head.GetHeadSize();
    for (auto* trak : head.GetMovie()->GetTracks()) {
        uint64_t bytes = 1;
        if (auto* stsz = dynamic_cast<lmvod::CLmMp4StszAtom*>(trak->FindChild("mdia/minf/stbl/stsz"))) {
            bytes += uint64_t{stsz->m_nUniformSize} * stsz->m_nSampleCount;
            for (uint32_t sampleSize : stsz->m_Sizes) bytes += sampleSize;
        }
        for (uint64_t v : ChunkOffsets(trak)) end = std::max<uint64_t>(end, v + bytes);
    }
    // An odd extra makes the segment nearly 4 GiB: two of them need co64.
    end = (extra & 1) != 0 ? std::max<uint64_t>(end, 0xF0000000ull + extra) : end + extra;
    if (end > 0xFFFFFFFFull) return false;
    head.SetFileSize(static_cast<uint32_t>(end));
    return true;
}

std::vector<uint8_t> Serialise(lmvod::CLmMp4Head& head) {
    if (head.BuildHead() != 1) abort();
    std::vector<uint8_t> out(head.GetHeadSize());
    if (head.ReadHead(out.data(), static_cast<int64_t>(out.size())) != 1) abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t n = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 4);
    const uint32_t extra = data[2] * 17u + data[3];
    data += 4;
    size -= 4;
    lmvod::CLmMp4Head dest;
    lmvod::CLmMp4Head source;
    if (!Load(dest, data, n, extra) || !Load(source, data + n, size - n, extra)) return 0;
    const std::vector<uint8_t> before = Serialise(dest);
    const uint64_t headBefore = dest.GetHeadSize();
    const uint64_t fileBefore = dest.GetFileSize();
    // What every chunk offset must become: destination chunks keep their
    // place in the media bytes, the paired source track's chunks follow the
    // destination's media bytes (tracks paired as the merge pairs them).
    const auto destTracks = dest.GetMovie()->GetTracks();
    const auto sourceTracks = source.GetMovie()->GetTracks();
    std::vector<std::vector<uint64_t>> destOffsets;
    std::vector<std::vector<uint64_t>> sourceOffsets;
    std::vector<lmvod::CLmMp4ContainerAtom*> pairs;
    std::string why;
    const bool paired = dest.PairTracks(&source, &pairs, &why) == 1;
    for (size_t i = 0; i < destTracks.size(); ++i) {
        destOffsets.push_back(ChunkOffsets(destTracks[i]));
        sourceOffsets.push_back(paired ? ChunkOffsets(pairs[i]) : std::vector<uint64_t>());
    }
    (void)sourceTracks;
    if (dest.MergeSegment(&source) != 1) {
        if (Serialise(dest) != before || dest.GetHeadSize() != headBefore || dest.GetFileSize() != fileBefore) abort();
        return 0;
    }
    if (!paired) abort();  // the merge pairs exactly as PairTracks does
    const std::vector<uint8_t> merged = Serialise(dest);
    if (merged.size() != dest.GetHeadSize()) abort();
    if (dest.GetFileSize() != dest.GetHeadSize() + (fileBefore - headBefore) +
                                  (source.GetFileSize() - source.GetHeadSize()))
        abort();
    const uint64_t head = dest.GetHeadSize();
    for (size_t i = 0; i < destTracks.size(); ++i) {
        std::vector<uint64_t> want;
        for (uint64_t v : destOffsets[i]) want.push_back(v - headBefore + head);
        for (uint64_t v : sourceOffsets[i]) want.push_back(v - source.GetHeadSize() + head + (fileBefore - headBefore));
        if (ChunkOffsets(destTracks[i]) != want) abort();
    }
    lmvod::CLmMp4Head again;
    if (again.AppendHeadData(merged.data(), static_cast<int32_t>(merged.size())) != 1) abort();
    if (again.CheckMp4Head() != 1 || again.GetHeadSize() != dest.GetHeadSize()) abort();
    return 0;
}
