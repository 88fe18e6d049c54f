// Helper of access_key_check.py: asks the component for access keys and
// segment addresses so that the script can check them independently.
//
//   access_key_tool keys  SECRET T...                  one "T KEY" line per time
//   access_key_tool fixed SECRET                       "T FILLERHEX KEY" lines of fixed vectors
//   access_key_tool url   SECRET DATE PORT INDEX       request URL, then plain address
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/access_key.h"
#include "link/url_parser.h"
#include "platform/system.h"

namespace {

struct FixedVector {
    uint32_t time;
    uint8_t filler[8];
};

constexpr FixedVector kFixed[] = {
    {0u, {1, 2, 3, 4, 5, 6, 7, 8}},
    {1797154293u, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0xFFFFFFFFu, {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}},
    {1709214330u, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

int Usage() {
    std::fprintf(stderr, "usage: access_key_tool keys|fixed|url SECRET ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    const std::string secret = argv[2];
    if (mode == "keys") {
        for (int i = 3; i < argc; ++i) {
            const auto t = static_cast<uint32_t>(std::strtoull(argv[i], nullptr, 10));
            std::printf("%u %s\n", t, lmvod::MakeAccessKey(t, secret).c_str());
        }
        return 0;
    }
    if (mode == "fixed") {
        for (const auto& v : kFixed) {
            std::printf("%u ", v.time);
            for (const uint8_t b : v.filler) std::printf("%02x", b);
            std::printf(" %s\n", lmvod::MakeAccessKeyWithFiller(v.time, secret, v.filler).c_str());
        }
        return 0;
    }
    if (mode == "url" && argc == 6) {
        ::setenv("LMVOD_ACCESS_SECRET", secret.c_str(), 1);
        lmvod::CLmUrlParser parser;
        std::string segments;
        for (int i = 0; i < 13; ++i) segments += "v" + std::to_string(i) + "|1000|x|5000;";
        parser.SetType("tv");
        parser.SetVvid("vv");
        parser.SetK("kv");
        parser.SetVipChannel(7);
        parser.SetPlayValues("cdn.example.test", std::strtod(argv[3], nullptr), 3, lmvod::platform::GetTickCount());
        parser.SetSegmentList(segments);
        parser.Clear();
        parser.SetUrl("lmvoddownload://title one.mp4");
        parser.SetRUVOPort(std::atoi(argv[4]));
        parser.SetVip(1);
        if (parser.ParserSegmentList() != 1) return 1;
        std::string request, plain;
        if (parser.GetDownloadURL(static_cast<uint32_t>(std::atoi(argv[5])), request, plain) != 1) return 1;
        std::printf("%s\n%s\n", request.c_str(), plain.c_str());
        return 0;
    }
    return Usage();
}
