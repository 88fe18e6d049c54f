// Downloads under Wine, through the DLL as a Windows host loads it
// (LoadLibrary, DllGetClassObject, the exported pump), against the stand-in
// services that run on the build machine and serve 127.0.0.1: a plain link,
// a title, Suspend and Resume, Abort, and a host killed in the middle of a
// download whose next start resumes the files it left.
//
// The stand-in is started by tests/windows/standin.sh (the standin ctest
// fixture), which writes its ports to standin-ports.json in the build
// folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "stand_in_json.h"
#include "support/temp_dir.h"
#include "test_host.h"
#include "win32_calls.h"

namespace lmvod::dtest {
namespace {

using itest::Json;
using itest::JsonInt;
using itest::JsonString;
using itest::ParseJson;

constexpr int kRun = 120000;  // longest wait for one download, ms

std::string BinaryDir() { return LMVOD_BINARY_DIR; }
std::string TitlesDir() { return BinaryDir() + "/integration_titles"; }

std::string LibraryPath() { return (std::filesystem::path(wtest::ProgramFolder()) / "lmvoddownload.dll").string(); }

struct Ports {
    int cdn = 0, ruvo = 0, control = 0;
    int https = 0, httpsWrongHost = 0;  // the content network over https
    std::string caFile;                 // the test CA of the https listeners
};

Ports ReadPorts() {
    Ports ports;
    const Json json = ParseJson(ReadText(BinaryDir() + "/standin-ports.json"));
    if (!json.is_object()) return ports;
    ports.cdn = static_cast<int>(JsonInt(json, "cdn"));
    ports.ruvo = static_cast<int>(JsonInt(json, "ruvo"));
    ports.control = static_cast<int>(JsonInt(json, "control"));
    ports.https = static_cast<int>(JsonInt(json, "cdn_https"));
    ports.httpsWrongHost = static_cast<int>(JsonInt(json, "cdn_https_wrong_host"));
    // A path of the build machine, which Wine shows as drive Z:.
    ports.caFile = "Z:" + JsonString(json, "tls_ca_file");
    return ports;
}

bool AllOnHostThread(const RecordingCallBack& cb) {
    for (const Event& e : cb.events)
        if (!e.onHostThread) return false;
    return true;
}

class WindowsDownload : public ::testing::Test {
protected:
    void SetUp() override {
        m_ports = ReadPorts();
        ASSERT_NE(m_ports.ruvo, 0) << "no stand-in ports in " << BinaryDir();
        ASSERT_EQ(m_library.Load(LibraryPath()), "");
        m_object = m_library.Create();
        ASSERT_NE(m_object, nullptr);
        HttpRequest(m_ports.control, "POST", "/faults/reset");
    }
    void TearDown() override {
        if (m_object) {
            m_object->Abort();
            m_object->Release();
        }
        PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 15000);
        HttpRequest(m_ports.control, "POST", "/faults/reset");
        if (!m_plainFile.empty()) std::remove(m_plainFile.c_str());
    }

    HRESULT Start(const std::string& link, const std::string& save) {
        BSTR url = Bstr(link), path = Bstr(save);
        const HRESULT hr = m_object->StartDownload(url, m_ports.ruvo, path, &m_callBack);
        SysFreeString(url);
        SysFreeString(path);
        return hr;
    }
    bool RunToStop(int stops = 1) {
        return PumpUntil(m_library, [&] { return m_callBack.Stops() >= stops; }, kRun);
    }
    void SlowDown(int bytesPerSecond = 40000) {
        int status = 0;
        HttpRequest(m_ports.control, "POST", "/faults",
                    R"({"kind":"rate","bytes_per_second":)" + std::to_string(bytesPerSecond) + "}", &status);
        ASSERT_EQ(status, 200);
    }
    std::string Save(const std::string& name) const { return (m_dir.Path() / name).string(); }
    void ExpectSideFilesGone(const std::string& save) {
        EXPECT_FALSE(FileExists(save + ".lmd"));
        EXPECT_FALSE(FileExists(save + ".lmd.cfg"));
    }
    // The title's last progress report: the whole size (the play
    // information's total), done; the finished file is there.
    void ExpectWholeTitle(const std::string& save, const std::string& playInfo) {
        ASSERT_GE(m_callBack.events.size(), 2u);
        const Event& end = m_callBack.events[m_callBack.events.size() - 2];
        EXPECT_EQ(end.status, 12u);
        EXPECT_EQ(end.progress, end.progressMax);
        EXPECT_EQ(static_cast<int64_t>(end.progressMax), JsonInt(ParseJson(playInfo), "total_size"));
        EXPECT_GT(ReadFileBytes(save).size(), 0u);
        ExpectSideFilesGone(save);
    }

    Ports m_ports;
    ComponentLibrary m_library;
    test_support::TempDir m_dir;
    ILmDownload* m_object = nullptr;
    RecordingCallBack m_callBack;
    std::string m_plainFile;
};

TEST_F(WindowsDownload, PlainLinkIsByteIdentical) {
    const size_t size = 3 * 1048576 + 12345;
    const std::string name = "plain-win-" + std::to_string(wtest::CurrentProcessId()) + ".bin";
    std::vector<char> bytes(size);
    std::mt19937 random(7);
    for (char& b : bytes) b = static_cast<char>(random());
    m_plainFile = TitlesDir() + "/" + name;
    std::ofstream(m_plainFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    const std::string save = Save("plain.bin");
    ASSERT_EQ(Start("http://127.0.0.1:" + std::to_string(m_ports.cdn) + "/" + name, save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_EQ(m_callBack.LastStop()->text, "Download successfully");
    EXPECT_EQ(m_callBack.StatusRun(), (std::vector<uint32_t>{2, 3, 7, 8, 10, 11, 12}));
    EXPECT_TRUE(AllOnHostThread(m_callBack));
    const std::vector<uint8_t> got = ReadFileBytes(save);
    EXPECT_TRUE(got.size() == size && std::equal(got.begin(), got.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
    ExpectSideFilesGone(save);
    // The download's log, written by the Win32 home, has the same lines.
    const std::string log = ReadText(save + ".log");
    if (!log.empty()) {
        EXPECT_NE(log.find("len:1048576"), std::string::npos);
        EXPECT_NE(log.find("len:12345"), std::string::npos);
    }
}

// An https plain link through the system's secure channel, with the test
// CA added by LMVOD_CA_FILE: byte for byte. A certificate for another name
// ends the download before anything is fetched, with the log's reason in
// the same words as on Linux.
TEST_F(WindowsDownload, HttpsLinkWithThePrivateCaAndARefusedCertificate) {
    ASSERT_NE(m_ports.https, 0);
    ASSERT_EQ(_putenv_s("LMVOD_CA_FILE", m_ports.caFile.c_str()), 0);
    const size_t size = 1048576 + 4321;
    const std::string name = "https-win-" + std::to_string(wtest::CurrentProcessId()) + ".bin";
    std::vector<char> bytes(size);
    std::mt19937 random(11);
    for (char& b : bytes) b = static_cast<char>(random());
    m_plainFile = TitlesDir() + "/" + name;
    std::ofstream(m_plainFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

    const std::string save = Save("https.bin");
    ASSERT_EQ(Start("https://localhost:" + std::to_string(m_ports.https) + "/" + name, save), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_TRUE(AllOnHostThread(m_callBack));
    const std::vector<uint8_t> got = ReadFileBytes(save);
    EXPECT_TRUE(got.size() == size && std::equal(got.begin(), got.end(), reinterpret_cast<const uint8_t*>(bytes.data())));

    m_callBack.Clear();
    const std::string refused = Save("refused.bin");
    ASSERT_EQ(Start("https://localhost:" + std::to_string(m_ports.httpsWrongHost) + "/" + name, refused), 0);
    ASSERT_TRUE(RunToStop());
    EXPECT_EQ(m_callBack.LastStop()->code, -18);
    EXPECT_EQ(m_callBack.LastStop()->text, "Download request head error");
    EXPECT_TRUE(ReadFileBytes(refused).empty());
    const std::string log = ReadText(refused + ".log");
    if (!log.empty()) {
        EXPECT_NE(log.find("failed: certificate refused: hostname mismatch"), std::string::npos) << log;
    }
    _putenv_s("LMVOD_CA_FILE", "");
}

TEST_F(WindowsDownload, TitleSuspendedAndResumed) {
    const std::string info = GiveStandInPlayInfo(m_object, m_ports.control, "av_noedit");
    ASSERT_NE(info, "");
    SlowDown();
    bool suspended = false;
    m_callBack.onEvent = [&](const Event& e) {
        if (!suspended && e.kind == Event::kProgress && e.status == 11) {
            suspended = true;
            m_object->Suspend();  // from inside a callback, as hosts do
        }
    };
    const std::string save = Save("title.mp4");
    ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_TRUE(suspended);
    m_library.Pump(500);
    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, -1);
    EXPECT_EQ(m_callBack.LastStop()->text, "Abort");
    EXPECT_TRUE(FileExists(save + ".lmd.cfg"));  // the resume record stays

    HttpRequest(m_ports.control, "POST", "/faults/reset");
    m_callBack.onEvent = nullptr;
    m_callBack.Clear();
    ASSERT_EQ(m_object->Resume(), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    EXPECT_TRUE(AllOnHostThread(m_callBack));
    ExpectWholeTitle(save, info);
}

TEST_F(WindowsDownload, AbortIsTheLastReport) {
    ASSERT_NE(GiveStandInPlayInfo(m_object, m_ports.control, "av_noedit"), "");
    SlowDown();
    bool aborted = false;
    m_callBack.onEvent = [&](const Event& e) {
        if (!aborted && e.kind == Event::kProgress && e.status == 11) {
            aborted = true;
            m_object->Abort();
        }
    };
    const std::string save = Save("aborted.mp4");
    ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_TRUE(aborted);
    m_library.Pump(700);  // anything the worker still sends must be dropped
    EXPECT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, -1);
    EXPECT_EQ(m_callBack.LastStop()->text, "Abort");
    EXPECT_EQ(m_callBack.events.back().kind, Event::kStop) << "a callback came after the abort report";
}

// The child: a host that downloads the title into argv's path until the
// test kills it.
int RunChildDownload(const std::string& save) {
    const Ports ports = ReadPorts();
    ComponentLibrary library;
    if (!library.Load(LibraryPath()).empty()) return 2;
    ILmDownload* object = library.Create();
    if (object == nullptr) return 3;
    RecordingCallBack callBack;
    if (GiveStandInPlayInfo(object, ports.control, "av_noedit").empty()) return 4;
    BSTR url = Bstr("lmvoddownload://av_noedit"), path = Bstr(save);
    object->StartDownload(url, ports.ruvo, path, &callBack);
    PumpUntil(library, [&] { return callBack.Stops() >= 1; }, kRun);
    return 5;  // not killed: the download ended first
}

TEST_F(WindowsDownload, KilledHostsDownloadResumesFromItsFiles) {
    // The title's data comes slowly, and the host is killed
    // (TerminateProcess) while it waits for more.
    SlowDown(2000);
    const std::string save = Save("killed.mp4");
    void* child = wtest::StartProcess(wtest::ProgramPath(), "--child-download \"" + save + "\"");
    ASSERT_NE(child, nullptr);
    bool started = false;
    for (int i = 0; i < 600 && !started; ++i) {
        started = FileExists(save + ".lmd.cfg");
        if (!started) wtest::Sleep(100);
    }
    wtest::Sleep(3000);
    wtest::KillProcess(child, 9);
    ASSERT_TRUE(started) << "the child did not start its download";
    EXPECT_TRUE(FileExists(save + ".lmd"));
    EXPECT_TRUE(FileExists(save + ".lmd.cfg"));

    HttpRequest(m_ports.control, "POST", "/faults/reset");
    const std::string info = GiveStandInPlayInfo(m_object, m_ports.control, "av_noedit");
    ASSERT_NE(info, "");
    ASSERT_EQ(Start("lmvoddownload://av_noedit", save), 0);
    ASSERT_TRUE(RunToStop());
    ASSERT_EQ(m_callBack.LastStop()->code, 0) << m_callBack.LastStop()->text;
    ExpectWholeTitle(save, info);
    // It resumed: "Begin download data" reports what was already there.
    bool resumed = false;
    for (const Event& e : m_callBack.events)
        if (e.kind == Event::kProgress && e.status == 10 && e.progress > 0) resumed = true;
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace lmvod::dtest

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child-download") return lmvod::dtest::RunChildDownload(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
