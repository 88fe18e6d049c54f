// CLmDownload: the download object that a host creates and calls. One object
// drives one download at a time; it hands the download to a worker thread
// (StartDownloadThreadProc) and reports to the host through the calling
// thread's notification window.
//
// Threads: every operation runs on the host thread that started the
// download. The worker reads m_NeedStart and clears m_IsRunning directly;
// m_IsAbort is read and written on the host thread only (the worker asks the
// window). The three flags and m_dwThreadId are atomic because the worker
// and the host thread both touch them.
//
// Superseded and abandoned workers: m_dwThreadId names the current worker.
// A worker that is no longer current (a later start superseded it while it
// waited for its predecessor) or that the watchdog or its successor abandoned
// must not change the object any more: it ends at its start check, the
// window refuses its reset of the abort flag (IsCurrentWorker), and
// ClearRunning does nothing for it. What a task changes while it runs (its
// download manager and its link parser) is its own, made by StartDownload
// and handed over in the start record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lmvod/automation.h"
#include "lmvod/lmvod_download.h"
#include "link/url_parser.h"
#include "log/stop_detail.h"
#include "platform/message_window.h"
#include "platform/threads.h"
#include "storage/download_config_file.h"
#include "storage/download_file.h"
#include "transfer/download_manage.h"

namespace lmvod {

class CLmDownload;

// The record that hands one download to its worker thread: allocated by
// StartDownload, copied and deleted by the worker.
struct STRUCTSTARTDOWNLOADINFO {
    std::string strURL;
    int32_t nPort = 0;
    int32_t bVip = 0;
    std::string strSavePath;
    platform::HWND hWnd = 0;
    ILmDownloadCallBack* pCallBack = nullptr;
    uint32_t dwPrevThreadId = 0;
    CLmDownload* pOwner = nullptr;
    // The task's own download manager (the object's manager reaches it on
    // Abort) and its own copy of the object's link parser.
    std::shared_ptr<CLmDownloadManage> pManage;
    std::unique_ptr<CLmUrlParser> pParser;
};

class CLmDownload final : public ILmDownload {
public:
    // outer: the aggregating object's IUnknown, or null.
    explicit CLmDownload(IUnknown* outer = nullptr);
    CLmDownload(const CLmDownload&) = delete;
    CLmDownload& operator=(const CLmDownload&) = delete;

    // IUnknown (delegates to the outer object when aggregated).
    HRESULT QueryInterface(const GUID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ILmDownload.
    HRESULT StartDownload(BSTR url, int32_t ruvoPort, BSTR savePath,
                          ILmDownloadCallBack* callBack) override;
    HRESULT Abort() override;
    HRESULT Suspend() override;
    HRESULT Resume() override;
    HRESULT SetDTInfo(BSTR path, int32_t tickCount) override;
    HRESULT SetDragInfo(BSTR path) override;
    HRESULT SetPlayInfo(BSTR serverHost, VARIANT serverTime, int32_t bwType, BSTR segmentList,
                        int32_t tickCount) override;
    HRESULT SetUrlInfo(BSTR type, BSTR vvid, BSTR k) override;
    HRESULT GetVipChannel(int32_t* value) override;
    HRESULT SetVipChannel(int32_t value) override;

    // The four IDispatch slots after the ten (calls by name and by member
    // number, served by the platform: platform/com_server.h).
    virtual HRESULT GetTypeInfoCount(uint32_t* count);
    virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info);
    virtual HRESULT GetIDsOfNames(const GUID& iid, OLECHAR** names, uint32_t count, LCID locale,
                                  DISPID* ids);
    virtual HRESULT Invoke(DISPID member, const GUID& iid, LCID locale, uint16_t flags,
                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           uint32_t* argumentError);

    // The non-delegating IUnknown of an aggregated object (what the class
    // object hands to the outer object).
    IUnknown* GetInnerUnknown();

    // True when threadId is the object's current worker and has not been
    // abandoned.
    bool IsCurrentWorker(uint32_t threadId) const;
    // Worker side: clears m_IsRunning when threadId IsCurrentWorker.
    void ClearRunning(uint32_t threadId);

    // State (see the top of this file).
    int32_t m_nPort = 0;
    std::string m_strURL;
    std::string m_strSavePath;
    platform::HWND m_hWnd = 0;
    ILmDownloadCallBack* m_pCallBack = nullptr;
    CLmDownloadConfigFile m_ConfigFile;
    CLmDownloadFile m_DownloadFile;
    CLmDownloadManage m_DownloadManage;
    CLmUrlParser m_UrlParser;
    std::atomic<int32_t> m_IsAbort{0};
    std::atomic<int32_t> m_NeedStart{0};
    std::atomic<int32_t> m_IsRunning{0};
    std::atomic<uint32_t> m_dwThreadId{0};
    // The notification window's answer to its 64-bit progress question
    // (host thread only): the task (worker thread id) and callback asked,
    // and the reference the callback gave, or null.
    uint32_t m_progress64Task = 0;
    ILmDownloadCallBack* m_progress64Asked = nullptr;
    ILmDownloadCallBack2* m_pProgress64 = nullptr;
    void ReleaseProgress64();
    // The detail of the last stop report (ILmDownloadStopDetail), host thread
    // only: set by the notification window from the current worker's stop
    // record before OnStopBinding, emptied by Abort and by an accepted start.
    StopDetail m_StopDetail;

private:
    ~CLmDownload();

    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(CLmDownload* self) : m_self(self) {}
        HRESULT QueryInterface(const GUID& iid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;

    private:
        CLmDownload* m_self;
    };
    class DispatchTearOff;

    // ILmDownloadStopDetail, a part of the object: its references are the
    // object's.
    class StopDetailPart final : public ILmDownloadStopDetail {
    public:
        explicit StopDetailPart(CLmDownload* self) : m_self(self) {}
        HRESULT QueryInterface(const GUID& iid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;
        HRESULT GetStopDetail(BSTR* text) override;
        HRESULT GetStopCause(int32_t* cause, int32_t* httpStatus, int32_t* systemError) override;

    private:
        CLmDownload* m_self;
    };

    // ILmDownloadRetry, a part of the object like the stop detail.
    class RetryPart final : public ILmDownloadRetry {
    public:
        explicit RetryPart(CLmDownload* self) : m_self(self) {}
        HRESULT QueryInterface(const GUID& iid, void** object) override;
        ULONG AddRef() override;
        ULONG Release() override;
        HRESULT GetRetry(int32_t* attempt, int32_t* attempts, BSTR* failure) override;

    private:
        CLmDownload* m_self;
    };

    ULONG InnerAddRef();
    ULONG InnerRelease();
    HRESULT InnerQueryInterface(const GUID& iid, void** object);

    std::atomic<uint32_t> m_cRef{1};
    IUnknown* m_pOuter = nullptr;
    InnerUnknown m_Inner{this};
    StopDetailPart m_StopDetailPart{this};
    RetryPart m_RetryPart{this};
};

// The worker thread's procedure (task driver); argument is a heap
// STRUCTSTARTDOWNLOADINFO it takes over. Returns 0.
uint32_t StartDownloadThreadProc(void* argument);

}  // namespace lmvod
