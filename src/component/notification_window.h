// The notification window: one hidden message-only window per host thread
// that carries every event of a download's worker to the host thread. A
// worker hands each callback, each data-file write, each sizing of the data
// file, each save of the resume record and each question about the abort
// state to the window as a synchronous message; the window procedure runs on
// the host thread, does the work and returns a result, and only then does the
// worker go on.
//
// Messages (lParam/wParam operands; the result on a null operand):
//   2025 WM_RESETABORT        0 / download object             1; 0
//   2026 WM_QUERYABORT        0 / download object             m_IsAbort; 1
//   2027 WM_QUERYMANAGEABORT  0 / download manager            abort flag; 1
//   2028 WM_STARTCALLBACK     download object / callback      1; 0
//   2029 WM_PROGRESSCALLBACK  ProgressRecord* / callback      1; 0
// A progress report goes to OnProgress64 when the callback answers
// IID_ILmDownloadCallBack2 (asked once per task, at the task's first report),
// else to OnProgress with the low 32 bits of the counts.
//   2030 WM_STOPCALLBACK      StopRecord* / callback          1; 0
// The stop record's detail is stored on the object (ILmDownloadStopDetail)
// before OnStopBinding, when the sender is the object's current worker.
//   2031 WM_SAVECONFIGFILE    0 / resume record object        saved; 0
//   2032 WM_WRITEFILE         WriteFileRecord* / data file    written; 0
//   2033 WM_FULLFILE          FullFileRecord* / data file     sized; 0
// Every record lives with its sender for the length of the synchronous send
// and is freed by the sender after it (the callback records on the heap, the
// file records on the stack): a send to a window that has died never runs the
// procedure, and a record freed by the procedure would then be lost.
//
// Abandoned workers (platform/threads.h) are harmless here: a message from a
// thread that was abandoned is refused: abort queries answer 1 (aborted), the
// callbacks and file operations do nothing and answer 0, and the callback
// records are still freed. WM_RESETABORT is honoured only from the object's
// current worker, and only while its start stands (m_NeedStart).
#pragma once

#include <cstdint>
#include <string>

#include "lmvod/automation.h"
#include "lmvod/lmvod_download.h"
#include "log/stop_detail.h"
#include "platform/message_window.h"

namespace lmvod {

class CLmDownload;
class CLmDownloadFile;

using platform::HWND;
using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

inline constexpr uint32_t WM_RESETABORT = 2025;
inline constexpr uint32_t WM_QUERYABORT = 2026;
inline constexpr uint32_t WM_QUERYMANAGEABORT = 2027;
inline constexpr uint32_t WM_STARTCALLBACK = 2028;
inline constexpr uint32_t WM_PROGRESSCALLBACK = 2029;
inline constexpr uint32_t WM_STOPCALLBACK = 2030;
inline constexpr uint32_t WM_SAVECONFIGFILE = 2031;
inline constexpr uint32_t WM_WRITEFILE = 2032;
inline constexpr uint32_t WM_FULLFILE = 2033;

inline constexpr char kNotificationWindowClass[] = "Lumora LmVodDownload Notification Window";

// Progress statuses and their texts.
inline constexpr uint32_t kStatusCheckResume = 2;
inline constexpr uint32_t kStatusCheckConfigFormat = 3;
inline constexpr uint32_t kStatusCheckExpireTime = 6;
inline constexpr uint32_t kStatusParseRequestHead = 7;
inline constexpr uint32_t kStatusCreateFile = 8;
inline constexpr uint32_t kStatusBeginDownload = 10;
inline constexpr uint32_t kStatusDownloading = 11;
inline constexpr uint32_t kStatusEndDownload = 12;
inline constexpr char kTextCheckResume[] = "Check resume broken transfer";
inline constexpr char kTextCheckConfigFormat[] = "Check config file format";
inline constexpr char kTextCheckExpireTime[] = "Check request file expire time";
inline constexpr char kTextParseRequestHead[] = "Parse request file http head";
inline constexpr char kTextCreateFile[] = "Create download file";
inline constexpr char kTextBeginDownload[] = "Begin download data";
inline constexpr char kTextDownloading[] = "Downloading data";
inline constexpr char kTextEndDownload[] = "End download data";

// The counts in full; a host without ILmDownloadCallBack2 gets their low 32
// bits.
struct ProgressRecord {
    int64_t progress = 0;
    int64_t progressMax = 0;
    uint32_t statusCode = 0;
    std::string text;
    CLmDownload* owner = nullptr;
};

// detail: what failed (log/stop_detail.h), which the window stores on the
// owner, for ILmDownloadStopDetail, before it calls OnStopBinding.
struct StopRecord {
    int32_t code = 0;
    std::string text;
    CLmDownload* owner = nullptr;
    StopDetail detail;
};

// offset: where the bytes go in the data file; the window positions the file
// there before it writes, so a write can never land where a stray seek of
// another thread left the position. -1 writes at the current position.
// error: the errno of a write that failed, filled in by the window for its
// sender.
struct WriteFileRecord {
    const void* buffer = nullptr;
    int32_t length = 0;
    CLmDownload* owner = nullptr;
    int64_t offset = -1;
    mutable int32_t error = 0;
};

// error: as for a write, of a sizing that failed.
struct FullFileRecord {
    int64_t length = 0;
    CLmDownload* owner = nullptr;
    mutable int32_t error = 0;
};

// Registers the window class ("RegisterTransactionWnd bReturn:%d"); an
// already registered class is accepted. 1 or 0.
int RegisterTransactionWnd();

// Registers the class and creates the calling thread's window into
// owner->m_hWnd ("CreateTransactionWnd bReturn:%d m_hWnd:%d"). 1 or 0.
int CreateTransactionWnd(CLmDownload* owner);

// The window procedure (host thread).
LRESULT TransactionWndProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam);

// Worker-side senders. Each first asks WM_QUERYABORT for the object and
// delivers nothing (logging its "... ABORT id:%d" line) when aborted.
void SendStartCallBackMessage(HWND window, ILmDownloadCallBack* callBack, CLmDownload* owner);
void SendProgressCallBackMessage(HWND window, ILmDownloadCallBack* callBack, CLmDownload* owner,
                                 int64_t progress, int64_t progressMax, uint32_t statusCode,
                                 const std::string& text);
void SendStopCallBackMessage(HWND window, ILmDownloadCallBack* callBack, CLmDownload* owner,
                             int32_t code, const std::string& text, const StopDetail& detail = StopDetail{});
// speedSource: the address of a slot that may hold a dispatch object; when it
// does and its member 67 (query, &speed) succeeds, " speed:N" is appended.
void SendSpeedProgressCallBackMessage(HWND window, ILmDownloadCallBack* callBack,
                                      CLmDownload* owner, int64_t progress, int64_t progressMax,
                                      uint32_t statusCode, const std::string& text,
                                      IDispatch** speedSource, const std::string& query);

// Typed forms of the worker's own sends. Each returns the window's result.
int SendResetAbort(HWND window, CLmDownload* owner);
int SendQueryAbort(HWND window, CLmDownload* owner);
class CLmDownloadManage;
int SendQueryManageAbort(HWND window, CLmDownloadManage* manager);
class CLmDownloadConfigFile;
int SendSaveConfigFile(HWND window, CLmDownloadConfigFile* configFile);
int SendWriteFile(HWND window, CLmDownloadFile* file, const WriteFileRecord& record);
int SendFullFile(HWND window, CLmDownloadFile* file, const FullFileRecord& record);

}  // namespace lmvod
