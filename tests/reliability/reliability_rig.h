// What every reliability test needs: the component loaded like a host loads
// it, one stand-in for the whole test program, a small plain file and a
// segmented title, and the fault-free result of each to compare against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stand_in_json.h"
#include "standin_process.h"
#include "support/temp_dir.h"
#include "test_host.h"

namespace lmvod::rtest {

using dtest::ComponentLibrary;
using dtest::Event;
using dtest::RecordingCallBack;

constexpr int kRunMilliseconds = 60000;  // longest wait for one download

// The title every test downloads (two segments) and the size of the plain file.
constexpr char kTitle[] = "av2";
constexpr size_t kPlainSize = 700000;

class Rig {
public:
    // Loads the library, makes the titles and the plain file, starts the
    // stand-in. Empty on success, else why not.
    std::string SetUp();
    void TearDown();

    ComponentLibrary& Library() { return m_library; }
    int Ruvo() const { return m_standIn.GetPorts().ruvo; }
    int Control() const { return m_standIn.GetPorts().control; }

    std::string PlainLink() const;
    std::string TitleLink() const { return std::string("lmvoddownload://") + kTitle; }
    const std::vector<uint8_t>& PlainBytes() const { return m_plainBytes; }

    // SetPlayInfo and SetUrlInfo of the title on the object, as a host does
    // before a start (a fresh key every time).
    void GivePlayInfo(ILmDownload* object);

    // Control requests; false when the stand-in refused one.
    bool AddFault(const std::string& json);
    void ResetFaults();
    // The accelerator's request record since the last reset.
    itest::Json Requests();
    void ResetRequests();

    // The file that a fault-free download of the title gives (made once).
    const std::vector<uint8_t>& TitleBytes();

private:
    ComponentLibrary m_library;
    itest::StandInProcess m_standIn;
    std::unique_ptr<test_support::TempDir> m_dir;
    std::string m_plainName;
    std::vector<uint8_t> m_plainBytes;
    std::vector<uint8_t> m_titleBytes;
};

// The one rig of the test program.
Rig& TheRig();

// One download object with its recording callback, driven from the test's
// thread, which pumps the messages.
class Host {
public:
    explicit Host(Rig& rig);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    HRESULT Start(const std::string& link, const std::string& save, int port = -1);
    // Pumps until the callback has seen `stops` stop reports in all.
    bool RunToStop(int stops = 1);
    ILmDownload* Object() { return m_object; }
    RecordingCallBack& CallBack() { return m_callBack; }
    const Event* LastStop() const { return m_callBack.LastStop(); }

private:
    Rig& m_rig;
    ILmDownload* m_object = nullptr;
    RecordingCallBack m_callBack;
};

std::string Describe(const Event* stop);

}  // namespace lmvod::rtest
