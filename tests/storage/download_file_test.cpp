#include "storage/download_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "storage_test_support.h"

namespace lmvod {
namespace {

using storage_test::StorageTest;

using DownloadFileTest = StorageTest;

// Bytes the volume really holds for path (blocks, not the apparent length).
int64_t AllocatedBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_blocks) * 512;
}

bool AllZero(const std::string& bytes) {
    return bytes.find_first_not_of('\0') == std::string::npos;
}

// Restores the reservation road after a test that forced the fallback.
class ReservationScope {
public:
    explicit ReservationScope(bool unsupported) {
        platform::SetReservationUnsupportedForTesting(unsupported);
    }
    ~ReservationScope() { platform::SetReservationUnsupportedForTesting(false); }
};

TEST_F(DownloadFileTest, OpenCreatesEveryDirectoryAlongThePathAndLogsIt) {
    const std::string path = Path("a/b/c/f.lmd");
    CLmDownloadFile file;
    ClearLines();
    ASSERT_EQ(file.Open(path), 1);
    EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_FALSE(std::filesystem::is_directory(path));

    // The path, every prefix before a "/" (the root's empty one skipped),
    // then the open result.
    std::vector<std::string> expected{path};
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        expected.push_back(path.substr(0, slash));
    expected.push_back("CLmDownloadFile::Open " + path + " bReturn:1");
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(file.GetPath(), path);
}

TEST_F(DownloadFileTest, OpenFailsWhenADirectoryCannotBeMade) {
    WriteAll(Path("plain"), "x");  // a file where a directory is needed
    CLmDownloadFile file;
    EXPECT_EQ(file.Open(Path("plain/sub/f.lmd")), 0);
    EXPECT_EQ(file.IsOpen(), 0);
    EXPECT_TRUE(Logged("CLmDownloadFile::Open " + Path("plain/sub/f.lmd") + " bReturn:0"));
}

TEST_F(DownloadFileTest, OpenModes) {
    struct Case {
        const char* name;
        uint32_t mode;
        bool existing;
        int opens;
        const char* contentAfter;  // null: no file afterwards
        bool canRead;
    };
    const Case cases[] = {
        {"read-write existing, present", CLmDownloadFile::kModeReadWriteExisting, true, 1, "old", true},
        {"read-write existing, missing", CLmDownloadFile::kModeReadWriteExisting, false, 0, nullptr, false},
        {"write create, present", CLmDownloadFile::kModeWriteCreate, true, 1, "", false},
        {"write create, missing", CLmDownloadFile::kModeWriteCreate, false, 1, "", false},
        {"read-write create, present", CLmDownloadFile::kModeReadWriteCreate, true, 1, "", true},
        {"read-write create, missing", CLmDownloadFile::kModeReadWriteCreate, false, 1, "", true},
        {"truncate without write", CLmDownloadFile::kOpenRead | CLmDownloadFile::kOpenTruncate, false, 0, nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("mode" + std::to_string(n++));
        if (c.existing) WriteAll(path, "old");
        CLmDownloadFile file;
        ASSERT_EQ(file.Open(path, c.mode), c.opens);
        EXPECT_EQ(file.IsOpen(), c.opens);
        if (c.opens) {
            EXPECT_EQ(file.Tell(), 0);
            char byte = 0;
            EXPECT_EQ(file.Read(&byte, 1) == 1, c.canRead && c.existing && *c.contentAfter);
            file.Close();
        }
        if (c.contentAfter == nullptr)
            EXPECT_FALSE(std::filesystem::exists(path));
        else
            EXPECT_EQ(ReadAll(path), c.contentAfter);
    }
}

TEST_F(DownloadFileTest, OpenWithPathOnlyKeepsAnExistingFileAndCreatesAMissingOne) {
    const std::string existing = Path("existing");
    WriteAll(existing, "0123456789");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(existing), 1);
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_EQ(file.GetLength(), 10);
    ASSERT_EQ(file.Write("ab", 2), 1);  // read-write: overwrite in place
    file.Close();
    EXPECT_EQ(ReadAll(existing), "ab23456789");

    const std::string missing = Path("missing");
    ASSERT_EQ(file.Open(missing), 1);
    EXPECT_EQ(file.GetLength(), 0);
    ASSERT_EQ(file.Write("xyz", 3), 1);
    file.Close();
    EXPECT_EQ(ReadAll(missing), "xyz");

    // A directory at the path is "existing" and cannot be opened as a file.
    std::filesystem::create_directory(Path("dir"));
    EXPECT_EQ(file.Open(Path("dir")), 0);
}

TEST_F(DownloadFileTest, ClosedObjectAnswersItsClosedValuesAndTouchesNothing) {
    CLmDownloadFile file;
    char buffer[4] = {};
    EXPECT_EQ(file.IsOpen(), 0);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Write("x", 1), 0);
    EXPECT_EQ(file.Read(buffer, 4), 0);
    EXPECT_EQ(file.Seek(0), 0);
    EXPECT_EQ(file.SeekRead(0), 0);
    EXPECT_EQ(file.Tell(), -1);
    EXPECT_EQ(file.Tell64(), -1);
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.ClearState(), 0);
    EXPECT_EQ(file.SetLength(10), 0);
    EXPECT_EQ(file.FullFile(1000), 0);

    // Closed after use: FullFile leaves the disk untouched.
    const std::string path = Path("closed");
    ASSERT_EQ(file.Open(path), 1);
    ASSERT_EQ(file.Write("data", 4), 1);
    ASSERT_EQ(file.Close(), 1);
    EXPECT_EQ(file.FullFile(1000), 0);
    EXPECT_EQ(ReadAll(path), "data");
}

TEST_F(DownloadFileTest, EveryByteValueIsStoredUnchanged) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    bytes += "\n\r\n\n";
    for (uint32_t mode : {CLmDownloadFile::kModeWriteCreate, CLmDownloadFile::kModeReadWriteCreate}) {
        const std::string path = Path("bytes" + std::to_string(mode));
        CLmDownloadFile file;
        ASSERT_EQ(file.Open(path, mode), 1);
        ASSERT_EQ(file.Write(bytes.data(), static_cast<int64_t>(bytes.size())), 1);
        EXPECT_EQ(file.Tell(), static_cast<int32_t>(bytes.size()));
        file.Close();
        EXPECT_EQ(ReadAll(path), bytes);

        ASSERT_EQ(file.Open(path, CLmDownloadFile::kModeReadWriteExisting), 1);
        std::string back(bytes.size(), '\0');
        EXPECT_EQ(file.Read(back.data(), static_cast<int64_t>(back.size())),
                  static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(back, bytes);
    }
}

TEST_F(DownloadFileTest, PositionsAreSixtyFourBitAndOneForReadAndWrite) {
    const std::string path = Path("big");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(path), 1);
    const int64_t far = (int64_t{5} << 30) + 7;  // beyond 4 GiB (sparse here)
    ASSERT_EQ(file.Seek(far), 1);
    EXPECT_EQ(file.Tell64(), far);
    ASSERT_EQ(file.Write("Z", 1), 1);
    EXPECT_EQ(file.GetLength64(), far + 1);
    EXPECT_EQ(file.GetLength(), static_cast<int32_t>((far + 1) & 0xFFFFFFFF));
    EXPECT_EQ(file.Tell(), static_cast<int32_t>((far + 1) & 0xFFFFFFFF));
    EXPECT_EQ(file.Tell64(), far + 1);  // GetLength kept the position

    file.Close();
    ASSERT_EQ(file.Open(path), 1);
    ASSERT_EQ(file.SeekRead(-1, CLmDownloadFile::kSeekEnd), 1);
    char c = 0;
    ASSERT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'Z');
    ASSERT_EQ(file.Seek(far - 1), 1);  // the write position is the read position
    ASSERT_EQ(file.Write("Y", 1), 1);
    ASSERT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'Z');
    ASSERT_EQ(file.Seek(-2, CLmDownloadFile::kSeekCurrent), 1);
    ASSERT_EQ(file.Read(&c, 1), 1);
    EXPECT_EQ(c, 'Y');
}

TEST_F(DownloadFileTest, FailedStreamRefusesWorkUntilClearState) {
    const std::string path = Path("state");
    WriteAll(path, "abcdef");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(path), 1);
    ASSERT_EQ(file.Seek(2), 1);

    // A seek to a negative position fails (still TRUE) and must not let the
    // next write land at the old position.
    EXPECT_EQ(file.Seek(-10), 1);
    EXPECT_EQ(file.Write("X", 1), 0);
    EXPECT_EQ(file.ClearState(), 0);
    ASSERT_EQ(file.Write("X", 1), 1);
    EXPECT_EQ(file.Tell(), 3);

    // A read that meets the end of the file fails the stream too.
    char buffer[16];
    ASSERT_EQ(file.SeekRead(4), 1);
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 2);
    EXPECT_EQ(file.Read(buffer, 1), 0);
    EXPECT_EQ(file.Write("Q", 1), 0);
    file.ClearState();
    ASSERT_EQ(file.SeekRead(0), 1);
    EXPECT_EQ(file.Read(buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "abXdef");

    // A new Open starts with a usable stream.
    file.SeekRead(-1);
    ASSERT_EQ(file.Open(path), 1);
    EXPECT_EQ(file.Write("A", 1), 1);
}

TEST_F(DownloadFileTest, FullFileGivesAReservedZeroFilledFileAndReopensIt) {
    for (bool unsupported : {false, true}) {
        SCOPED_TRACE(unsupported ? "zero-writing fallback" : "fallocate");
        ReservationScope scope(unsupported);
        const std::string path = Path(unsupported ? "zeros_fallback" : "zeros");
        CLmDownloadFile file;
        ASSERT_EQ(file.Open(path), 1);
        const std::string content(300000, 'q');
        ASSERT_EQ(file.Write(content.data(), static_cast<int64_t>(content.size())), 1);

        const int64_t length = (int64_t{3} << 20) + 123;  // not a block multiple
        ASSERT_EQ(file.FullFile(length), 1);
        EXPECT_EQ(file.IsOpen(), 1);
        EXPECT_EQ(file.Tell64(), 0);
        EXPECT_EQ(file.GetLength64(), length);
        EXPECT_GE(AllocatedBytes(path), length) << "the blocks must be reserved, not sparse";
        // Opened read-write existing: the head can be written at once.
        ASSERT_EQ(file.Write("HEAD", 4), 1);
        file.Close();
        const std::string bytes = ReadAll(path);
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), length);
        EXPECT_EQ(bytes.substr(0, 4), "HEAD");
        EXPECT_TRUE(AllZero(bytes.substr(4)));

        // A second sizing to a smaller length discards everything again.
        ASSERT_EQ(file.Open(path), 1);
        ASSERT_EQ(file.FullFile(1000), 1);
        file.Close();
        EXPECT_EQ(ReadAll(path), std::string(1000, '\0'));

        // Length 0 (a plain link without a length) is an empty file.
        ASSERT_EQ(file.Open(path), 1);
        ASSERT_EQ(file.FullFile(0), 1);
        EXPECT_EQ(file.GetLength64(), 0);
        EXPECT_EQ(file.FullFile(-1), 0);
        EXPECT_EQ(file.IsOpen(), 0);
    }
}

// Runs body in a child process whose file-size limit is limit bytes, with
// SIGXFSZ ignored so that exceeding it is an error (EFBIG) and not a kill.
// The test runner's own limit stays untouched. Returns the child's exit code
// (or 100 + signal number when it did not exit).
template <typename Body>
int RunUnderFileSizeLimit(rlim_t limit, Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        ::getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 99;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(DownloadFileTest, FullFileFailsWhenTheVolumeCannotHoldTheFile) {
    for (bool unsupported : {false, true}) {
        SCOPED_TRACE(unsupported ? "zero-writing fallback" : "fallocate");
        const std::string path = Path(unsupported ? "full_fallback.lmd" : "full.lmd");
        WriteAll(path, "old content");
        const int code = RunUnderFileSizeLimit(1 << 20, [&]() {
            platform::SetReservationUnsupportedForTesting(unsupported);
            CLmDownloadFile file;
            if (!file.Open(path)) return 1;
            if (file.FullFile(int64_t{8} << 20) != 0) return 2;   // beyond the room
            if (file.IsOpen()) return 3;                          // left closed
            if (AllocatedBytes(path) != 0) return 4;              // space given back
            if (!file.Open(path)) return 5;
            if (file.GetLength64() != 0) return 6;                // left empty
            if (file.FullFile(int64_t{512} << 10) != 1) return 7; // within the room
            if (file.GetLength64() != (int64_t{512} << 10)) return 8;
            return 0;
        });
        EXPECT_EQ(code, 0);
    }
}

TEST_F(DownloadFileTest, FullFileLogsAFailedCreation) {
    const std::string dir = Path("gone");
    const std::string path = dir + "/f.lmd";
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(path), 1);
    std::filesystem::remove_all(dir);
    ClearLines();
    EXPECT_EQ(file.FullFile(100), 0);
    EXPECT_EQ(file.IsOpen(), 0);
    EXPECT_TRUE(Logged("FullFile CreateFile error errorcode:" + std::to_string(ENOENT)));
}

TEST_F(DownloadFileTest, FullFileOfThreeGibibytes) {
    const int64_t length = int64_t{3} << 30;
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(m_dir.c_str(), &vfs), 0);
    const int64_t room = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    if (room < length + (int64_t{2} << 30))
        GTEST_SKIP() << "the temporary volume has no room for a 3 GiB file (" << room << " bytes free)";

    const std::string path = Path("three.lmd");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(path), 1);
    ASSERT_EQ(file.FullFile(length), 1);
    EXPECT_EQ(file.GetLength64(), length);
    EXPECT_GE(AllocatedBytes(path), length);
    char tail[16] = {1};
    ASSERT_EQ(file.SeekRead(length - 16), 1);
    ASSERT_EQ(file.Read(tail, 16), 16);
    EXPECT_EQ(std::string(tail, 16), std::string(16, '\0'));
    file.Close();
    EXPECT_EQ(file.Delete(), 1);
}

TEST_F(DownloadFileTest, MoveToReplacesAnExistingTarget) {
    const std::string source = Path("movie.mp4.lmd");
    const std::string target = Path("movie.mp4");
    WriteAll(target, "an older, longer file at the save path");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(source), 1);
    ASSERT_EQ(file.Write("finished", 8), 1);
    file.Close();

    EXPECT_EQ(file.MoveTo(target), 1);
    EXPECT_EQ(ReadAll(target), "finished");
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(file.GetPath(), source);

    // Nothing left to move, and no folder to move into.
    EXPECT_EQ(file.MoveTo(target), 0);
    WriteAll(source, "again");
    EXPECT_EQ(file.MoveTo(Path("nowhere/movie.mp4")), 0);
    EXPECT_EQ(ReadAll(source), "again");
}

TEST_F(DownloadFileTest, DeleteRemovesTheFileAtTheStoredPath) {
    const std::string path = Path("record.cfg");
    CLmDownloadFile file;
    ASSERT_EQ(file.Open(path), 1);
    file.Close();
    EXPECT_EQ(file.Delete(), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(file.Delete(), 0);
}

}  // namespace
}  // namespace lmvod
