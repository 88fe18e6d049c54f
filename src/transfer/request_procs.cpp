#include "transfer/request_procs.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "component/notification_window.h"
#include "log/debug_log.h"
#include "log/stop_detail.h"
#include "log/text_routines.h"
#include "mp4/mp4_head.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "storage/download_config_file.h"
#include "storage/download_file.h"
#include "transfer/download_manage.h"
#include "transfer/download_socket.h"
#include "transfer/http_head.h"
#include "transfer/http_link.h"
#include "transfer/rate_limit.h"
#include "transfer/request_settings.h"

namespace lmvod {

namespace {

constexpr int kRecvTimeoutMilliseconds = 500;
constexpr int kConnectAttempts = 3;
constexpr uint32_t kProgressIntervalMilliseconds = 200;
constexpr char kContentRange[] = "Content-Range";

// Paces the n bytes just received; the time the rate limit held them back is
// not the peer's silence, so it is left out of the socket's idle count.
void PaceAndDiscount(CLmRateLimit& rateLimit, CLmDownloadSocket& socket, int32_t n) {
    const auto before = std::chrono::steady_clock::now();
    rateLimit.Pace(n, socket.GetSocket());
    socket.DiscountIdle(std::chrono::steady_clock::now() - before);
}

// The three accelerator request forms.
enum class RuvoForm { kDownloadByUrl, kPlayByOpen, kPlayByOpenHeadOnly };

// The request lines shared by every form after the request line, up to the
// Cache-Control line.
std::string CommonLines(const std::string& userAgent, const std::string& hostLine) {
    return "Accept: */*\r\nUser-Agent: " + userAgent + "\r\n" + hostLine +
           "\r\nConnection: close\r\nCache-Control: no-cache\r\n";
}

std::string RefererLine(const std::string& referer) {
    return "referer: " + referer + "\r\n";
}

std::string BuildRuvoRequest(RuvoForm form, const std::string& url, const std::string& headLength,
                             const std::string& userAgent, int32_t port, int64_t rangeStart,
                             const std::string& referer) {
    std::string text;
    switch (form) {
        case RuvoForm::kDownloadByUrl:
            text = "GET /ruvodownloadbyurl?url=" + url + "&autoclose=false&source=7 HTTP/1.1\r\n";
            break;
        case RuvoForm::kPlayByOpen:
            text = "GET /ruvoplaybyopen?url=" + url + "&headlength=" + headLength +
                   "&autoclose=false&source=7 HTTP/1.1\r\n";
            break;
        case RuvoForm::kPlayByOpenHeadOnly:
            text = "GET /ruvoplaybyopen?url=" + url + "&headonly=1&headlength=" + headLength +
                   "&source=7 HTTP/1.1\r\n";
            break;
    }
    text += CommonLines(userAgent, "Host: 127.0.0.1:" + std::to_string(port));
    if (form != RuvoForm::kPlayByOpenHeadOnly) text += "Range:bytes=" + std::to_string(rangeStart) + "-\r\n";
    text += RefererLine(referer);
    text += "\r\n";
    return text;
}

// An entry of a response head, or null.
const std::string* FindField(const HttpHeadMap& map, const char* name) {
    const auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// The rules every answer passes before any of its bytes count: an HTTP/1.x
// status line with a 2xx status, and a body framing that the component
// reads (no Transfer-Encoding; Content-Length fields, if any, that agree on
// one valid length). False with the reason logged and in *refusal (peer:
// who answered; target: what was asked for, or empty); else *body holds the
// framing (kLength or kNoLength).
bool AcceptAnswer(const CLmDownloadSocket& socket, const char* name, const std::string& peer,
                  const std::string& target, HttpBodyLength* body, StopDetail* refusal) {
    const std::string* statusLine = FindField(socket.GetResponseHeadMap(), kStatusLineKey);
    if (statusLine != nullptr && !IsHttp1StatusLine(*statusLine))
        WriteDebugLog("%s not an HTTP/1.x status line: %s", name, statusLine->c_str());
    if (statusLine == nullptr || !IsHttp1StatusLine(*statusLine) || !IsAcceptedStatusCode(socket.GetStatusCode())) {
        WriteDebugLog("%s StatusCode<200||StatusCode>300 error", name);
        if (statusLine == nullptr)
            *refusal = MakeStopDetail(kStopCauseAnswer, peer + " answered without a status line");
        else if (!IsHttp1StatusLine(*statusLine))
            *refusal = MakeStopDetail(kStopCauseAnswer, peer + " did not answer in HTTP/1.x: " + DetailPiece(*statusLine));
        else
            *refusal = HttpStatusDetail(*statusLine, socket.GetStatusCode(), peer, target);
        return false;
    }
    *body = ReadBodyFraming(socket.GetResponseHead());
    const std::string value = DetailPiece(body->value);
    switch (body->framing) {
        case HttpBodyFraming::kLength:
        case HttpBodyFraming::kNoLength:
            return true;
        case HttpBodyFraming::kTransferEncoding:
            WriteDebugLog("%s Transfer-Encoding:%s refused: only a body of Content-Length bytes is read error", name,
                          body->value.c_str());
            *refusal = MakeStopDetail(kStopCauseAnswer, peer + " sent its body with Transfer-Encoding: " + value +
                                                            "; only a body of Content-Length bytes is read");
            return false;
        case HttpBodyFraming::kBadLength:
            WriteDebugLog("%s Content-Length:%s is not a length error", name, body->value.c_str());
            *refusal = MakeStopDetail(kStopCauseAnswer, peer + " sent Content-Length: " + value + ", which is not a length");
            return false;
        case HttpBodyFraming::kConflictingLengths:
            WriteDebugLog("%s Content-Length fields disagree (%s) error", name, body->value.c_str());
            *refusal = MakeStopDetail(kStopCauseAnswer, peer + " sent Content-Length fields that disagree (" + value + ")");
            return false;
    }
    return false;
}

// A Content-Range value "bytes first-last/total" (total may be "*", kept as
// -1). False for any other form, or a last byte before the first.
struct ContentRange {
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;
};
bool ParseContentRange(const std::string& value, ContentRange* range) {
    if (value.compare(0, 6, "bytes ") != 0) return false;
    size_t at = value.find_first_not_of(' ', 6);
    if (at == std::string::npos) return false;
    range->first = ReadDecimal(value, &at);
    if (range->first < 0 || at >= value.size() || value[at++] != '-') return false;
    range->last = ReadDecimal(value, &at);
    if (range->last < range->first || at >= value.size() || value[at++] != '/') return false;
    if (value.compare(at, std::string::npos, "*") == 0) {
        range->total = -1;
        return true;
    }
    range->total = ReadDecimal(value, &at);
    return range->total > range->last && at == value.size();
}

// How the body of an answer to a segment request lines up with the segment.
enum class BodyPlace { kFromCurrent, kFromFirstByte, kRefused };

// need = the bytes the segment lacks. The body starts at curdownloadbytes when
// Content-Length is need; at the segment's first byte when it is the whole
// segment (the Range was not honoured). Anything else could land bytes at
// the wrong place and is refused, with the reason logged: a 206 whose
// Content-Range is not the missing bytes of a resource of the segment's size
// (first byte curdownloadbytes, as many bytes as Content-Length says, total
// the segment's size), a Content-Length that is neither, and an answer to a
// Range from the middle without Content-Length that does not say where it
// starts. *why says what did not fit.
BodyPlace JudgeSegmentAnswer(const CLmDownloadSocket& socket, const HttpBodyLength& body, int64_t cur,
                             int64_t total, std::string* why) {
    const int64_t need = total - cur;
    const HttpHeadMap& map = socket.GetResponseHeadMap();
    const std::string* range = socket.GetStatusCode() == 206 ? FindField(map, kContentRange) : nullptr;
    const bool hasLength = body.framing == HttpBodyFraming::kLength;
    ContentRange r;
    auto refuseRange = [&]() {
        WriteDebugLog("DownloadSegmentProc Content-Range:%s does not fit the missing bytes %" PRId64 "-%" PRId64
                      "/%" PRId64 " error",
                      range->c_str(), cur, total - 1, total);
        *why = "the answer's Content-Range: " + DetailPiece(*range) + " does not fit the missing bytes " +
               std::to_string(cur) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
        return BodyPlace::kRefused;
    };
    if (range != nullptr && (!ParseContentRange(*range, &r) || r.first != cur)) return refuseRange();
    // The rest of a range that starts right: the segment's size, and as many
    // bytes as the length says.
    auto rangeFits = [&]() {
        return range == nullptr ||
               ((r.total < 0 || r.total == total) && (!hasLength || r.last - r.first + 1 == body.length));
    };
    if (!hasLength) {
        if (cur == 0 || range != nullptr) return rangeFits() ? BodyPlace::kFromCurrent : refuseRange();
        WriteDebugLog("DownloadSegmentProc no Content-Length for a Range from %" PRId64 " error", cur);
        *why = "the answer to a Range from byte " + std::to_string(cur) + " has no Content-Length";
        return BodyPlace::kRefused;
    }
    const int64_t contentLength = body.length;
    if (contentLength == need) return rangeFits() ? BodyPlace::kFromCurrent : refuseRange();
    if (contentLength == total && range == nullptr) return BodyPlace::kFromFirstByte;
    WriteDebugLog("DownloadSegmentProc Content-Length:%" PRId64 " fits neither the missing %" PRId64
                  " nor the whole %" PRId64 " bytes error",
                  contentLength, need, total);
    *why = "the answer's Content-Length: " + std::to_string(contentLength) + " fits neither the missing " +
           std::to_string(need) + " nor the whole " + std::to_string(total) + " bytes";
    return BodyPlace::kRefused;
}

// One attempt's connection and what lives with it. The socket is the
// manager's current socket from Publish until it is closed, so that an abort
// from the host thread can break it; it stops being current before it is
// closed (on every exit), so that an abort never reaches a number that the
// system may have handed out again.
class Attempt {
public:
    Attempt(const char* name, CLmDownloadManage* manager, HelperContext* helper = nullptr)
        : m_name(name), m_manager(manager), m_helper(helper) {}
    ~Attempt() { Close(); }
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // Opening steps 4 to 7: abort check, socket, receive time-out and idle
    // limit, current socket. 0 when the attempt may go on, else the
    // procedure's result.
    int32_t Open() {
        if (int32_t r = CheckAbort(); r != 0) return r;
        return OpenSocket(platform::kAddressFamilyIPv4);
    }

    // Opening step 4: 0, or 3 with the abort line. On a helper thread the
    // manager's own flag, also 3 when the worker has stopped the helpers.
    int32_t CheckAbort() {
        if (m_helper != nullptr) return m_manager->GetAbort() != 0 ? Aborted() : m_manager->HelpersStopped() ? 3 : 0;
        return SendQueryManageAbort(m_manager->GetWnd(), m_manager) != 0 ? Aborted() : 0;
    }

    // Opening steps 5 to 7 with a socket of the family. Every procedure
    // receives with the short time-out, so that the idle limit is seen to
    // pass.
    int32_t OpenSocket(int family) {
        m_socket = std::make_unique<CLmDownloadSocket>();
        if (m_socket->CreateSocket(family) == -1) {
            const int error = platform::GetLastSocketError();
            WriteDebugLog("%s CreateSocket error:%d", m_name, error);
            return Fail(SocketFailureDetail(error, "no socket could be made"));
        }
        m_socket->SetRecvTimeout(kRecvTimeoutMilliseconds);
        m_idleLimit = ReadIdleTimeoutSetting();
        m_socket->SetIdleLimit(m_idleLimit);
        if (m_helper != nullptr)
            m_manager->AddHelperSocket(m_socket->GetSocket());
        else
            m_manager->SetCurrentSocket(m_socket->GetSocket());
        m_published = true;
        // An Abort between the check above and the line before found no
        // socket to break; it raised the flag first, so it shows here.
        if (m_manager->GetAbort() != 0) return Aborted();
        if (m_helper != nullptr && m_manager->HelpersStopped()) return 3;
        return 0;
    }

    // Opening step 9, to the accelerator or to a link's host.
    int32_t Connect(const platform::SocketAddress& address) {
        m_peer = "the accelerator at " + platform::SocketAddressText(address);
        return Connected(m_socket->Connect(address.Get(), static_cast<int>(address.length), kConnectAttempts));
    }
    int32_t Connect(const SocketEndpoint& endpoint) {
        // The address connected to, after the name when the link gave one.
        const std::string address = platform::SocketAddressText(endpoint.address);
        const bool literal = address.rfind(endpoint.serverName + ":", 0) == 0 ||
                             address.rfind("[" + endpoint.serverName + "]:", 0) == 0;
        m_peer = literal ? address : endpoint.serverName + " (" + address + ")";
        return Connected(m_socket->Connect(endpoint, kConnectAttempts));
    }

    // Opening step 11 after the request is built: 0, or 2 when it cannot be
    // sent.
    int32_t Send(std::string request) {
        m_socket->SetRequestText(std::move(request));
        if (m_socket->Send() != -1) return 0;
        return Fail(SocketFailureDetail(platform::GetLastSocketError(), "sending the request to " + m_peer));
    }

    // The attempt fails for detail, the task's latest failure: 2.
    int32_t Fail(StopDetail detail) {
        if (m_helper != nullptr)
            m_helper->failure = std::move(detail);
        else
            m_manager->SetStopDetail(std::move(detail));
        return 2;
    }

    // What ended the transfer when a receive failed or the idle limit
    // passed; read right after the failed Recv (it reads the socket error).
    StopDetail ReceiveFailure() const {
        const CLmDownloadSocket& s = *m_socket;
        const int error = platform::GetLastSocketError();
        if (s.IsIdleTimedOut()) {
            return MakeStopDetail(kStopCauseNetwork, s.IsResponseHeadComplete()
                                                         ? m_peer + " sent nothing for " + DurationText(m_idleLimit)
                                                         : "no answer head from " + m_peer + " within " +
                                                               DurationText(m_idleLimit));
        }
        if (error == platform::kSocketErrorEarlyEnd) {
            if (s.IsResponseHeadComplete())
                return MakeStopDetail(kStopCauseAnswer, "the answer ended after " +
                                                            std::to_string(s.GetTotalRecv() - s.GetResponseHeadLength()) +
                                                            " of " + std::to_string(s.GetNeedDownloadBytes()) + " bytes");
            return MakeStopDetail(kStopCauseAnswer, m_peer + (s.GetTotalRecv() == 0
                                                                  ? " closed the connection without an answer"
                                                                  : " closed the connection inside its answer head"));
        }
        if (error == platform::kSocketErrorMessageSize)
            return MakeStopDetail(kStopCauseAnswer, "the answer head from " + m_peer +
                                                        " is longer than 65536 bytes or holds a 0 byte");
        return SocketFailureDetail(error, "receiving from " + m_peer);
    }
    int32_t ReceiveFailed() { return Fail(ReceiveFailure()); }

    // What was asked for, for the detail of a refused answer (the path of a
    // link); empty for the accelerator's forms.
    void SetTarget(std::string target) { m_target = std::move(target); }
    // Who answers: "127.0.0.1:8080", "localhost (127.0.0.1:8080)" or "the
    // accelerator at 127.0.0.1:35629".
    const std::string& Peer() const { return m_peer; }
    const std::string& Target() const { return m_target; }

    void Close() {
        if (m_published) {
            if (m_helper != nullptr)
                m_manager->RemoveHelperSocket(m_socket->GetSocket());
            else
                m_manager->ReleaseCurrentSocket(m_socket->GetSocket());
            m_published = false;
        }
        if (m_socket) m_socket->Close();
        m_client.ReleaseSpeedSource();
    }

    int32_t Aborted() const {
        WriteDebugLog("%s ABORT id:%d", m_name, static_cast<int32_t>(platform::GetCurrentThreadId()));
        return 3;
    }

    CLmDownloadSocket& Socket() { return *m_socket; }
    CLmHostClientLibrary& Client() { return m_client; }
    const char* Name() const { return m_name; }
    HelperContext* Helper() const { return m_helper; }

private:
    int32_t Connected(int result) {
        if (result == 0) return 0;
        const int error = platform::GetLastSocketError();
        WriteDebugLog("%s Connect error:%d", m_name, error);
        if (!m_socket->GetTlsFailure().empty())
            return Fail(MakeStopDetail(kStopCauseTls, "TLS with " + m_peer + " failed: " +
                                                          DetailPiece(m_socket->GetTlsFailure())));
        return Fail(ConnectFailureDetail(error, m_peer));
    }

    const char* m_name;
    CLmDownloadManage* m_manager;
    HelperContext* m_helper;  // set on a helper thread
    std::string m_peer;
    std::string m_target;
    int64_t m_idleLimit = 0;
    CLmHostClientLibrary m_client;  // outlives the speed source it made (Close releases it first)
    std::unique_ptr<CLmDownloadSocket> m_socket;
    bool m_published = false;
};

platform::SocketAddress LocalAddress(int32_t port) {
    return platform::LoopbackAddress(static_cast<uint16_t>(port & 0xFFFF));
}

// The receive window of a head-only answer: the segment's head, which is
// all the request reads (the system keeps a few KiB at least); 0 (no limit)
// when the head length does not read as a number.
int HeadOnlyWindow(const std::string& headLength) {
    size_t at = 0;
    const int64_t length = ReadDecimal(headLength, &at);
    return at == headLength.size() && length > 0 && length < 1000000000 ? static_cast<int>(length) : 0;
}

// Opening steps 4 to 11 of the two accelerator procedures. 0 when the
// request is sent, else the procedure's result. A head-only request keeps
// its receive window to what the head needs, so that the accelerator relays
// little more than the head before the request hangs up.
int32_t OpenRuvoAttempt(Attempt& attempt, CLmDownloadManage* manager, RuvoForm form, const std::string& url,
                        int64_t rangeStart, bool logRequest) {
    HelperContext* const helper = attempt.Helper();
    const std::string& headLength = helper != nullptr ? helper->headLength : manager->GetHeadLength();
    if (int32_t r = attempt.Open(); r != 0) return r;
    if (form == RuvoForm::kPlayByOpenHeadOnly) {
        if (const int window = HeadOnlyWindow(headLength); window > 0)
            platform::LimitReceiveWindow(attempt.Socket().GetSocket(), window);
    }
    if (int32_t r = attempt.Connect(LocalAddress(manager->GetPort())); r != 0) return r;
    if (helper == nullptr) {
        attempt.Client().Open();
        attempt.Client().CreateSpeedSource();
    }
    if (HasControlCharacter(url) || HasControlCharacter(headLength)) {
        WriteDebugLog("%s request refused: control character in the address or the head length", attempt.Name());
        return attempt.Fail(MakeStopDetail(kStopCauseInput, "the address or the head length holds a control character"));
    }
    const std::string request =
        BuildRuvoRequest(form, url, headLength, helper != nullptr ? helper->userAgent : attempt.Client().GetUserAgent(),
                         manager->GetPort(), rangeStart, ReadRefererSetting());
    if (logRequest) WriteDebugLog("%s RequestHead:%s", attempt.Name(), request.c_str());
    return attempt.Send(request);
}

void ReportProgress(CLmDownloadManage* manager, Attempt& attempt, int64_t progress, int64_t maximum) {
    SendSpeedProgressCallBackMessage(manager->GetWnd(), manager->GetCallBack(), manager->GetDownloadObject(),
                                     manager->ProgressToShow(progress), maximum, kStatusDownloading, kTextDownloading,
                                     attempt.Client().GetSpeedSourceSlot(), manager->GetCurrentAddress());
}

bool ReportDue(uint32_t& lastReport) {
    const uint32_t now = platform::GetTickCount();
    if (now - lastReport < kProgressIntervalMilliseconds) return false;
    lastReport = now;
    return true;
}

int32_t RunSegment(const SegmentRequest& original) {
    SegmentRequest rec = original;  // private copy: only it changes
    if (rec.curfileoffset == rec.endfileoffset && rec.curdownloadbytes == rec.totaldownloadbytes) return 1;
    CLmDownloadManage* const manager = rec.manager;
    if (manager == nullptr) return 2;

    HelperContext* const helper = rec.helper;
    if (helper != nullptr && helper->sink == nullptr) return 2;
    Attempt attempt("DownloadSegmentProc", manager, helper);
    const RuvoForm form = manager->GetLinkKind() == 2 ? RuvoForm::kPlayByOpen : RuvoForm::kDownloadByUrl;
    if (int32_t r = OpenRuvoAttempt(attempt, manager, form, rec.address, rec.curdownloadbytes, true); r != 0)
        return r;
    CLmDownloadSocket& socket = attempt.Socket();
    // The media bytes go straight to the file: receive them in large chunks.
    socket.SetLargeBodyReceives(true);

    CLmDownloadFile* const file = manager->GetDownloadFile();
    CLmDownloadConfigFile* const config = manager->GetConfigFile();
    const int64_t need = rec.totaldownloadbytes - rec.curdownloadbytes;
    socket.SetNeedDownloadBytes(need);
    int64_t done = 0;
    int64_t total = 0;
    // On a helper thread the worker places, records and reports the bytes.
    if (helper == nullptr) {
        // The worker's direct file operations share the manager's file lock
        // with the host thread's Abort, which closes the files. No window
        // message is sent while it is held.
        std::lock_guard<std::mutex> lock(manager->GetFileLock());
        if (file != nullptr && !platform::IsCurrentThreadAbandoned())
            file->Seek(rec.curfileoffset, CLmDownloadFile::kSeekBegin);
        if (config != nullptr) {
            done = config->m_nCurDownloadBytesTotal;
            total = config->m_nTotalDownloadBytesTotal;
        }
    }
    int64_t chunk = 0;
    bool head = false;
    uint32_t lastReport = platform::GetTickCount();
    CLmRateLimit rateLimit = CLmRateLimit::FromSetting();

    // Writes the data buffer at curfileoffset (never past the segment's end)
    // and records the progress. False when the window could not write, with
    // writeFailure saying why.
    StopDetail writeFailure;
    auto writeOut = [&]() -> bool {
        const int64_t room = std::max<int64_t>(rec.endfileoffset - rec.curfileoffset, 0);
        const int32_t length = static_cast<int32_t>(std::min<int64_t>(socket.GetDataLength(), room));
        if (helper != nullptr) {
            rec.curfileoffset += length;
            return helper->sink->Deliver(socket, length, rec);
        }
        WriteFileRecord write;
        write.buffer = socket.GetDataBuffer();
        write.length = length;
        write.owner = manager->GetDownloadObject();
        write.offset = rec.curfileoffset;
        if (SendWriteFile(manager->GetWnd(), file, write) == 0) {
            std::string path;
            {
                std::lock_guard<std::mutex> lock(manager->GetFileLock());
                if (file != nullptr && !platform::IsCurrentThreadAbandoned()) path = file->GetPath();
            }
            writeFailure = FileFailureDetail(write.error, "writing " + std::to_string(length) + " bytes at offset " +
                                                              std::to_string(rec.curfileoffset) + " of " +
                                                              DetailPiece(path));
            return false;
        }
        rec.curfileoffset += length;
        bool updated = false;
        {
            std::lock_guard<std::mutex> lock(manager->GetFileLock());
            // An abandoned worker never touches the resume record again.
            if (config != nullptr && !platform::IsCurrentThreadAbandoned())
                updated = config->UpdateDataRecord(ToConfigRecord(rec)) != 0;
        }
        if (updated) SendSaveConfigFile(manager->GetWnd(), config);
        return true;
    };

    // Receive failure: what arrived stays in the file and the record, so
    // the next attempt asks only for the rest.
    auto receiveFailure = [&]() -> int32_t {
        StopDetail why = attempt.ReceiveFailure();
        if (head) {
            rec.curdownloadbytes += chunk;
            writeOut();
        }
        WriteDebugLog("DownloadSegmentProc DOWNLOADPROCFAILED");
        return attempt.Fail(std::move(why));
    };

    for (;;) {
        int32_t n = socket.Recv();
        if (n == -1) {
            if (platform::GetLastSocketError() != platform::kSocketErrorTimedOut) return receiveFailure();
            if (head) {
                const int64_t nRecv = socket.GetTotalRecv() - socket.GetResponseHeadLength();
                WriteDebugLog("nRecv:%" PRId64 " nNeedDownloadBytes:%" PRId64, nRecv, socket.GetNeedDownloadBytes());
                if (nRecv >= socket.GetNeedDownloadBytes()) socket.SetOver(true);
            }
            // A peer silent for the idle limit ends the attempt like a
            // broken connection.
            if (!socket.IsOver() && socket.IsIdleTimedOut()) return receiveFailure();
            n = 0;
        }
        chunk += n;
        PaceAndDiscount(rateLimit, socket, n);

        bool count = true;
        if (!head) {
            head = socket.CheckResponseHead();
            if (!head) {
                count = false;
            } else {
                HttpBodyLength body;
                StopDetail refusal;
                if (!AcceptAnswer(socket, "DownloadSegmentProc", attempt.Peer(), attempt.Target(), &body, &refusal))
                    return attempt.Fail(std::move(refusal));
                std::string why;
                switch (JudgeSegmentAnswer(socket, body, rec.curdownloadbytes, rec.totaldownloadbytes, &why)) {
                    case BodyPlace::kRefused:
                        return attempt.Fail(MakeStopDetail(kStopCauseAnswer, why));
                    case BodyPlace::kFromFirstByte:
                        WriteDebugLog("SetIgnoreData %" PRId64, rec.curdownloadbytes);
                        socket.SetIgnoreData(rec.curdownloadbytes);
                        break;
                    case BodyPlace::kFromCurrent:
                        break;
                }
                chunk = socket.GetDataLength();  // the body bytes that came with the head and are kept
            }
        }

        if (count) {
            // Bytes beyond the segment's end never count (and are never
            // written): the transfer of this segment is over.
            const int64_t lacking = std::max<int64_t>(rec.totaldownloadbytes - rec.curdownloadbytes, 0);
            if (chunk > lacking) {
                WriteDebugLog("DownloadSegmentProc %" PRId64 " bytes beyond the segment's end dropped", chunk - lacking);
                chunk = lacking;
                socket.SetOver(true);
            }
            rec.curdownloadbytes += chunk;
            done += chunk;
            chunk = 0;
            if (helper != nullptr) helper->received.store(rec.curdownloadbytes);
            if (config != nullptr && helper == nullptr) {
                std::lock_guard<std::mutex> lock(manager->GetFileLock());
                if (!platform::IsCurrentThreadAbandoned()) config->m_nCurDownloadBytesTotal = done;
            }
            if (helper == nullptr && ReportDue(lastReport)) ReportProgress(manager, attempt, done, total);
            if (socket.IsOver()) {
                if (!writeOut()) return attempt.Fail(writeFailure);
                if (helper == nullptr) ReportProgress(manager, attempt, done, total);
            } else if (socket.IsBufferFull()) {
                if (!writeOut()) return attempt.Fail(writeFailure);
            }
        }

        if (socket.IsOver()) {
            attempt.Close();
            return 1;
        }
    }
}

int32_t RunMp4Head(Mp4HeadRequest& rec) {
    CLmDownloadManage* const manager = rec.manager;
    if (manager == nullptr || rec.head == nullptr) return 2;

    HelperContext* const helper = rec.helper;
    Attempt attempt("DownloadMp4HeadProc", manager, helper);
    if (int32_t r = OpenRuvoAttempt(attempt, manager, RuvoForm::kPlayByOpenHeadOnly, rec.address, 0, false); r != 0)
        return r;
    CLmDownloadSocket& socket = attempt.Socket();

    if (helper != nullptr) helper->received.store(0);
    int64_t done = rec.progressStart;
    const int64_t maximum = rec.progressMax;
    int64_t chunk = 0;
    bool head = false;
    uint32_t lastReport = platform::GetTickCount();
    rec.head->SetWritePosition(0);
    CLmRateLimit rateLimit = CLmRateLimit::FromSetting();

    // The Content-Length of the answer: the segment's size, which the head
    // keeps in 32 bits.
    int64_t fileSize = -1;
    for (;;) {
        int32_t n = socket.Recv();
        if (n == -1) {
            if (platform::GetLastSocketError() != platform::kSocketErrorTimedOut || socket.IsIdleTimedOut())
                return attempt.ReceiveFailed();
            n = 0;
        }
        chunk += n;
        PaceAndDiscount(rateLimit, socket, n);
        if (!head) {
            head = socket.CheckResponseHead();
            if (head) {
                chunk -= socket.GetResponseHeadLength();
                HttpBodyLength body;
                StopDetail refusal;
                if (!AcceptAnswer(socket, "DownloadMp4HeadProc", attempt.Peer(), attempt.Target(), &body, &refusal))
                    return attempt.Fail(std::move(refusal));
                if (body.framing != HttpBodyFraming::kLength) {
                    WriteDebugLog("DownloadMp4HeadProc no Content-Length error");
                    return attempt.Fail(MakeStopDetail(kStopCauseAnswer, "the head-only answer from " + attempt.Peer() +
                                                                             " has no Content-Length"));
                }
                if (body.length > static_cast<int64_t>(UINT32_MAX)) {
                    WriteDebugLog("DownloadMp4HeadProc Content-Length:%" PRId64 " does not fit a segment size error",
                                  body.length);
                    return attempt.Fail(MakeStopDetail(kStopCauseAnswer, "the head-only answer's Content-Length: " +
                                                                             std::to_string(body.length) +
                                                                             " is more than a segment can have"));
                }
                fileSize = body.length;
            }
        }
        if (head) {
            done += chunk;
            chunk = 0;
            if (n != 0) {
                const int32_t from = socket.GetNewDataOffset();
                // The head stream holds at most 64 MiB: a head that has not
                // ended by then never will.
                if (!rec.head->AppendHeadData(socket.GetDataBuffer() + from, socket.GetDataLength() - from)) {
                    WriteDebugLog("DownloadMp4HeadProc head buffer full at %" PRId64 " bytes error",
                                  socket.GetTotalRecv() - socket.GetResponseHeadLength());
                    return attempt.Fail(MakeStopDetail(kStopCauseMedia, "no complete MP4 head within the first " +
                                                                            std::to_string(CLmMp4Head::kMaxStreamSize) +
                                                                            " bytes, the most a head may have"));
                }
            }
            if (helper != nullptr)
                helper->received.store(done - rec.progressStart);
            else if (ReportDue(lastReport))
                ReportProgress(manager, attempt, done, maximum);
            if (rec.head->CheckMp4Head() == 1) {
                WriteDebugLog("CheckMp4Head OK");
                rec.head->SetFileSize(static_cast<uint32_t>(fileSize));
                attempt.Close();
                return 1;
            }
            // The head lies within the segment: more body bytes than the
            // segment has without a complete head is not a head.
            if (socket.GetTotalRecv() - socket.GetResponseHeadLength() > fileSize) {
                WriteDebugLog("DownloadMp4HeadProc no complete head within the %" PRId64 " bytes of the segment error",
                              fileSize);
                return attempt.Fail(MakeStopDetail(kStopCauseMedia, "no complete MP4 head within the " +
                                                                        std::to_string(fileSize) +
                                                                        " bytes of the segment"));
            }
        }
        if (socket.IsOver())  // the stream ended before the head was complete
            return attempt.Fail(MakeStopDetail(kStopCauseAnswer,
                                               "the answer ended after " +
                                                   std::to_string(socket.GetTotalRecv() - socket.GetResponseHeadLength()) +
                                                   " of " + std::to_string(fileSize) +
                                                   " bytes, before its MP4 head was complete"));
    }
}

// What one exchange of the direct head request brought.
struct HeadAnswer {
    HttpHeadMap fields;
    int32_t status = 0;
    std::string location;  // set for a redirect to follow
};

// One exchange of the direct head request with the host of link, on the
// attempt's connection: resolve, connect (TLS for https), send, receive the
// response head. 0 with *answer for an accepted answer or a redirect to
// follow, else the procedure's result.
int32_t AskHead(Attempt& attempt, CLmDownloadManage* manager, const HttpLink& link, HeadAnswer* answer) {
    SocketEndpoint endpoint;
    const int64_t resolveLimit = ReadIdleTimeoutSetting();
    if (!platform::ResolveHostAddress(link.name, link.port, resolveLimit,
                                      [manager] { return manager->GetAbort() != 0; }, &endpoint.address)) {
        const int error = platform::GetLastSocketError();
        if (error == platform::kSocketErrorInterrupted) return attempt.Aborted();
        if (error == platform::kSocketErrorTimedOut) {
            WriteDebugLog("RequestHeadProc no address for %s within %" PRId64 " ms error", link.name.c_str(),
                          resolveLimit);
            return attempt.Fail(MakeStopDetail(kStopCauseNetwork, "no address for " + DetailPiece(link.name) +
                                                                      " within " + DurationText(resolveLimit)));
        }
        return attempt.Fail(SocketFailureDetail(error, "no address for " + DetailPiece(link.name)));
    }
    endpoint.secure = link.secure;
    endpoint.serverName = link.name;
    if (link.secure) endpoint.caFile = ReadCaFileSetting();
    if (int32_t r = attempt.OpenSocket(endpoint.address.Family()); r != 0) return r;
    attempt.SetTarget(link.path);
    if (int32_t r = attempt.Connect(endpoint); r != 0) return r;

    attempt.Client().Open();
    const std::string request = "GET " + link.path + " HTTP/1.1\r\n" +
                                CommonLines(attempt.Client().GetUserAgent(), "Host: " + link.HostField()) +
                                RefererLine(ReadRefererSetting()) + "\r\n";
    if (int32_t r = attempt.Send(request); r != 0) return r;

    CLmDownloadSocket& socket = attempt.Socket();
    for (;;) {
        if (socket.Recv() == -1) {
            // A receive time-out is only a wait, until the idle limit.
            if (platform::GetLastSocketError() == platform::kSocketErrorTimedOut && !socket.IsIdleTimedOut()) continue;
            return attempt.ReceiveFailed();
        }
        if (!socket.CheckResponseHead()) continue;
        const HttpHeadMap& map = socket.GetResponseHeadMap();
        const std::string* statusLine = FindField(map, kStatusLineKey);
        const std::string* location = FindField(map, "Location");
        answer->status = socket.GetStatusCode();
        if (statusLine != nullptr && IsHttp1StatusLine(*statusLine) && IsFollowedRedirect(answer->status)) {
            // A redirect names where the file is; without a usable Location
            // its own head (and body) is not the file.
            if (location == nullptr || location->find_first_not_of(" \t") == std::string::npos) {
                WriteDebugLog("RequestHeadProc StatusCode<200||StatusCode>300 error");
                return attempt.Fail(MakeStopDetail(
                    kStopCauseAnswer, "redirect " + std::to_string(answer->status) + " from " + attempt.Peer() +
                                          " for " + DetailPiece(link.path) +
                                          (location == nullptr ? " without a Location" : " with an empty Location")));
            }
            answer->location = *location;
        } else {
            HttpBodyLength body;
            StopDetail refusal;
            if (!AcceptAnswer(socket, "RequestHeadProc", attempt.Peer(), attempt.Target(), &body, &refusal))
                return attempt.Fail(std::move(refusal));
        }
        answer->fields = map;
        attempt.Close();
        return 0;
    }
}

// The direct head request: the response head of the record's address, after
// up to kMaxRedirects redirects (each a connection of its own, each opened
// with the abort check). A loop, a further redirect or a Location that does
// not resolve to an http or https address fails the attempt.
int32_t RunRequestHead(HeadRequest& rec) {
    CLmDownloadManage* const manager = rec.manager;
    if (manager == nullptr) return 2;

    HttpLink link;
    std::vector<HttpLink> asked;
    for (int redirects = 0;; ++redirects) {
        Attempt attempt("RequestHeadProc", manager);
        if (int32_t r = attempt.CheckAbort(); r != 0) return r;
        if (redirects == 0) {
            // A control character would let the address add lines to the request.
            if (HasControlCharacter(rec.address)) {
                WriteDebugLog("RequestHeadProc address refused: control character in the address");
                return attempt.Fail(MakeStopDetail(kStopCauseInput, "the link holds a control character"));
            }
            if (!ParseHttpLink(rec.address, &link)) {
                // Another scheme fails without a word; a link of the schemes
                // taken here says what is wrong with it.
                if (rec.address.rfind("http://", 0) == 0 || rec.address.rfind("https://", 0) == 0) {
                    WriteDebugLog("RequestHeadProc address refused: no host, or a bad port, in %s", rec.address.c_str());
                    return attempt.Fail(MakeStopDetail(kStopCauseInput, "the link names no host, or a bad port: " +
                                                                            DetailPiece(rec.address)));
                }
                return attempt.Fail(MakeStopDetail(kStopCauseInput, "only http:// and https:// links can be fetched: " +
                                                                        DetailPiece(rec.address)));
            }
        }
        asked.push_back(link);

        HeadAnswer answer;
        if (int32_t r = AskHead(attempt, manager, link, &answer); r != 0) return r;
        if (answer.location.empty()) {
            rec.responseFields = std::move(answer.fields);
            return 1;
        }
        HttpLink next;
        const std::string from = attempt.Peer() + " for " + DetailPiece(link.path);
        if (!ResolveRedirect(link, answer.location, &next)) {
            WriteDebugLog("RequestHeadProc redirect %d to an unusable Location %s error", answer.status,
                          answer.location.c_str());
            return attempt.Fail(MakeStopDetail(kStopCauseAnswer, "redirect " + std::to_string(answer.status) +
                                                                     " from " + from + " to an unusable Location: " +
                                                                     DetailPiece(answer.location)));
        }
        if (redirects == kMaxRedirects) {
            WriteDebugLog("RequestHeadProc more than %d redirects error", kMaxRedirects);
            return attempt.Fail(MakeStopDetail(kStopCauseAnswer, "more than " + std::to_string(kMaxRedirects) +
                                                                     " redirects; the last from " + from + " to " +
                                                                     DetailPiece(next.Text())));
        }
        for (const HttpLink& before : asked) {
            if (SameHttpResource(before, next)) {
                WriteDebugLog("RequestHeadProc redirect loop: %s was asked before error", next.Text().c_str());
                return attempt.Fail(MakeStopDetail(kStopCauseAnswer, "redirect loop: " + DetailPiece(next.Text()) +
                                                                         " was asked before"));
            }
        }
        WriteDebugLog("RequestHeadProc redirect %d of at most %d: %d to %s", redirects + 1, kMaxRedirects,
                      answer.status, next.Text().c_str());
        link = std::move(next);
    }
}

// One attempt on a record: 2 for a null record, and no exception leaves it
// (an allocation failure is a failed attempt).
template <typename Record>
int32_t RunGuarded(void* record, int32_t (*run)(Record&)) {
    if (record == nullptr) return 2;
    try {
        return run(*static_cast<Record*>(record));
    } catch (...) {
        return 2;
    }
}

}  // namespace

StructDownloadConfigFileData_version2 ToConfigRecord(const SegmentRequest& r) {
    StructDownloadConfigFileData_version2 data;
    data.curdownloadbytes = r.curdownloadbytes;
    data.totaldownloadbytes = r.totaldownloadbytes;
    data.beginfileoffset = r.beginfileoffset;
    data.curfileoffset = r.curfileoffset;
    data.endfileoffset = r.endfileoffset;
    data.taskid = r.index;
    return data;
}

void CopyRecordCounters(const StructDownloadConfigFileData_version2& r, int32_t index, SegmentRequest* request) {
    request->curdownloadbytes = r.curdownloadbytes;
    request->totaldownloadbytes = r.totaldownloadbytes;
    request->beginfileoffset = r.beginfileoffset;
    request->curfileoffset = r.curfileoffset;
    request->endfileoffset = r.endfileoffset;
    request->index = index;
}

int32_t DownloadSegmentProc(void* record) {
    return RunGuarded<const SegmentRequest>(record, &RunSegment);
}

int32_t DownloadMp4HeadProc(void* record) {
    return RunGuarded<Mp4HeadRequest>(record, &RunMp4Head);
}

int32_t RequestHeadProc(void* record) {
    return RunGuarded<HeadRequest>(record, &RunRequestHead);
}

}  // namespace lmvod
