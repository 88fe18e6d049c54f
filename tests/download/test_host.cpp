#include "test_host.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "stand_in_json.h"

namespace lmvod::dtest {

namespace {

uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace

std::string FromBstr(BSTR text) {
    std::string out;
    if (!text) return out;
    // Tests use ASCII and simple UTF-8 only; a full conversion is not needed
    // for two-byte characters, which are passed as UTF-8 sequences.
    for (uint32_t i = 0; i < SysStringLen(text); ++i) {
        const char16_t c = text[i];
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

std::string ComponentLibrary::Load(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) return std::string("dlopen: ") + dlerror();
    m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(dlsym(m_handle, "DllGetClassObject"));
    m_canUnload = reinterpret_cast<decltype(m_canUnload)>(dlsym(m_handle, "DllCanUnloadNow"));
    m_pump = reinterpret_cast<decltype(m_pump)>(dlsym(m_handle, "LmVodPumpMessages"));
    m_dispatch = reinterpret_cast<decltype(m_dispatch)>(dlsym(m_handle, "LmVodDispatchMessages"));
    m_fd = reinterpret_cast<decltype(m_fd)>(dlsym(m_handle, "LmVodGetMessageFd"));
    if (!m_getClassObject || !m_canUnload || !m_pump || !m_dispatch || !m_fd)
        return "an entry point is missing";
    return {};
}

ILmDownload* ComponentLibrary::Create() {
    IClassFactory* factory = nullptr;
    if (FAILED(m_getClassObject(CLSID_LmDownload, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        !factory)
        return nullptr;
    ILmDownload* object = nullptr;
    factory->CreateInstance(nullptr, IID_ILmDownload, reinterpret_cast<void**>(&object));
    factory->Release();
    return object;
}

RecordingCallBack::RecordingCallBack() : m_hostThread(ThreadId()) {}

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
    e.onHostThread = ThreadId() == m_hostThread;
    events.push_back(e);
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

const Event* RecordingCallBack::LastStop() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->kind == Event::kStop) return &*it;
    return nullptr;
}

std::vector<uint32_t> RecordingCallBack::StatusRun() const {
    std::vector<uint32_t> run;
    for (const Event& e : events) {
        if (e.kind != Event::kProgress) continue;
        if (e.status == 11 && !run.empty() && run.back() == 11) continue;
        run.push_back(e.status);
    }
    return run;
}

bool PumpUntil(ComponentLibrary& library, const std::function<bool()>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return pred();
        library.Pump(static_cast<int>(std::min<int64_t>(left.count(), 20)));
    }
    return true;
}

BSTR Bstr(const std::string& utf8) {
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        char32_t c = b;
        size_t n = 1;
        if (b >= 0xE0 && i + 2 < utf8.size()) {
            c = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            n = 3;
        } else if (b >= 0xC0 && i + 1 < utf8.size()) {
            c = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            n = 2;
        }
        wide += static_cast<char16_t>(c);
        i += n;
    }
    return SysAllocStringLen(wide.data(), static_cast<int32_t>(wide.size()));
}

std::string HttpRequest(int port, const std::string& method, const std::string& target,
                        const std::string& body, int* status) {
    if (status) *status = -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buffer[65536];
        ssize_t n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    if (status && answer.size() > 12) *status = std::atoi(answer.c_str() + 9);
    return answer.substr(end + 4);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

std::string GiveStandInPlayInfo(ILmDownload* object, int controlPort, const std::string& title,
                                const std::function<std::string(const std::string&)>& editList) {
    const std::string text = HttpRequest(controlPort, "GET", "/play/" + title);
    const itest::Json json = itest::ParseJson(text);
    if (!json.is_object()) return {};
    VARIANT time;
    time.vt = VT_DATE;
    time.date = itest::JsonDouble(json, "server_time_oadate");
    const std::string list = itest::JsonString(json, "segment_list");
    BSTR host = Bstr(itest::JsonString(json, "server_host")), segments = Bstr(editList ? editList(list) : list);
    BSTR type = Bstr(itest::JsonString(json, "type")), vvid = Bstr(itest::JsonString(json, "vvid"));
    BSTR k = Bstr(itest::JsonString(json, "k"));
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    object->SetPlayInfo(host, time, static_cast<int32_t>(itest::JsonInt(json, "bwtype")), segments,
                        static_cast<int32_t>(tick));
    object->SetUrlInfo(type, vvid, k);
    for (BSTR s : {host, segments, type, vvid, k}) SysFreeString(s);
    return text;
}

}  // namespace lmvod::dtest
