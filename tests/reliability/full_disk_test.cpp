// A full disk, on a small filesystem of its own (a tmpfs mounted by the test,
// which needs root; without it the test is skipped): a data file that cannot
// be sized gives -15 with the size, a disk that fills while segments are
// written ends cleanly, and once there is room a resume finishes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "reliability_rig.h"

namespace lmvod::rtest {
namespace {

class SmallDisk {
public:
    explicit SmallDisk(int64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        if (mount("lmvod-reliability", m_dir.Path().c_str(), "tmpfs", 0, options.c_str()) == 0) m_mounted = true;
        else m_error = std::strerror(errno);
    }
    ~SmallDisk() {
        if (m_mounted) umount2(m_dir.Path().c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }
    std::string Path(const std::string& name) const { return m_dir.Path().string() + "/" + name; }
    bool Resize(int64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        return mount("lmvod-reliability", m_dir.Path().c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }
    // Writes a filler file until the filesystem refuses more.
    void Fill() {
        std::FILE* f = std::fopen(Path("filler").c_str(), "wb");
        if (!f) return;
        static const char zeros[4096] = {};
        while (std::fwrite(zeros, 1, sizeof zeros, f) == sizeof zeros && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    void Unfill() { std::remove(Path("filler").c_str()); }

private:
    test_support::TempDir m_dir;
    bool m_mounted = false;
    std::string m_error;
};

struct DiskCase {
    const char* name;
    bool title;
    int64_t tooSmall;  // a disk on which the data file does not fit
};

class FullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FullDisk, SizingFailsWithTheSizeThenResumeFinishesWhenThereIsRoom) {
    Rig& rig = TheRig();
    const bool title = GetParam().title;
    const std::vector<uint8_t>& want = title ? rig.TitleBytes() : rig.PlainBytes();
    ASSERT_FALSE(want.empty());
    SmallDisk disk(GetParam().tooSmall);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.Error();
    rig.ResetFaults();
    const std::string save = disk.Path("out.mp4");
    Host host(rig);
    if (title) rig.GivePlayInfo(host.Object());
    ASSERT_EQ(host.Start(title ? rig.TitleLink() : rig.PlainLink(), save), 0);
    ASSERT_TRUE(host.RunToStop());
    const Event* stop = host.LastStop();
    ASSERT_EQ(stop->code, -15) << Describe(stop);
    // The size in the text is the one the data file was to get first: the
    // whole file for a plain link, the sum of the segments for a title.
    EXPECT_EQ(stop->text.rfind("Disk space is not enough:", 0), 0u) << stop->text;
    if (!title) {
        EXPECT_EQ(stop->text, "Disk space is not enough:" + std::to_string(kPlainSize));
    }
    EXPECT_TRUE(dtest::ReadFileBytes(save).empty());

    ASSERT_TRUE(disk.Resize(int64_t{8} << 20));
    host.CallBack().Clear();
    if (title) rig.GivePlayInfo(host.Object());
    ASSERT_EQ(host.Object()->Resume(), 0);
    ASSERT_TRUE(host.RunToStop());
    ASSERT_EQ(host.LastStop()->code, 0) << Describe(host.LastStop());
    EXPECT_TRUE(dtest::ReadFileBytes(save) == want);
}

TEST_P(FullDisk, DiskThatFillsDuringTheSegmentsEndsCleanThenResumeFinishes) {
    Rig& rig = TheRig();
    const bool title = GetParam().title;
    const std::vector<uint8_t>& want = title ? rig.TitleBytes() : rig.PlainBytes();
    ASSERT_FALSE(want.empty());
    SmallDisk disk(int64_t{8} << 20);
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.Error();
    rig.ResetFaults();
    // Slow segments, so that the disk fills while they are written.
    ASSERT_TRUE(rig.AddFault(R"({"kind":"rate","bytes_per_second":300000,"match":["play","download"]})"));
    const std::string save = disk.Path("out.mp4");
    Host host(rig);
    if (title) rig.GivePlayInfo(host.Object());
    bool filled = false;
    host.CallBack().onEvent = [&](const Event& e) {
        if (!filled && e.kind == Event::kProgress && e.status == 11 && e.progress > 0) {
            filled = true;
            disk.Fill();
        }
    };
    ASSERT_EQ(host.Start(title ? rig.TitleLink() : rig.PlainLink(), save), 0);
    ASSERT_TRUE(host.RunToStop());
    rig.Library().Pump(200);
    ASSERT_TRUE(filled);
    const Event* stop = host.LastStop();
    std::printf("[ disk  ] %s: the disk filled during the segments -> %s\n", GetParam().name, Describe(stop).c_str());
    EXPECT_EQ(host.CallBack().Stops(), 1);
    // The data file's room was taken when it was sized, so the download may
    // finish; if it stops, it stops with a code and no finished file.
    if (stop->code == 0) {
        EXPECT_TRUE(dtest::ReadFileBytes(save) == want);
        return;
    } else {
        EXPECT_TRUE(stop->code == -16 || stop->code == -21 || stop->code == -23) << Describe(stop);
        EXPECT_TRUE(dtest::ReadFileBytes(save).empty());
    }
    disk.Unfill();
    rig.ResetFaults();
    host.CallBack().onEvent = nullptr;
    host.CallBack().Clear();
    if (title) rig.GivePlayInfo(host.Object());
    ASSERT_EQ(host.Object()->Resume(), 0);
    ASSERT_TRUE(host.RunToStop());
    ASSERT_EQ(host.LastStop()->code, 0) << Describe(host.LastStop());
    EXPECT_TRUE(dtest::ReadFileBytes(save) == want);
}

INSTANTIATE_TEST_SUITE_P(LinkKinds, FullDisk,
                         ::testing::Values(DiskCase{"PlainLink", false, 64 << 10},
                                           DiskCase{"SegmentedTitle", true, 16 << 10}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace lmvod::rtest
