// A Windows host of the registered component, built on the public header and
// the system's COM only: it registers lmvoddownload.dll with regsvr32,
// creates the download object with CoCreateInstance, calls it through
// ILmDownload and through IDispatch by name, and pumps its thread's messages
// with GetMessage and DispatchMessage while a title downloads from the
// stand-in services (tools/standin) on 127.0.0.1. Every callback must arrive
// on this (the host) thread with the statuses, texts and codes of the
// public header. The per-user registration (regsvr32 /n /i:user) is read
// back from the registry: it must write the user's classes only.
//
//   registered_host.exe --dll PATH [--ruvo PORT --control PORT --title NAME
//                        --play FILE --dir DIR]
//
// Without the download options only the registration and the dispatch calls
// are checked. --play names a file of "key=value" lines with the title's play
// information (server_host, server_time_oadate, bwtype, segment_list, type,
// vvid, k), as the control service gives it; --dir is where the files go.
// The program prints one line per failed check and exits with 1 when any
// failed, 0 otherwise. The finished file is compared with the title's source
// by the script that runs this program (run_registered_host.py).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lmvod/lmvod_download.h"

namespace {

int g_failures = 0;

#define CHECK(condition, ...)                                              \
    do {                                                                   \
        if (!(condition)) {                                                \
            ++g_failures;                                                  \
            std::printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #condition); \
            std::printf(__VA_ARGS__);                                      \
            std::printf("\n");                                             \
            std::fflush(stdout);                                           \
        }                                                                  \
    } while (0)

std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

std::string FromBstr(BSTR text) { return Narrow(text, SysStringLen(text)); }

// A BSTR that frees itself.
class Bstr {
public:
    explicit Bstr(const std::string& text) : m_text(SysAllocString(Wide(text).c_str())) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

std::string GuidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return Narrow(text, wcslen(text));
}

// --- Registration -------------------------------------------------------------

// Runs regsvr32 silently with the options and the library; its exit code.
DWORD RunRegsvr32(const std::wstring& options, const std::wstring& dll) {
    std::wstring command = L"regsvr32.exe /s " + options + L" \"" + dll + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return GetLastError() | 0x10000000u;
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// The text of a value of a key under root ("" when the key or value is
// missing); *exists says whether the key is there.
std::string ReadText(HKEY root, const std::string& key, const wchar_t* name, bool* exists = nullptr) {
    HKEY handle = nullptr;
    const LSTATUS opened = RegOpenKeyExW(root, Wide(key).c_str(), 0, KEY_QUERY_VALUE, &handle);
    if (exists) *exists = opened == ERROR_SUCCESS;
    if (opened != ERROR_SUCCESS) return {};
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    std::string text;
    if (RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
        text = Narrow(buffer, wcslen(buffer));
    RegCloseKey(handle);
    return text;
}

bool KeyExists(HKEY root, const std::string& key) {
    bool exists = false;
    ReadText(root, key, nullptr, &exists);
    return exists;
}

bool SamePath(const std::string& a, const std::string& b) { return lstrcmpiW(Wide(a).c_str(), Wide(b).c_str()) == 0; }

void CheckPerUserRegistration(const std::wstring& dll) {
    const std::string clsid = "Software\\Classes\\CLSID\\" + GuidText(lmvod::CLSID_LmDownload);
    const std::string typeLib = "Software\\Classes\\TypeLib\\" + GuidText(lmvod::LIBID_LmVodDownload);
    const std::string iface = "Software\\Classes\\Interface\\" + GuidText(lmvod::IID_ILmDownload);
    const std::string progId = "Software\\Classes\\LmVodDownload.LmDownload";
    // Nothing machine-wide to begin with (the machine-wide registration was
    // removed), and nothing of the user's.
    for (const std::string& key : {clsid, typeLib, iface, progId}) {
        CHECK(!KeyExists(HKEY_LOCAL_MACHINE, key), "%s", key.c_str());
        CHECK(!KeyExists(HKEY_CURRENT_USER, key), "%s", key.c_str());
    }
    CHECK(RunRegsvr32(L"/n /i:user", dll) == 0, "regsvr32 /n /i:user");
    const std::string path = Narrow(dll.c_str(), dll.size());
    CHECK(SamePath(ReadText(HKEY_CURRENT_USER, clsid + "\\InprocServer32", nullptr), path), "user InprocServer32");
    CHECK(ReadText(HKEY_CURRENT_USER, clsid + "\\InprocServer32", L"ThreadingModel") == "Apartment", "model");
    CHECK(ReadText(HKEY_CURRENT_USER, clsid + "\\ProgID", nullptr) == "LmVodDownload.LmDownload.1", "ProgID");
    CHECK(ReadText(HKEY_CURRENT_USER, progId + "\\CLSID", nullptr) == GuidText(lmvod::CLSID_LmDownload), "ProgID");
    CHECK(ReadText(HKEY_CURRENT_USER, clsid + "\\TypeLib", nullptr) == GuidText(lmvod::LIBID_LmVodDownload), "TypeLib");
    CHECK(SamePath(ReadText(HKEY_CURRENT_USER, typeLib + "\\1.0\\0\\win64", nullptr), path), "user type library");
    CHECK(ReadText(HKEY_CURRENT_USER, iface + "\\ProxyStubClsid32", nullptr) ==
              "{00020424-0000-0000-C000-000000000046}",
          "the interface is marshalled by its type library");
    // Only the user's keys were written.
    for (const std::string& key : {clsid, typeLib, iface, progId})
        CHECK(!KeyExists(HKEY_LOCAL_MACHINE, key), "per-user registration wrote %s machine-wide", key.c_str());
    CHECK(RunRegsvr32(L"/u /n /i:user", dll) == 0, "regsvr32 /u /n /i:user");
    for (const std::string& key : {clsid, typeLib, iface, progId})
        CHECK(!KeyExists(HKEY_CURRENT_USER, key), "%s stayed after the per-user unregistration", key.c_str());
}

// --- The callback ---------------------------------------------------------------

struct Event {
    enum Kind { kStart, kProgress, kStop } kind = kStart;
    uint32_t progress = 0, progressMax = 0, status = 0;
    int32_t code = 0;
    std::string text;
    DWORD thread = 0;
};

class CallBack final : public lmvod::ILmDownloadCallBack {
public:
    explicit CallBack(DWORD hostThread) : m_hostThread(hostThread) {}
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == lmvod::IID_ILmDownloadCallBack) {
            *object = static_cast<lmvod::ILmDownloadCallBack*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT OnStartBinding() override { return Add({Event::kStart, 0, 0, 0, 0, {}, GetCurrentThreadId()}); }
    HRESULT OnProgress(uint32_t progress, uint32_t progressMax, uint32_t status, BSTR text) override {
        return Add({Event::kProgress, progress, progressMax, status, 0, FromBstr(text), GetCurrentThreadId()});
    }
    HRESULT OnStopBinding(int32_t code, BSTR text) override {
        return Add({Event::kStop, 0, 0, 0, code, FromBstr(text), GetCurrentThreadId()});
    }

    std::vector<Event> events;
    std::function<void(const Event&)> onEvent;
    int Stops() const {
        int n = 0;
        for (const Event& e : events) n += e.kind == Event::kStop;
        return n;
    }
    const Event* LastStop() const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == Event::kStop) return &*it;
        return nullptr;
    }
    // The progress statuses in order, runs of 11 shown once.
    std::string StatusRun() const {
        std::string run;
        uint32_t last = 0;
        for (const Event& e : events) {
            if (e.kind != Event::kProgress || (e.status == 11 && last == 11)) continue;
            run += (run.empty() ? "" : ",") + std::to_string(e.status);
            last = e.status;
        }
        return run;
    }
    ULONG References() const { return m_refs.load(); }

    // Every event came on the host thread, in the form the public header
    // gives: a start first, a stop last, every status with its text.
    void CheckEvents(const char* phase) const {
        static const std::map<uint32_t, std::string> kTexts = {
            {2, "Check resume broken transfer"}, {3, "Check config file format"},
            {6, "Check request file expire time"}, {7, "Parse request file http head"},
            {8, "Create download file"}, {10, "Begin download data"},
            {11, "Downloading data"}, {12, "End download data"}};
        CHECK(!events.empty() && events.front().kind == Event::kStart, "%s: the first report is the start", phase);
        CHECK(!events.empty() && events.back().kind == Event::kStop, "%s: the last report is the stop", phase);
        CHECK(Stops() == 1, "%s: %d stop reports", phase, Stops());
        for (const Event& e : events) {
            CHECK(e.thread == m_hostThread, "%s: a report came on thread %lu, not the host's %lu", phase, e.thread,
                  m_hostThread);
            if (e.kind != Event::kProgress) continue;
            const auto text = kTexts.find(e.status);
            CHECK(text != kTexts.end(), "%s: status %u", phase, e.status);
            if (text == kTexts.end()) continue;
            const bool matches = e.text == text->second || (e.status == 11 && e.text.rfind(text->second + " speed:", 0) == 0);
            CHECK(matches, "%s: status %u came with \"%s\"", phase, e.status, e.text.c_str());
            if (e.status == 10 || e.status == 11) CHECK(e.progress <= e.progressMax, "%s: %u of %u", phase, e.progress, e.progressMax);
            if (e.status == 12) CHECK(e.progress == e.progressMax && e.progress > 0, "%s: end %u of %u", phase, e.progress, e.progressMax);
        }
    }

private:
    HRESULT Add(Event e) {
        events.push_back(e);
        if (onEvent) onEvent(events.back());
        return S_OK;
    }
    std::atomic<ULONG> m_refs{1};
    DWORD m_hostThread;
};

// --- The host's message loop ------------------------------------------------------

// GetMessage and DispatchMessage until done() holds or timeoutMs passed; a
// thread timer wakes the loop to look at done() and the clock.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
    MSG message;
    while (!done() && GetTickCount64() < end) {
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    KillTimer(nullptr, timer);
    return done();
}

// --- The stand-in's control service -------------------------------------------------

// One HTTP/1.1 exchange with 127.0.0.1:port; the answer's status, -1 when
// none came.
int HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body = {}) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send(s, request.data(), static_cast<int>(request.size()), 0);
        char buffer[4096];
        int n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    closesocket(s);
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}

std::map<std::string, std::string> ReadPlayFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

bool FileExists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The size of a file, -1 when there is none.
int64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

// The names and sizes of the files in a folder, for a failure's message.
std::string Listing(const std::string& folder) {
    std::string text;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Wide(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return "(no folder)";
    do {
        if (found.cFileName[0] == L'.') continue;
        const uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        text += " " + Narrow(found.cFileName, wcslen(found.cFileName)) + " (" + std::to_string(size) + ")";
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return text;
}

struct Options {
    std::wstring dll;
    int ruvo = 0, control = 0;
    std::string title, play, dir;
};

// --- Class object, aggregation, unloading ------------------------------------------

// An outer object that aggregates the download object: it answers IUnknown
// itself and hands ILmDownload out of the inner object.
class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (iid == lmvod::IID_ILmDownload && inner) return inner->QueryInterface(iid, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    IUnknown* inner = nullptr;
    ULONG refs = 1;
};

void CheckClassObject(const std::wstring& dll) {
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(lmvod::CLSID_LmDownload, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    CHECK(hr == S_OK && factory, "CoGetClassObject: %08lx", static_cast<unsigned long>(hr));
    if (!factory) return;
    using CanUnloadNow = HRESULT(__stdcall*)();
    HMODULE module = GetModuleHandleW(dll.c_str());
    CHECK(module != nullptr, "the registered library is the one loaded");
    auto canUnload = module ? reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")))
                            : nullptr;
    if (canUnload) CHECK(canUnload() == S_FALSE, "DllCanUnloadNow while the class object is held");

    Outer outer;
    void* object = nullptr;
    CHECK(factory->CreateInstance(&outer, lmvod::IID_ILmDownload, &object) == CLASS_E_NOAGGREGATION && !object,
          "an aggregating outer object may only ask for IUnknown");
    hr = factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner));
    CHECK(hr == S_OK && outer.inner, "aggregated creation: %08lx", static_cast<unsigned long>(hr));
    if (outer.inner) {
        lmvod::ILmDownload* download = nullptr;
        CHECK(outer.QueryInterface(lmvod::IID_ILmDownload, reinterpret_cast<void**>(&download)) == S_OK && download,
              "the outer object hands out the inner ILmDownload");
        if (download) {
            // The inner object's ILmDownload delegates its IUnknown to the outer.
            IUnknown* unknown = nullptr;
            download->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
            CHECK(unknown == static_cast<IUnknown*>(&outer), "ILmDownload's IUnknown is the outer object");
            if (unknown) unknown->Release();
            CHECK(outer.refs == 2, "the inner object's references are the outer's: %lu", outer.refs);
            download->Release();
        }
        outer.inner->Release();
        outer.inner = nullptr;
    }
    factory->Release();
    if (canUnload) {
        // A worker that ended its download may still be dropping its
        // reference on its object.
        PumpUntil([&] { return canUnload() == S_OK; }, 10000);
        CHECK(canUnload() == S_OK, "DllCanUnloadNow once nothing is held");
    }
}

// --- Dispatch by name -------------------------------------------------------------

DISPID IdOf(IDispatch* dispatch, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    CHECK(hr == S_OK, "GetIDsOfNames(%ls): %08lx", name, static_cast<unsigned long>(hr));
    return id;
}

void CheckDispatchByName(lmvod::ILmDownload* object) {
    IDispatch* dispatch = nullptr;
    CHECK(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)) == S_OK, "IDispatch");
    if (!dispatch) return;
    UINT count = 0;
    CHECK(dispatch->GetTypeInfoCount(&count) == S_OK && count == 1, "type information count %u", count);
    ITypeInfo* info = nullptr;
    CHECK(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info) == S_OK && info, "GetTypeInfo");
    if (info) {
        TYPEATTR* attributes = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&attributes))) {
            CHECK(IsEqualGUID(attributes->guid, lmvod::IID_ILmDownload), "the type information is ILmDownload's");
            info->ReleaseTypeAttr(attributes);
        }
        info->Release();
    }
    // SetVipChannel(5) by name, read back through the interface.
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_I4;
    argument.lVal = 5;
    DISPPARAMS params = {&argument, nullptr, 1, 0};
    HRESULT hr = dispatch->Invoke(IdOf(dispatch, L"SetVipChannel"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                  &params, nullptr, nullptr, nullptr);
    CHECK(hr == S_OK, "Invoke SetVipChannel: %08lx", static_cast<unsigned long>(hr));
    int32_t channel = -1;
    object->GetVipChannel(&channel);
    CHECK(channel == 5, "GetVipChannel after SetVipChannel by name: %d", channel);
    // GetVipChannel by name, into a by-reference argument; names ignore case.
    LONG out = -1;
    argument.vt = VT_BYREF | VT_I4;
    argument.plVal = &out;
    hr = dispatch->Invoke(IdOf(dispatch, L"getvipchannel"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                          nullptr, nullptr, nullptr);
    CHECK(hr == S_OK && out == 5, "Invoke GetVipChannel: %08lx, %ld", static_cast<unsigned long>(hr), out);
    object->SetVipChannel(0);
    // An unknown name.
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"NoSuchOperation")};
    DISPID id = 0;
    CHECK(dispatch->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id) == DISP_E_UNKNOWNNAME,
          "an unknown name");
    dispatch->Release();
}

// --- The download -----------------------------------------------------------------

void CheckDownload(lmvod::ILmDownload* object, const Options& o) {
    const DWORD host = GetCurrentThreadId();
    CallBack callBack(host);
    const std::map<std::string, std::string> play = ReadPlayFile(o.play);
    CHECK(play.count("segment_list") == 1, "play information in %s", o.play.c_str());
    auto givePlayInfo = [&] {
        VARIANT time;
        VariantInit(&time);
        time.vt = VT_DATE;
        time.date = std::atof(play.at("server_time_oadate").c_str());
        const Bstr serverHost(play.at("server_host")), segments(play.at("segment_list"));
        object->SetPlayInfo(serverHost, time, std::atoi(play.at("bwtype").c_str()), segments,
                            static_cast<int32_t>(GetTickCount()));
        const Bstr type(play.at("type")), vvid(play.at("vvid")), k(play.at("k"));
        object->SetUrlInfo(type, vvid, k);
    };
    auto setRate = [&](bool slow) {
        const int status = slow ? HttpRequest(o.control, "POST", "/faults", R"({"kind":"rate","bytes_per_second":40000})")
                                : HttpRequest(o.control, "POST", "/faults/reset");
        CHECK(status == 200, "the stand-in's control service answered %d", status);
    };
    const std::string link = "lmvoddownload://" + o.title;
    const std::string save = o.dir + "\\" + o.title + ".mp4";

    // 1. Start slowly; suspend inside the segment loop (the first
    // "Downloading data" after the plan's "Create download file").
    givePlayInfo();
    setRate(true);
    int creates = 0;
    bool suspended = false;
    callBack.onEvent = [&](const Event& e) {
        if (suspended || e.kind != Event::kProgress) return;
        if (e.status == 8) ++creates;
        if (creates >= 2 && e.status == 11) {
            suspended = true;
            CHECK(object->Suspend() == 0, "Suspend");  // inside a callback, as hosts do
        }
    };
    {
        const Bstr url(link), path(save);
        CHECK(object->StartDownload(url, o.ruvo, path, &callBack) == 0, "StartDownload");
    }
    CHECK(PumpUntil([&] { return callBack.Stops() >= 1; }, 120000), "no stop report after the suspension");
    PumpUntil([] { return false; }, 700);  // whatever the worker still sends must be dropped
    CHECK(suspended, "the download was not suspended");
    callBack.CheckEvents("suspended");
    if (const Event* stop = callBack.LastStop())
        CHECK(stop->code == -1 && stop->text == "Abort", "suspension stopped with %d \"%s\"", stop->code, stop->text.c_str());
    CHECK(FileExists(save + ".lmd") && FileExists(save + ".lmd.cfg"), "the partial file and its resume record stay");
    // The save path is kept (made empty at the start) until the finished data
    // is moved onto it.
    CHECK(FileSize(save) <= 0, "no finished file yet:%s", Listing(o.dir).c_str());

    // 2. Resume at full speed: it continues from the resume record.
    setRate(false);
    callBack.onEvent = nullptr;
    callBack.events.clear();
    CHECK(object->Resume() == 0, "Resume");
    CHECK(PumpUntil([&] { return callBack.Stops() >= 1; }, 120000), "no stop report after the resumption");
    callBack.CheckEvents("resumed");
    if (const Event* stop = callBack.LastStop())
        CHECK(stop->code == 0 && stop->text == "Download successfully", "resumption stopped with %d \"%s\"",
              stop->code, stop->text.c_str());
    const std::string resumedRun = callBack.StatusRun();
    CHECK(resumedRun.find('7') == std::string::npos, "the resumption made a new plan: %s", resumedRun.c_str());
    CHECK(resumedRun.rfind("12") == resumedRun.size() - 2, "the last status is 12: %s", resumedRun.c_str());
    CHECK(FileExists(save) && !FileExists(save + ".lmd") && !FileExists(save + ".lmd.cfg"),
          "the finished file, without its side files");
    // The worker drops its reference on the callback when it ends.
    CHECK(PumpUntil([&] { return callBack.References() == 1; }, 15000), "references %lu", callBack.References());

    // 3. Another download of the title, aborted inside the segment loop.
    const std::string second = o.dir + "\\" + o.title + "-aborted.mp4";
    givePlayInfo();
    setRate(true);
    callBack.events.clear();
    creates = 0;
    bool aborted = false;
    callBack.onEvent = [&](const Event& e) {
        if (aborted || e.kind != Event::kProgress) return;
        if (e.status == 8) ++creates;
        if (creates >= 2 && e.status == 11) {
            aborted = true;
            CHECK(object->Abort() == 0, "Abort");
            // The stop report came inside Abort, on this thread.
            CHECK(callBack.Stops() == 1, "Abort returned before its stop report");
        }
    };
    {
        const Bstr url(link), path(second);
        CHECK(object->StartDownload(url, o.ruvo, path, &callBack) == 0, "StartDownload");
    }
    CHECK(PumpUntil([&] { return callBack.Stops() >= 1; }, 120000), "no stop report after the abort");
    PumpUntil([] { return false; }, 700);
    CHECK(aborted, "the download was not aborted");
    callBack.CheckEvents("aborted");
    if (const Event* stop = callBack.LastStop())
        CHECK(stop->code == -1 && stop->text == "Abort", "abort stopped with %d \"%s\"", stop->code, stop->text.c_str());
    CHECK(FileSize(second) <= 0 && FileExists(second + ".lmd") && FileExists(second + ".lmd.cfg"),
          "an aborted download keeps its partial file and resume record, and no data at its save path:%s",
          Listing(o.dir).c_str());
    setRate(false);
    CHECK(PumpUntil([&] { return callBack.References() == 1; }, 15000), "references %lu", callBack.References());
    callBack.onEvent = nullptr;
}

bool ParseOptions(int argc, wchar_t** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring name = argv[i];
        const std::string value = Narrow(argv[i + 1], wcslen(argv[i + 1]));
        if (name == L"--dll") o.dll = argv[i + 1];
        else if (name == L"--ruvo") o.ruvo = std::atoi(value.c_str());
        else if (name == L"--control") o.control = std::atoi(value.c_str());
        else if (name == L"--title") o.title = value;
        else if (name == L"--play") o.play = value;
        else if (name == L"--dir") o.dir = value;
        else return false;
    }
    return !o.dll.empty();
}

}  // namespace

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::printf("usage: registered_host.exe --dll PATH [--ruvo PORT --control PORT --title NAME --play FILE --dir DIR]\n");
        return 2;
    }
    wchar_t full[MAX_PATH] = {};
    GetFullPathNameW(o.dll.c_str(), MAX_PATH, full, nullptr);
    o.dll = full;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    CHECK(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)), "CoInitializeEx");

    // Machine-wide registration, then the object through CoCreateInstance.
    CHECK(RunRegsvr32(L"", o.dll) == 0, "regsvr32");
    lmvod::ILmDownload* object = nullptr;
    HRESULT hr = CoCreateInstance(lmvod::CLSID_LmDownload, nullptr, CLSCTX_INPROC_SERVER, lmvod::IID_ILmDownload,
                                  reinterpret_cast<void**>(&object));
    CHECK(hr == S_OK && object, "CoCreateInstance: %08lx", static_cast<unsigned long>(hr));
    CLSID byProgId = {};
    CHECK(CLSIDFromProgID(L"LmVodDownload.LmDownload", &byProgId) == S_OK &&
              IsEqualGUID(byProgId, lmvod::CLSID_LmDownload),
          "the ProgID names the class");
    if (object) {
        // QueryInterface answers: IUnknown and ILmDownload are one pointer.
        IUnknown* unknown = nullptr;
        CHECK(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)) == S_OK &&
                  unknown == static_cast<IUnknown*>(object),
              "IUnknown");
        if (unknown) unknown->Release();
        void* other = nullptr;
        CHECK(object->QueryInterface(IID_IClassFactory, &other) == E_NOINTERFACE && !other, "a foreign interface");
        CheckDispatchByName(object);
        if (o.ruvo != 0) CheckDownload(object, o);
        object->Release();
        object = nullptr;
        CheckClassObject(o.dll);
    }
    CoFreeUnusedLibraries();

    // Machine-wide unregistration: the class is gone.
    CHECK(RunRegsvr32(L"/u", o.dll) == 0, "regsvr32 /u");
    hr = CoCreateInstance(lmvod::CLSID_LmDownload, nullptr, CLSCTX_INPROC_SERVER, lmvod::IID_ILmDownload,
                          reinterpret_cast<void**>(&object));
    CHECK(hr == REGDB_E_CLASSNOTREG, "CoCreateInstance after regsvr32 /u: %08lx", static_cast<unsigned long>(hr));
    if (object) object->Release();

    CheckPerUserRegistration(o.dll);

    CoUninitialize();
    WSACleanup();
    std::printf("%s: %d failed checks\n", g_failures ? "FAILED" : "PASSED", g_failures);
    return g_failures ? 1 : 0;
}
