// Abort and resume, many times over, at moments chosen at random from what
// the host sees (the n-th callback, or a byte count reached), never by
// sleeping: every start gets exactly one stop report, nothing comes after an
// abort's report, and the last resume finishes the right file. Run it under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "reliability_rig.h"

namespace lmvod::rtest {
namespace {

struct StressCase {
    const char* name;
    bool title;
};

// The callbacks of one start, for a failure message.
std::string Trail(const RecordingCallBack& cb) {
    std::string text;
    for (const Event& e : cb.events) {
        text += e.kind == Event::kStart ? "start " : e.kind == Event::kStop ? "stop(" + std::to_string(e.code) + ") "
                : "p" + std::to_string(e.status) + " ";
    }
    return text;
}

class AbortStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(AbortStress, ManyAbortsAndResumesEndInTheRightFile) {
    constexpr int kCycles = 25;
    Rig& rig = TheRig();
    const bool title = GetParam().title;
    const std::vector<uint8_t>& want = title ? rig.TitleBytes() : rig.PlainBytes();
    ASSERT_FALSE(want.empty());
    rig.ResetFaults();
    // Slow enough that a download spans several progress reports.
    ASSERT_TRUE(rig.AddFault(R"({"kind":"rate","bytes_per_second":1500000})"));
    test_support::TempDir dir;
    const std::string save = dir.Path().string() + "/out.mp4";
    Host host(rig);
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int finished = 0;
    for (int cycle = 0; cycle <= kCycles; ++cycle) {
        const bool last = cycle == kCycles;
        RecordingCallBack& cb = host.CallBack();
        cb.Clear();
        // Abort on the n-th callback (0: right after the start returns), or
        // once the reported bytes pass a point; the last cycle runs through.
        const int mode = static_cast<int>(random() % 3);
        const size_t nth = random() % 12;
        const uint32_t bytes = static_cast<uint32_t>(random() % want.size());
        bool aborted = false;
        cb.onEvent = [&](const Event& e) {
            if (last || aborted || e.kind == Event::kStop) return;
            const bool due = mode == 1 ? cb.events.size() >= nth
                                       : (e.kind == Event::kProgress && e.status == 11 && e.progress >= bytes);
            if (mode != 0 && due) {
                aborted = true;
                host.Object()->Abort();
            }
        };
        if (title) rig.GivePlayInfo(host.Object());
        ASSERT_EQ(cycle == 0 ? host.Start(title ? rig.TitleLink() : rig.PlainLink(), save) : host.Object()->Resume(),
                  0);
        if (!last && mode == 0) {
            aborted = true;
            host.Object()->Abort();
        }
        ASSERT_TRUE(host.RunToStop()) << "cycle " << cycle;
        rig.Library().Pump(50);  // anything late would show here
        ASSERT_EQ(cb.Stops(), 1) << "cycle " << cycle << ", mode " << mode << ": " << Trail(cb);
        ASSERT_EQ(cb.events.back().kind, Event::kStop)
            << "a callback after the stop report, cycle " << cycle << ", mode " << mode << ": " << Trail(cb);
        const Event* stop = cb.LastStop();
        if (aborted && stop->code != 0) {
            ASSERT_EQ(stop->code, -1) << Describe(stop);
            ASSERT_EQ(stop->text, "Abort");
        } else {
            ASSERT_EQ(stop->code, 0) << "cycle " << cycle << ": " << Describe(stop);
            ASSERT_TRUE(dtest::ReadFileBytes(save) == want) << "cycle " << cycle;
            ++finished;
        }
    }
    std::printf("[ stress ] %s: %d cycles, %d ran to the end\n", GetParam().name, kCycles, finished);
}

INSTANTIATE_TEST_SUITE_P(LinkKinds, AbortStress,
                         ::testing::Values(StressCase{"PlainLink", false}, StressCase{"SegmentedTitle", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lmvod::rtest
