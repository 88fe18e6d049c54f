// The fault matrix: every fault the stand-in can inject, for a plain link and
// a segmented title, in the head phase (before the plan is made) and in the
// segment phase (after it). Each cell must end with the right finished file
// or with its stop code and no finished file; then, with the fault cleared,
// a resume must finish the same file byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "reliability_rig.h"
#include "support/closed_port.h"

namespace lmvod::rtest {
namespace {

enum Cell { kPlainHead, kPlainSegments, kTitleHead, kTitleSegments, kCells };
constexpr const char* kCellNames[kCells] = {"plain link, head phase", "plain link, segment phase",
                                            "title, head phase", "title, segment phase"};
constexpr int kNotApplicable = 1;

struct FaultRow {
    const char* name;
    // The fault's own fields; the cell adds target and match. Empty: no fault
    // of the stand-in but an accelerator that is not running.
    const char* fields;
    // The stop code each cell ends with (0: the right file at once).
    std::array<int, kCells> expected;
};

// Where a fault is put for a cell: the plain link's head request goes to the
// content network itself, every other request to the accelerator.
std::string FaultFor(const FaultRow& row, Cell cell) {
    const char* where = cell == kPlainHead       ? R"("target":"cdn","match":"file")"
                        : cell == kPlainSegments ? R"("target":"ruvo","match":"download")"
                        : cell == kTitleHead     ? R"("target":"ruvo","match":"headonly")"
                                                 : R"("target":"ruvo","match":"play")";
    return std::string("{") + row.fields + "," + where + "}";
}


class FaultMatrix : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, EndsCleanAndResumesToTheSameFile) {
    const FaultRow& row = GetParam();
    Rig& rig = TheRig();
    ASSERT_FALSE(rig.TitleBytes().empty()) << "the fault-free title download failed";
    test_support::TempDir dir;
    for (int c = 0; c < kCells; ++c) {
        const Cell cell = static_cast<Cell>(c);
        if (row.expected[c] == kNotApplicable) continue;
        SCOPED_TRACE(kCellNames[c]);
        const bool title = cell == kTitleHead || cell == kTitleSegments;
        const bool headPhase = cell == kPlainHead || cell == kTitleHead;
        const bool deadAccelerator = *row.fields == '\0';
        const std::vector<uint8_t>& want = title ? rig.TitleBytes() : rig.PlainBytes();
        const std::string save = dir.Path().string() + "/cell" + std::to_string(c);
        rig.ResetFaults();
        Host host(rig);
        if (title) rig.GivePlayInfo(host.Object());
        if (!deadAccelerator && headPhase) {
            ASSERT_TRUE(rig.AddFault(FaultFor(row, cell))) << FaultFor(row, cell);
        }
        // The plan is made when "Create download file" follows "Parse request
        // file http head": the head-phase fault goes, the segment-phase one
        // comes. The worker waits for the callback, so nothing slips between.
        bool planning = false, planned = false;
        host.CallBack().onEvent = [&](const Event& e) {
            if (e.kind != Event::kProgress || planned) return;
            if (e.status == 7) planning = true;
            if (planning && e.status == 8) {
                planned = true;
                rig.ResetFaults();
                if (!deadAccelerator && !headPhase) rig.AddFault(FaultFor(row, cell));
            }
        };
        ASSERT_EQ(host.Start(title ? rig.TitleLink() : rig.PlainLink(), save,
                             deadAccelerator ? test_support::ClosedPort() : -1),
                  0);
        ASSERT_TRUE(host.RunToStop());
        rig.Library().Pump(200);  // nothing may follow the stop report
        const Event* stop = host.LastStop();
        std::printf("[ fault ] %-28s %-26s -> %s\n", row.name, kCellNames[c], Describe(stop).c_str());
        EXPECT_EQ(host.CallBack().Stops(), 1);
        EXPECT_EQ(host.CallBack().events.back().kind, Event::kStop);
        EXPECT_EQ(stop->code, row.expected[c]) << Describe(stop);
        if (stop->code == 0) {
            EXPECT_TRUE(dtest::ReadFileBytes(save) == want) << "a finished file with wrong bytes";
            continue;
        }
        // Stopped: no finished file with bytes in it, then a resume without
        // the fault finishes it.
        EXPECT_TRUE(dtest::ReadFileBytes(save).empty()) << "a stopped task left bytes at the save path";
        rig.ResetFaults();
        host.CallBack().onEvent = nullptr;
        host.CallBack().Clear();
        if (title) rig.GivePlayInfo(host.Object());
        ASSERT_EQ(deadAccelerator ? host.Start(title ? rig.TitleLink() : rig.PlainLink(), save)
                                  : host.Object()->Resume(),
                  0);
        ASSERT_TRUE(host.RunToStop());
        ASSERT_EQ(host.LastStop()->code, 0) << Describe(host.LastStop());
        EXPECT_TRUE(dtest::ReadFileBytes(save) == want) << "the resumed file has wrong bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    StandInFaults, FaultMatrix,
    ::testing::Values(
        FaultRow{"RangeIgnored", R"("kind":"ignore_range")", {0, 0, 0, 0}},
        FaultRow{"CloseBeforeTheBody", R"("kind":"close_after","bytes":0)", {0, -16, -19, -16}},
        FaultRow{"CloseAfter300Bytes", R"("kind":"close_after","bytes":300)", {0, -16, -19, -16}},
        FaultRow{"CloseAfter60000Bytes", R"("kind":"close_after","bytes":60000)", {0, -16, 0, 0}},
        FaultRow{"CloseOnceAfter60000Bytes", R"("kind":"close_after","bytes":60000,"times":1)",
                 {0, 0, 0, 0}},
        FaultRow{"KeptOpen", R"("kind":"keep_open","seconds":2)", {0, 0, 0, 0}},
        FaultRow{"StallInTheBody", R"("kind":"stall","seconds":1,"after_bytes":1000)", {0, 0, 0, 0}},
        FaultRow{"StallBeforeTheHead", R"("kind":"stall","seconds":1,"before_head":true)", {0, 0, 0, 0}},
        FaultRow{"RateLimited", R"("kind":"rate","bytes_per_second":400000)", {0, 0, 0, 0}},
        FaultRow{"NotFound", R"("kind":"status","status":404)", {-18, -16, -19, -16}},
        FaultRow{"ServerError", R"("kind":"status","status":500)", {-18, -16, -19, -16}},
        FaultRow{"NoStatusLine", R"("kind":"no_status_line")", {-18, -16, -19, -16}},
        FaultRow{"NoContentLength", R"("kind":"no_content_length")", {-18, 0, -19, 0}},
        FaultRow{"WrongContentRange", R"("kind":"wrong_content_range")", {0, 0, 0, -16}},
        FaultRow{"BadKey", R"("kind":"bad_key")", {0, 0, -19, -16}},
        // The plain link's head goes straight to the content network, so a
        // dead accelerator shows in its segment phase; a title's in its head
        // phase.
        FaultRow{"AcceleratorNotRunning", "", {kNotApplicable, -16, -19, kNotApplicable}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lmvod::rtest
