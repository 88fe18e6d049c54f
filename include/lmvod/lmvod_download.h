// The download component's public interface, as a C++ host implements and
// calls it.
//
// A host creates the download object through the library's class object
// (DllGetClassObject with CLSID_LmDownload, then IClassFactory::CreateInstance
// with IID_ILmDownload), implements ILmDownloadCallBack, calls StartDownload
// on one thread of its own (the host thread) and keeps dispatching that
// thread's messages (lmvod/message_pump.h) until OnStopBinding. Every
// callback arrives on the host thread.
//
// Status codes of StartDownload: 0 started (or a download already runs);
// -2 out of memory; -3 the thread's notification window could not be made;
// -4 no accelerator port (the peer window is missing or gave no port);
// -5 empty link; -6 empty save path; -7 the worker thread could not start;
// -22 the peer window did not answer within 200 ms.
//
// Progress statuses of OnProgress: 2 "Check resume broken transfer", 3 "Check
// config file format", 6 "Check request file expire time", 7 "Parse request
// file http head", 8 "Create download file", 10 "Begin download data" (done,
// total), 11 "Downloading data" (done, total; " speed:N" appended when known),
// 12 "End download data" (total, total). Byte counts are their low 32 bits.
// A host whose callback object also answers QueryInterface for
// IID_ILmDownloadCallBack2 receives every one of these reports as
// OnProgress64 instead, with the full 64-bit counts (see below).
//
// Codes of OnStopBinding (exactly one per accepted start): 0 "Download
// successfully"; -1 "Abort" (from Abort/Suspend, on the calling thread);
// -8 "Create config file error"; -9 "create file error"; -14 "Parser Play
// file error"; -15 "Disk space is not enough:<bytes>"; -16 "Download segment
// error"; -18 "Download request head error"; -19 "Download mp4 head error";
// -20 "WSAStart socket error"; -21 "Write file error"; and three codes this
// implementation adds so that no failure passes as success or stays silent:
// -23 "Move file error" (the finished data could not be moved onto the save
// path; the partial file and its resume record stay, a later start
// finishes), -24 "Link too long" (a plain link whose encoded form exceeds 999
// characters), -25 "Access secret error" (a segmented title without a usable
// access secret). The last two request nothing. -26 "Internal error": the
// task met an unexpected failure (such as running out of memory) and ended
// cleanly, its files closed. -27 "Save path in use":
// another download (of this or another object or process) holds the save
// path and did not end within 5 s; nothing of the save path was touched.
// -9 also ends a start whose save path names a folder (or ends with "/"),
// and -8 (record) or -9 (data file, log file, save path) one that finds a
// symbolic link or a file not its own at one of those names: none of them is
// ever followed or written through. What exactly failed behind a code, a
// host may ask the object through ILmDownloadStopDetail (see below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lmvod/automation.h"
#include "lmvod/com_base.h"
#include "lmvod/export.h"
#include "lmvod/guid.h"

// The system's IUnknown (Windows) has a public non-virtual destructor; the
// interfaces below end through Release, never through delete, so the
// compiler's warning about that does not apply to them.
#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

namespace lmvod {

// {C1292A46-B9C8-4C24-A4CC-6DACF4C421BB}
inline constexpr GUID IID_ILmDownload = {0xC1292A46u, 0xB9C8u, 0x4C24u,
                                         {0xA4, 0xCC, 0x6D, 0xAC, 0xF4, 0xC4, 0x21, 0xBB}};
// {2BBBC687-BE52-425C-966D-CD22151C7D17}
inline constexpr GUID IID_ILmDownloadCallBack = {0x2BBBC687u, 0xBE52u, 0x425Cu,
                                                 {0x96, 0x6D, 0xCD, 0x22, 0x15, 0x1C, 0x7D, 0x17}};
// {C4AB12BD-58B7-4F81-9A1A-9DDC19352FB8}
inline constexpr GUID IID_ILmDownloadCallBack2 = {0xC4AB12BDu, 0x58B7u, 0x4F81u,
                                                  {0x9A, 0x1A, 0x9D, 0xDC, 0x19, 0x35, 0x2F, 0xB8}};
// {074A3717-CEBB-4EC8-89F4-78FD7A505799}
inline constexpr GUID IID_ILmDownloadStopDetail = {0x074A3717u, 0xCEBBu, 0x4EC8u,
                                                   {0x89, 0xF4, 0x78, 0xFD, 0x7A, 0x50, 0x57, 0x99}};
// {5944DFEF-CC8E-4ED1-8330-0D978F86E59D}
inline constexpr GUID IID_ILmDownloadRetry = {0x5944DFEFu, 0xCC8Eu, 0x4ED1u,
                                              {0x83, 0x30, 0x0D, 0x97, 0x8F, 0x86, 0xE5, 0x9D}};
// {0B0A184B-F5D6-4523-BD96-1DE8F5FBB702}
inline constexpr GUID CLSID_LmDownload = {0x0B0A184Bu, 0xF5D6u, 0x4523u,
                                          {0xBD, 0x96, 0x1D, 0xE8, 0xF5, 0xFB, 0xB7, 0x02}};
// {C2C6B796-EF49-4A57-BB81-58858687701C}
inline constexpr GUID LIBID_LmVodDownload = {0xC2C6B796u, 0xEF49u, 0x4A57u,
                                             {0xBB, 0x81, 0x58, 0x85, 0x86, 0x87, 0x70, 0x1C}};

inline constexpr int32_t kStopMoveFileError = -23;
inline constexpr int32_t kStopLinkTooLong = -24;
inline constexpr int32_t kStopAccessSecretError = -25;
// -26 "Internal error": the task met an unexpected failure (such as running out of memory); it ended cleanly.
inline constexpr int32_t kStopInternalError = -26;
inline constexpr int32_t kStopSavePathInUse = -27;

// What kind of failure a stop detail describes (ILmDownloadStopDetail::
// GetStopCause).
// kStopCauseNone: no detail: success, Abort or Suspend (-1), no stop yet, or
//   a stop with nothing to add.
inline constexpr int32_t kStopCauseNone = 0;
// A server (the link's own, or the accelerator) answered with a status the
// component does not take; the status is given as well.
inline constexpr int32_t kStopCauseHttpStatus = 1;
// A name did not resolve, a connection could not be made, a send or receive
// failed, or a peer sent nothing for the idle limit.
inline constexpr int32_t kStopCauseNetwork = 2;
// The TLS handshake of an https link failed (a certificate that does not
// verify or names another host, a peer that does not speak TLS).
inline constexpr int32_t kStopCauseTls = 3;
// An answer that cannot be used: it ended early, its length or range does
// not fit, its body framing is not read, a redirect cannot be followed.
inline constexpr int32_t kStopCauseAnswer = 4;
// A file of the download could not be opened, sized, written or moved onto
// the save path, or the save path is not usable (a folder, a link, held by
// another download).
inline constexpr int32_t kStopCauseFile = 5;
// A segment's MP4 head was refused or could not be merged with the others.
inline constexpr int32_t kStopCauseMedia = 6;
// What the host gave was refused before any transfer: the link, the play
// information, or a setting (the access secret).
inline constexpr int32_t kStopCauseInput = 7;

// Implemented by the host. Slots after IUnknown's: 3 OnStartBinding,
// 4 OnProgress, 5 OnStopBinding. Results are ignored; texts are valid only
// during the call.
class ILmDownloadCallBack : public IUnknown {
public:
    virtual HRESULT OnStartBinding() = 0;
    virtual HRESULT OnProgress(uint32_t progress, uint32_t progressMax, uint32_t statusCode,
                               BSTR statusText) = 0;
    virtual HRESULT OnStopBinding(int32_t code, BSTR text) = 0;

protected:
    ~ILmDownloadCallBack() = default;
};

// Optional extension for hosts that download titles and files of 4 GiB or
// more. Slot 6 follows ILmDownloadCallBack's. The notification window asks
// the callback object for this interface (QueryInterface with
// IID_ILmDownloadCallBack2) once per download, on the host thread, before
// the download's first progress report, and holds that reference until the
// download's stop report (OnStopBinding), Abort, or the object's end. For a host that answers it, each
// progress report arrives as OnProgress64 with the full byte counts, and
// OnProgress is not called; the statuses and texts are OnProgress's. A host
// that does not answer sees OnProgress exactly as before: the low 32 bits of
// the counts. OnStartBinding and OnStopBinding are the same for both.
class ILmDownloadCallBack2 : public ILmDownloadCallBack {
public:
    virtual HRESULT OnProgress64(int64_t progress, int64_t progressMax, uint32_t statusCode,
                                 BSTR statusText) = 0;

protected:
    ~ILmDownloadCallBack2() = default;
};

// Optional extension of the download object for hosts that say what failed:
// QueryInterface on the object with IID_ILmDownloadStopDetail. After a stop
// report it gives the detail behind it, captured where the failure
// happened: the status line of a refused answer and who sent it, the
// system's error text of a failed connect, send, receive, write, sizing or
// rename, the segment (counted from 1) and its address for a failure of a
// title's segment, the merge's reason for refusing a segment's head. One line
// of text, for instance
//   404 Not Found from 127.0.0.1:8080 for /movie.mp4
//   connection refused by 127.0.0.1:35629
//   segment 3 of 40 (http://cdn.example/2/F.mp4): the answer ended after
//   50000 of 900000 bytes
// The detail is the object's last stop report's: it is there from that
// report's OnStopBinding call on (a host may ask inside the call) until the
// object's next accepted start, and there is none after success, after
// Abort or Suspend (-1), before the first stop, or for a stop with nothing
// to add. Host thread only, like every operation of the object. A host that
// never asks sees nothing new: the callbacks, codes, texts, files and
// requests are the same with or without this interface. Slots 3 and 4 after
// IUnknown's.
//
// Two methods: the line of text is what most hosts show (the command-line
// host prints it under its one-line summary); the cause, the HTTP status and
// errno are what a host needs to act without reading English text: offer a
// retry after a network failure, call a 404 a dead link, ask for space or
// another folder on ENOSPC, EACCES or EROFS.
class ILmDownloadStopDetail : public IUnknown {
public:
    // *text: a new BSTR with the detail, which the caller frees with
    // SysFreeString. S_OK; S_FALSE with *text null when there is none;
    // E_POINTER for a null text; E_OUTOFMEMORY.
    virtual HRESULT GetStopDetail(BSTR* text) = 0;
    // The same failure as numbers: *cause one of the kStopCause values;
    // *httpStatus the refused answer's status code (kStopCauseHttpStatus),
    // else 0; *systemError the errno of the system call that failed
    // (ECONNREFUSED, ETIMEDOUT, ENOSPC, EISDIR, ...), else 0. Any of the
    // three may be null. S_OK; S_FALSE (all 0) when there is no detail.
    virtual HRESULT GetStopCause(int32_t* cause, int32_t* httpStatus, int32_t* systemError) = 0;

protected:
    ~ILmDownloadStopDetail() = default;
};

// Optional extension of the download object for hosts that show a request
// being tried again instead of a silent wait: QueryInterface on the object
// with IID_ILmDownloadRetry. A request the worker makes itself (the head
// request of a plain link; a title's segment heads when one request is in
// flight, LMVOD_IN_FLIGHT=1) is tried up to 3 times,
// each attempt connecting up to 3 times half a second apart, so a refused
// connection takes seconds before the stop report. While a download runs and
// such a request is being tried again, GetRetry gives S_OK with *attempt the
// attempt under way (2 or more), *attempts the most that are made, and
// *failure a new BSTR (the caller frees it with SysFreeString; null when
// there is no text or no memory) with what the attempt before failed on, in
// the words of ILmDownloadStopDetail ("connection refused by 127.0.0.1:8080").
// Otherwise (no download, no request being tried again, the request done)
// S_FALSE with 0, 0 and null. Any pointer may be null. Host thread only, like
// every operation of the object; asking is cheap enough for every redraw. A
// host that never asks sees nothing new: the callbacks, codes, files and
// requests are the same with or without this interface. Slot 3 after
// IUnknown's.
class ILmDownloadRetry : public IUnknown {
public:
    virtual HRESULT GetRetry(int32_t* attempt, int32_t* attempts, BSTR* failure) = 0;

protected:
    ~ILmDownloadRetry() = default;
};

// The download object. Slots after IUnknown's, 3 to 12, in this order. The
// object also answers calls by name through IDispatch (QueryInterface with
// IID_IDispatch).
class ILmDownload : public IUnknown {
public:
    // status: see the top of this file.
    virtual HRESULT StartDownload(BSTR url, int32_t ruvoPort, BSTR savePath,
                                  ILmDownloadCallBack* callBack) = 0;
    // Stops the running download; its OnStopBinding(-1, "Abort") comes
    // before Abort returns. 0.
    virtual HRESULT Abort() = 0;
    // The same as Abort; the partial file and resume record stay. 0.
    virtual HRESULT Suspend() = 0;
    // Starts the last link again into the same save path; it continues from
    // the resume record. StartDownload's status.
    virtual HRESULT Resume() = 0;
    virtual HRESULT SetDTInfo(BSTR path, int32_t tickCount) = 0;
    virtual HRESULT SetDragInfo(BSTR path) = 0;
    // Play information of a segmented title: the content-network server, its
    // clock (a VT_DATE variant, UTC) taken at tickCount (the host's
    // millisecond counter), the bandwidth type and the segment list.
    virtual HRESULT SetPlayInfo(BSTR serverHost, VARIANT serverTime, int32_t bwType,
                                BSTR segmentList, int32_t tickCount) = 0;
    virtual HRESULT SetUrlInfo(BSTR type, BSTR vvid, BSTR k) = 0;
    virtual HRESULT GetVipChannel(int32_t* value) = 0;
    virtual HRESULT SetVipChannel(int32_t value) = 0;

protected:
    ~ILmDownload() = default;
};

}  // namespace lmvod

#if defined(_WIN32) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The library's entry points (found with dlsym by hosts that load it at run
// time; on Windows, the in-process server's exports, which the system's COM
// calls for CoCreateInstance and regsvr32).
extern "C" {
LMVOD_EXPORT lmvod::HRESULT DllGetClassObject(const lmvod::GUID& clsid, const lmvod::GUID& iid,
                                              void** object);
LMVOD_EXPORT lmvod::HRESULT DllCanUnloadNow();
LMVOD_EXPORT lmvod::HRESULT DllRegisterServer();
LMVOD_EXPORT lmvod::HRESULT DllUnregisterServer();

// UTF-8 text at the boundary, for hosts that keep their texts in UTF-8.
// Neither fails on bad input: an invalid UTF-8 sequence or an unpaired
// surrogate becomes U+FFFD. Embedded 0 characters are kept.
//
// LmVodBstrFromUtf8: a new BSTR of the length bytes at text (text may be null
// when length is 0); the caller frees it with SysFreeString. Null when memory runs out or text is null with a length.
LMVOD_EXPORT lmvod::BSTR LmVodBstrFromUtf8(const char* text, size_t length);
// LmVodUtf8FromBstr: a new 0-terminated UTF-8 copy of text (a null BSTR is
// the empty text); *length (when length is not null) receives its byte count
// without the terminator. The caller frees it with LmVodFreeUtf8. Null when
// memory runs out.
LMVOD_EXPORT char* LmVodUtf8FromBstr(lmvod::BSTR text, size_t* length);
// Frees a string made by LmVodUtf8FromBstr; null is allowed.
LMVOD_EXPORT void LmVodFreeUtf8(char* text);
}
