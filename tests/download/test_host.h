// A host of the download component for tests, built on the public interface
// only: the library loaded at run time, the download object made through its
// class object, callbacks recorded on the host thread, the thread's messages
// pumped through the exported pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lmvod/automation.h"
#include "lmvod/lmvod_download.h"

namespace lmvod::dtest {

class ComponentLibrary {
public:
    ComponentLibrary() = default;
    ~ComponentLibrary();
    ComponentLibrary(const ComponentLibrary&) = delete;
    ComponentLibrary& operator=(const ComponentLibrary&) = delete;

    // dlopen and look up every entry point; empty on success, else why not.
    std::string Load(const std::string& path);
    // A new download object (one reference), or null.
    ILmDownload* Create();
    int Pump(int timeoutMs) { return m_pump(timeoutMs); }
    int Dispatch() { return m_dispatch(); }
    int MessageFd() { return m_fd(); }
    HRESULT CanUnloadNow() { return m_canUnload(); }
    void* Handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
    HRESULT (*m_getClassObject)(const GUID&, const GUID&, void**) = nullptr;
    HRESULT (*m_canUnload)() = nullptr;
    int (*m_pump)(int) = nullptr;
    int (*m_dispatch)() = nullptr;
    int (*m_fd)() = nullptr;
};

struct Event {
    enum Kind { kStart, kProgress, kStop } kind = kStart;
    uint32_t progress = 0;  // the low 32 bits, however the report came
    uint32_t progressMax = 0;
    uint32_t status = 0;  // progress status
    int32_t code = 0;     // stop code
    std::string text;
    bool onHostThread = true;
    bool wide = false;  // the report came as OnProgress64, with these counts
    int64_t progress64 = 0;
    int64_t progressMax64 = 0;
};

// Records every callback; onEvent (when set) runs inside the callback. It
// is a host of the original interface unless SetWideProgress(true): then it
// also answers IID_ILmDownloadCallBack2 and takes the 64-bit reports.
class RecordingCallBack final : public ILmDownloadCallBack2 {
public:
    RecordingCallBack();
    HRESULT QueryInterface(const GUID& iid, void** object) override;
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT OnStartBinding() override;
    HRESULT OnProgress(uint32_t progress, uint32_t progressMax, uint32_t statusCode, BSTR text) override;
    HRESULT OnProgress64(int64_t progress, int64_t progressMax, uint32_t statusCode, BSTR text) override;
    HRESULT OnStopBinding(int32_t code, BSTR text) override;
    void SetWideProgress(bool wide) { m_wide = wide; }

    std::vector<Event> events;
    std::function<void(const Event&)> onEvent;
    int Stops() const;
    const Event* LastStop() const;
    // The progress statuses in order, runs of 11 shown once.
    std::vector<uint32_t> StatusRun() const;
    void Clear() { events.clear(); }
    uint32_t References() const { return m_refs.load(); }

private:
    void Add(Event e);
    // The worker takes and drops its reference on its own thread.
    std::atomic<uint32_t> m_refs{1};
    uint32_t m_hostThread;
    bool m_wide = false;
};

// The system's id of the calling thread.
uint32_t HostThreadId();

// Pumps until pred() holds or timeoutMs passed; returns pred().
bool PumpUntil(ComponentLibrary& library, const std::function<bool()>& pred, int timeoutMs);

BSTR Bstr(const std::string& utf8);
// The text of a BSTR as UTF-8 (characters of the basic plane).
std::string FromBstr(BSTR text);

// One HTTP/1.1 exchange with 127.0.0.1:port (Connection: close); the body of
// the answer, or "" with status -1 when nothing came.
std::string HttpRequest(int port, const std::string& method, const std::string& target,
                        const std::string& body = {}, int* status = nullptr);

// SetPlayInfo and SetUrlInfo on object, as a host does before it starts a
// title: the play information the stand-in's control service on controlPort
// serves for title (GET /play/<title>), its segment list passed through
// editList first when one is given. Returns the text of the play document
// ("" when none came; nothing is set then).
std::string GiveStandInPlayInfo(ILmDownload* object, int controlPort, const std::string& title,
                                const std::function<std::string(const std::string&)>& editList = {});

std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The bytes of a regular file as text; "" for anything else.
std::string ReadText(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace lmvod::dtest
