#include "log/debug_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace lmvod {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string FileLine(const std::string& tagged) {
    return "00000000\t0.0\t[0] " + tagged + "\t\r\n";
}

// Runs fn on a thread of its own that holds a log file at path for the
// duration, and returns that thread's id through fn's argument.
class LogThread {
public:
    explicit LogThread(const fs::path& path) {
        thread_ = std::thread([this, path] {
            DebugLogFileScope scope(path.string());
            id_ = platform::GetCurrentThreadId();
            std::unique_lock<std::mutex> lock(mutex_);
            opened_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return done_; });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return opened_; });
    }
    ~LogThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    uint32_t id() const { return id_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool opened_ = false;
    bool done_ = false;
    uint32_t id_ = 0;
    std::thread thread_;
};

class DebugLog : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("debug_log_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        SetDebugOutputSinkForTesting([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(sinkMutex_);
            debugger_.emplace_back(line);
        });
        SetDebugLogSwitchForTesting(1);
    }
    void TearDown() override {
        CloseDebugLogFile(platform::GetCurrentThreadId());
        SetDebugOutputSinkForTesting({});
        platform::SetHostExecutableDirectoryForTesting("");
        ForgetDebugLogSwitchForTesting();
        fs::remove_all(dir_);
    }
    std::vector<std::string> Debugger() {
        std::lock_guard<std::mutex> lock(sinkMutex_);
        return debugger_;
    }

    fs::path dir_;
    std::mutex sinkMutex_;
    std::vector<std::string> debugger_;
};

TEST_F(DebugLog, LineFormatByteForByte) {
    const fs::path path = dir_ / "movie.mp4.log";
    OpenDebugLogFile(path.string());
    WriteDebugLog("CheckConfigFile bReturn:%d", 1);
    WriteDebugLog("size:%" PRId64 " name:%s", int64_t{1} << 40, "a\tb\r\nc");
    CloseDebugLogFile(platform::GetCurrentThreadId());

    EXPECT_EQ(ReadAll(path), FileLine("[Lumora LmVodDownload] CheckConfigFile bReturn:1") +
                                 FileLine("[Lumora LmVodDownload] size:1099511627776 name:a#b##c"));
    // The debugger output receives the tagged text unchanged, without a line end.
    EXPECT_EQ(Debugger(), (std::vector<std::string>{"[Lumora LmVodDownload] CheckConfigFile bReturn:1",
                                                    "[Lumora LmVodDownload] size:1099511627776 name:a\tb\r\nc"}));
}

TEST_F(DebugLog, LongMessagesAreNotCut) {
    const fs::path path = dir_ / "long.log";
    OpenDebugLogFile(path.string());
    const std::string big(100000, 'x');
    WriteDebugLog("%s|", big.c_str());
    CloseDebugLogFile(platform::GetCurrentThreadId());
    EXPECT_EQ(ReadAll(path), FileLine("[Lumora LmVodDownload] " + big + "|"));
}

TEST_F(DebugLog, RoutingByThreadIdTag) {
    const fs::path mine = dir_ / "host.log";
    const fs::path workerPath = dir_ / "worker.log";
    OpenDebugLogFile(mine.string());
    uint32_t id = 0;
    {
        LogThread worker(workerPath);
        id = worker.id();
        WriteDebugLog("[THREADID:%u] FILE OPERATION", id);  // to the worker
        WriteDebugLog("[THREADID:%ux] trailing junk", id);  // digits up to the first non-digit
        WriteDebugLog("[THREADID: %u] blank skipped", id);
        WriteDebugLog("[THREADID:] empty");                 // the caller
        WriteDebugLog("untagged");                          // the caller
        WriteDebugLog("[THREADID:abc] nobody");             // thread 0: no file anywhere
        WriteDebugLog("[THREADID:%u no bracket", id);       // not a tag: the caller
    }
    CloseDebugLogFile(platform::GetCurrentThreadId());

    const std::string p = "[Lumora LmVodDownload] ";
    const std::string n = std::to_string(id);
    EXPECT_EQ(ReadAll(workerPath), FileLine(p + "[THREADID:" + n + "] FILE OPERATION") +
                                       FileLine(p + "[THREADID:" + n + "x] trailing junk") +
                                       FileLine(p + "[THREADID: " + n + "] blank skipped"));
    EXPECT_EQ(ReadAll(mine), FileLine(p + "[THREADID:] empty") + FileLine(p + "untagged") +
                                 FileLine(p + "[THREADID:" + n + " no bracket"));
    EXPECT_EQ(Debugger().size(), 7u);  // every line reaches the debugger output
}

TEST_F(DebugLog, SwitchFileDecidesOnceWhetherTheLogIsOn) {
    platform::SetHostExecutableDirectoryForTesting(dir_.string() + "/");
    const fs::path path = dir_ / "off.log";

    // No DebugConfig.ini: off. Nothing is written and no file is created.
    ForgetDebugLogSwitchForTesting();
    WriteDebugLog("hidden %d", 1);
    OpenDebugLogFile(path.string());
    WriteDebugLog("hidden %d", 2);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(Debugger().empty());

    // The value is cached: a switch file written now has no effect...
    std::ofstream(dir_ / "DebugConfig.ini") << "[Debug]\r\nLmVodDownload=2\r\n";
    WriteDebugLog("still hidden");
    EXPECT_TRUE(Debugger().empty());

    // ...until the next load reads it: any non-zero value switches the log on.
    ForgetDebugLogSwitchForTesting();
    OpenDebugLogFile(path.string());
    WriteDebugLog("shown");
    EXPECT_EQ(Debugger(), std::vector<std::string>{"[Lumora LmVodDownload] shown"});
    EXPECT_TRUE(fs::exists(path));

    ForgetDebugLogSwitchForTesting();
    std::ofstream(dir_ / "DebugConfig.ini") << "[Debug]\nLmVodDownload=0\n";
    WriteDebugLog("hidden again");
    EXPECT_EQ(Debugger().size(), 1u);
}

TEST_F(DebugLog, FilesAreAppendedAndRegistrationsReplaced) {
    const fs::path first = dir_ / "a.log";
    const fs::path second = dir_ / "b.log";
    const uint32_t me = platform::GetCurrentThreadId();
    const std::string p = "[Lumora LmVodDownload] ";

    OpenDebugLogFile(first.string());
    WriteDebugLog("run 1");
    CloseDebugLogFile(me);
    CloseDebugLogFile(me);       // no registration left: no effect
    CloseDebugLogFile(me + 1);   // never registered: no effect
    WriteDebugLog("between runs");

    OpenDebugLogFile(first.string());
    WriteDebugLog("run 2");
    OpenDebugLogFile(second.string());  // replaces the first registration
    WriteDebugLog("to b");
    CloseDebugLogFile(me);
    WriteDebugLog("after close");

    EXPECT_EQ(ReadAll(first), FileLine(p + "run 1") + FileLine(p + "run 2"));
    EXPECT_EQ(ReadAll(second), FileLine(p + "to b"));
}

TEST_F(DebugLog, UnopenableFileKeepsTheDebuggerOutput) {
    OpenDebugLogFile((dir_ / "missing" / "dir" / "x.log").string());
    WriteDebugLog("still reported");
    EXPECT_EQ(Debugger(), std::vector<std::string>{"[Lumora LmVodDownload] still reported"});
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Writers on several threads, routed to one worker's file, while the worker
// closes and reopens it: every line arrives whole, and a close never cuts a
// line in the middle or touches a closed stream.
TEST_F(DebugLog, ConcurrentWritersAndCloses) {
    SetDebugOutputSinkForTesting([](std::string_view) {});
    const fs::path path = dir_ / "shared.log";
    constexpr int kWriters = 4;
    constexpr int kLines = 400;
    std::atomic<uint32_t> workerId{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> settled{false};
    std::thread worker([&] {
        OpenDebugLogFile(path.string());
        workerId = platform::GetCurrentThreadId();
        for (int i = 0; i < 50 && !stop; ++i) {
            WriteDebugLog("worker %d", i);
            CloseDebugLogFile(platform::GetCurrentThreadId());
            OpenDebugLogFile(path.string());
        }
        settled = true;
        while (!stop) std::this_thread::yield();
        CloseDebugLogFile(platform::GetCurrentThreadId());
    });
    while (workerId == 0) std::this_thread::yield();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) WriteDebugLog("[THREADID:%u] writer %d line %d end", workerId.load(), w, i);
        });
    for (auto& t : writers) t.join();
    // On a loaded machine every writer's line may fall while the file is
    // closed (those are dropped, as they should be); one more line once the
    // worker holds its file open again must arrive.
    while (!settled) std::this_thread::yield();
    WriteDebugLog("[THREADID:%u] writer %d line %d end", workerId.load(), kWriters, 0);
    stop = true;
    worker.join();

    std::istringstream lines(ReadAll(path));
    std::string line;
    int writerLines = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.rfind("00000000\t0.0\t[0] [Lumora LmVodDownload] ", 0) == 0) << line;
        ASSERT_GE(line.size(), 3u);
        ASSERT_EQ(line.substr(line.size() - 2), "\t\r") << line;
        if (line.find(" writer ") != std::string::npos) {
            ASSERT_NE(line.find(" end\t\r"), std::string::npos) << line;
            ++writerLines;
        }
    }
    EXPECT_GT(writerLines, 0);
    EXPECT_LE(writerLines, kWriters * kLines + 1);
}

TEST_F(DebugLog, IsBufferEmptyScansOnlyWhileOn) {
    const unsigned char zeros[8] = {};
    const unsigned char data[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(IsBufferEmpty(zeros, 8));
    EXPECT_FALSE(IsBufferEmpty(data, 8));
    EXPECT_TRUE(IsBufferEmpty(data, 7));
    EXPECT_TRUE(IsBufferEmpty(data, 0));
    EXPECT_TRUE(IsBufferEmpty(data, -1));
    SetDebugLogSwitchForTesting(0);
    EXPECT_TRUE(IsBufferEmpty(data, 8));
    ForgetDebugLogSwitchForTesting();  // unread counts as off
    EXPECT_TRUE(IsBufferEmpty(data, 8));
}

// On this platform exit() runs the static destructors while other threads
// still run: a worker that outlives them (abandoned after an abort, or still
// busy when the host exits) goes on logging and closes its file at the end.
// The exit handler below stands in for it: registered before the log's first
// use, it runs after the log's static objects are gone.
void LogAndCloseAfterStaticDestructors() {
    WriteDebugLog("after the static destructors %d", 1);
    CloseDebugLogFile(platform::GetCurrentThreadId());
}

TEST(DebugLogAtExit, ThreadsOutlivingStaticObjectsStillLogSafely) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing logged before
    EXPECT_EXIT(
        {
            std::atexit(LogAndCloseAfterStaticDestructors);
            SetDebugLogSwitchForTesting(1);
            // A file that cannot be opened is registered all the same, so
            // the registry holds an entry without a file being made.
            OpenDebugLogFile("/nonexistent-folder-of-the-debug-log-test/x.log");
            WriteDebugLog("before exit");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lmvod
