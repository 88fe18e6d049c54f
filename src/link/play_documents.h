// Readers of the two optional XML play documents a host may have for a
// segmented title. No step of a download depends on them.
//
// DT document (server values):
//   <anyroot>
//     <server_host>cdn.example:8080</server_host>
//     <server_time>Sun, 06 Nov 1994 08:49:37 GMT</server_time>   (an HTTP date)
//     <BWType>3</BWType>                                          (optional, default 0)
//   </anyroot>
//
// Drag document (segment table):
//   <anyroot>
//     <video>
//       <filesize>123456</filesize>                               (decimal)
//       <segments>
//         <segment varid="rid=ab12&amp;t=1" headlength="4096"/>
//         ...
//       </segments>
//     </video>
//   </anyroot>
// The rid of a segment is the part of its varid between "rid=" and the first
// "&" after it (to the end when there is none; empty without "rid=").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lmvod {

struct DTDocument {
    std::string serverHost;
    int64_t serverTime = 0;  // seconds since 1970-01-01 00:00:00 UTC
    int32_t bwType = 0;
};

struct DragSegment {
    std::string varid;
    std::string rid;
    int64_t headLength = 0;  // automatic base, like a segment list's head length
};

struct DragDocument {
    int64_t fileSize = 0;
    std::vector<DragSegment> segments;
};

enum class PlayDocumentResult {
    kOk,
    kLoadError,     // the file cannot be read or is not well-formed XML
    kContentError,  // well-formed, but a required element is missing or unreadable
};

// Reads a DT document. server_host and a readable server_time are required;
// a missing or non-numeric BWType gives 0. On kLoadError xmlError holds the
// XML library's error number. out is changed only on kOk.
PlayDocumentResult ReadDTDocument(const std::string& path, DTDocument& out, int& xmlError);

// Reads a drag document. The video element is required; a missing filesize
// gives 0, a missing segments element no segments, a segment without varid
// an empty varid, and without headlength 0. out is changed only on kOk.
PlayDocumentResult ReadDragDocument(const std::string& path, DragDocument& out, int& xmlError);

// Parses an HTTP date (the form of the HTTP Date header) into seconds since
// 1970 UTC. Accepts the preferred form "Sun, 06 Nov 1994 08:49:37 GMT" and
// the two obsolete ones, "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years 70
// to 99 are 19xx, 00 to 69 are 20xx) and "Sun Nov  6 08:49:37 1994". The day
// name is not checked. False, leaving seconds unchanged, for anything else.
bool ParseHttpDate(std::string_view text, int64_t& seconds);

// The rid part of a varid (see above).
std::string RidOfVarid(std::string_view varid);

// Signed 64-bit integer with automatic base: blanks skipped, optional sign,
// 0x/0X hexadecimal, leading 0 octal, else decimal, up to the first
// character that is not a digit of the base; no digits give 0; values beyond
// the signed 64-bit range give INT64_MAX or INT64_MIN.
int64_t ParseAutoBaseInt64(const std::string& text);

}  // namespace lmvod
