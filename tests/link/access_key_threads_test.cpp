// Several downloads make keys at once: the shared filler generator and the
// secret look-up must hold up (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/access_key.h"
#include "link/url_parser.h"
#include "platform/system.h"

namespace lmvod {
namespace {

TEST(AccessKeyThreads, ParsersOnSeveralThreadsBuildAddressesAtOnce) {
    ::setenv("LMVOD_ACCESS_SECRET", "Ab3dE7g", 1);
    constexpr int kThreads = 4;
    constexpr int kAddresses = 200;
    std::vector<std::vector<std::string>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
        threads.emplace_back([n, &keys] {
            CLmUrlParser parser;
            parser.SetPlayValues("cdn.test", 46369.5, 1, platform::GetTickCount());
            parser.SetSegmentList("a|1|x|1");
            parser.SetUrl("lmvoddownload://f" + std::to_string(n));
            parser.SetRUVOPort(0);
            if (parser.ParserSegmentList() != 1) return;
            for (int i = 0; i < kAddresses; ++i) {
                std::string request, plain;
                if (parser.GetDownloadURL(0, request, plain) != 1) return;
                keys[n].push_back(request.substr(request.find("&key=") + 5));
            }
        });
    }
    for (auto& t : threads) t.join();
    ::unsetenv("LMVOD_ACCESS_SECRET");

    std::set<std::string> fillers;
    for (const auto& list : keys) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kAddresses));
        for (const auto& key : list) {
            ASSERT_EQ(key.size(), 32u);
            fillers.insert(key.substr(16));
        }
    }
    // Every key drew its own eight filler numbers from the one generator.
    EXPECT_GT(fillers.size(), static_cast<size_t>(kThreads * kAddresses * 9 / 10));
}

}  // namespace
}  // namespace lmvod
