// The save path and the files beside it, through the public interface
// against the stand-in: one download per save path (two objects, two
// processes), no save path among another download's side files, a finished
// file never replaced by a download that waited for it, an end that moves
// and deletes only its own files, a folder or a planted link at any of the download's names, a
// move that fails with an earlier file at the save path, what a failed new
// plan leaves behind, and resume records that do not fit the download.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "stand_in_json.h"
#include "standin_process.h"
#include "support/temp_dir.h"
#include "test_host.h"

extern char** environ;

namespace lmvod::dtest {
namespace {

namespace fs = std::filesystem;
using itest::Json;
using itest::JsonArray;
using itest::JsonDouble;
using itest::JsonInt;
using itest::JsonString;
using itest::ParseJson;

constexpr char kSecret[] = "It5Gr8x";
constexpr int kRun = 60000;  // longest wait for one download, ms

std::string TitlesDir() { return LMVOD_BINARY_DIR "/integration_titles"; }

// One download object with the callback that records its events.
struct Host {
    ILmDownload* object = nullptr;
    RecordingCallBack callBack;
};

class SavePathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
        s_titlesError = itest::MakeTitles(TitlesDir(), {"av_noedit"});
    }

    void SetUp() override {
        ASSERT_EQ(s_titlesError, "");
        ASSERT_EQ(m_library.Load(LMVOD_LIBRARY), "");
        m_dir = std::make_unique<test_support::TempDir>();
        ASSERT_EQ(m_standIn.Start(TitlesDir(), {}), "");
        for (Host* h : {&m_a, &m_b}) {
            h->object = m_library.Create();
            ASSERT_NE(h->object, nullptr);
        }
    }

    void TearDown() override {
        for (Host* h : {&m_a, &m_b}) {
            if (!h->object) continue;
            h->object->Abort();
            h->object->Release();
            PumpUntil(m_library, [&] { return h->callBack.References() == 1; }, 15000);
        }
        m_standIn.Stop();
        for (const std::string& f : m_served) std::remove(f.c_str());
    }

    std::string Save(const std::string& name) const { return m_dir->Path().string() + "/" + name; }
    int Control() const { return m_standIn.GetPorts().control; }

    HRESULT Start(Host& h, const std::string& link, const std::string& save) {
        BSTR url = Bstr(link), path = Bstr(save);
        const HRESULT hr = h.object->StartDownload(url, m_standIn.GetPorts().ruvo, path, &h.callBack);
        SysFreeString(url);
        SysFreeString(path);
        return hr;
    }
    bool RunToStop(Host& h) {
        return PumpUntil(m_library, [&] { return h.callBack.Stops() >= 1; }, kRun);
    }
    // Pumps until the download reports data arriving (status 11).
    bool PumpUntilDownloading(const Host& h) {
        return PumpUntil(m_library, [&] {
            for (const Event& e : h.callBack.events)
                if (e.kind == Event::kProgress && e.status == 11) return true;
            return false;
        }, kRun);
    }
    // The one stop of a download that ran to its end.
    const Event& StopOf(Host& h) {
        EXPECT_TRUE(RunToStop(h));
        EXPECT_EQ(h.callBack.Stops(), 1);
        static const Event none{Event::kStop, 0, 0, 0, 1, "no stop", true, false, 0, 0};
        return h.callBack.LastStop() ? *h.callBack.LastStop() : none;
    }

    // What the host reads through ILmDownloadStopDetail after the stop.
    std::string DetailOf(Host& h) {
        ILmDownloadStopDetail* part = nullptr;
        EXPECT_EQ(h.object->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&part)), S_OK);
        if (!part) return {};
        BSTR text = nullptr;
        part->GetStopDetail(&text);
        std::string detail = FromBstr(text);
        SysFreeString(text);
        part->Release();
        return detail;
    }

    // The command-line program downloading link into save, its screen into
    // output; its process id.
    pid_t SpawnProgram(const std::string& link, const std::string& save, const std::string& output) {
        const std::string port = std::to_string(m_standIn.GetPorts().ruvo);
        std::vector<std::string> args = {LMVOD_CLI, "--quiet", "--port", port, link, save};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        setenv("LMVOD_DOWNLOAD_LIBRARY", LMVOD_LIBRARY, 1);
        pid_t pid = -1;
        if (posix_spawn(&pid, LMVOD_CLI, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    void Post(const std::string& target, const std::string& json = {}) {
        int status = 0;
        HttpRequest(Control(), "POST", target, json, &status);
        ASSERT_EQ(status, 200) << target << json;
    }
    // Requests that reached the accelerator or the content network.
    size_t RequestCount() {
        size_t n = 0;
        for (const char* server : {"ruvo", "cdn"}) {
            const std::string text = HttpRequest(Control(), "GET", std::string("/requests?server=") + server);
            const Json json = ParseJson(text);
            EXPECT_TRUE(json.is_object()) << text;
            n += JsonArray(json, "requests").size();
        }
        return n;
    }

    // A file of size random bytes served by the content network under name;
    // its link.
    std::string Serve(const std::string& name, size_t size, uint32_t seed = 1) {
        std::vector<char> bytes(size);
        std::mt19937 random(seed);
        for (char& b : bytes) b = static_cast<char>(random());
        const std::string path = TitlesDir() + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        m_served.push_back(path);
        return "http://127.0.0.1:" + std::to_string(m_standIn.GetPorts().cdn) + "/" + name;
    }
    std::string Served(const std::string& name) { return ReadText(TitlesDir() + "/" + name); }

    // SetPlayInfo and SetUrlInfo of a title, the segment list passed through
    // edit first.
    void GivePlayInfo(Host& h, const std::string& title,
                      const std::function<std::string(const std::string&)>& edit = {}) {
        ASSERT_NE(GiveStandInPlayInfo(h.object, Control(), title, edit), "") << title;
    }

    bool MadeNewPlan(const Host& h) const {
        const std::vector<uint32_t> run = h.callBack.StatusRun();
        return std::find(run.begin(), run.end(), 7u) != run.end();
    }

    void ExpectPlays(const std::string& title, const std::string& path) {
        const std::string log = m_dir->Path().string() + "/verify.log";
        const int rc = itest::RunProgram({LMVOD_PYTHON, LMVOD_SOURCE_DIR "/tests/mp4_e2e/verify.py",
                                          TitlesDir() + "/" + title + "/source.mp4", path},
                                         log);
        EXPECT_EQ(rc, 0) << ReadText(log);
    }

    static std::string s_titlesError;
    ComponentLibrary m_library;
    itest::StandInProcess m_standIn;
    std::unique_ptr<test_support::TempDir> m_dir;
    Host m_a, m_b;
    std::vector<std::string> m_served;
};

std::string SavePathTest::s_titlesError;

// The resume record's counters of record 0: cur, total, begin, curfileoffset,
// end, read or written in place.
struct RecordZero {
    explicit RecordZero(const std::string& path) : file(path, std::ios::in | std::ios::out | std::ios::binary) {
        file.seekg(1087);
        file.read(reinterpret_cast<char*>(&len), 4);
        file.seekg(Counters());
        file.read(reinterpret_cast<char*>(v), sizeof v);
    }
    std::streamoff Counters() const { return 1087 + 4 + len + 1; }
    void Write() {
        file.seekp(Counters());
        file.write(reinterpret_cast<const char*>(v), sizeof v);
    }
    std::fstream file;
    int32_t len = 0;
    int64_t v[5] = {};
};

TEST_F(SavePathTest, TwoObjectsOfOneHostNeverShareASavePath) {
    const std::string link = Serve("two-objects.bin", 600000);
    const std::string save = Save("two.bin");
    Post("/faults", R"({"kind":"rate","bytes_per_second":60000})");
    ASSERT_EQ(Start(m_a, link, save), 0);
    ASSERT_TRUE(PumpUntilDownloading(m_a));
    // The second start waits for the first download, then gives up without
    // touching a file of the save path.
    ASSERT_EQ(Start(m_b, link, save), 0);
    const Event& refused = StopOf(m_b);
    EXPECT_EQ(refused.code, kStopSavePathInUse);
    EXPECT_EQ(refused.text, "Save path in use");
    EXPECT_TRUE(m_b.callBack.StatusRun().empty()) << "it went on after the refusal";
    EXPECT_EQ(m_a.callBack.Stops(), 0) << "the first download must still run";
    // The first download is not disturbed.
    EXPECT_EQ(StopOf(m_a).code, 0);
    EXPECT_TRUE(ReadText(save) == Served("two-objects.bin")) << "the file differs from the served one";

    // An aborted download gives the save path up when its worker ends: a
    // start on another object right after the abort goes on from its record.
    const std::string again = Save("again.bin");
    m_a.callBack.Clear();
    m_b.callBack.Clear();
    ASSERT_EQ(Start(m_a, link, again), 0);
    ASSERT_TRUE(PumpUntilDownloading(m_a));
    m_a.object->Abort();
    Post("/faults/reset");
    ASSERT_EQ(Start(m_b, link, again), 0);
    const Event& after = StopOf(m_b);
    EXPECT_EQ(after.code, 0) << after.text;
    EXPECT_FALSE(MadeNewPlan(m_b)) << "the aborted download's record was not taken over";
    EXPECT_TRUE(ReadText(again) == Served("two-objects.bin")) << "the file differs from the served one";
}

TEST_F(SavePathTest, ACommandLineDownloadKeepsItsSavePathFromThisProcess) {
    const std::string link = Serve("two-processes.bin", 600000);
    const std::string save = Save("cli.bin");
    Post("/faults", R"({"kind":"rate","bytes_per_second":60000})");
    const std::string port = std::to_string(m_standIn.GetPorts().ruvo);
    const std::string output = Save("cli.out");
    std::vector<std::string> args = {LMVOD_CLI, "--quiet", "--port", port, link, save};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    setenv("LMVOD_DOWNLOAD_LIBRARY", LMVOD_LIBRARY, 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, LMVOD_CLI, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Its plan is saved once its record holds more than the head.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline &&
           !(fs::exists(save + ".lmd.cfg", ec) && fs::file_size(save + ".lmd.cfg", ec) > 1087))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(fs::file_size(save + ".lmd.cfg", ec), 1087u) << ReadText(output);

    ASSERT_EQ(Start(m_a, link, save), 0);
    const Event& refused = StopOf(m_a);
    EXPECT_EQ(refused.code, kStopSavePathInUse);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(output);
    EXPECT_TRUE(ReadText(save) == Served("two-processes.bin")) << "the file differs from the served one";
}

// A save path that is a running download's partial file or resume record,
// or whose own partial file or record is a running download's save path, is
// refused at once, before any file is made or any request goes out, however
// the folder is spelled. Two links in one list used to end with the first
// download's move taking the second's finished file (or its record delete
// removing it).
TEST_F(SavePathTest, ASavePathThatMeetsAnotherDownloadsFilesIsRefusedAtOnce) {
    const std::string first = Serve("side-first.bin", 200000, 5);
    const std::string second = Serve("side-second.bin", 50000, 6);
    const std::string dot = m_dir->Path().string() + "/./";
    const struct {
        std::string held;  // the running download's save path
        std::string want;  // the second download's
        const char* words;
    } cases[] = {
        {Save("a.bin"), Save("a.bin.lmd"), " is the partial file of another download running now"},
        {Save("b.bin"), dot + "b.bin.lmd.cfg", " is the resume record of another download running now"},
        {Save("c.bin.lmd"), Save("c.bin"), "this download's partial file"},
        {Save("d.bin.lmd.cfg"), dot + "d.bin", "this download's resume record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held + " running, " + c.want + " started");
        m_a.callBack.Clear();
        m_b.callBack.Clear();
        Post("/faults", R"({"kind":"rate","bytes_per_second":60000})");
        ASSERT_EQ(Start(m_a, first, c.held), 0);
        ASSERT_TRUE(PumpUntilDownloading(m_a));
        ASSERT_EQ(Start(m_b, second, c.want), 0);
        const Event& refused = StopOf(m_b);
        EXPECT_EQ(refused.code, kStopSavePathInUse);
        EXPECT_EQ(refused.text, "Save path in use");
        EXPECT_NE(DetailOf(m_b).find(c.words), std::string::npos) << DetailOf(m_b);
        EXPECT_TRUE(m_b.callBack.StatusRun().empty()) << "it went on after the refusal";
        EXPECT_EQ(m_a.callBack.Stops(), 0) << "the first download must still run";
        Post("/faults/reset");
        EXPECT_EQ(StopOf(m_a).code, 0);
        EXPECT_TRUE(ReadText(c.held) == Served("side-first.bin")) << "the file differs from the served one";
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.want))) << "the refused download made its save path";
    }
    // Nothing else is left beside them (but the debug logs).
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir->Path()))
        if (entry.path().extension() != ".log") names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin", "c.bin.lmd", "d.bin.lmd.cfg"}));
}

// The same across processes, both ways round: the command-line program runs
// into one name, this process starts on the other.
TEST_F(SavePathTest, ASideFileClashIsRefusedAcrossProcesses) {
    const std::string link = Serve("side-process.bin", 200000, 7);
    const std::string other = Serve("side-other.bin", 50000, 8);
    const struct {
        std::string held, want;
    } cases[] = {
        {Save("p.bin"), Save("p.bin.lmd")},
        {Save("q.bin.lmd.cfg"), Save("q.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held + " running in another process, " + c.want + " started");
        m_a.callBack.Clear();
        Post("/faults", R"({"kind":"rate","bytes_per_second":60000})");
        const std::string output = Save("program.out");
        const pid_t pid = SpawnProgram(link, c.held, output);
        ASSERT_GT(pid, 0);
        // Its plan is saved once its record holds more than the head.
        const std::string record = c.held + ".lmd.cfg";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::error_code ec;
        while (std::chrono::steady_clock::now() < deadline &&
               !(fs::exists(record, ec) && fs::file_size(record, ec) > 1087))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(fs::file_size(record, ec), 1087u) << ReadText(output);

        ASSERT_EQ(Start(m_a, other, c.want), 0);
        EXPECT_EQ(StopOf(m_a).code, kStopSavePathInUse);
        Post("/faults/reset");
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(output);
        EXPECT_TRUE(ReadText(c.held) == Served("side-process.bin")) << "the file differs from the served one";
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.want)));
    }
}

// A download that starts while another one writes its save path, spelled
// another way, waits for it; when that one finishes meanwhile, the waiting
// one gives up rather than replace the finished file. Started again
// afterwards, it replaces the file as any new download does.
TEST_F(SavePathTest, AFinishedFileIsNeverReplacedByADownloadThatWaitedForIt) {
    const std::string first = Serve("written-first.bin", 100000, 9);
    const std::string second = Serve("written-second.bin", 200000, 10);
    const std::string save = Save("written.bin");
    fs::create_directories(Save("folder"));
    ASSERT_EQ(symlink(m_dir->Path().c_str(), Save("alias").c_str()), 0);
    for (const std::string& spelling :
         {m_dir->Path().string() + "/./written.bin", Save("folder/../written.bin"), Save("alias/written.bin")}) {
        SCOPED_TRACE(spelling);
        m_a.callBack.Clear();
        m_b.callBack.Clear();
        // The first download is held for 4 s after its first bytes (time
        // for the second to begin waiting, even on a loaded machine), then
        // finishes while the second waits for the save path (up to 5 s).
        Post("/faults", R"({"kind":"stall","match":"download","after_bytes":1000,"seconds":4})");
        ASSERT_EQ(Start(m_a, first, save), 0);
        ASSERT_TRUE(PumpUntilDownloading(m_a));
        ASSERT_EQ(Start(m_b, second, spelling), 0);
        EXPECT_EQ(StopOf(m_a).code, 0);
        Post("/faults/reset");
        const Event& refused = StopOf(m_b);
        EXPECT_EQ(refused.code, kStopSavePathInUse);
        EXPECT_NE(DetailOf(m_b).find("another download finished"), std::string::npos) << DetailOf(m_b);
        EXPECT_TRUE(m_b.callBack.StatusRun().empty()) << "it went on after the refusal";
        EXPECT_TRUE(ReadText(save) == Served("written-first.bin")) << "the finished file was replaced";
        EXPECT_FALSE(fs::exists(save + ".lmd"));
        EXPECT_FALSE(fs::exists(save + ".lmd.cfg"));
    }
    m_b.callBack.Clear();
    ASSERT_EQ(Start(m_b, second, Save("alias/written.bin")), 0);
    EXPECT_EQ(StopOf(m_b).code, 0);
    EXPECT_TRUE(ReadText(save) == Served("written-second.bin")) << "the file differs from the served one";
}

// The end of a download moves only the partial file it wrote and deletes
// only the record it holds: a file that took either name meanwhile stays
// where it is, and the save path is not given the wrong bytes.
TEST_F(SavePathTest, TheEndMovesAndDeletesOnlyTheDownloadsOwnFiles) {
    const std::string link = Serve("swap.bin", 300000, 11);
    const std::string stranger = "a file that took the name";
    const struct {
        const char* suffix;  // the name taken over
        int32_t code;
    } cases[] = {{".lmd", kStopMoveFileError}, {".lmd.cfg", 0}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string save = Save("swap" + std::to_string(n++) + ".bin");
        SCOPED_TRACE(save + c.suffix);
        bool swapped = false;
        m_a.callBack.Clear();
        m_a.callBack.onEvent = [&](const Event& e) {
            if (swapped || e.kind != Event::kProgress || e.status != 11 || e.progressMax == 0 ||
                e.progress != e.progressMax)
                return;
            swapped = true;
            std::ofstream(save + ".other", std::ios::binary) << stranger;
            fs::rename(save + ".other", save + c.suffix);
        };
        ASSERT_EQ(Start(m_a, link, save), 0);
        const Event& stop = StopOf(m_a);
        m_a.callBack.onEvent = nullptr;
        ASSERT_TRUE(swapped);
        EXPECT_EQ(stop.code, c.code);
        EXPECT_EQ(ReadText(save + c.suffix), stranger) << "the file that took the name was moved or deleted";
        if (c.code == 0)
            EXPECT_TRUE(ReadText(save) == Served("swap.bin")) << "the file differs from the served one";
        else
            EXPECT_NE(ReadText(save), stranger) << "the file that took the name was moved onto the save path";
    }
}

TEST_F(SavePathTest, ASavePathThatNamesAFolderIsRefusedBeforeAnyRequest) {
    const std::string link = Serve("folder.bin", 1000);
    const std::string folder = Save("movies");
    fs::create_directories(folder);
    // The refusal says why on the debugger output (standard error): the
    // download's own log file is never opened for it.
    const std::string err = Save("stderr.txt");
    const int saved = dup(2);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(errFd, 0);
    dup2(errFd, 2);
    close(errFd);
    for (const std::string& save : {folder, folder + "/", Save("new/")}) {
        SCOPED_TRACE(save);
        m_a.callBack.Clear();
        Post("/requests/reset");
        ASSERT_EQ(Start(m_a, link, save), 0);
        const Event& stop = StopOf(m_a);
        EXPECT_EQ(stop.code, -9);
        EXPECT_EQ(stop.text, "create file error");
        EXPECT_EQ(RequestCount(), 0u);
    }
    dup2(saved, 2);
    close(saved);
    EXPECT_NE(ReadText(err).find("save path " + folder + " names a folder, not a file"), std::string::npos);
    // Nothing was made beside the folder or inside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir->Path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"movies", "stderr.txt"}));
    EXPECT_TRUE(fs::is_empty(folder));
}

// A link planted at any of the download's names stops it before any request
// with the code of that file, and nothing is written, emptied or created
// through it.
TEST_F(SavePathTest, ALinkAtAnyOfTheDownloadsNamesIsNeverFollowed) {
    const std::string link = Serve("links.bin", 50000);
    const std::string victim = Save("victim.txt");
    const std::string missing = Save("elsewhere/not-there");
    const struct {
        const char* suffix;  // appended to the save path
        bool dangling;
        int32_t code;
    } cases[] = {
        {".lmd.cfg", false, -8}, {".lmd", false, -9},   {".log", false, -9},
        {"", false, -9},         {"", true, -9},        {".lmd", true, -9},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string save = Save("movie" + std::to_string(n++) + ".bin");
        const std::string name = save + c.suffix;
        SCOPED_TRACE(name + (c.dangling ? " (dangling)" : ""));
        std::ofstream(victim, std::ios::binary) << "the user's own file";
        ASSERT_EQ(symlink(c.dangling ? missing.c_str() : victim.c_str(), name.c_str()), 0);
        m_a.callBack.Clear();
        Post("/requests/reset");
        ASSERT_EQ(Start(m_a, link, save), 0);
        EXPECT_EQ(StopOf(m_a).code, c.code);
        EXPECT_EQ(RequestCount(), 0u);
        EXPECT_EQ(ReadText(victim), "the user's own file");
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name)));
    }
    // A link planted at the save path while the download runs is replaced by
    // the finished file, never written through.
    const std::string save = Save("late.bin");
    m_a.callBack.Clear();
    bool planted = false;
    m_a.callBack.onEvent = [&](const Event& e) {
        if (planted || e.kind != Event::kProgress || e.status != 10) return;
        planted = true;
        std::remove(save.c_str());  // the probe's empty file
        EXPECT_EQ(symlink(victim.c_str(), save.c_str()), 0);
    };
    ASSERT_EQ(Start(m_a, link, save), 0);
    EXPECT_EQ(StopOf(m_a).code, 0);
    EXPECT_TRUE(planted);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(save)));
    EXPECT_TRUE(ReadText(save) == Served("links.bin")) << "the file differs from the served one";
    EXPECT_EQ(ReadText(victim), "the user's own file");
}

TEST_F(SavePathTest, AFailedMoveKeepsTheEarlierFileAndThePartialFile) {
    const std::string link = Serve("move.bin", 300000);
    const std::string save = Save("move.bin");
    std::ofstream(save, std::ios::binary) << "an earlier file the user keeps";
    // Once the last byte is written, the partial file's name is taken by a
    // folder, so the rename onto the save path fails.
    bool blocked = false;
    m_a.callBack.onEvent = [&](const Event& e) {
        if (blocked || e.kind != Event::kProgress || e.status != 11 || e.progressMax == 0 ||
            e.progress != e.progressMax)
            return;
        blocked = true;
        fs::rename(save + ".lmd", save + ".aside");
        fs::create_directories(save + ".lmd");
    };
    ASSERT_EQ(Start(m_a, link, save), 0);
    const Event& stop = StopOf(m_a);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(stop.code, kStopMoveFileError);
    EXPECT_EQ(ReadText(save), "an earlier file the user keeps");
    EXPECT_TRUE(fs::exists(save + ".lmd.cfg"));
    // With the partial file back, a later start finishes it without fetching.
    fs::remove(save + ".lmd");
    fs::rename(save + ".aside", save + ".lmd");
    m_a.callBack.onEvent = nullptr;
    m_a.callBack.Clear();
    ASSERT_EQ(Start(m_a, link, save), 0);
    EXPECT_EQ(StopOf(m_a).code, 0);
    EXPECT_FALSE(MadeNewPlan(m_a));
    EXPECT_TRUE(ReadText(save) == Served("move.bin")) << "the file differs from the served one";
}

// A new plan that fails before any media byte is stored leaves neither its
// reservation nor an empty record behind.
TEST_F(SavePathTest, AFailedNewPlanLeavesNothingWorthlessBehind) {
    const std::string plain = Serve("failing.bin", 200000);
    const struct {
        const char* name;
        const char* fault;
        bool segmented;
        bool absurdList;  // every segment claims 5 GiB
        int32_t code;
        bool planKept;  // a saved plan that a later start takes over stays
    } cases[] = {
        {"heads of a title", R"({"kind":"status","status":500,"match":"headonly"})", true, false, -19, false},
        {"segment list claiming more than its files can hold", "", true, true, -14, false},
        {"head of a plain link", R"({"kind":"status","status":404,"target":"cdn"})", false, false, -18, false},
        {"first bytes of a plain link", R"({"kind":"status","status":500,"match":"download"})", false, false, -16,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string save = Save(std::string(c.name) + ".mp4");
        if (c.segmented)
            GivePlayInfo(m_a, "av_noedit", [&](const std::string& list) {
                if (!c.absurdList) return list;
                std::string out;
                size_t at = 0;
                while (at < list.size()) {
                    size_t end = list.find(';', at);
                    if (end == std::string::npos) end = list.size();
                    const std::string record = list.substr(at, end - at);
                    out += (out.empty() ? "" : ";") + record.substr(0, record.rfind('|') + 1) + "5368709120";
                    at = end + 1;
                }
                return out;
            });
        if (*c.fault) Post("/faults", c.fault);
        m_a.callBack.Clear();
        ASSERT_EQ(Start(m_a, c.segmented ? "lmvoddownload://av_noedit" : plain, save), 0);
        EXPECT_EQ(StopOf(m_a).code, c.code);
        Post("/faults/reset");
        EXPECT_EQ(fs::exists(save + ".lmd"), c.planKept);
        EXPECT_EQ(fs::exists(save + ".lmd.cfg"), c.planKept);
    }
}

// A stored plan is taken over only when it fits this download: a title's
// first record starts exactly behind the head the data file holds, and a
// plain link's record names this link. Otherwise a new plan is made and the
// file is right.
TEST_F(SavePathTest, AResumeRecordThatDoesNotFitIsNotTakenOver) {
    // A title interrupted in its first segment, its record 0 then moved into
    // the head: consistent in itself and tiling the data file.
    {
        const std::string save = Save("title.mp4");
        GivePlayInfo(m_a, "av_noedit");
        Post("/faults", R"({"kind":"close_after","bytes":1000,"match":"play","segment":0})");
        ASSERT_EQ(Start(m_a, "lmvoddownload://av_noedit", save), 0);
        ASSERT_EQ(StopOf(m_a).code, -16);
        Post("/faults/reset");
        {
            RecordZero r(save + ".lmd.cfg");
            const int64_t shift = r.v[3] - r.v[2] + 512;  // curfileoffset 512 bytes into the head
            ASSERT_GT(r.v[0], shift) << "the segment's head is smaller than the test assumes";
            for (int i : {0, 2, 3}) r.v[i] -= shift;
            r.Write();
        }
        m_a.callBack.Clear();
        GivePlayInfo(m_a, "av_noedit");
        ASSERT_EQ(Start(m_a, "lmvoddownload://av_noedit", save), 0);
        ASSERT_EQ(StopOf(m_a).code, 0);
        EXPECT_TRUE(MadeNewPlan(m_a));
        ExpectPlays("av_noedit", save);
    }
    // A plain link whose record names another file of the same length.
    {
        const std::string mine = Serve("mine-0.bin", 400000, 7);
        const std::string other = Serve("mine-1.bin", 400000, 8);
        const std::string save = Save("plain.bin");
        m_a.callBack.Clear();
        Post("/faults", R"({"kind":"close_after","bytes":100000,"match":"download"})");
        ASSERT_EQ(Start(m_a, mine, save), 0);
        ASSERT_EQ(StopOf(m_a).code, -16);
        Post("/faults/reset");
        {
            RecordZero r(save + ".lmd.cfg");
            ASSERT_EQ(static_cast<size_t>(r.len), other.size());
            r.file.seekp(1087 + 4);
            r.file.write(other.data(), static_cast<std::streamsize>(other.size()));
        }
        m_a.callBack.Clear();
        ASSERT_EQ(Start(m_a, mine, save), 0);
        ASSERT_EQ(StopOf(m_a).code, 0);
        EXPECT_TRUE(MadeNewPlan(m_a));
        EXPECT_TRUE(ReadText(save) == Served("mine-0.bin")) << "the file differs from the served one";
    }
}

}  // namespace
}  // namespace lmvod::dtest
