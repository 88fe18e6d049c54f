// The decoder set-up of each track of a segment head, so that lmvod-merge can
// refuse segments of different encodes. The head merge pairs tracks by sample
// entry format alone and keeps segment 0's sample descriptions; a later
// segment whose frames need another set-up (another resolution, profile, or
// audio configuration) would be joined into a file that does not play.
//
// Values that legitimately differ between segments of one encode are left
// out: the bitrate box (btrt) and the bitrates inside esds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmvod {

class CLmMp4Head;

struct TrackCodecSetup {
    uint32_t format = 0;          // sample entry type of the first description
    bool known = false;           // config below is meaningful
    std::vector<uint8_t> config;  // what the decoder is set up with
};

// One entry per track of the head's movie, in track order.
std::vector<TrackCodecSetup> ReadCodecSetup(const CLmMp4Head& head);

// Empty when every track of first has its own track in other with the same
// format and, where both set-ups are known, the same set-up, and both have
// the same number of tracks; else what differs.
std::string CompareCodecSetup(const std::vector<TrackCodecSetup>& first,
                              const std::vector<TrackCodecSetup>& other);

// Decoder set-up of one sample entry (the whole sample entry atom, header
// included). Exposed for tests.
TrackCodecSetup CodecSetupOfSampleEntry(const std::vector<uint8_t>& entry);

}  // namespace lmvod
