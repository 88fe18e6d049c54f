// Play information of a segmented title, as lmvod-download hands it to the
// component (SetPlayInfo, SetUrlInfo, SetVipChannel).
//
// It comes as the play service's JSON object (read with nlohmann-json),
// from an http:// URL (fetched with one GET) or from a file. The members read, all at the top level
// (others are ignored):
//   server_host          text    content-network host[:port]          required
//   server_time_oadate   number  server clock as an automation date   one of
//   server_time          number  server clock, seconds since 1970     these two
//   bwtype               integer bandwidth type                       required
//   segment_list         text    "varid|headlength|0|size;..."        required
//   type, vvid, k        text    the title's link parameters          required
//   vipchannel           integer VIP channel                          optional (0)
// The server clock counts from the moment the information was read: the
// fetch for a URL, the file's modification time for a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmvod::cli {

struct PlayInfo {
    std::string serverHost;
    double serverTimeDate = 0;  // automation date, UTC
    int32_t bwType = 0;
    std::string segmentList;
    std::string type, vvid, k;
    int32_t vipChannel = 0;
    // The head length of each segment, in the segment list's order (for
    // counting the heads as they arrive).
    std::vector<int64_t> headLengths;
    // Seconds between reading the server clock and now (0 for a fetch).
    int64_t ageSeconds = 0;
};

// Reads the play information from source: an http:// URL or a file path.
// Empty on success, else a message for the user.
std::string LoadPlayInfo(const std::string& source, PlayInfo& info);

}  // namespace lmvod::cli
