// The segment list and the play documents, as hostile text: parsing them
// never crashes, and what the parser keeps agrees with itself (one varid and
// one head length per segment, a request address for each, nothing for an
// index past the end). The input is split at its first NUL byte: before it
// the segment list, after it a play document, read both as a DT and as a
// drag document.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "link/play_documents.h"
#include "link/url_parser.h"
#include "log/debug_log.h"

namespace {

const std::string& DocumentPath() {
    static const std::string path = [] {
        lmvod::SetDebugLogSwitchForTesting(1);
        lmvod::SetDebugOutputSinkForTesting([](std::string_view) {});
        return "/tmp/lmvod_fuzz_segment_list_" + std::to_string(::getpid()) + ".xml";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string list = input.substr(0, split);
    const std::string document = split == std::string::npos ? std::string() : input.substr(split + 1);
    const std::string& path = DocumentPath();

    lmvod::CLmUrlParser parser;
    parser.SetPlayValues("127.0.0.1:8080", 45000.5, 1, 0);
    parser.SetType("mp4");
    parser.SetVvid("0123456789abcdef01234567");
    parser.SetK("0123456789abcdef");
    parser.SetRUVOPort(4000);
    parser.SetUrl("lmvoddownload://fuzz");
    parser.SetSegmentList(list);
    if (parser.ParserSegmentList() != 1) __builtin_trap();
    const int32_t n = parser.GetSegmentCount();
    if (n < 0) __builtin_trap();
    for (int32_t i = 0; i <= n && i < 64; ++i) {
        std::string varid, head, request, plain;
        const bool inside = i < n;
        if ((parser.GetVarid(static_cast<uint32_t>(i), varid) == 1) != inside) __builtin_trap();
        if ((parser.GetHeadLength(static_cast<uint32_t>(i), head) == 1) != inside) __builtin_trap();
        // The head length text is the parsed number in decimal (a sign is
        // read as strtoll would).
        const size_t digits = !head.empty() && head[0] == '-' ? 1 : 0;
        if (inside && (head.size() <= digits || head.find_first_not_of("0123456789", digits) != std::string::npos))
            __builtin_trap();
        parser.GetDownloadURL(static_cast<uint32_t>(i), request, plain);
    }

    if (!document.empty()) {
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(document.data(), 1, document.size(), f);
            std::fclose(f);
            lmvod::DTDocument dt;
            lmvod::DragDocument drag;
            int xmlError = 0;
            lmvod::ReadDTDocument(path, dt, xmlError);
            lmvod::ReadDragDocument(path, drag, xmlError);
            parser.SetDTInfo(path, 0);
            parser.ParserDT(path);
            parser.SetDragInfo(path);
            parser.ParserDrag(path);
            std::string rid;
            for (uint32_t i = 0; i < drag.segments.size() && i < 64; ++i) parser.GetRid(i, rid);
            std::remove(path.c_str());
        }
    }
    return 0;
}
