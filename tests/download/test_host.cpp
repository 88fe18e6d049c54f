/*
 * Lets a test act as host of the download component and look back at what it reported. A test
 * creates an object through the loaded library, feeds it play information fetched over HTTP, then
 * pumps until a condition on the recorded events holds. Callbacks become Event entries in one
 * vector, which the query methods scan afterwards. Text crosses the interface as BSTR, so two
 * small converters translate to and from UTF-8 on the way.
 */
#include "test_host.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "stand_in_json.h"

namespace lmvod::dtest {

std::string FromBstr(BSTR text) {
    std::string out;
    if (!text) return out;
    // Tests use ASCII and simple UTF-8 only; a full conversion is not needed
    // for two-byte characters, which are passed as UTF-8 sequences.
    for (uint32_t i = 0; i < SysStringLen(text); ++i) {
        // Each 16-bit unit is encoded by itself. For example 0x00E9 gives 0xC0 | 3 = 0xC3 and 0x80
        // | 0x29 = 0xA9, while 0x20AC gives E2 82 AC.
        const auto c = static_cast<char16_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

ComponentLibrary::~ComponentLibrary() {
    // The library stays loaded: workers of a failed test may still run.
}

// Calls through a pointer that is null until the library is loaded, so Load has to succeed first.
// The caller owns the returned reference.
ILmDownload* ComponentLibrary::Create() {
    IClassFactory* factory = nullptr;
    if (FAILED(m_getClassObject(CLSID_LmDownload, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        !factory)
        return nullptr;
    // Starts null so that a CreateInstance that fails without writing the pointer still yields
    // null.
    ILmDownload* object = nullptr;
    factory->CreateInstance(nullptr, IID_ILmDownload, reinterpret_cast<void**>(&object));
    factory->Release();
    return object;
}

// The constructing thread counts as the host thread, so build the recorder on the thread that is
// expected to receive the callbacks.
RecordingCallBack::RecordingCallBack() : m_hostThread(HostThreadId()) {}

// The wide interface is refused unless m_wide is set, so SetWideProgress must be called before the
// component asks. The reference taken here is only counted: Release never deletes the recorder,
// whose lifetime stays with the test.
HRESULT RecordingCallBack::QueryInterface(const GUID& iid, void** object) {
    if (iid == IID_IUnknown || iid == IID_ILmDownloadCallBack || (m_wide && iid == IID_ILmDownloadCallBack2)) {
        *object = static_cast<ILmDownloadCallBack2*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

void RecordingCallBack::Add(Event e) {
    e.onHostThread = HostThreadId() == m_hostThread;
    events.push_back(e);
    // The event is stored before the hook runs, so Stops() or LastStop() called inside it already
    // include this one. The reference points into the vector and is good only until events grows
    // or is cleared.
    if (onEvent) onEvent(events.back());
}

HRESULT RecordingCallBack::OnStartBinding() {
    Event e;
    e.kind = Event::kStart;
    Add(e);
    return S_OK;
}

HRESULT RecordingCallBack::OnProgress(uint32_t progress, uint32_t progressMax, uint32_t statusCode,
                                      BSTR text) {
    Event e;
    e.kind = Event::kProgress;
    e.progress = progress;
    e.progressMax = progressMax;
    e.status = statusCode;
    e.text = FromBstr(text);
    Add(e);
    return S_OK;
}

HRESULT RecordingCallBack::OnProgress64(int64_t progress, int64_t progressMax, uint32_t statusCode, BSTR text) {
    Event e;
    e.kind = Event::kProgress;
    // Keeps the low 32 bits so narrow checks work for both kinds of report: 4294967301 is stored
    // as 5 here and in full in progress64.
    e.progress = static_cast<uint32_t>(progress);
    e.progressMax = static_cast<uint32_t>(progressMax);
    e.wide = true;
    e.progress64 = progress;
    e.progressMax64 = progressMax;
    e.status = statusCode;
    e.text = FromBstr(text);
    Add(e);
    return S_OK;
}

HRESULT RecordingCallBack::OnStopBinding(int32_t code, BSTR text) {
    Event e;
    e.kind = Event::kStop;
    e.code = code;
    e.text = FromBstr(text);
    Add(e);
    return S_OK;
}

int RecordingCallBack::Stops() const {
    int n = 0;
    for (const Event& e : events) n += e.kind == Event::kStop;
    return n;
}

// Null when no stop was recorded. The pointer goes into events, so a later callback or Clear() can
// invalidate it.
const Event* RecordingCallBack::LastStop() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == Event::kStop) return &*it;
    return nullptr;
}

std::vector<uint32_t> RecordingCallBack::StatusRun() const {
    std::vector<uint32_t> run;
    for (const Event& e : events) {
        if (e.kind != Event::kProgress) continue;
        // Only neighbouring 11s merge: 1, 11, 11, 4, 11 becomes 1, 11, 4, 11. Start and stop
        // events are skipped above and so do not break a run.
        if (e.status == 11 && !run.empty() && run.back() == 11) continue;
        run.push_back(e.status);
    }
    return run;
}

bool PumpUntil(ComponentLibrary& library, const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the first pump, so one that already holds returns true
    // without dispatching anything, even with a timeout of 0.
    while (!pred()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Less than a millisecond left truncates to 0 and ends the wait. The last pump may have
        // satisfied the condition, hence one more test.
        if (left.count() <= 0) return pred();
        // Slices of at most 20 ms get the condition retested even if no message arrives, for
        // instance when another thread changes what it reads.
        library.Pump(static_cast<int>(std::min<int64_t>(left.count(), 20)));
    }
    return true;
}

BSTR Bstr(const std::string& utf8) {
    std::basic_string<OLECHAR> wide;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t c = b;
        size_t n = 1;
        // The length checks keep a sequence cut off at the end from reading past the string. C3 A9
        // takes the two-byte branch: (3 << 6) | 0x29 = 0xE9.
        if (b >= 0xE0 && i + 2 < utf8.size()) {
            c = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            n = 3;
        } else if (b >= 0xC0 && i + 1 < utf8.size()) {
            c = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            n = 2;
        }
        wide += static_cast<OLECHAR>(c);
        i += n;
    }
    // The caller owns the result and frees it with SysFreeString.
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty vector, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string GiveStandInPlayInfo(ILmDownload* object, int controlPort, const std::string& title,
                                const std::function<std::string(const std::string&)>& editList) {
    const std::string text = HttpRequest(controlPort, "GET", "/play/" + title);
    const itest::Json json = itest::ParseJson(text);
    // Leaves before any call on object, so an answer that is not a JSON object leaves it
    // untouched.
    if (!json.is_object()) return {};
    VARIANT time;
    time.vt = VT_DATE;
    time.date = itest::JsonDouble(json, "server_time_oadate");
    const std::string list = itest::JsonString(json, "segment_list");
    // editList changes only what the object receives; the returned text is still the document as
    // served.
    BSTR host = Bstr(itest::JsonString(json, "server_host")), segments = Bstr(editList ? editList(list) : list);
    BSTR type = Bstr(itest::JsonString(json, "type")), vvid = Bstr(itest::JsonString(json, "vvid"));
    BSTR k = Bstr(itest::JsonString(json, "k"));
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    // The tick is cut to 32 bits and can come out negative once the clock passes 2147483647 ms, so
    // treat it as a wrapping counter.
    object->SetPlayInfo(host, time, static_cast<int32_t>(itest::JsonInt(json, "bwtype")), segments,
                        static_cast<int32_t>(tick));
    object->SetUrlInfo(type, vvid, k);
    // Freed only after both calls, since the strings stay owned here while the object reads them.
    for (BSTR s : {host, segments, type, vvid, k}) SysFreeString(s);
    return text;
}

}  // namespace lmvod::dtest
