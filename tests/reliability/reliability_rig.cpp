#include "reliability_rig.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace lmvod::rtest {

namespace {

constexpr char kSecret[] = "Rl7Qp2w";

std::string TitlesDir() { return LMVOD_BINARY_DIR "/integration_titles"; }

}  // namespace

std::string Rig::SetUp() {
    setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
    if (std::string error = itest::MakeTitles(TitlesDir(), {kTitle}); !error.empty()) return error;
    if (std::string error = m_library.Load(LMVOD_LIBRARY); !error.empty()) return error;
    m_dir = std::make_unique<test_support::TempDir>();
    // The plain file lives under the titles folder, where the content
    // network serves it; its bytes are random so that a byte in the wrong
    // place always shows.
    m_plainName = "reliability-" + std::to_string(getpid()) + ".bin";
    m_plainBytes.resize(kPlainSize);
    // The fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
    std::mt19937 random(12345);
    for (uint8_t& b : m_plainBytes) b = static_cast<uint8_t>(random());
    std::ofstream(TitlesDir() + "/" + m_plainName, std::ios::binary)
        .write(reinterpret_cast<const char*>(m_plainBytes.data()), static_cast<std::streamsize>(kPlainSize));
    return m_standIn.Start(TitlesDir(), {});
}

void Rig::TearDown() {
    m_standIn.Stop();
    if (!m_plainName.empty()) std::remove((TitlesDir() + "/" + m_plainName).c_str());
}

std::string Rig::PlainLink() const {
    return "http://127.0.0.1:" + std::to_string(m_standIn.GetPorts().cdn) + "/" + m_plainName;
}

void Rig::GivePlayInfo(ILmDownload* object) { dtest::GiveStandInPlayInfo(object, Control(), kTitle); }

bool Rig::AddFault(const std::string& json) {
    int status = 0;
    dtest::HttpRequest(Control(), "POST", "/faults", json, &status);
    return status == 200;
}

void Rig::ResetFaults() { dtest::HttpRequest(Control(), "POST", "/faults/reset"); }

itest::Json Rig::Requests() {
    const std::string text = dtest::HttpRequest(Control(), "GET", "/requests?server=ruvo");
    return itest::JsonArray(itest::ParseJson(text), "requests");
}

void Rig::ResetRequests() { dtest::HttpRequest(Control(), "POST", "/requests/reset"); }

// The first successful download becomes the reference, so no fault may be set at that time; this
// method clears none. A failed download leaves the bytes empty, and the next call tries again.
const std::vector<uint8_t>& Rig::TitleBytes() {
    if (!m_titleBytes.empty()) return m_titleBytes;
    const std::string save = m_dir->Path().string() + "/reference.mp4";
    Host host(*this);
    GivePlayInfo(host.Object());
    if (host.Start(TitleLink(), save) == 0 && host.RunToStop() && host.LastStop()->code == 0)
        m_titleBytes = dtest::ReadFileBytes(save);
    return m_titleBytes;
}

Rig& TheRig() {
    // The rig is never deleted, so it is still whole when the exit handler calls TearDown.
    static Rig* rig = [] {
        auto* r = new Rig;
        const std::string error = r->SetUp();
        if (!error.empty()) {
            fprintf(stderr, "reliability rig: %s\n", error.c_str());
            std::abort();
        }
        std::atexit([] { TheRig().TearDown(); });
        return r;
    }();
    return *rig;
}

Host::Host(Rig& rig) : m_rig(rig), m_object(rig.Library().Create()) {}

Host::~Host() {
    if (m_object) {
        m_object->Abort();
        m_object->Release();
    }
    // The worker drops its reference to the callback last, after its stop
    // report; the callback lives here, so it must outlive that.
    dtest::PumpUntil(m_rig.Library(), [&] { return m_callBack.References() == 1; }, kRunMilliseconds);
}

HRESULT Host::Start(const std::string& link, const std::string& save, int port) {
    BSTR url = dtest::Bstr(link), path = dtest::Bstr(save);
    const HRESULT hr = m_object->StartDownload(url, port < 0 ? m_rig.Ruvo() : port, path, &m_callBack);
    SysFreeString(url);
    SysFreeString(path);
    return hr;
}

bool Host::RunToStop(int stops) {
    // Compares with >= so that a surplus stop report ends the wait too; tests check the exact
    // count themselves.
    return dtest::PumpUntil(m_rig.Library(), [&] { return m_callBack.Stops() >= stops; }, kRunMilliseconds);
}

std::string Describe(const Event* stop) {
    return stop ? std::to_string(stop->code) + " \"" + stop->text + "\"" : std::string("no stop report");
}

}  // namespace lmvod::rtest
