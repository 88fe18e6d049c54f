#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "component/download_object.h"
#include "component/notification_window.h"
#include "link/access_key.h"
#include "link/url_encode.h"
#include "log/debug_log.h"
#include "log/stop_detail.h"
#include "log/text_routines.h"
#include "mp4/mp4_head.h"
#include "platform/file_system.h"
#include "platform/own_module.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "storage/save_path_lock.h"
#include "task/in_flight.h"
#include "task/in_flight_requests.h"
#include "task/task_driver.h"
#include "transfer/request_settings.h"
#include "transfer/request_procs.h"

namespace lmvod {

// The records cover the data file exactly: each consistent in itself, each
// starting where the one before ends, the first at headSize, the last ending
// at the file's length. A record written for this plan always passes;
// anything else would place bytes outside the plan's region.
bool RecordsTileDataFile(const CLmDownloadConfigFile& config, int64_t headSize, int64_t dataLength) {
    const std::vector<StructDownloadConfigFileData_version2>& records = config.m_DataVec2;
    if (records.empty() || !config.HasConsistentRecords()) return false;
    if (records.front().beginfileoffset != headSize) {
        WriteDebugLog("StartDownloadThreadProc stored plan does not start behind the head");
        return false;
    }
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i].beginfileoffset != records[i - 1].endfileoffset) return false;
    const bool tiles = records.back().endfileoffset == dataLength;
    if (!tiles) WriteDebugLog("StartDownloadThreadProc stored plan does not fit the data file");
    return tiles;
}

int64_t StoredHeadSize(CLmDownloadFile& data, int64_t end) {
    if (end <= 0 || end > CLmMp4Head::kMaxStreamSize || end > data.GetLength64()) return -1;
    CLmMp4Head head;
    head.SetWritePosition(0);
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(end, int64_t{1} << 20)));
    data.ClearState();
    data.SeekRead(0);
    for (int64_t done = 0; done < end;) {
        const int64_t want = std::min<int64_t>(end - done, static_cast<int64_t>(piece.size()));
        if (data.Read(piece.data(), want) != want ||
            !head.AppendHeadData(piece.data(), static_cast<int32_t>(want))) {
            data.ClearState();
            return -1;
        }
        done += want;
    }
    return head.CheckMp4Head() ? static_cast<int64_t>(head.GetHeadSize()) : -1;
}

bool StoredTitlePlanMatches(const CLmDownloadConfigFile& config, const CLmUrlParser& parser, CLmDownloadFile& data) {
    const std::vector<StructDownloadConfigFileData_version2>& records = config.m_DataVec2;
    const int n = static_cast<int>(records.size());
    if (n != parser.GetSegmentCount()) return false;
    for (int i = 0; i < n; ++i) {
        const StructDownloadConfigFileData_version2& r = records[static_cast<size_t>(i)];
        WriteDebugLog("检查分段%d[%d] curdownloadbytes:%" PRId64 " totaldownloadbytes:%" PRId64
                      " curfileoffset:%" PRId64 " endfileoffset:%" PRId64,
                      i, n, r.curdownloadbytes, r.totaldownloadbytes, r.curfileoffset,
                      r.endfileoffset);
        if (r.curdownloadbytes > r.totaldownloadbytes || r.curfileoffset > r.endfileoffset)
            return false;
        std::string varid;
        if (!parser.GetVarid(static_cast<uint32_t>(i), varid) || varid != r.url) {
            WriteDebugLog("StartDownloadThreadProc stored segment %d is another title's", i);
            return false;
        }
    }
    // The media begin exactly behind the head that the data file holds, so
    // no segment's bytes can land on the head.
    const int64_t headSize = StoredHeadSize(data, records.front().beginfileoffset);
    return headSize > 0 && RecordsTileDataFile(config, headSize, data.GetLength64());
}

namespace {

std::atomic<uint32_t> g_previousWorkerWait{5000};

// How long a start waits for another download of its save path to end
// before it gives up with kStopSavePathInUse (shortened by tests). It never
// gives up while an abort's watchdog of this process is pending: an aborted
// download ends, or is abandoned and its save path taken over, by the end
// of its watchdog's wait, so a start right after an Abort always gets the
// save path, whichever of the two waits ends first.
std::atomic<uint32_t> g_savePathWait{5000};
constexpr uint32_t kSavePathPoll = 100;

// The test hook of SetTaskStepHookForTesting; g_hookSet spares the lock when
// there is none.
std::atomic<bool> g_hookSet{false};
std::mutex g_hookMutex;
std::shared_ptr<const TaskStepHook> g_hook;

void ReachStep(TaskStep step, int32_t requestKind = 0) {
    if (!g_hookSet.load(std::memory_order_acquire)) return;
    std::shared_ptr<const TaskStepHook> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook && *hook) (*hook)(step, requestKind);
}

// "Downloading data" goes out at most this often, and at the end of each
// segment.
constexpr uint32_t kProgressInterval = 200;

bool ReportDue(uint32_t& lastReport) {
    const uint32_t now = platform::GetTickCount();
    if (now - lastReport < kProgressInterval) return false;
    lastReport = now;
    return true;
}

// Buffer of the percent-encoded form of a plain link.
constexpr size_t kEncodedLinkBuffer = 1000;
constexpr size_t kOriginalUrlLimit = 999;
constexpr char kSegmentedOriginalUrl[] = "lmvoddownload";

// Keeps the component's own library loaded while the worker runs, so that a
// host that releases every object and unloads the library meanwhile does not
// pull the code from under the thread. The reference is dropped when the
// thread ends (platform/own_module.h).
class ModuleManage {
public:
    void Begin() {
        std::string path = platform::OwnModulePath();
        if (path.empty()) return;
        if (path.size() > 260) path.resize(260);
        WriteDebugLog("ModuleManage LoadLibrary path:%s", path.c_str());
        m_hModule = platform::LoadModuleReference(path);
    }
    void End() {
        if (!m_hModule) return;
        WriteDebugLog("ModuleManage FreeLibrary");
        platform::ReleaseModuleAtThreadExit(m_hModule);
        m_hModule = nullptr;
    }

private:
    void* m_hModule = nullptr;
};

// One run of the worker. Every step that ends the task returns false.
//
// The task's download manager and link parser are its own (made by
// StartDownload). The resume record and the data file are the object's: the
// worker operates on them directly only under the file lock and only while
// it is live (UnderFileLock), so a worker that was abandoned changes, and
// reads, nothing there that its successor uses.
class TaskDriver {
public:
    // info: the start record, taken over; its manager and parser must be set.
    TaskDriver(STRUCTSTARTDOWNLOADINFO&& info, uint32_t threadId)
        : m_info(std::move(info)),
          m_owner(m_info.pOwner),
          m_callBack(m_info.pCallBack),
          m_hWnd(m_info.hWnd),
          m_tid(threadId),
          m_manage(*m_info.pManage),
          m_parser(*m_info.pParser),
          m_config(m_info.pOwner->m_ConfigFile),
          m_data(m_info.pOwner->m_DownloadFile) {}

    void Run();

private:
    // Stages.
    void RunTask();
    void EndAfterUnexpectedError();
    void WaitForPreviousWorker();
    bool StartUp();
    bool DecideResume();
    bool StoredPlanMatches();
    bool TakeStoredPlan();
    bool NewPlanSegmented();
    bool NewPlanPlain();
    void BeginNewPlan(const std::string& originalUrl);
    bool SizeDataFile(int64_t length);
    bool SavePlan();
    bool SegmentLoop();
    bool SegmentLoopInFlight();
    // The request of segment i for its missing bytes, from its record; false
    // when the record is gone (an abandoned worker).
    void FillSegmentRequest(size_t i, const StructDownloadConfigFileData_version2& r, SegmentRequest* request,
                            std::string* plain);
    void Complete();
    void CleanUp();

    // Helpers.
    bool LockSavePath();
    void DiscardWorthlessFiles();
    bool Aborted();
    // For the worker's waits on requests in flight: true when the task was
    // aborted (checked as Aborted does, once the manager has seen the abort)
    // or the worker abandoned, so that no wait outlasts the task.
    bool WaitingEnds() { return !Live() || (m_manage.GetAbort() != 0 && Aborted()); }
    bool RunRequest(void* record, int32_t kind);
    void Progress(uint32_t status, const char* text, int64_t progress = 0, int64_t maximum = 0);
    // "Downloading data" from the worker itself (more than one request in
    // flight), with the speed source of client; never less than shown before.
    void ReportDownloading(int64_t progress, int64_t maximum, CLmHostClientLibrary& client);
    // The stop report; detail says what failed (ILmDownloadStopDetail).
    void Fail(int32_t code, const std::string& text, const StopDetail& detail = StopDetail{});
    void FailClosing(int32_t code, const std::string& text, const StopDetail& detail = StopDetail{});
    // What the last failed request of the task said: the request
    // procedures keep it in the task's manager.
    const StopDetail& RequestFailure() const { return m_manage.GetStopDetail(); }
    // "segment 3 of 40 (address)": a title's segment i (from 0) in a detail.
    std::string SegmentContext(int i, const std::string& plainAddress) const;
    // The detail of a sizing of the data file to length that failed.
    StopDetail SizingFailure(int64_t length) const;
    void CloseFiles();
    bool Live() const { return !platform::IsCurrentThreadAbandoned(); }
    // Runs f under the file lock when the worker is live; false (f not run)
    // when it was abandoned.
    template <typename F>
    bool UnderFileLock(F&& f) {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        if (!Live()) return false;
        f();
        return true;
    }

    STRUCTSTARTDOWNLOADINFO m_info;
    CLmDownload* m_owner;
    ILmDownloadCallBack* m_callBack;
    platform::HWND m_hWnd;
    uint32_t m_tid;
    CLmDownloadManage& m_manage;
    CLmUrlParser& m_parser;
    CLmDownloadConfigFile& m_config;
    CLmDownloadFile& m_data;

    ModuleManage m_module;
    CLmSavePathLock m_saveLock;
    bool m_logOpen = false;
    bool m_filesOpened = false;  // this run opened the object's side files
    // What the side files hold, for a task that fails: the data file held
    // nothing when this run opened it, or this run sized it; the record held
    // nothing when this run opened it; this run saved its plan.
    bool m_dataFresh = false;
    bool m_recordFresh = false;
    bool m_planSaved = false;
    int32_t m_kind = CLmUrlParser::kLinkKindOrdinary;
    bool m_resume = false;
    bool m_done = false;
    int64_t m_total = 0;
    int32_t m_inFlight = 1;  // requests in flight at once (task/in_flight.h)
    int32_t m_sizeError = 0;  // errno of the last sizing that failed
    std::string m_recordPath, m_dataPath, m_logPath;
    platform::SocketLibraryInfo m_socketInfo;
};

void TaskDriver::Run() {
    // The references on the callback and the owner were taken for this
    // worker by StartDownload, before the thread could run: a host that
    // releases the object right after StartDownload returns must not free it
    // under a worker that has not started yet. The worker drops them at its
    // end, in CleanUp, which runs however the task ends.
    try {
        m_module.Begin();
        RunTask();
    } catch (...) {
        EndAfterUnexpectedError();
    }
    CleanUp();
}

void TaskDriver::RunTask() {
    WaitForPreviousWorker();
    WriteDebugLog("StartDownloadThreadProc m_NeedStart");
    if (!m_owner->m_NeedStart.load()) {
        WriteDebugLog("StartDownloadThreadProc m_NeedStart FALSE id:%d", static_cast<int>(m_tid));
        return;
    }
    // A later start made another worker the object's current one while this
    // one waited: this task was aborted, and the later one runs instead.
    if (!m_owner->IsCurrentWorker(m_tid)) {
        WriteDebugLog("StartDownloadThreadProc superseded id:%d", static_cast<int>(m_tid));
        return;
    }
    if (!StartUp() || !DecideResume()) return;
    const bool planned =
        m_resume ? TakeStoredPlan()
                 : (m_kind == CLmUrlParser::kLinkKindSegmented ? NewPlanSegmented() : NewPlanPlain()) && SavePlan();
    if (planned && SegmentLoop()) Complete();
}

// An exception (an allocation failure in the merge, say) ends the task like
// any failure: files closed, the running flag cleared, one stop report; an
// aborted, superseded or abandoned task stays silent as always.
void TaskDriver::EndAfterUnexpectedError() {
    try {
        WriteDebugLog("StartDownloadThreadProc unexpected error id:%d", static_cast<int>(m_tid));
    } catch (...) {
    }
    // Nothing more to report when the task already ended (its stop report,
    // or Abort's, cleared the running flag) or a later start superseded it.
    if (!m_owner->IsCurrentWorker(m_tid) || !m_owner->m_IsRunning.load()) return;
    try {
        FailClosing(kStopInternalError, "Internal error");
    } catch (...) {
        m_owner->ClearRunning(m_tid);
    }
}

void TaskDriver::WaitForPreviousWorker() {
    const uint32_t previous = m_info.dwPrevThreadId;
    if (previous == 0 || previous == m_tid) return;
    platform::ThreadHandle thread = platform::OpenThread(previous);
    if (!thread) return;
    WriteDebugLog("StartDownloadThreadProc WaitForSingleObject WAIT_TIMEOUT");
    if (platform::WaitForThread(thread, g_previousWorkerWait.load()) == platform::kWaitTimeout) {
        WriteDebugLog("StartDownloadThreadProc GetExitCodeThread");
        uint32_t code = 0;
        if (platform::GetExitCodeThread(thread, &code) && code == platform::kStillActive) {
            // The thread cannot be ended from outside here: it is abandoned,
            // which makes it harmless (it can no longer touch the files, the
            // record or the host).
            WriteDebugLog("StartDownloadThreadProc TerminateThread");
            platform::AbandonThread(thread);
        }
    }
    thread.Close();
}

bool TaskDriver::StartUp() {
    WriteDebugLog("StartDownloadThreadProc 重置m_IsAbort ");
    SendResetAbort(m_hWnd, m_owner);
    m_manage.SetAbort(0);
    SendStartCallBackMessage(m_hWnd, m_callBack, m_owner);

    m_recordPath = m_info.strSavePath + ".lmd.cfg";
    m_dataPath = m_info.strSavePath + ".lmd";
    m_logPath = m_info.strSavePath + ".log";

    if (platform::StartupSocketLibrary(platform::kSocketVersion22, &m_socketInfo) != 0) {
        Fail(-20, "WSAStart socket error");
        return false;
    }
    // A folder can never become the finished file: refused before anything
    // is made beside it.
    if (platform::IsFolderPath(m_info.strSavePath)) {
        WriteDebugLog("StartDownloadThreadProc save path %s names a folder, not a file",
                      m_info.strSavePath.c_str());
        Fail(-9, "create file error",
             MakeStopDetail(kStopCauseFile, "the save path " + DetailPiece(m_info.strSavePath) +
                                                " names a folder, not a file"));
        return false;
    }
    if (!LockSavePath()) return false;
    int probed = 0;
    {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        if (!Live()) return false;
        // A record without its data file is worth nothing. It is emptied,
        // which the record check then refuses, rather than deleted, which
        // would give up the lock on it.
        if (!platform::PathExists(m_dataPath)) m_saveLock.EmptyRecord();
        m_recordFresh = m_saveLock.RecordLength() == 0;
        probed = CLmDownloadFile::ProbeSavePath(m_info.strSavePath);
    }
    if (!probed) {
        WriteDebugLog("StartDownloadThreadProc save path %s is a link or not a regular file",
                      m_info.strSavePath.c_str());
        FailClosing(-9, "create file error",
                    MakeStopDetail(kStopCauseFile, "the save path " + DetailPiece(m_info.strSavePath) +
                                                       " is a symbolic link or not a regular file"));
        return false;
    }
    int opened = 0;
    StopDetail why;
    {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        opened = Live() && m_config.Open(m_recordPath);
        if (opened) m_filesOpened = true;
        if (!opened) why = OpenFailureDetail(m_recordPath, m_config.GetLastError(), m_config.GetLastRefusal());
    }
    if (!opened) {
        FailClosing(-8, "Create config file error", why);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        opened = Live() && m_data.Open(m_dataPath);
        if (opened) m_dataFresh = m_data.GetLength64() == 0;
        if (!opened) why = OpenFailureDetail(m_dataPath, m_data.GetLastError(), m_data.GetLastRefusal());
    }
    if (!opened) {
        FailClosing(-9, "create file error", why);
        return false;
    }
    // A link or a foreign file at the log's name stops the download like one
    // at the data file's (the refusal is logged).
    if (!OpenDebugLogFile(m_logPath)) {
        FailClosing(-9, "create file error",
                    MakeStopDetail(kStopCauseFile, "the log file " + DetailPiece(m_logPath) +
                                                       " is a symbolic link or not a file of its own"));
        return false;
    }
    m_logOpen = true;
    m_manage.SetConfigFile(&m_config);
    m_manage.SetDownloadFile(&m_data);
    return !Aborted();
}

bool TaskDriver::DecideResume() {
    Progress(kStatusCheckResume, kTextCheckResume);
    Progress(kStatusCheckConfigFormat, kTextCheckConfigFormat);
    bool breakTrans = false;
    {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        if (Live() && m_config.CheckConfigFile()) {
            const std::string original = m_config.GetOriginalUrl();
            if (original == m_info.strURL || original == kSegmentedOriginalUrl) {
                WriteDebugLog("StartDownloadThreadProc bBreakTrans TRUE");
                breakTrans = true;
            }
        }
    }

    m_parser.Clear();
    m_kind = m_parser.SetUrl(m_info.strURL);
    m_manage.SetLinkKind(m_kind);
    m_manage.SetReConnectNum(3);
    m_inFlight = ReadInFlightSetting();
    WriteDebugLog("StartDownloadThreadProc in flight:%d", m_inFlight);
    m_parser.SetRUVOPort(m_info.nPort);
    m_parser.SetVip(m_info.bVip);

    if (m_kind == CLmUrlParser::kLinkKindSegmented) {
        const char* problem = !m_parser.HasPlayValues()         ? "no play information was given"
                              : !m_parser.HasSegmentList()      ? "the play information has no segment list"
                              : !m_parser.ParserSegmentList()   ? "the segment list cannot be read"
                              : m_parser.GetSegmentCount() <= 0 ? "the segment list has no segment"
                                                                : nullptr;
        if (problem != nullptr) {
            // A list without any segment is refused here too: a plan without
            // segments would never finish.
            FailClosing(-14, "Parser Play file error", MakeStopDetail(kStopCauseInput, problem));
            return false;
        }
        std::string secret;
        const AccessSecretStatus status = ReadAccessSecret(secret);
        if (status != AccessSecretStatus::kOk) {
            WriteDebugLog("StartDownloadThreadProc %s", AccessSecretProblemText(status).c_str());
            FailClosing(kStopAccessSecretError, "Access secret error",
                        MakeStopDetail(kStopCauseInput, AccessSecretProblemText(status)));
            return false;
        }
    } else if (UrlEncodeKeepMarksLength(m_info.strURL) >= kEncodedLinkBuffer) {
        WriteDebugLog("StartDownloadThreadProc link too long: %d encoded bytes",
                      static_cast<int>(UrlEncodeKeepMarksLength(m_info.strURL)));
        FailClosing(kStopLinkTooLong, "Link too long",
                    MakeStopDetail(kStopCauseInput, "the link is " +
                                                        std::to_string(UrlEncodeKeepMarksLength(m_info.strURL)) +
                                                        " characters long once encoded; at most " +
                                                        std::to_string(kOriginalUrlLimit) + " fit"));
        return false;
    }
    if (Aborted()) return false;

    m_resume = false;
    if (breakTrans) {
        Progress(kStatusCheckExpireTime, kTextCheckExpireTime);
        m_resume = StoredPlanMatches();
        if (!m_resume && !Live()) return false;
    }
    return !Aborted();
}

// The stored plan is taken over only when it is really this title's and
// every record is a region the download can go on with.
bool TaskDriver::StoredPlanMatches() {
    bool matches = false;
    std::vector<StructDownloadConfigFileData_version2> records;  // the plain link's, read under the lock
    if (m_kind == CLmUrlParser::kLinkKindSegmented) {
        UnderFileLock([&] { matches = StoredTitlePlanMatches(m_config, m_parser, m_data); });
        return matches;
    }
    UnderFileLock([&] {
        records = m_config.m_DataVec2;
        // A plain link's plan is one record that names this link: the
        // record's address is what the length check and the download use.
        if (records.size() != 1 || records.front().url != m_info.strURL)
            WriteDebugLog("StartDownloadThreadProc stored record names another link");
        else
            matches = RecordsTileDataFile(m_config, 0, m_data.GetLength64());
    });
    if (!matches) return false;
    const int n = static_cast<int>(records.size());
    for (int i = 0; i < n; ++i) {
        const StructDownloadConfigFileData_version2& r = records[static_cast<size_t>(i)];
        HeadRequest request;
        request.address = r.url;
        request.index = i;
        request.manager = &m_manage;
        if (!RunRequest(&request, kRequestHeadProcKind)) return false;
        const auto length = request.responseFields.find("Content-Length");
        if (length == request.responseFields.end() ||
            StringToInt64(length->second.c_str(), 10) != r.totaldownloadbytes)
            return false;
    }
    return true;
}


// The stored plan goes on from what it holds: "Begin download data" with the
// bytes already there.
bool TaskDriver::TakeStoredPlan() {
    int64_t done = 0;
    if (!UnderFileLock([&] {
            m_config.ComputeTotals();
            m_total = m_config.m_nTotalDownloadBytesTotal;
            done = m_config.m_nCurDownloadBytesTotal;
        }))
        return false;
    Progress(kStatusBeginDownload, kTextBeginDownload, done, m_total);
    return true;
}

void TaskDriver::BeginNewPlan(const std::string& originalUrl) {
    Progress(kStatusParseRequestHead, kTextParseRequestHead);
    UnderFileLock([&] {
        m_config.ClearHeadInfo();
        m_config.SetOriginalUrl(originalUrl.substr(0, kOriginalUrlLimit));
        m_config.MakeNewGuid();
        m_config.CleanDataVec2();
    });
}

bool TaskDriver::NewPlanSegmented() {
    const int64_t T = m_parser.GetTotalSize();
    const int n = m_parser.GetSegmentCount();
    // Each segment file's size is a 32-bit field: a list claiming more (or a
    // negative total) is refused before anything is reserved for it.
    if (T < 0 || T > int64_t{n} * int64_t{UINT32_MAX}) {
        WriteDebugLog("StartDownloadThreadProc segment list total %" PRId64 " cannot be %d segments", T, n);
        FailClosing(-14, "Parser Play file error",
                    MakeStopDetail(kStopCauseInput, "the segment list's total of " + std::to_string(T) +
                                                        " bytes cannot be " + std::to_string(n) + " segments"));
        return false;
    }
    Progress(kStatusCreateFile, kTextCreateFile);
    if (!SizeDataFile(T)) {
        FailClosing(-15, "Disk space is not enough:" + std::to_string(T), SizingFailure(T));
        return false;
    }
    Progress(kStatusBeginDownload, kTextBeginDownload, 0, T);
    BeginNewPlan(kSegmentedOriginalUrl);

    auto joined = std::make_unique<CLmMp4Head>();
    std::vector<StructDownloadConfigFileData_version2> records;
    int64_t headBytes = 0;
    // With more than one request in flight the helpers fetch the heads ahead
    // of the merge, each on a connection of its own, with the request bytes
    // the worker would send; the worker still takes them in segment order
    // and reports their progress.
    CLmHostClientLibrary client;
    std::unique_ptr<CLmHeadsAhead> ahead;
    uint32_t lastReport = platform::GetTickCount();
    if (m_inFlight > 1) {
        client.Open();
        client.CreateSpeedSource();
        const std::string userAgent = client.GetUserAgent();
        ahead = std::make_unique<CLmHeadsAhead>(m_manage, m_inFlight, n, [&, userAgent](int k, AheadHead& slot) {
            ReachStep(TaskStep::kRequestQueued, kDownloadMp4HeadProcKind);
            const auto index = static_cast<uint32_t>(k);
            if (!m_parser.GetDownloadURL(index, slot.request.address, slot.plain)) return false;
            m_parser.GetHeadLength(index, slot.helper.headLength);
            slot.helper.userAgent = userAgent;
            if (k > 0) slot.own = std::make_unique<CLmMp4Head>();
            slot.request.index = k;
            slot.request.head = k == 0 ? joined.get() : slot.own.get();
            slot.request.progressMax = T;
            slot.request.manager = &m_manage;
            return true;
        });
    }
    for (int i = 0; i < n; ++i) {
        WriteDebugLog("%s:%d/%d", "Parse Segment", i, n);
        StructDownloadConfigFileData_version2 record;
        m_parser.GetVarid(static_cast<uint32_t>(i), record.url);
        record.taskid = i;
        Mp4HeadRequest request;
        std::string plain;
        std::unique_ptr<CLmMp4Head> segment;
        CLmMp4Head* target = nullptr;
        bool fetched = false;
        StopDetail failure;
        if (ahead) {
            // Reports wait for the head's first bytes, and come at most
            // every 200 ms, as one request at a time gives them.
            AheadHead* const taken = ahead->Take(i, [&](int64_t received) {
                if (WaitingEnds()) return false;
                if (received > 0 && ReportDue(lastReport)) ReportDownloading(headBytes + received, T, client);
                return true;
            });
            if (taken == nullptr) return false;
            // A helper's exception fails the task as the worker's own would.
            if (taken->error) std::rethrow_exception(taken->error);
            AheadHead& slot = *taken;
            if (slot.request.address.empty()) {
                FailClosing(-19, "Download mp4 head error",
                            MakeStopDetail(kStopCauseInput, "segment " + std::to_string(i + 1) + " of " +
                                                                std::to_string(n) + ": its address cannot be made"));
                return false;
            }
            plain = slot.plain;
            m_manage.SetCurrentAddress(plain);
            target = slot.request.head;
            segment = std::move(slot.own);
            fetched = slot.result == 1;
            failure = slot.helper.failure;
            if (fetched && ReportDue(lastReport))
                ReportDownloading(headBytes + slot.helper.received.load(), T, client);
            ahead->Release(i);
        } else {
            if (!m_parser.GetDownloadURL(static_cast<uint32_t>(i), request.address, plain)) {
                FailClosing(-19, "Download mp4 head error",
                            MakeStopDetail(kStopCauseInput, "segment " + std::to_string(i + 1) + " of " +
                                                                std::to_string(n) + ": its address cannot be made"));
                return false;
            }
            m_manage.SetCurrentAddress(plain);
            if (i > 0) segment = std::make_unique<CLmMp4Head>();
            target = i == 0 ? joined.get() : segment.get();
            request.index = i;
            request.head = target;
            request.progressStart = headBytes;
            request.progressMax = T;
            request.manager = &m_manage;
            std::string headLength;
            m_parser.GetHeadLength(static_cast<uint32_t>(i), headLength);
            m_manage.SetHeadLength(headLength);
            fetched = RunRequest(&request, kDownloadMp4HeadProcKind);
            if (!fetched) failure = RequestFailure();
        }
        if (!fetched) {
            if (Aborted()) return false;
            FailClosing(-19, "Download mp4 head error", InContext(SegmentContext(i, plain), failure));
            return false;
        }
        // The merge checks every later head; segment 0's own head gets the
        // same checks here, so that a title of one segment is no exception.
        if (i == 0 && !joined->CheckSegment()) {
            WriteDebugLog("StartDownloadThreadProc segment 0 head refused: %s", joined->GetLastError().c_str());
            FailClosing(-19, "Download mp4 head error",
                        MakeStopDetail(kStopCauseMedia, SegmentContext(i, plain) + ": its MP4 head is refused: " +
                                                            DetailPiece(joined->GetLastError())));
            return false;
        }
        const int64_t h = static_cast<int64_t>(target->GetHeadSize());
        const int64_t f = static_cast<int64_t>(target->GetFileSize());
        if (i > 0) ReachStep(TaskStep::kMergeSegment);
        if (i > 0 && !joined->MergeSegment(segment.get())) {
            // A head that does not describe every segment would make an
            // unplayable file.
            WriteDebugLog("StartDownloadThreadProc MergeSegment %d failed: %s", i,
                          joined->GetLastError().c_str());
            FailClosing(-19, "Download mp4 head error",
                        MakeStopDetail(kStopCauseMedia, SegmentContext(i, plain) +
                                                            ": its MP4 head cannot be merged with the others: " +
                                                            DetailPiece(joined->GetLastError())));
            return false;
        }
        record.curdownloadbytes = h;
        record.totaldownloadbytes = f;
        records.push_back(std::move(record));
        headBytes += h;
    }
    ahead.reset();

    const int64_t H = static_cast<int64_t>(joined->GetHeadSize());
    const int64_t F = static_cast<int64_t>(joined->GetFileSize());
    // Every segment's head lies within its file and the regions end where
    // the merged file does; a plan that does not add up is never sized.
    bool fits = H > 0 && F >= H;
    int64_t offset = H;
    for (StructDownloadConfigFileData_version2& r : records) {
        if (r.curdownloadbytes > r.totaldownloadbytes) fits = false;
        r.beginfileoffset = offset;
        r.curfileoffset = offset;
        r.endfileoffset = offset + r.totaldownloadbytes - r.curdownloadbytes;
        offset = r.endfileoffset;
    }
    if (!fits || offset != F) {
        WriteDebugLog("StartDownloadThreadProc plan does not add up: headsize:%" PRId64 " filesize:%" PRId64
                      " end:%" PRId64,
                      H, F, offset);
        FailClosing(-19, "Download mp4 head error",
                    MakeStopDetail(kStopCauseMedia, "the segments' heads do not add up: joined head " +
                                                        std::to_string(H) + " bytes, file " + std::to_string(F) +
                                                        " bytes, media ending at " + std::to_string(offset)));
        return false;
    }
    UnderFileLock([&] { m_config.m_DataVec2 = std::move(records); });
    Progress(kStatusCreateFile, kTextCreateFile);
    if (!SizeDataFile(F)) {
        FailClosing(-15, "Disk space is not enough:" + std::to_string(F), SizingFailure(F));
        return false;
    }
    std::vector<uint8_t> head;
    bool written = false;
    StopDetail why = MakeStopDetail(kStopCauseMedia, "the joined MP4 head of " + std::to_string(H) +
                                                         " bytes cannot be built");
    ReachStep(TaskStep::kBuildHead);
    if (H > 0 && H <= INT32_MAX && joined->BuildHead()) {
        ReachStep(TaskStep::kHeadBuffer);
        head.resize(static_cast<size_t>(H));
        if (joined->ReadHead(head.data(), H)) {
            {
                std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
                if (Live()) m_data.Seek(0);
            }
            const WriteFileRecord write{head.data(), static_cast<int32_t>(H), m_owner, 0, 0};
            written = SendWriteFile(m_hWnd, &m_data, write) != 0;
            why = FileFailureDetail(write.error, "writing the joined head of " + std::to_string(H) + " bytes to " +
                                                     DetailPiece(m_dataPath));
        }
    }
    if (!written) {
        FailClosing(-21, "Write file error", why);
        return false;
    }
    WriteDebugLog("real headsize:%" PRId64 " filesize:%" PRId64, H, F);
    return true;
}

bool TaskDriver::NewPlanPlain() {
    BeginNewPlan(m_info.strURL);
    StructDownloadConfigFileData_version2 record;
    record.url = m_info.strURL;
    record.taskid = 0;
    HeadRequest request;
    request.address = m_info.strURL;
    request.index = 0;
    request.manager = &m_manage;
    if (!RunRequest(&request, kRequestHeadProcKind)) {
        if (Aborted()) return false;
        FailClosing(-18, "Download request head error", RequestFailure());
        return false;
    }
    // Without a length that reads as a decimal number the plan would be an
    // empty file, finished at once as a success: refused like a failed head.
    const auto length = request.responseFields.find("Content-Length");
    if (length == request.responseFields.end() || length->second.empty() ||
        length->second.find_first_not_of("0123456789") != std::string::npos) {
        WriteDebugLog("StartDownloadThreadProc no usable Content-Length in the head error");
        FailClosing(-18, "Download request head error",
                    MakeStopDetail(kStopCauseAnswer,
                                   "the answer for " + DetailPiece(m_info.strURL) + " has " +
                                       (length == request.responseFields.end()
                                            ? std::string("no Content-Length")
                                            : "no usable Content-Length (" + DetailPiece(length->second) + ")")));
        return false;
    }
    const int64_t L = StringToInt64(length->second.c_str(), 10);
    record.totaldownloadbytes = L;
    record.endfileoffset = L;
    UnderFileLock([&] { m_config.m_DataVec2.push_back(std::move(record)); });
    Progress(kStatusCreateFile, kTextCreateFile);
    if (!SizeDataFile(L)) {
        FailClosing(-15, "Disk space is not enough:" + std::to_string(L), SizingFailure(L));
        return false;
    }
    Progress(kStatusBeginDownload, kTextBeginDownload, 0, L);
    return true;
}

bool TaskDriver::SizeDataFile(int64_t length) {
    // The record on disk goes before the bytes it describes: sizing empties
    // the data file, and a record left beside it (a kill before the new
    // plan is saved) could otherwise pass every check of a later start,
    // the new plan's head and length being the old one's, and resume onto
    // bytes that are no longer there. An empty record is refused.
    bool emptied = false;
    {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        emptied = Live() && m_saveLock.EmptyRecord() != 0;
        if (!emptied) m_sizeError = errno;
    }
    if (!emptied) {
        WriteDebugLog("StartDownloadThreadProc the old record cannot be emptied errorcode:%d", m_sizeError);
        return false;
    }
    m_dataFresh = true;  // whatever it held is gone from here on
    const FullFileRecord record{length, m_owner, 0};
    const bool sized = SendFullFile(m_hWnd, &m_data, record) != 0;
    m_sizeError = record.error;
    return sized;
}

StopDetail TaskDriver::SizingFailure(int64_t length) const {
    return FileFailureDetail(m_sizeError, "reserving " + std::to_string(length) + " bytes for " + DetailPiece(m_dataPath));
}

std::string TaskDriver::SegmentContext(int i, const std::string& plainAddress) const {
    return "segment " + std::to_string(i + 1) + " of " + std::to_string(m_parser.GetSegmentCount()) + " (" +
           DetailPiece(plainAddress) + ")";
}

bool TaskDriver::SavePlan() {
    if (Aborted()) return false;
    ReachStep(TaskStep::kPlanSave);
    const bool saved = SendSaveConfigFile(m_hWnd, &m_config) != 0;
    return UnderFileLock([&] {
        m_config.ComputeTotals();
        m_total = m_config.m_nTotalDownloadBytesTotal;
        m_planSaved = saved;
    });
}

bool TaskDriver::SegmentLoop() {
    if (Aborted()) return false;
    m_manage.SetReConnectNum(1);
    if (m_inFlight > 1) return SegmentLoopInFlight();
    size_t count = 0;
    if (!UnderFileLock([&] { count = m_config.m_DataVec2.size(); })) return false;
    for (size_t i = 0; i < count; ++i) {
        std::string headLength;
        m_parser.GetHeadLength(static_cast<uint32_t>(i), headLength);
        m_manage.SetHeadLength(headLength);
        for (int attempt = 1; attempt <= 3; ++attempt) {
            WriteDebugLog("StartDownloadThreadProc  Download segment try:%d", attempt);
            StructDownloadConfigFileData_version2 r;
            bool present = false;
            UnderFileLock([&] {
                present = i < m_config.m_DataVec2.size();
                if (present) r = m_config.m_DataVec2[i];
            });
            if (!present) return false;  // only an abandoned worker finds no record here
            SegmentRequest request;
            std::string plain;
            FillSegmentRequest(i, r, &request, &plain);
            if (m_kind == CLmUrlParser::kLinkKindSegmented) m_manage.SetCurrentAddress(plain);
            if (RunRequest(&request, kDownloadSegmentProcKind)) {
                if (i + 1 == count) {
                    WriteDebugLog("Download is OK");
                    m_done = true;
                }
                break;
            }
            if (Aborted()) return false;
            if (attempt == 3) {
                // A title names the segment; a plain link is one piece.
                FailClosing(-16, "Download segment error",
                            m_kind == CLmUrlParser::kLinkKindSegmented
                                ? InContext(SegmentContext(static_cast<int>(i), plain), RequestFailure())
                                : RequestFailure());
                return false;
            }
        }
    }
    return true;
}

void TaskDriver::FillSegmentRequest(size_t i, const StructDownloadConfigFileData_version2& r,
                                    SegmentRequest* request, std::string* plain) {
    if (m_kind == CLmUrlParser::kLinkKindSegmented) {
        m_parser.GetDownloadURL(static_cast<uint32_t>(i), request->address, *plain);
    } else {
        char encoded[kEncodedLinkBuffer] = {};
        UrlEncodeKeepMarks(r.url, encoded, sizeof encoded);
        request->address = encoded;
    }
    CopyRecordCounters(r, static_cast<int32_t>(i), request);
    request->manager = &m_manage;
}

// The segment loop with more than one request in flight: up to m_inFlight
// segments' media requests at once on the helpers, each attempt asking for
// what its record still lacks, as one at a time would. Every piece reaches
// the data file through the window at its own offset, and the record is
// advanced and saved after each write, so a stop at any moment leaves a
// record that resumes to the same file. Each segment keeps its three
// attempts; the first that fails all three ends the task.
bool TaskDriver::SegmentLoopInFlight() {
    size_t count = 0;
    int64_t done = 0;
    if (!UnderFileLock([&] {
            count = m_config.m_DataVec2.size();
            done = m_config.m_nCurDownloadBytesTotal;
        }))
        return false;
    CLmHostClientLibrary client;
    client.Open();
    client.CreateSpeedSource();
    const std::string userAgent = client.GetUserAgent();
    CLmSegmentsInFlight flight(m_manage, m_inFlight);
    std::vector<int> attempts(count, 0);
    std::vector<std::string> plains(count);
    std::vector<StopDetail> writeFailures(count);
    size_t next = 0;
    size_t finished = 0;
    int active = 0;
    // "Downloading data" goes out once bytes of this phase arrived, at most
    // every 200 ms and at the end of each segment, as one at a time gives it.
    uint32_t lastReport = platform::GetTickCount();
    const int64_t phaseStart = done;
    auto reportDue = [&](int64_t ahead) { return (done > phaseStart || ahead > 0) && ReportDue(lastReport); };

    // One more attempt of segment i; false when it cannot start.
    auto start = [&](size_t i) -> bool {
        ++attempts[i];
        WriteDebugLog("StartDownloadThreadProc  Download segment try:%d", attempts[i]);
        StructDownloadConfigFileData_version2 r;
        bool present = false;
        UnderFileLock([&] {
            present = i < m_config.m_DataVec2.size();
            if (present) r = m_config.m_DataVec2[i];
        });
        if (!present) return false;
        SegmentRequest request;
        FillSegmentRequest(i, r, &request, &plains[i]);
        std::string headLength;
        m_parser.GetHeadLength(static_cast<uint32_t>(i), headLength);
        writeFailures[i] = StopDetail{};
        ReachStep(TaskStep::kRequestQueued, kDownloadSegmentProcKind);
        if (!flight.Start(request, headLength, userAgent)) return false;
        ++active;
        return true;
    };
    auto failed = [&](size_t i, const StopDetail& why) {
        FailClosing(-16, "Download segment error",
                    m_kind == CLmUrlParser::kLinkKindSegmented
                        ? InContext(SegmentContext(static_cast<int>(i), plains[i]), why)
                        : why);
        return false;
    };

    for (;;) {
        while (active < m_inFlight && next < count) {
            const size_t i = next++;
            bool complete = false;
            StructDownloadConfigFileData_version2 r;
            UnderFileLock([&] {
                r = m_config.m_DataVec2[i];
                complete = r.curfileoffset == r.endfileoffset && r.curdownloadbytes == r.totaldownloadbytes;
            });
            if (complete) {
                // Its lines in the log as one at a time writes them: the try
                // line and the request, which ends at once.
                WriteDebugLog("StartDownloadThreadProc  Download segment try:%d", 1);
                SegmentRequest request;
                FillSegmentRequest(i, r, &request, &plains[i]);
                RunRequest(&request, kDownloadSegmentProcKind);
                ++finished;
                continue;
            }
            if (!start(i)) return Live() ? failed(i, StopDetail{}) : false;
        }
        if (active == 0) break;
        if (WaitingEnds()) return false;
        SegmentEvent event;
        if (!flight.Next(&event, 200)) {
            const int64_t ahead = flight.ReceivedAhead();
            if (reportDue(ahead)) ReportDownloading(done + ahead, m_total, client);
            continue;
        }
        const auto i = static_cast<size_t>(event.index);
        if (event.kind == SegmentEvent::kPiece) {
            const int64_t offset = event.after.curfileoffset - event.length;
            WriteFileRecord write;
            write.buffer = event.data.get();
            write.length = event.length;
            write.owner = m_owner;
            write.offset = offset;
            const bool written = writeFailures[i].Empty() && SendWriteFile(m_hWnd, &m_data, write) != 0;
            if (written) {
                int64_t before = 0;
                bool updated = false;
                UnderFileLock([&] {
                    before = m_config.m_DataVec2[i].curdownloadbytes;
                    updated = m_config.UpdateDataRecord(ToConfigRecord(event.after)) != 0;
                    done += event.after.curdownloadbytes - before;
                    m_config.m_nCurDownloadBytesTotal = done;
                });
                if (updated) SendSaveConfigFile(m_hWnd, &m_config);
                if (m_kind == CLmUrlParser::kLinkKindSegmented) m_manage.SetCurrentAddress(plains[i]);
            } else if (writeFailures[i].Empty()) {
                writeFailures[i] = FileFailureDetail(write.error, "writing " + std::to_string(event.length) +
                                                                      " bytes at offset " + std::to_string(offset) +
                                                                      " of " + DetailPiece(m_dataPath));
            }
            flight.Done(event, !written);
            // After the piece is done with: the bytes it brought count once.
            if (written) {
                const int64_t ahead = flight.ReceivedAhead();
                if (reportDue(ahead)) ReportDownloading(done + ahead, m_total, client);
            }
            continue;
        }
        --active;
        // A helper's exception fails the task as the worker's own would.
        if (event.error) std::rethrow_exception(event.error);
        int32_t result = event.result;
        if (result == 1 && !writeFailures[i].Empty()) result = 2;
        if (result == 1) {
            ReportDownloading(done + flight.ReceivedAhead(), m_total, client);
            if (++finished == count) {
                WriteDebugLog("Download is OK");
                m_done = true;
            }
            continue;
        }
        if (Aborted()) return false;
        const StopDetail why = writeFailures[i].Empty() ? flight.Failure(event.index) : writeFailures[i];
        if (attempts[i] >= 3) return failed(i, why);
        if (!start(i)) return Live() ? failed(i, why) : false;
    }
    if (finished == count && count > 0 && !m_done) {
        WriteDebugLog("Download is OK");
        m_done = true;
    }
    return true;
}

void TaskDriver::ReportDownloading(int64_t progress, int64_t maximum, CLmHostClientLibrary& client) {
    SendSpeedProgressCallBackMessage(m_hWnd, m_callBack, m_owner, m_manage.ProgressToShow(progress), maximum,
                                     kStatusDownloading, kTextDownloading, client.GetSpeedSourceSlot(),
                                     m_manage.GetCurrentAddress());
}

void TaskDriver::Complete() {
    if (Aborted()) return;
    CloseFiles();
    if (!m_done) {
        // Only a plan without records comes here; such a plan is refused
        // before it is made, so this is a last guard against a silent end.
        Fail(-14, "Parser Play file error");
        return;
    }
    int moved = 0;
    int moveError = 0;
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
        if (!Live()) return;
        // The data moves first and the record goes only after the move
        // succeeded, so that a failed move leaves both for a later start.
        // Nothing at the save path is deleted first: the rename replaces it
        // in one step (a link there itself, never its target), and a rename
        // that fails leaves the earlier file where it was.
        // Only the partial file this download wrote moves, and only the
        // record it holds goes: a file that took either name meanwhile stays.
        replaced = !m_data.NamesOwnFile();
        moved = !replaced && m_data.MoveTo(m_info.strSavePath);
        if (moved && m_saveLock.NamesLockedRecord(m_recordPath)) m_config.Delete();
        moveError = m_data.GetLastError();
    }
    if (replaced) {
        WriteDebugLog("StartDownloadThreadProc %s is not the file this download wrote", m_dataPath.c_str());
        Fail(kStopMoveFileError, "Move file error",
             MakeStopDetail(kStopCauseFile, "the partial file " + DetailPiece(m_dataPath) +
                                                " is no longer the file this download wrote; nothing was moved"));
        return;
    }
    if (!moved) {
        WriteDebugLog("StartDownloadThreadProc MoveTo %s failed", m_info.strSavePath.c_str());
        Fail(kStopMoveFileError, "Move file error",
             FileFailureDetail(moveError, "moving " + DetailPiece(m_dataPath) + " onto " +
                                              DetailPiece(m_info.strSavePath)));
        return;
    }
    m_saveLock.Release();  // nothing of the save path is touched after this
    Progress(kStatusEndDownload, kTextEndDownload, m_total, m_total);
    m_owner->ClearRunning(m_tid);
    SendStopCallBackMessage(m_hWnd, m_callBack, m_owner, 0, "Download successfully");
    if (m_socketInfo.wVersion != platform::kSocketVersion22) platform::CleanupSocketLibrary();
}

// Runs on every end of the task, also after an unexpected error; nothing in
// it throws.
void TaskDriver::CleanUp() {
    // A task that ends without closing the side files (an abort that came
    // before or while they were opened, an exception after the task's own
    // end) closes them here: Abort may have closed them before they were
    // open. Nothing of them is held once the worker is gone.
    if (m_filesOpened) {
        try {
            CloseFiles();
        } catch (...) {
        }
    }
    m_saveLock.Release();
    if (m_logOpen) CloseDebugLogFile(m_tid);
    m_owner->Release();
    if (m_callBack) m_callBack->Release();
    try {
        m_module.End();
    } catch (...) {
    }
}

bool TaskDriver::Aborted() {
    if (!SendQueryAbort(m_hWnd, m_owner)) return false;
    WriteDebugLog("StartDownloadThreadProc ABORT id:%d", static_cast<int>(m_tid));
    return true;
}

bool TaskDriver::RunRequest(void* record, int32_t kind) {
    m_manage.ClearDownloadProc();
    m_manage.AddDownloadProc(record, kind);
    ReachStep(TaskStep::kRequestQueued, kind);
    const bool ok = m_manage.StartDownload() == 1;
    m_manage.ClearDownloadProc();
    return ok;
}

void TaskDriver::Progress(uint32_t status, const char* text, int64_t progress, int64_t maximum) {
    SendProgressCallBackMessage(m_hWnd, m_callBack, m_owner, progress, maximum, status, text);
}

void TaskDriver::Fail(int32_t code, const std::string& text, const StopDetail& detail) {
    // The save path is free once the host hears of the end, so a start made
    // from within OnStopBinding finds it so.
    m_saveLock.Release();
    m_owner->ClearRunning(m_tid);
    SendStopCallBackMessage(m_hWnd, m_callBack, m_owner, code, text, detail);
}

void TaskDriver::FailClosing(int32_t code, const std::string& text, const StopDetail& detail) {
    CloseFiles();
    DiscardWorthlessFiles();
    Fail(code, text, detail);
}

// The save path is locked before any file there is opened, sized or
// deleted. A download that holds it is waited for a while (one that was
// aborted is about to end), then the start gives up with its own code; so
// does a start whose save path clashes with another running download's
// files, at once. A download that finishes while this start waits has made
// the file this one would replace: the start then gives up too, rather than
// replace a finished file that it never saw (a failed or aborted download
// leaves at most an empty file at the save path).
bool TaskDriver::LockSavePath() {
    const uint32_t start = platform::GetTickCount();
    bool waited = false;
    platform::FileIdentity before, found;  // at the save path when the wait began
    bool beforeThere = false;
    for (;;) {
        // Read before the attempt: a watchdog that is over by then has let
        // its worker's save path go before the attempt looks.
        const bool abortEnding = CLmDownloadManage::WatchdogsPending();
        CLmSavePathLock::Result result = CLmSavePathLock::kInUse;
        int64_t length = 0;
        bool there = false;
        {
            std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
            if (!Live()) return false;
            there = platform::GetPathIdentity(m_info.strSavePath, &found, &length);
            result = m_saveLock.Lock(m_recordPath);
        }
        if (result == CLmSavePathLock::kInUse && !waited) {
            waited = true;
            before = found;
            beforeThere = there;
        }
        if (result == CLmSavePathLock::kLocked && waited && there && length > 0 && (!beforeThere || found != before)) {
            {
                // The record the lock made again after the finished download
                // deleted its own is worth nothing.
                std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
                if (Live() && m_saveLock.RecordLength() == 0 && m_saveLock.NamesLockedRecord(m_recordPath))
                    platform::RemoveFile(m_recordPath);
            }
            m_saveLock.Release();
            WriteDebugLog("StartDownloadThreadProc save path %s was finished by another download meanwhile",
                          m_info.strSavePath.c_str());
            Fail(kStopSavePathInUse, "Save path in use",
                 MakeStopDetail(kStopCauseFile, "another download finished " + DetailPiece(m_info.strSavePath) +
                                                    " while this one waited for it; start again to replace it"));
            return false;
        }
        if (result == CLmSavePathLock::kLocked) return true;
        if (result == CLmSavePathLock::kClash) {
            Fail(kStopSavePathInUse, "Save path in use",
                 MakeStopDetail(kStopCauseFile, m_saveLock.DescribeClash(m_info.strSavePath)));
            return false;
        }
        if (result == CLmSavePathLock::kRefused) {
            Fail(-8, "Create config file error",
                 OpenFailureDetail(m_recordPath, m_saveLock.GetLastError(), m_saveLock.GetLastRefusal()));
            return false;
        }
        if (!abortEnding && platform::GetTickCount() - start >= g_savePathWait.load()) {
            WriteDebugLog("StartDownloadThreadProc save path %s is in use by another download",
                          m_info.strSavePath.c_str());
            Fail(kStopSavePathInUse, "Save path in use",
                 MakeStopDetail(kStopCauseFile, "another download holds the save path " +
                                                    DetailPiece(m_info.strSavePath) + " (its resume record " +
                                                    DetailPiece(m_recordPath) + " is locked)"));
            return false;
        }
        if (Aborted()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSavePathPoll));
    }
}

// A task that fails leaves nothing behind that is worth nothing: before its
// plan was saved, a data file that this run created or sized (an empty file,
// or the reservation for a whole title) goes with its record, and a record
// that held nothing when this run began goes. A saved plan stays with its
// data file, media bytes or none: a later start takes it over (a title's
// without asking every head again). What an earlier run stored stays too.
void TaskDriver::DiscardWorthlessFiles() {
    std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
    if (!Live() || !m_saveLock.IsLocked()) return;
    const bool dataWorthless = m_dataFresh && !m_planSaved;
    const bool recordWorthless = dataWorthless || (m_recordFresh && !m_planSaved);
    // Only the files this download made and still holds are deleted.
    const bool dataRemoved = dataWorthless && m_data.NamesOwnFile() && platform::RemoveFile(m_dataPath);
    const bool recordRemoved =
        recordWorthless && m_saveLock.NamesLockedRecord(m_recordPath) && platform::RemoveFile(m_recordPath);
    if (dataWorthless || recordWorthless)
        WriteDebugLog("StartDownloadThreadProc nothing stored: data file %s, record %s",
                      dataRemoved ? "removed" : "kept", recordRemoved ? "removed" : "kept");
}

void TaskDriver::CloseFiles() {
    std::lock_guard<std::mutex> lock(m_manage.GetFileLock());
    if (!Live()) return;
    m_data.Close();
    m_config.Close();
}

}  // namespace

void SetPreviousWorkerWaitForTesting(uint32_t milliseconds) { g_previousWorkerWait.store(milliseconds); }

void SetSavePathWaitForTesting(uint32_t milliseconds) { g_savePathWait.store(milliseconds); }

void SetTaskStepHookForTesting(TaskStepHook hook) {
    auto shared = hook ? std::make_shared<const TaskStepHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(shared);
    g_hookSet.store(g_hook != nullptr, std::memory_order_release);
}

uint32_t StartDownloadThreadProc(void* argument) {
    const uint32_t tid = platform::GetCurrentThreadId();
    if (!argument) {
        WriteDebugLog("StartDownloadThreadProc pStructStartDownloadInfo 指针无效 id:%d",
                      static_cast<int>(tid));
        return 0;
    }
    // The record is taken over without a copy that could fail; from here the
    // driver runs, and its clean-up runs however the task ends.
    std::unique_ptr<STRUCTSTARTDOWNLOADINFO> passed(static_cast<STRUCTSTARTDOWNLOADINFO*>(argument));
    TaskDriver driver(std::move(*passed), tid);
    passed.reset();
    try {
        WriteDebugLog("StartDownloadThreadProc STRUCTSTARTDOWNLOADINFO 赋值 id:%d", static_cast<int>(tid));
    } catch (...) {
    }
    driver.Run();
    return 0;
}

}  // namespace lmvod
