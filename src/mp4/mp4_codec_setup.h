// What a decoder is set up with for each sample description of a track, so
// that a merge can refuse a segment of another encode. The merge keeps
// segment 0's sample descriptions for every segment's samples: a later
// segment whose samples need another set-up (another resolution, profile,
// channel count, sample rate or codec configuration) would be joined into a
// file that does not play.
//
// Values that legitimately differ between segments of one encode are left
// out: the bitrate box (btrt) and the bitrates and buffer size inside esds.
// Sample entry formats this layer does not know are compared by format only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmvod {

class CLmMp4ContainerAtom;

struct Mp4CodecSetup {
    uint32_t format = 0;          // sample entry type
    bool known = false;           // config below is meaningful
    std::vector<uint8_t> config;  // what the decoder is set up with
};

// Decoder set-up of one sample entry (the whole sample entry atom, header
// included).
Mp4CodecSetup Mp4CodecSetupOfSampleEntry(const std::vector<uint8_t>& entry);

// One per sample description of the trak atom's stsd, in order (empty
// without an stsd).
std::vector<Mp4CodecSetup> Mp4CodecSetupOfTrack(CLmMp4ContainerAtom* trak);

// Empty when both lists have the same formats in the same order and, where
// both set-ups are known, the same set-ups; else what differs, for a message
// ("mp4a decoder set-up (codec configuration, picture size or audio format)
// differs").
std::string Mp4CompareCodecSetup(const std::vector<Mp4CodecSetup>& a, const std::vector<Mp4CodecSetup>& b);

}  // namespace lmvod
