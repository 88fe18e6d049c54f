/*
 * Implements the download object with its COM identity, its aggregation support and the
 * host-facing operations. StartDownload finds or makes the calling thread's notification window,
 * settles the port, packs a record with a private parser and manager, and hands it to a worker
 * thread created suspended. Abort stops the current task through the shared manager and itself
 * reports the stop to the host. The setters change the object's own parser, which the next start
 * copies. The atomic flags and the stored worker id tie the two threads together: a worker's
 * change counts only while its id is the stored one.
 */
#include "component/download_object.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "component/module_state.h"
#include "component/notification_window.h"
#include "component/passport_query.h"
#include "log/debug_log.h"
#include "platform/com_server.h"
#include "platform/com_strings.h"
#include "platform/peer_window.h"
#include "platform/system.h"

namespace lmvod {

namespace {

constexpr char kPeerWindowTitle[] = "MeshKeeper_XXXX";
constexpr uint32_t kPeerPortMessage = 1233;
// Bounds how long StartDownload can hold up the host thread when it has to ask the peer window for
// a port; running out of time gives -22.
constexpr int kPeerQueryTimeoutMs = 200;

std::string FromBstr(BSTR text) { return platform::BstrToUtf8(text); }

// The result is newly allocated: Abort and Resume free it with SysFreeString, while GetStopDetail
// and GetRetry hand it over to the host.
BSTR ToBstr(const std::string& text) { return platform::Utf8ToBstr(text); }

// The calling thread's notification window from its slot, 0 when none.
platform::HWND SlotWindow() {
    // The slot holds a pointer to a heap block with one window handle in it, not the handle
    // itself. A thread that has not stored a block yet gives null here, hence 0.
    const auto* block = static_cast<const platform::HWND*>(GetWindowSlotBlock());
    return block ? *block : 0;
}

}  // namespace

// --- IDispatch ---------------------------------------------------------------

class CLmDownload::DispatchTearOff final : public IDispatch {
public:
    // The reference keeps the download object alive as long as this forwarder lives; when the
    // object is aggregated, it counts on the outer object.
    explicit DispatchTearOff(CLmDownload* object) : m_object(object) { m_object->AddRef(); }
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        // Everything but IDispatch goes to the object, IUnknown included, so a host that compares
        // IUnknown pointers sees one and the same object behind both tables.
        return m_object->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return ++m_cRef; }
    ULONG Release() override {
        const ULONG left = --m_cRef;
        // The forwarder has its own count, starting at 1 for the pointer first handed out. Its
        // single reference on the object is given back when that count reaches 0.
        if (left == 0) {
            m_object->Release();
            delete this;
        }
        return left;
    }
    HRESULT GetTypeInfoCount(uint32_t* count) override { return m_object->GetTypeInfoCount(count); }
    HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) override {
        return m_object->GetTypeInfo(index, locale, info);
    }
    HRESULT GetIDsOfNames(const GUID& iid, OLECHAR** names, uint32_t count, LCID locale,
                          DISPID* ids) override {
        return m_object->GetIDsOfNames(iid, names, count, locale, ids);
    }
    HRESULT Invoke(DISPID member, const GUID& iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) override {
        return m_object->Invoke(member, iid, locale, flags, params, result, exception, argumentError);
    }

private:
    ~DispatchTearOff() = default;
    CLmDownload* m_object;
    std::atomic<uint32_t> m_cRef{1};
};

// --- Life -----------------------------------------------------------------

CLmDownload::CLmDownload(IUnknown* outer) : m_pOuter(outer) { ModuleLock(); }

CLmDownload::~CLmDownload() {
    ReleaseProgress64();
    ModuleUnlock();
}

// Drops the cached answer about 64-bit progress together with the task and callback it was given
// for. The fields are emptied before Release, because Release runs host code that may call back
// into this object and must not find a pointer that is being given up.
void CLmDownload::ReleaseProgress64() {
    ILmDownloadCallBack2* held = m_pProgress64;
    m_pProgress64 = nullptr;
    m_progress64Asked = nullptr;
    m_progress64Task = 0;
    if (held) held->Release();
}

// Answers for the object itself, without asking the outer one. When aggregated, IUnknown must
// yield m_Inner: the object's own IUnknown methods forward to the outer object, which could then
// never reach or release the inner one.
HRESULT CLmDownload::InnerQueryInterface(const GUID& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown) {
        *object = m_pOuter ? static_cast<IUnknown*>(&m_Inner) : static_cast<IUnknown*>(this);
    } else if (iid == IID_ILmDownload) {
        *object = static_cast<ILmDownload*>(this);
    } else if (iid == IID_ILmDownloadStopDetail) {
        *object = static_cast<ILmDownloadStopDetail*>(&m_StopDetailPart);
    } else if (iid == IID_ILmDownloadRetry) {
        *object = static_cast<ILmDownloadRetry*>(&m_RetryPart);
    } else if (iid == IID_IDispatch) {
        // The dispatch slots follow the ten custom ones in this object's
        // table, so callers by name get a small forwarding object whose
        // table has the dispatch layout.
        auto* tearOff = new (std::nothrow) DispatchTearOff(this);
        if (!tearOff) return E_OUTOFMEMORY;
        *object = static_cast<IDispatch*>(tearOff);
        // Returns early because the forwarder already starts with a count of 1; the AddRef below
        // would add a second reference that nobody releases.
        return S_OK;
    } else {
        return E_NOINTERFACE;
    }
    // Counts through the very pointer handed out, so AddRef and the caller's later Release meet
    // the same counter: the object's own for m_Inner, the outer's for the other interfaces when
    // aggregated.
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
}

ULONG CLmDownload::InnerAddRef() { return ++m_cRef; }

ULONG CLmDownload::InnerRelease() {
    const ULONG left = --m_cRef;
    if (left == 0) delete this;
    return left;
}

// The public IUnknown methods delegate to the outer object when there is one, so an aggregate has
// one identity and one lifetime. The Inner methods hold the real work and are reached directly
// through InnerUnknown.
HRESULT CLmDownload::QueryInterface(const GUID& iid, void** object) {
    return m_pOuter ? m_pOuter->QueryInterface(iid, object) : InnerQueryInterface(iid, object);
}
ULONG CLmDownload::AddRef() { return m_pOuter ? m_pOuter->AddRef() : InnerAddRef(); }
ULONG CLmDownload::Release() { return m_pOuter ? m_pOuter->Release() : InnerRelease(); }

HRESULT CLmDownload::InnerUnknown::QueryInterface(const GUID& iid, void** object) {
    return m_self->InnerQueryInterface(iid, object);
}
ULONG CLmDownload::InnerUnknown::AddRef() { return m_self->InnerAddRef(); }
ULONG CLmDownload::InnerUnknown::Release() { return m_self->InnerRelease(); }

IUnknown* CLmDownload::GetInnerUnknown() { return &m_Inner; }

// --- The stop detail ----------------------------------------------------------

HRESULT CLmDownload::StopDetailPart::QueryInterface(const GUID& iid, void** object) {
    return m_self->QueryInterface(iid, object);
}
ULONG CLmDownload::StopDetailPart::AddRef() { return m_self->AddRef(); }
ULONG CLmDownload::StopDetailPart::Release() { return m_self->Release(); }

// S_FALSE with a null text means there is no detail to tell. A failed allocation, whether thrown
// or returned as null, ends as E_OUTOFMEMORY.
HRESULT CLmDownload::StopDetailPart::GetStopDetail(BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    const StopDetail& detail = m_self->m_StopDetail;
    if (detail.text.empty()) return S_FALSE;
    try {
        *text = ToBstr(detail.text);
    } catch (const std::bad_alloc&) {
    }
    return *text ? S_OK : E_OUTOFMEMORY;
}

// Each pointer may be null if the caller does not want that value. The values are written even
// when the result is S_FALSE.
HRESULT CLmDownload::StopDetailPart::GetStopCause(int32_t* cause, int32_t* httpStatus, int32_t* systemError) {
    const StopDetail& detail = m_self->m_StopDetail;
    if (cause) *cause = detail.cause;
    if (httpStatus) *httpStatus = detail.httpStatus;
    if (systemError) *systemError = detail.systemError;
    return detail.Empty() ? S_FALSE : S_OK;
}

HRESULT CLmDownload::RetryPart::QueryInterface(const GUID& iid, void** object) {
    return m_self->QueryInterface(iid, object);
}
ULONG CLmDownload::RetryPart::AddRef() { return m_self->AddRef(); }
ULONG CLmDownload::RetryPart::Release() { return m_self->Release(); }

// The outputs are cleared first, so each early S_FALSE leaves defined values: 0, 0 and null. If
// the failure text cannot be allocated, the call still returns S_OK with the attempt numbers and a
// null text.
HRESULT CLmDownload::RetryPart::GetRetry(int32_t* attempt, int32_t* attempts, BSTR* failure) {
    if (attempt) *attempt = 0;
    if (attempts) *attempts = 0;
    if (failure) *failure = nullptr;
    // Only a running download's task: a finished one has nothing left to try.
    if (!m_self->m_IsRunning.load()) return S_FALSE;
    const CLmDownloadManage::Retry retry = m_self->m_DownloadManage.GetCurrentTaskRetry();
    if (retry.attempt == 0) return S_FALSE;
    if (attempt) *attempt = retry.attempt;
    if (attempts) *attempts = retry.attempts;
    if (failure && !retry.failure.empty()) {
        try {
            *failure = ToBstr(retry.failure);
        } catch (const std::bad_alloc&) {
        }
    }
    return S_OK;
}

// Id 0 is refused because m_dwThreadId is 0 before the first start and would otherwise match.
// Abort leaves m_dwThreadId alone, so an aborted worker stays current until a later start stores a
// new id.
bool CLmDownload::IsCurrentWorker(uint32_t threadId) const {
    return threadId != 0 && m_dwThreadId.load() == threadId && !platform::IsThreadAbandoned(threadId);
}

void CLmDownload::ClearRunning(uint32_t threadId) {
    if (IsCurrentWorker(threadId)) m_IsRunning.store(0);
}

// --- Operations -------------------------------------------------------------

HRESULT CLmDownload::StartDownload(BSTR url, int32_t ruvoPort, BSTR savePath,
                                   ILmDownloadCallBack* callBack) {
    try {
        // A start during a running download reports success but changes nothing: the new URL, path
        // and callback are ignored.
        if (m_IsRunning.load()) return 0;
        m_strURL = FromBstr(url);
        m_nPort = ruvoPort;
        m_strSavePath = FromBstr(savePath);
        m_pCallBack = callBack;
        WriteDebugLog("StartDownload bstrURL:%s nruvoport:%d bstrSavePath:%s ILmDownloadCallBack:%x",
                      m_strURL.c_str(), m_nPort, m_strSavePath.c_str(),
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(callBack)));
        if (m_strURL.empty()) return -5;
        if (m_strSavePath.empty()) return -6;

        m_hWnd = SlotWindow();
        WriteDebugLog("StartDownload TlsGetValue m_hWnd:%d", static_cast<int>(m_hWnd));
        // One window serves later downloads of the same thread. The IsWindow check catches a
        // handle whose window is gone; a new window is then made and its handle overwrites the old
        // one in the same block.
        if (m_hWnd != 0 && platform::IsWindow(m_hWnd)) {
            WriteDebugLog("StartDownload window has existed");
        } else {
            if (!CreateTransactionWnd(this)) {
                WriteDebugLog("StartDownload CreateWnd Failed");
                return -3;
            }
            auto* block = static_cast<platform::HWND*>(GetWindowSlotBlock());
            if (!block) block = static_cast<platform::HWND*>(std::calloc(1, sizeof(platform::HWND)));
            if (!block) return -2;
            *block = m_hWnd;
            const int stored = SetWindowSlotBlock(block) ? 1 : 0;
            WriteDebugLog("StartDownload TlsSetValue bSetValue:%d", stored);
        }

        m_NeedStart.store(1);
        // Port 0 asks for a lookup. An answer of 0 counts as no port, so it fails with -4 just
        // like a missing peer, while a timeout gives -22.
        if (m_nPort == 0) {
            int64_t answer = 0;
            const platform::PeerQueryResult result = platform::QueryPeerWindow(
                kPeerWindowTitle, kPeerPortMessage, 0, 0, kPeerQueryTimeoutMs, &answer);
            m_nPort = result == platform::PeerQueryResult::kAnswered ? static_cast<int32_t>(answer) : 0;
            if (m_nPort == 0) {
                if (result == platform::PeerQueryResult::kTimedOut) {
                    WriteDebugLog("StartDownload GetRUVOPort timeout");
                    return -22;
                }
                WriteDebugLog("StartDownload MeshKeeper_XXXX not find");
                return -4;
            }
            WriteDebugLog("StartDownload GetRUVOPort:%d", m_nPort);
        }

        auto info = std::make_unique<STRUCTSTARTDOWNLOADINFO>();
        info->strURL = m_strURL;
        info->nPort = m_nPort;
        info->bVip = QueryPassportVip();
        info->strSavePath = m_strSavePath;
        info->hWnd = m_hWnd;
        info->pCallBack = m_pCallBack;
        // Must be read before the new id is stored below. It names the worker this one follows, or
        // 0 on the first start.
        info->dwPrevThreadId = m_dwThreadId.load();
        info->pOwner = this;
        // The task's own parser and manager, made here on the host thread, so
        // that the worker changes nothing a later task uses.
        info->pParser = std::make_unique<CLmUrlParser>(m_UrlParser);
        m_DownloadManage.SetCallBack(m_pCallBack);
        m_DownloadManage.SetDownloadObject(this);
        m_DownloadManage.SetWnd(m_hWnd);
        m_DownloadManage.SetPort(m_nPort);
        std::shared_ptr<CLmDownloadManage> task = m_DownloadManage.CreateTaskManage();
        info->pManage = task;

        uint32_t threadId = 0;
        platform::ThreadHandle thread =
            platform::CreateThread(&StartDownloadThreadProc, info.get(), true, &threadId);
        // On failure nothing has been published yet: no references are taken, the old worker id
        // stands, and the unique_ptr frees the record.
        if (!thread) {
            WriteDebugLog("StartDownload CreateStartDownloadThreadProc Failed");
            return -7;
        }
        info.release();  // the worker owns it now
        // Cleared only once the start is accepted; after a refusal such as -5 for an empty URL,
        // the host can still read the previous stop's detail.
        m_StopDetail = StopDetail{};  // it was the last stop's
        // The worker's references, taken before it can run (it drops them).
        AddRef();
        if (m_pCallBack) m_pCallBack->AddRef();
        // These values must be in place before ResumeThread. If a quick worker called ClearRunning
        // before its id was stored, the call would be ignored, m_IsRunning would then be set to 1
        // and stay so, and later starts would return 0 without doing anything.
        m_IsRunning.store(1);
        m_dwThreadId.store(threadId);
        m_DownloadManage.SetThreadHandle(thread);
        // The record holds the other share of this manager, so Abort on the host thread reaches
        // the same one the worker uses.
        m_DownloadManage.SetCurrentTask(std::move(task));
        platform::ResumeThread(thread);
        thread.Close();
        return 0;
    } catch (const std::bad_alloc&) {
        return -2;
    }
}

HRESULT CLmDownload::Abort() {
    if (!m_IsRunning.load()) return 0;
    WriteDebugLog("Abort");
    m_NeedStart.store(0);
    m_IsAbort.store(1);
    m_DownloadManage.Abort();
    {
        std::lock_guard<std::mutex> lock(m_DownloadManage.GetFileLock());
        m_DownloadFile.Close();
        m_ConfigFile.Close();
    }
    // Cleared before the callback, so a host that calls StartDownload from within OnStopBinding is
    // not turned away as already running. The emptied detail likewise makes GetStopDetail return
    // S_FALSE there.
    m_IsRunning.store(0);
    m_StopDetail = StopDetail{};
    if (m_pCallBack) {
        BSTR text = ToBstr("Abort");
        // An exception from the host's callback is swallowed, so the text is still freed and the
        // cleanup below still runs.
        try {
            m_pCallBack->OnStopBinding(-1, text);
        } catch (...) {
        }
        SysFreeString(text);
        WriteDebugLog("Abort OnStopBinding");
    }
    // The task is over for the host: its callback is no longer held.
    ReleaseProgress64();
    return 0;
}

// Does the same as Abort, so the host gets the same OnStopBinding with -1. The URL, port, path and
// callback stay in the object for Resume.
HRESULT CLmDownload::Suspend() {
    WriteDebugLog("Suspend");
    Abort();
    return 0;
}

// Starts again with the stored values. A port found by lookup was kept in m_nPort: if the first
// start passed 0 and the peer answered 8080, this one passes 8080 and skips the query.
HRESULT CLmDownload::Resume() {
    WriteDebugLog("Resume");
    BSTR url = ToBstr(m_strURL);
    BSTR savePath = ToBstr(m_strSavePath);
    const HRESULT result = StartDownload(url, m_nPort, savePath, m_pCallBack);
    SysFreeString(url);
    SysFreeString(savePath);
    return result;
}

// Like the other setters below, this changes the object's parser, not the copy a running worker
// got. A call made during a download takes effect at the next start.
HRESULT CLmDownload::SetDTInfo(BSTR path, int32_t tickCount) {
    const std::string text = FromBstr(path);
    m_UrlParser.SetDTInfo(text, static_cast<uint32_t>(tickCount));
    WriteDebugLog("SetDTInfo path:%s tickcount:%d", text.c_str(), tickCount);
    return 0;
}

HRESULT CLmDownload::SetDragInfo(BSTR path) {
    const std::string text = FromBstr(path);
    m_UrlParser.SetDragInfo(text);
    WriteDebugLog("SetDragInfo path:%s", text.c_str());
    return 0;
}

HRESULT CLmDownload::SetPlayInfo(BSTR serverHost, VARIANT serverTime, int32_t bwType,
                                 BSTR segmentList, int32_t tickCount) {
    m_UrlParser.SetPlayValues(FromBstr(serverHost), platform::VariantToDate(serverTime), bwType,
                              static_cast<uint32_t>(tickCount));
    m_UrlParser.SetSegmentList(FromBstr(segmentList));
    return 0;
}

HRESULT CLmDownload::SetUrlInfo(BSTR type, BSTR vvid, BSTR k) {
    m_UrlParser.SetType(FromBstr(type));
    m_UrlParser.SetVvid(FromBstr(vvid));
    m_UrlParser.SetK(FromBstr(k));
    return 0;
}

HRESULT CLmDownload::GetVipChannel(int32_t* value) {
    if (value) *value = m_UrlParser.GetVipChannel();
    return 0;
}

HRESULT CLmDownload::SetVipChannel(int32_t value) {
    m_UrlParser.SetVipChannel(value);
    return 0;
}

// --- IDispatch ----------------------------------------------------------------

HRESULT CLmDownload::GetTypeInfoCount(uint32_t* count) { return platform::DispatchTypeInfoCount(count); }

HRESULT CLmDownload::GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) {
    return platform::DispatchTypeInfo(index, locale, info);
}

// The interface id is not looked at, here or in Invoke; names and member numbers are resolved by
// the platform's dispatch helpers.
HRESULT CLmDownload::GetIDsOfNames(const GUID&, OLECHAR** names, uint32_t count, LCID locale, DISPID* ids) {
    return platform::DispatchIdsOfNames(names, count, locale, ids);
}

HRESULT CLmDownload::Invoke(DISPID member, const GUID&, LCID locale, uint16_t flags, DISPPARAMS* params,
                            VARIANT* result, EXCEPINFO* exception, uint32_t* argumentError) {
    // The cast passes the object as ILmDownload, the interface whose methods a call by member
    // number ends in.
    return platform::DispatchInvoke(static_cast<ILmDownload*>(this), member, locale, flags, params, result,
                                    exception, argumentError);
}

}  // namespace lmvod
