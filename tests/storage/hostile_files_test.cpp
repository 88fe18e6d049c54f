// What a hostile download folder can hold at the names of the files a
// download creates or writes, against every opener of those files: a
// symbolic link to a file of the user's, a dangling link, a folder, a FIFO,
// and a second name (hard link) of a file of the user's. Nothing is ever
// written, emptied or created through any of them. Then the save-path lock
// within a process, between processes, against another download's side
// files and after an abandoned holder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "log/debug_log.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "storage/download_config_file.h"
#include "storage/download_file.h"
#include "storage/save_path_lock.h"
#include "storage_test_support.h"

namespace lmvod {
namespace {

namespace fs = std::filesystem;

class HostileFilesTest : public storage_test::StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        m_victim = Path("victim.txt");
        WriteAll(m_victim, kVictimText);
        m_missing = Path("elsewhere/not-there");
    }

    // Puts the named hostile thing at path.
    void Plant(const std::string& kind, const std::string& path) {
        if (kind == "link to a file") {
            ASSERT_EQ(::symlink(m_victim.c_str(), path.c_str()), 0);
        } else if (kind == "dangling link") {
            fs::create_directories(Path("elsewhere"));
            ASSERT_EQ(::symlink(m_missing.c_str(), path.c_str()), 0);
        } else if (kind == "folder") {
            fs::create_directories(path);
        } else if (kind == "FIFO") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (kind == "second name of a file") {
            ASSERT_EQ(::link(m_victim.c_str(), path.c_str()), 0);
        }
    }

    // Nothing reached through the planted name changed.
    void ExpectUntouched(const std::string& kind, const std::string& path) {
        EXPECT_EQ(ReadAll(m_victim), kVictimText);
        EXPECT_FALSE(fs::exists(m_missing)) << "a dangling link's target was created";
        const fs::file_status st = fs::symlink_status(path);
        const bool stays = kind == "link to a file" || kind == "dangling link" ? fs::is_symlink(st)
                           : kind == "folder"                                  ? fs::is_directory(st)
                           : kind == "FIFO"                                    ? fs::is_fifo(st)
                                                                               : fs::is_regular_file(st);
        EXPECT_TRUE(stays) << "what was planted is no longer there";
    }

    static constexpr char kVictimText[] = "the user's own file";
    std::string m_victim;
    std::string m_missing;
};

struct Opener {
    const char* name;
    std::function<bool(const std::string&)> open;  // true when it opened
    bool allowsOtherNames;                         // a hard link is fine (writes nothing)
};

TEST_F(HostileFilesTest, NoOpenerGoesThroughWhatIsAtItsName) {
    const Opener openers[] = {
        {"data file, path only", [](const std::string& p) { CLmDownloadFile f; return f.Open(p) != 0; }, false},
        {"data file, emptying mode",
         [](const std::string& p) {
             CLmDownloadFile f;
             return f.Open(p, CLmDownloadFile::kModeWriteCreate) != 0;
         },
         false},
        {"resume record", [](const std::string& p) { CLmDownloadConfigFile f; return f.Open(p) != 0; }, false},
        {"log file",
         [](const std::string& p) {
             const bool opened = OpenDebugLogFile(p);
             CloseDebugLogFile(platform::GetCurrentThreadId());
             return opened;
         },
         false},
        {"save-path lock",
         [](const std::string& p) {
             CLmSavePathLock lock;
             return lock.Lock(p) == CLmSavePathLock::kLocked;
         },
         false},
        {"save-path probe", [](const std::string& p) { return CLmDownloadFile::ProbeSavePath(p) != 0; }, true},
    };
    const struct {
        const char* kind;
        const char* why;
    } kinds[] = {
        {"link to a file", "a symbolic link"},
        {"dangling link", "a symbolic link"},
        {"folder", "not a regular file"},
        {"FIFO", "not a regular file"},
        {"second name of a file", "a file with other names"},
    };
    int n = 0;
    for (const Opener& opener : openers) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(opener.name) + " / " + k.kind);
            const std::string path = Path("name" + std::to_string(n++));
            Plant(k.kind, path);
            ClearLines();
            const bool passes = opener.allowsOtherNames && std::string(k.kind) == "second name of a file";
            EXPECT_EQ(opener.open(path), passes);
            ExpectUntouched(k.kind, path);
            if (passes) continue;
            bool logged = false;
            for (const std::string& line : Lines())
                logged = logged || (line.find(path + " refused: " + k.why) != std::string::npos);
            EXPECT_TRUE(logged) << "no line says why";
        }
    }
}

TEST_F(HostileFilesTest, SizingNeverEmptiesAFileALinkPlantedLaterPointsTo) {
    const std::string path = Path("movie.mp4.lmd");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(path), 1);
    ASSERT_EQ(file.Write("partial", 7), 1);
    // The data file's name is turned into a link while the download runs.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(m_victim.c_str(), path.c_str()), 0);
    ClearLines();
    EXPECT_EQ(file.FullFile(4096), 0);
    EXPECT_EQ(file.IsOpen(), 0);
    EXPECT_EQ(ReadAll(m_victim), kVictimText);
    EXPECT_TRUE(Logged("FullFile " + path + " refused: a symbolic link"));
    EXPECT_TRUE(Logged("FullFile CreateFile error errorcode:" + std::to_string(ELOOP)));
}

TEST_F(HostileFilesTest, TheFinalMoveReplacesALinkAtTheSavePathItself) {
    const std::string save = Path("movie.mp4");
    ASSERT_EQ(::symlink(m_victim.c_str(), save.c_str()), 0);
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(save + ".lmd"), 1);
    ASSERT_EQ(file.Write("finished", 8), 1);
    file.Close();
    EXPECT_EQ(file.MoveTo(save), 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(save)));
    EXPECT_EQ(ReadAll(save), "finished");
    EXPECT_EQ(ReadAll(m_victim), kVictimText);
}

// The lock of one save path, held by one download at a time.
class SavePathLockTest : public storage_test::StorageTest {};

TEST_F(SavePathLockTest, OneHolderWithinAProcess) {
    const std::string record = Path("sub/movie.mp4.lmd.cfg");
    CLmSavePathLock first, second;
    ASSERT_EQ(first.Lock(record), CLmSavePathLock::kLocked);
    EXPECT_TRUE(fs::exists(record)) << "the record is made to be locked";
    EXPECT_EQ(second.Lock(record), CLmSavePathLock::kInUse);
    // The record object's own descriptors come and go without ending it.
    {
        CLmDownloadConfigFile config;
        ASSERT_EQ(config.Open(record), 1);
        config.Close();
    }
    EXPECT_EQ(second.Lock(record), CLmSavePathLock::kInUse);
    // The holder may empty it and delete it at its end; the next start
    // locks the record that it finds then.
    ASSERT_EQ(first.EmptyRecord(), 1);
    EXPECT_EQ(first.RecordLength(), 0);
    ASSERT_EQ(::unlink(record.c_str()), 0);
    first.Release();
    EXPECT_EQ(second.Lock(record), CLmSavePathLock::kLocked);
    first.Release();  // a second release changes nothing
    EXPECT_EQ(CLmSavePathLock().Lock(record), CLmSavePathLock::kInUse);
}

TEST_F(SavePathLockTest, OneHolderBetweenProcesses) {
    const std::string record = Path("movie.mp4.lmd.cfg");
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        CLmSavePathLock lock;
        const char result = lock.Lock(record) == CLmSavePathLock::kLocked ? 'L' : 'x';
        if (::write(fromChild[1], &result, 1) != 1) ::_exit(2);
        char go = 0;
        if (::read(toChild[0], &go, 1) != 1) ::_exit(3);
        ::_exit(0);  // the lock ends with the process
    }
    ASSERT_GT(pid, 0);
    char result = 0;
    ASSERT_EQ(::read(fromChild[0], &result, 1), 1);
    ASSERT_EQ(result, 'L');
    CLmSavePathLock lock;
    EXPECT_EQ(lock.Lock(record), CLmSavePathLock::kInUse);
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(lock.Lock(record), CLmSavePathLock::kLocked);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

// A save path is never another running download's side file, nor has one
// that is another's save path, however the folder is spelled; a download
// into an unrelated name beside them is not disturbed. A refused start
// leaves no record of its own behind.
TEST_F(SavePathLockTest, ASavePathThatMeetsAnotherDownloadsFilesClashes) {
    fs::create_directories(Path("sub"));
    ASSERT_EQ(::symlink(Path("").c_str(), Path("same").c_str()), 0);  // a link to the folder itself
    const struct {
        const char* held;  // the save path of the running download
        const char* want;  // the save path of the second
        CLmSavePathLock::Result result;
    } cases[] = {
        {"a.bin", "a.bin.lmd", CLmSavePathLock::kClash},
        {"a.bin", "sub/../a.bin.lmd.cfg", CLmSavePathLock::kClash},
        {"a.bin.lmd", "same/a.bin", CLmSavePathLock::kClash},
        {"a.bin.lmd.cfg", "./a.bin", CLmSavePathLock::kClash},
        {"a.bin", "same/./a.bin", CLmSavePathLock::kInUse},
        {"a.bin", "a.bin.lmd2", CLmSavePathLock::kLocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " held, " + c.want + " wanted");
        CLmSavePathLock first, second;
        ASSERT_EQ(first.Lock(Path(c.held) + ".lmd.cfg"), CLmSavePathLock::kLocked);
        const std::string record = Path(c.want) + ".lmd.cfg";
        EXPECT_EQ(second.Lock(record), c.result);
        if (c.result == CLmSavePathLock::kClash) {
            EXPECT_FALSE(second.IsLocked());
            EXPECT_FALSE(second.DescribeClash(Path(c.want)).empty());
            EXPECT_FALSE(fs::exists(fs::symlink_status(record))) << "the refused start left its record";
            // Once the first download ends, the second may start.
            first.Release();
            EXPECT_EQ(second.Lock(record), CLmSavePathLock::kLocked);
        }
        second.Release();
        first.Release();
        for (const char* name : {c.held, c.want})
            ::unlink((Path(name) + ".lmd.cfg").c_str());
    }
}

TEST_F(SavePathLockTest, ASideFileClashHoldsBetweenProcesses) {
    // Both orders: the other process holds the save path and this one wants
    // its partial file or record as a save path, and the other way round.
    const std::pair<const char*, const char*> cases[] = {
        {"a.bin", "a.bin.lmd"},     {"a.bin", "a.bin.lmd.cfg"},
        {"b.bin.lmd", "b.bin"},     {"b.bin.lmd.cfg", "b.bin"},
    };
    for (const auto& [held, want] : cases) {
        SCOPED_TRACE(std::string(held) + " held by another process, " + want + " wanted");
        int toChild[2], fromChild[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(fromChild), 0);
        const std::string heldRecord = Path(held) + ".lmd.cfg";
        const pid_t pid = ::fork();
        if (pid == 0) {
            CLmSavePathLock lock;
            const char result = lock.Lock(heldRecord) == CLmSavePathLock::kLocked ? 'L' : 'x';
            if (::write(fromChild[1], &result, 1) != 1) ::_exit(2);
            char go = 0;
            if (::read(toChild[0], &go, 1) != 1) ::_exit(3);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        char result = 0;
        ASSERT_EQ(::read(fromChild[0], &result, 1), 1);
        ASSERT_EQ(result, 'L');
        CLmSavePathLock lock;
        EXPECT_EQ(lock.Lock(Path(want) + ".lmd.cfg"), CLmSavePathLock::kClash);
        ASSERT_EQ(::write(toChild[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(lock.Lock(Path(want) + ".lmd.cfg"), CLmSavePathLock::kLocked);
        lock.Release();
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    }
}

// A holder that hangs and is abandoned gives the save path up to the next
// start; when it wakes up, its release does not end the new holder's lock.
struct HangingHolder {
    std::string record;
    int wake[2] = {-1, -1};
    std::atomic<int> locked{0};
};

uint32_t HoldAndHang(void* argument) {
    auto* h = static_cast<HangingHolder*>(argument);
    CLmSavePathLock lock;
    h->locked = lock.Lock(h->record) == CLmSavePathLock::kLocked ? 1 : -1;
    char c = 0;
    if (::read(h->wake[0], &c, 1) != 1) return 1;
    return 0;  // releases here
}

TEST_F(SavePathLockTest, AnAbandonedHolderGivesThePathUp) {
    HangingHolder holder;
    holder.record = Path("movie.mp4.lmd.cfg");
    ASSERT_EQ(::pipe(holder.wake), 0);
    platform::ThreadHandle thread = platform::CreateThread(HoldAndHang, &holder, false, nullptr);
    ASSERT_TRUE(thread);
    while (holder.locked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(holder.locked, 1);

    CLmSavePathLock next;
    EXPECT_EQ(next.Lock(holder.record), CLmSavePathLock::kInUse) << "a live holder keeps it";
    ASSERT_TRUE(platform::AbandonThread(thread));
    EXPECT_EQ(next.Lock(holder.record), CLmSavePathLock::kLocked);

    ASSERT_EQ(::write(holder.wake[1], "w", 1), 1);
    EXPECT_EQ(platform::WaitForThread(thread, 5000), platform::kWaitObject0);
    EXPECT_EQ(CLmSavePathLock().Lock(holder.record), CLmSavePathLock::kInUse)
        << "the abandoned holder's release ended the new holder's lock";
    next.Release();
    EXPECT_EQ(CLmSavePathLock().Lock(holder.record), CLmSavePathLock::kLocked);
    ::close(holder.wake[0]);
    ::close(holder.wake[1]);
}

}  // namespace
}  // namespace lmvod
