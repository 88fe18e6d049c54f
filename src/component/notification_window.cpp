#include "component/notification_window.h"

#include <cinttypes>
#include <memory>
#include <new>
#include <type_traits>

#include "component/download_object.h"
#include "log/debug_log.h"
#include "platform/system.h"
#include "platform/com_strings.h"
#include "platform/threads.h"
#include "storage/download_config_file.h"
#include "storage/download_file.h"
#include "transfer/download_manage.h"

namespace lmvod {

namespace {

// Dispatch member of the speed source that reports the speed of a query.
constexpr DISPID kSpeedMember = 67;

int ThreadIdOf(const CLmDownload* owner) {
    return owner ? static_cast<int>(owner->m_dwThreadId.load()) : 0;
}

// A COM string of UTF-8 text; null (the empty text) when memory runs out.
BSTR MakeBstr(const std::string& text) { return platform::Utf8ToBstr(text); }

// True when the thread whose send is being served was abandoned: it may no
// longer touch files, flags or the host.
bool SenderAbandoned() {
    const uint32_t sender = platform::GetMessageSenderThreadId();
    return sender != 0 && platform::IsThreadAbandoned(sender);
}

// A callback of an aborted task is dropped here as well as by its sender:
// the sender's abort query and its callback message are two sends, and an
// Abort that the host makes between them must still be the task's last
// report.
bool Dropped(const CLmDownload* owner) {
    return SenderAbandoned() || (owner && owner->m_IsAbort.load() != 0);
}

// The 64-bit progress interface of the callback of the task whose report is
// being served, or null. Asked once per task (the sending worker) and
// callback; the reference is kept on the object until the task's stop
// report, Abort, the next ask or the object's end.
ILmDownloadCallBack2* Progress64Of(CLmDownload* owner, ILmDownloadCallBack* callBack) {
    if (!owner) return nullptr;
    const uint32_t task = platform::GetMessageSenderThreadId();
    if (owner->m_progress64Task != task || owner->m_progress64Asked != callBack) {
        owner->ReleaseProgress64();
        void* answer = nullptr;
        try {
            if (SUCCEEDED(callBack->QueryInterface(IID_ILmDownloadCallBack2, &answer)))
                owner->m_pProgress64 = static_cast<ILmDownloadCallBack2*>(answer);
        } catch (...) {
        }
        owner->m_progress64Task = task;
        owner->m_progress64Asked = callBack;
    }
    return owner->m_pProgress64;
}

LRESULT OnProgressCallback(const ProgressRecord* record, ILmDownloadCallBack* callBack) {
    BSTR text = MakeBstr(record->text);
    ILmDownloadCallBack2* wide = Progress64Of(record->owner, callBack);
    try {
        if (wide)
            wide->OnProgress64(record->progress, record->progressMax, record->statusCode, text);
        else
            callBack->OnProgress(static_cast<uint32_t>(record->progress),
                                 static_cast<uint32_t>(record->progressMax), record->statusCode, text);
    } catch (...) {
    }
    WriteDebugLog("[THREADID:%d] WM_PROGRESSCALLBACK OnProgress %d %d %s", ThreadIdOf(record->owner),
                  static_cast<int>(record->progress), static_cast<int>(record->progressMax),
                  record->text.c_str());
    SysFreeString(text);
    return 1;
}

LRESULT OnStopCallback(const StopRecord* record, ILmDownloadCallBack* callBack) {
    // The detail is there for a host that asks from within OnStopBinding.
    // Only the object's current worker reports its own stop.
    if (record->owner && record->owner->IsCurrentWorker(platform::GetMessageSenderThreadId()))
        record->owner->m_StopDetail = record->detail;
    BSTR text = MakeBstr(record->text);
    try {
        callBack->OnStopBinding(record->code, text);
    } catch (...) {
    }
    WriteDebugLog("[THREADID:%d] WM_STOPCALLBACK OnStopBinding %s", ThreadIdOf(record->owner),
                  record->text.c_str());
    SysFreeString(text);
    // The task's last report: its callback is no longer held (a host whose
    // callback holds the object would otherwise never free either).
    if (record->owner) record->owner->ReleaseProgress64();
    return 1;
}

LRESULT OnWriteFile(const WriteFileRecord* record, CLmDownloadFile* file) {
    if (record->offset >= 0) file->Seek(record->offset);
    const int written = file->Write(record->buffer, record->length);
    if (!written) record->error = file->GetLastError();
    if (written && record->owner) {
        WriteDebugLog("[THREADID:%d] FILE OPERATION WM_WRITEFILE offset:%d len:%d bEmpty:%d",
                      ThreadIdOf(record->owner), file->Tell(), record->length,
                      IsBufferEmpty(record->buffer, record->length));
    }
    return written;
}

LRESULT OnFullFile(const FullFileRecord* record, CLmDownloadFile* file) {
    const int sized = file->FullFile(record->length);
    if (!sized) record->error = file->GetLastError();
    if (sized && record->owner) {
        WriteDebugLog("[THREADID:%d] FILE OPERATION WM_FULLFILE filelength:%" PRId64,
                      ThreadIdOf(record->owner), record->length);
    }
    return sized;
}

}  // namespace

int RegisterTransactionWnd() {
    const int ok = platform::RegisterWindowClass(kNotificationWindowClass, &TransactionWndProc) ? 1 : 0;
    WriteDebugLog("RegisterTransactionWnd bReturn:%d", ok);
    return ok;
}

int CreateTransactionWnd(CLmDownload* owner) {
    int ok = 0;
    if (RegisterTransactionWnd()) {
        const HWND window = platform::CreateMessageWindow(kNotificationWindowClass);
        if (owner) owner->m_hWnd = window;
        ok = window != 0 ? 1 : 0;
    }
    WriteDebugLog("CreateTransactionWnd bReturn:%d m_hWnd:%d", ok,
                  owner ? static_cast<int>(owner->m_hWnd) : 0);
    return ok;
}

LRESULT TransactionWndProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_RESETABORT: {
            auto* owner = reinterpret_cast<CLmDownload*>(lParam);
            if (!owner || SenderAbandoned()) return 0;
            // An Abort that came after the worker saw m_NeedStart set (it
            // cleared m_NeedStart) must survive this reset, or the task would
            // run on after the host's -1 report.
            if (!owner->m_NeedStart.load()) return 0;
            // Only the object's current worker may reset it: a worker that a
            // later start superseded would otherwise run beside its successor.
            if (!owner->IsCurrentWorker(platform::GetMessageSenderThreadId())) return 0;
            owner->m_IsAbort.store(0);
            return 1;
        }
        case WM_QUERYABORT: {
            auto* owner = reinterpret_cast<CLmDownload*>(lParam);
            if (!owner || SenderAbandoned()) return 1;
            return owner->m_IsAbort.load();
        }
        case WM_QUERYMANAGEABORT: {
            auto* manager = reinterpret_cast<CLmDownloadManage*>(lParam);
            if (!manager || SenderAbandoned()) return 1;
            return manager->GetAbort();
        }
        case WM_STARTCALLBACK: {
            auto* callBack = reinterpret_cast<ILmDownloadCallBack*>(lParam);
            if (!callBack || Dropped(reinterpret_cast<const CLmDownload*>(wParam))) return 0;
            try {
                callBack->OnStartBinding();
            } catch (...) {
            }
            WriteDebugLog("WM_STARTCALLBACK OnStartBinding");
            return 1;
        }
        case WM_PROGRESSCALLBACK: {
            auto* record = reinterpret_cast<const ProgressRecord*>(wParam);
            auto* callBack = reinterpret_cast<ILmDownloadCallBack*>(lParam);
            if (!record || !callBack || Dropped(record->owner)) return 0;
            return OnProgressCallback(record, callBack);
        }
        case WM_STOPCALLBACK: {
            auto* record = reinterpret_cast<const StopRecord*>(wParam);
            auto* callBack = reinterpret_cast<ILmDownloadCallBack*>(lParam);
            if (!record || !callBack || Dropped(record->owner)) return 0;
            return OnStopCallback(record, callBack);
        }
        case WM_SAVECONFIGFILE: {
            auto* configFile = reinterpret_cast<CLmDownloadConfigFile*>(lParam);
            if (!configFile || SenderAbandoned()) return 0;
            return configFile->Save();
        }
        case WM_WRITEFILE: {
            auto* record = reinterpret_cast<const WriteFileRecord*>(wParam);
            auto* file = reinterpret_cast<CLmDownloadFile*>(lParam);
            if (!record || !file || SenderAbandoned()) return 0;
            return OnWriteFile(record, file);
        }
        case WM_FULLFILE: {
            auto* record = reinterpret_cast<const FullFileRecord*>(wParam);
            auto* file = reinterpret_cast<CLmDownloadFile*>(lParam);
            if (!record || !file || SenderAbandoned()) return 0;
            return OnFullFile(record, file);
        }
        default:
            return platform::DefWindowProc(window, message, wParam, lParam);
    }
}

int SendResetAbort(HWND window, CLmDownload* owner) {
    return static_cast<int>(
        platform::SendMessage(window, WM_RESETABORT, 0, reinterpret_cast<LPARAM>(owner)));
}

int SendQueryAbort(HWND window, CLmDownload* owner) {
    return static_cast<int>(
        platform::SendMessage(window, WM_QUERYABORT, 0, reinterpret_cast<LPARAM>(owner)));
}

int SendQueryManageAbort(HWND window, CLmDownloadManage* manager) {
    return static_cast<int>(
        platform::SendMessage(window, WM_QUERYMANAGEABORT, 0, reinterpret_cast<LPARAM>(manager)));
}

int SendSaveConfigFile(HWND window, CLmDownloadConfigFile* configFile) {
    return static_cast<int>(
        platform::SendMessage(window, WM_SAVECONFIGFILE, 0, reinterpret_cast<LPARAM>(configFile)));
}

int SendWriteFile(HWND window, CLmDownloadFile* file, const WriteFileRecord& record) {
    return static_cast<int>(platform::SendMessage(window, WM_WRITEFILE,
                                                  reinterpret_cast<WPARAM>(&record),
                                                  reinterpret_cast<LPARAM>(file)));
}

int SendFullFile(HWND window, CLmDownloadFile* file, const FullFileRecord& record) {
    return static_cast<int>(platform::SendMessage(window, WM_FULLFILE,
                                                  reinterpret_cast<WPARAM>(&record),
                                                  reinterpret_cast<LPARAM>(file)));
}

namespace {

// The senders' common first step: true (with the sender's "<name> ABORT
// id:%d" line) when the task was aborted and nothing may be delivered.
bool SenderSeesAbort(HWND window, CLmDownload* owner, const char* sender) {
    if (!SendQueryAbort(window, owner)) return false;
    WriteDebugLog("%s ABORT id:%d", sender, static_cast<int>(platform::GetCurrentThreadId()));
    return true;
}

}  // namespace

void SendStartCallBackMessage(HWND window, ILmDownloadCallBack* callBack, CLmDownload* owner) {
    if (SenderSeesAbort(window, owner, "SendStartCallBackMessage")) return;
    platform::SendMessage(window, WM_STARTCALLBACK, reinterpret_cast<WPARAM>(owner),
                          reinterpret_cast<LPARAM>(callBack));
}

void SendProgressCallBackMessage(HWND window, ILmDownloadCallBack* callBack, CLmDownload* owner,
                                 int64_t progress, int64_t progressMax, uint32_t statusCode,
                                 const std::string& text) {
    if (SenderSeesAbort(window, owner, "SendProgressCallBackMessage")) return;
    try {
        auto record = std::make_unique<ProgressRecord>();
        record->progress = progress;
        record->progressMax = progressMax;
        record->statusCode = statusCode;
        record->text = text;
        record->owner = owner;
        platform::SendMessage(window, WM_PROGRESSCALLBACK, reinterpret_cast<WPARAM>(record.get()),
                              reinterpret_cast<LPARAM>(callBack));
    } catch (const std::bad_alloc&) {
        // No memory for the record: the report is lost, the download goes on.
    }
}

void SendStopCallBackMessage(HWND window, ILmDownloadCallBack* callBack, CLmDownload* owner,
                             int32_t code, const std::string& text, const StopDetail& detail) {
    if (SenderSeesAbort(window, owner, "SendStopCallBackMessage")) return;
    try {
        auto record = std::make_unique<StopRecord>();
        record->code = code;
        record->text = text;
        record->owner = owner;
        record->detail = detail;
        platform::SendMessage(window, WM_STOPCALLBACK, reinterpret_cast<WPARAM>(record.get()),
                              reinterpret_cast<LPARAM>(callBack));
    } catch (const std::bad_alloc&) {
    }
}

void SendSpeedProgressCallBackMessage(HWND window, ILmDownloadCallBack* callBack,
                                      CLmDownload* owner, int64_t progress, int64_t progressMax,
                                      uint32_t statusCode, const std::string& text,
                                      IDispatch** speedSource, const std::string& query) {
    std::string fullText = text;
    if (speedSource && *speedSource) {
        // The 32-bit integer that the by-reference argument points to (int32_t
        // in the POSIX home's variant, the system's LONG on Windows).
        std::remove_pointer_t<decltype(VARIANT{}.plVal)> speed = 0;
        VARIANTARG arguments[2] = {};
        // Arguments go last first: [0] is the speed out-value, [1] the query.
        arguments[0].vt = static_cast<VARTYPE>(VT_BYREF | VT_I4);
        arguments[0].plVal = &speed;
        arguments[1].vt = VT_BSTR;
        arguments[1].bstrVal = MakeBstr(query);
        DISPPARAMS params = {};
        params.rgvarg = arguments;
        params.cArgs = 2;
        HRESULT hr = E_FAIL;
        try {
            hr = (*speedSource)->Invoke(kSpeedMember, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                        &params, nullptr, nullptr, nullptr);
        } catch (...) {
        }
        SysFreeString(arguments[1].bstrVal);
        if (SUCCEEDED(hr)) fullText += " speed:" + std::to_string(speed);
    }
    SendProgressCallBackMessage(window, callBack, owner, progress, progressMax, statusCode, fullText);
}

}  // namespace lmvod
