// lmvod-download: downloads links with the download component, the way any
// host does it: the library loaded at run time, one download object per
// link made through its class object, and every object's messages
// dispatched from this program's one poll() loop on its one thread. Several
// links run -j at a time. Ctrl-C or SIGTERM suspends every running download;
// the same command run again resumes them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "component.h"
#include "host_system.h"
#include "options.h"
#include "outcome.h"
#include "play_info.h"
#include "progress.h"

#ifndef LMVOD_CLI_VERSION
#define LMVOD_CLI_VERSION "0"
#endif

namespace lmvod::cli {

namespace {

constexpr char kProgram[] = "lmvod-download";

// The first block fits a 24-line terminal; the reference follows it (and is
// the manual page lmvod-download(1)).
constexpr char kUsage[] = R"(Usage: lmvod-download [OPTION]... LINK [SAVE_PATH] [LINK [SAVE_PATH]]...
       lmvod-download [OPTION]... -i FILE
Downloads plain links and segmented titles through the local accelerator.

  -o, --output FILE      save the LINK (the next one without a name) as FILE
  -C, --directory DIR    save into DIR
  -i, --input-file FILE  links from FILE, one a line (- for standard input)
  -j, --jobs N           N downloads at once (default 1)
      --play-info SRC    play information of a segmented title (URL or file)
      --port N           the accelerator's port on 127.0.0.1
      --limit-rate RATE  at most RATE bytes/s per download (500K, 2M)
  -c, --continue         skip links whose file is already complete (its size)
  -q, --quiet            errors only
  -V, --version          versions of this program and of the component
  -h, --help             this text, then the full reference

Without SAVE_PATH the name comes from the link. Ctrl-C suspends; the same
command resumes. Exit status 0 when every download finished.
  lmvod-download --port 36655 http://127.0.0.1:33579/movie.mp4
  lmvod-download -j 2 -i links.txt -C ~/Videos
)";

constexpr char kReference[] = R"(
Reference (also: man lmvod-download)

LINK is a plain link (http:// or https://host[:port]/path), fetched as one
file, or a segmented title (lmvoddownload://TITLE), whose segments are
fetched and joined into one MP4 file. A title needs its play information:
the play service's JSON, fetched from an http:// URL or read from a file
(members server_host, server_time_oadate or server_time, bwtype,
segment_list, type, vvid, k, vipchannel).

A plain link's own server is asked for the file's size; the accelerator
then fetches the link as given. https:// links go over TLS, checked against
the system's certificates and the link's host name; a private server's CA
is added with LMVOD_CA_FILE (or CAFile in the [Network] section of
LmVodDownload.ini beside this program). Redirects (301, 302, 303, 307, 308)
are followed, up to 5, between http and https too. The host may be a name,
an IPv4 address or an IPv6 address in brackets: http://[::1]:8080/movie.mp4.
A #fragment is not sent. A port outside 1-65535, user:password@, another
scheme or no path after the host is refused before any request.

Save paths: a word without "://" after a LINK is its SAVE_PATH; -o FILE and
--play-info SRC go, in order, to the links that have none. Without one, a
plain link is saved under the last part of its path (decoded) and a title
as TITLE.mp4. -C DIR puts relative save paths into DIR. A save path that
is a folder, "-", a device, holds "://" or is not UTF-8 text is refused
before anything starts: the component needs a regular file it can seek in;
so are two links into one file, however spelled, and a save path that is
another link's SAVE_PATH.lmd or SAVE_PATH.lmd.cfg. Short options combine
(-qc). -C - is refused: to resume, run the same command again. -c skips a
file of the link's size (asked first); any other file at the save path is
fetched again.

Input file (-i): one link a line, "#" starts a comment:
  LINK [SAVE_PATH] [out=SAVE_PATH] [play-info=SRC]
an indented line "out=NAME" or "play-info=SRC" adds to the link above it.
One LINK a line; a save path must stay inside the save folder (no leading
"/", no ".."); a line may be up to 64 KiB.

While a download runs, the file grows as SAVE_PATH.lmd beside its resume
record SAVE_PATH.lmd.cfg. Ctrl-C (or SIGTERM) suspends every running
download and keeps both; running the same command again continues where each
stopped and fetches only the missing bytes ("resuming: ... kept"). A partial
file of another link is started over. A run that fails or is interrupted
before it stored anything removes the empty files it made. On success only
SAVE_PATH remains.

Progress goes to standard error. On a terminal: one line per running
download, redrawn in place (its stage: checking, heads 12/40, allocating,
downloading), and a total line with several downloads. Otherwise a line per
stage and per tenth of each download. The end of each download gives its
size, time and average speed; with several downloads a summary follows.

--limit-rate RATE holds each download to RATE bytes per second (K, M, G:
1024, 1024^2, 1024^3); the component paces its receiving (the setting
LMVOD_LIMIT_RATE, which this option sets for its downloads).

A failure is one line with the reason, from the component's stop cause
(no such file on the link's server, HTTP 404; the link's server refused the
connection; ...), and the component's code, and under it, indented, the
component's word on what failed, such as
  404 Not Found from 127.0.0.1:8080 for /movie.mp4
  connection refused by 127.0.0.1:35629
A request the component tries again shows while it runs:
  connection refused by 127.0.0.1:35629; trying again (attempt 2 of 3)
Text from outside (links, names, list lines) is shown with control
characters escaped as \xNN.

Exit status (with several downloads: the first in the list that failed):
  0    every file is complete
  1    a download failed (the reason and the component's code are shown)
  2    wrong command line, save path or play information
  3    the component library could not be loaded or could not start
  4    the accelerator is not running or does not answer
  5    not enough free disk space (the space needed is shown)
  6    a file or folder could not be made, written or moved
  7    another download into the same save path (or into one of its
       side files, or with this one as its side file) is running
  130  interrupted by Ctrl-C (143: by SIGTERM); run the same command to resume

Environment:
  LMVOD_ACCESS_SECRET     the content network's access secret (segmented
                          titles); the accelerator must use the same
  LMVOD_DOWNLOAD_LIBRARY  path of the component's library to use instead of the
                          one beside this program or in its installation's lib
                          folder (liblmvoddownload.so; on Windows
                          lmvoddownload.dll, or the word "registered" for the
                          class registered with regsvr32 only)
  LMVOD_LIMIT_RATE        a rate limit for every download (--limit-rate wins)
  LMVOD_CA_FILE           a PEM file of further CA certificates for https://
                          links (also: [Network] CAFile in LmVodDownload.ini);
                          one that cannot be read is a warning

Examples:
  lmvod-download --port 36655 http://127.0.0.1:33579/movie.mp4 movie.mp4
  lmvod-download --play-info http://127.0.0.1:42315/play/demo lmvoddownload://demo
  lmvod-download -q --play-info demo.json -o ~/Videos/demo.mp4 lmvoddownload://demo
  lmvod-download -j 4 -C downloads -i links.txt --limit-rate 2M
)";

using host::FileSize;
using host::Listening;
using host::OtherThreads;
using host::TickCount;

bool IsRegularFile(const std::string& path) { return host::KindOf(path) == host::PathKind::kRegular; }

// Texts from outside (links, names, list lines) are shown escaped.
void Complain(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, Printable(text).c_str()); }

class Runner;
struct Download;

// Receives one download object's callbacks on this thread. It answers the
// 64-bit progress interface, so titles and files of 4 GiB or more show true
// counts; OnProgress stays for a library that does not ask for it.
class HostCallBack final : public ILmDownloadCallBack2 {
public:
    HostCallBack(Runner& runner, Download& download) : m_runner(runner), m_download(download) {}

    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_ILmDownloadCallBack || iid == IID_ILmDownloadCallBack2) {
            *object = static_cast<ILmDownloadCallBack2*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The program holds one reference for the run; a running download's
    // worker holds another until it ends, shortly after its stop report.
    // The object is freed only once the workers' references are back.
    ULONG AddRef() override { return static_cast<ULONG>(++m_references); }
    ULONG Release() override { return static_cast<ULONG>(--m_references); }
    bool HeldByWorker() const { return m_references.load() > 1; }

    HRESULT OnStartBinding() override { return S_OK; }
    HRESULT OnProgress(uint32_t progress, uint32_t progressMax, uint32_t status, BSTR) override;
    HRESULT OnProgress64(int64_t progress, int64_t progressMax, uint32_t status, BSTR) override;
    HRESULT OnStopBinding(int32_t code, BSTR text) override;

private:
    Runner& m_runner;
    Download& m_download;
    std::atomic<int> m_references{1};
};

struct Download {
    enum class State { kWaiting, kRunning, kDone, kSkipped, kFailed, kInterrupted, kNotStarted };

    Download(Runner& runner, DownloadItem s) : item(std::move(s)), callBack(runner, *this) {}

    DownloadItem item;
    HostCallBack callBack;
    std::string name;  // the save path's last part, for lines about it
    State state = State::kWaiting;
    ILmDownload* object = nullptr;
    std::unique_ptr<DownloadProgress> progress;
    bool stopped = false;
    int32_t stopCode = 0;
    std::string stopText;
    std::string stopDetail;  // the component's detail of a failure, or ""
    int32_t stopCause = 0, stopHttpStatus = 0, stopSystemError = 0;  // the same as numbers
    Outcome outcome;
    Clock::time_point started{}, ended{};
    // Which of the save path, the partial file and the record were there
    // before the start; whether both side files held something.
    bool savePathBefore = false, dataBefore = false, recordBefore = false;
    bool partialBefore = false;
    bool announcedResume = false, announcedStartOver = false;
    // -c: the size of the file that was at the save path with no partial
    // file beside it (-1: none, or no -c); whether it proved to be the
    // link's size, which ends the download as skipped.
    int32_t shownAttempt = 0;  // the retry last shown (ILmDownloadRetry), 0 for none
    int64_t existingSize = -1;
    bool sizeChecked = false, existingComplete = false;

    std::string DataPath() const { return item.savePath + ".lmd"; }
    std::string RecordPath() const { return item.savePath + ".lmd.cfg"; }
};

class Runner {
public:
    explicit Runner(const Options& options)
        : m_options(options), m_view(stderr, host::IsTerminal(stderr), options.quiet) {}

    int Run();

    void OnProgress(Download& d, uint32_t status, int64_t done, int64_t total);
    void OnStop(Download& d, int32_t code, BSTR text);

private:
    std::string Prefix(const Download& d) const { return m_several ? d.name + ": " : std::string(); }
    void Start(Download& d);
    void Fail(Download& d, Outcome outcome);
    void Finish(Download& d);
    void InterruptAll(int signal);
    void Drain(bool untilWorkersEnd);
    void RemoveLitter(const Download& d);
    void RemoveLitterFiles(const Download& d);
    void PrintSummary() const;
    int ExitStatus() const;
    void UpdateCounts();
    void WarnOfAnUnreadableCaFile();
    void ShowRetries();

    const Options& m_options;
    ProgressView m_view;
    ComponentLibrary m_library;
    host::Events m_events;
    std::vector<std::unique_ptr<Download>> m_downloads;
    bool m_several = false;
    int m_messageFd = -1;
    bool m_loaded = false;
    int m_interruptedBy = 0;
    Clock::time_point m_suspendedAt{};
};

HRESULT HostCallBack::OnProgress(uint32_t progress, uint32_t progressMax, uint32_t status, BSTR) {
    m_runner.OnProgress(m_download, status, progress, progressMax);
    return S_OK;
}

HRESULT HostCallBack::OnProgress64(int64_t progress, int64_t progressMax, uint32_t status, BSTR) {
    m_runner.OnProgress(m_download, status, progress, progressMax);
    return S_OK;
}

HRESULT HostCallBack::OnStopBinding(int32_t code, BSTR text) {
    m_runner.OnStop(m_download, code, text);
    return S_OK;
}

void Runner::OnProgress(Download& d, uint32_t status, int64_t done, int64_t total) {
    if (!d.progress || d.stopped) return;
    DownloadProgress& p = *d.progress;
    const bool changed = p.Report(status, done, total, Clock::now());
    if (p.Resumed() && !d.announcedResume) {
        d.announcedResume = true;
        m_view.Message(Prefix(d) + "resuming: " + FormatBytes(static_cast<double>(p.Kept())) + " of " +
                       FormatBytes(static_cast<double>(p.Total())) + " kept");
    }
    if (status == 7 && d.partialBefore && !d.announcedStartOver) {
        d.announcedStartOver = true;
        const bool plainChanged = p.RecordOfThisLink() && !IsSegmented(d.item.link);
        m_view.Message(Prefix(d) + (plainChanged ? "starting over: the file behind the link has changed"
                                                 : "starting over: the partial file belongs to another link"));
    }
    m_view.Reported(&p, changed);
    // -c: once the component knows the finished file's size (the link's
    // size, a title's size with its joined head), a file of that size at the
    // save path is the finished file; any other is fetched again.
    if (d.existingSize >= 0 && !d.sizeChecked && p.GetStage() == DownloadProgress::Stage::kDownloading) {
        d.sizeChecked = true;
        if (p.Total() == d.existingSize) {
            d.existingComplete = true;
            d.object->Suspend();  // its stop report comes before it returns
        } else {
            m_view.Message(Prefix(d) + "fetching " + d.item.savePath + " again: it holds " +
                           std::to_string(static_cast<long long>(d.existingSize)) + " bytes, the link " +
                           std::to_string(static_cast<long long>(p.Total())) + " (-c)");
        }
    }
}

void Runner::OnStop(Download& d, int32_t code, BSTR text) {
    if (d.stopped) return;
    d.stopped = true;
    d.stopCode = code;
    d.stopText = m_library.Text(text);
    // What failed, in the component's words, for the line under the summary.
    if (code != 0 && code != -1) {
        d.stopDetail = m_library.StopDetail(d.object);
        m_library.StopCause(d.object, &d.stopCause, &d.stopHttpStatus, &d.stopSystemError);
    }
}

void Runner::UpdateCounts() {
    int done = 0, failed = 0, waiting = 0;
    int64_t endedBytes = 0;
    for (const auto& d : m_downloads) {
        done += d->state == Download::State::kDone || d->state == Download::State::kSkipped;
        failed += d->state == Download::State::kFailed;
        waiting += d->state == Download::State::kWaiting;
        if (d->state != Download::State::kRunning && d->progress)
            endedBytes += d->progress->Done() - d->progress->Kept();
    }
    m_view.SetCounts(done, failed, waiting, endedBytes);
}

void Runner::Fail(Download& d, Outcome outcome) {
    d.state = Download::State::kFailed;
    d.outcome = std::move(outcome);
    m_view.Message(std::string(kProgram) + ": " + Prefix(d) + d.outcome.message, true);
    if (!d.stopDetail.empty()) m_view.Message("  " + d.stopDetail, true);
}

void Runner::Start(Download& d) {
    const std::string& save = d.item.savePath;
    // -c: a file at the save path without a partial file beside it is
    // complete only when it has the link's size; the component learns it
    // first (OnProgress), so the download starts as any other.
    if (m_options.skipComplete && IsRegularFile(save) && FileSize(d.DataPath()) < 0 && FileSize(d.RecordPath()) < 0)
        d.existingSize = FileSize(save);
    PlayInfo play;
    if (IsSegmented(d.item.link)) {
        if (const std::string error = LoadPlayInfo(d.item.playInfo, play); !error.empty())
            return Fail(d, {kExitUsage, error});
    }
    d.object = m_library.Create();
    if (!d.object) return Fail(d, {kExitComponent, "the download component " + m_library.Path() +
                                                       " did not make a download object"});
    if (IsSegmented(d.item.link)) {
        VARIANT time;
        time.vt = VT_DATE;
        time.date = play.serverTimeDate;
        const int32_t tick = static_cast<int32_t>(static_cast<uint32_t>(TickCount()) -
                                                  static_cast<uint32_t>(play.ageSeconds * 1000));
        ScopedBstr host(m_library, play.serverHost), list(m_library, play.segmentList), type(m_library, play.type),
            vvid(m_library, play.vvid), k(m_library, play.k);
        d.object->SetPlayInfo(host.get(), time, play.bwType, list.get(), tick);
        d.object->SetUrlInfo(type.get(), vvid.get(), k.get());
        d.object->SetVipChannel(play.vipChannel);
    }

    d.savePathBefore = FileSize(save) >= 0;
    const int64_t data = FileSize(d.DataPath()), record = FileSize(d.RecordPath());
    d.dataBefore = data >= 0;
    d.recordBefore = record >= 0;
    d.partialBefore = data > 0 && record > 0;
    d.progress = std::make_unique<DownloadProgress>(d.DataPath(), play.headLengths);
    d.started = Clock::now();
    d.state = Download::State::kRunning;
    m_view.Show(d.name, d.progress.get());
    HRESULT status;
    {
        ScopedBstr link(m_library, d.item.link), path(m_library, save);
        status = d.object->StartDownload(link.get(), m_options.port, path.get(), &d.callBack);
    }
    if (status != 0) {
        m_view.Hide(d.progress.get());
        Fail(d, DescribeStartStatus(status, {save, m_options.port, true, 0, 0, 0, {}}));
    }
}

void Runner::Finish(Download& d) {
    d.ended = Clock::now();
    m_view.Hide(d.progress.get());
    if (d.existingComplete && d.stopped && d.stopCode == -1) {
        d.state = Download::State::kSkipped;
        m_view.Message("skipped " + d.item.savePath + ": it is complete, " +
                       std::to_string(static_cast<long long>(d.existingSize)) + " bytes as the link has (-c)");
        return;
    }
    if (m_interruptedBy && (!d.stopped || d.stopCode == -1)) {
        d.state = Download::State::kInterrupted;
        // Where it stood stays on the screen, as the last progress line of
        // curl and wget does.
        const DownloadProgress& p = *d.progress;
        std::string line = Prefix(d) + "interrupted (" + p.StageText();
        if (p.GetStage() == DownloadProgress::Stage::kDownloading) {
            const std::string bytes = ProgressView::FormatBytesLine(p.Done(), p.Total(), 0);
            line += "  " + bytes.substr(bytes.find_first_not_of(' '));
        }
        m_view.Message(line + ")");
        return;
    }
    if (d.stopped && d.stopCode == 0) {
        d.state = Download::State::kDone;
        const int64_t size = std::max<int64_t>(FileSize(d.item.savePath), 0);
        const double seconds = std::chrono::duration<double>(d.ended - d.started).count();
        const int64_t fetched = size - std::min(d.progress->Kept(), size);
        std::string line = "saved " + d.item.savePath + " (" + FormatBytes(static_cast<double>(size)) + ", " +
                           std::to_string(static_cast<long long>(size)) + " bytes) in " +
                           ProgressView::FormatDuration(seconds);
        if (seconds > 0.001 && fetched > 0)
            line += ", average " + FormatBytes(static_cast<double>(fetched) / seconds) + "/s";
        m_view.Message(line);
        return;
    }
    if (!d.stopped) return Fail(d, {kExitFailed, "the download ended without a result"});
    const bool listening = m_options.port == 0 || Listening(m_options.port);
    Fail(d, DescribeStopCode(d.stopCode, d.stopText,
                             {d.item.savePath, m_options.port, listening, d.stopCause, d.stopHttpStatus,
                              d.stopSystemError, d.stopDetail}));
}

void Runner::InterruptAll(int signal) {
    m_interruptedBy = signal;
    m_suspendedAt = Clock::now();
    m_view.Message(signal == SIGINT ? "interrupted, suspending" : "terminated, suspending");
    for (auto& d : m_downloads) {
        if (d->state == Download::State::kRunning && !d->stopped) d->object->Suspend();
        if (d->state == Download::State::kWaiting) d->state = Download::State::kNotStarted;
    }
}

// The workers may still send their last messages after their stop reports;
// answer them for a moment so that they end before the process does, and
// stop answering as soon as they have ended and given back their references
// to the callbacks (this program runs no thread of its own), so that a
// finished run does not wait the whole moment. Before files are removed the
// workers must have ended: the moment is longer then.
void Runner::Drain(bool untilWorkersEnd) {
    if (!m_loaded) return;
    const auto drainEnd = Clock::now() + std::chrono::milliseconds(untilWorkersEnd ? 3000 : 300);
    const auto working = [&] {
        return OtherThreads() != 0 ||
               std::any_of(m_downloads.begin(), m_downloads.end(),
                           [](const auto& d) { return d->callBack.HeldByWorker(); });
    };
    for (auto now = Clock::now(); now < drainEnd && working(); now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainEnd - now).count();
        if (m_events.Wait(m_messageFd, static_cast<int>(std::min<long long>(left + 1, 5)), false))
            m_library.Dispatch();
    }
}

// After a failure or an interruption: removes what the run made and left
// empty. The save path's file when nothing was there before and it is still
// empty; the partial file and the record when this run made them and no plan
// was saved (the record stays empty until the plan is saved, and the
// partial file holds nothing that could be resumed before that). A partial
// file with a saved plan always stays. Nothing is touched when another
// download holds the save path: another process may have started one into
// it since, so the record's lock (the one the component takes for a running
// download) is held while anything is removed.
void Runner::RemoveLitter(const Download& d) {
    if (d.state != Download::State::kFailed && d.state != Download::State::kInterrupted && !d.existingComplete)
        return;
    if (!d.object || (d.stopped && d.stopCode == kStopSavePathInUse)) return;
    host::RecordLock lock;
    if (lock.Probe(d.RecordPath()) == host::RecordLock::State::kBusy) return;  // a download of the save path is running
    RemoveLitterFiles(d);
}

void Runner::RemoveLitterFiles(const Download& d) {
    const auto removeIfEmpty = [](const std::string& path) {
        if (IsRegularFile(path) && FileSize(path) == 0) host::RemoveFile(path);
    };
    // A download skipped by -c made both side files itself (neither was
    // there before): they go, saved plan and all.
    if (d.existingComplete) {
        if (!d.dataBefore && IsRegularFile(d.DataPath())) host::RemoveFile(d.DataPath());
        if (!d.recordBefore && IsRegularFile(d.RecordPath())) host::RemoveFile(d.RecordPath());
        return;
    }
    if (!d.recordBefore && FileSize(d.RecordPath()) == 0) {
        if (!d.dataBefore && IsRegularFile(d.DataPath())) host::RemoveFile(d.DataPath());
        host::RemoveFile(d.RecordPath());
    }
    if (!d.dataBefore) removeIfEmpty(d.DataPath());
    if (!d.savePathBefore) removeIfEmpty(d.item.savePath);
}

void Runner::PrintSummary() const {
    if (!m_several || m_options.quiet) return;
    size_t width = 0;
    for (const auto& d : m_downloads) width = std::max(width, Printable(d->item.savePath).size());
    std::fprintf(stderr, "\nSummary:\n");
    for (const auto& d : m_downloads) {
        const char* word = "";
        switch (d->state) {
            case Download::State::kDone: word = "done"; break;
            case Download::State::kSkipped: word = "skipped"; break;
            case Download::State::kFailed: word = "failed"; break;
            case Download::State::kInterrupted: word = "interrupted"; break;
            case Download::State::kNotStarted:
            case Download::State::kWaiting:
            case Download::State::kRunning: word = "not started"; break;
        }
        std::fprintf(stderr, "  %-12s %-*s  %s\n", word, static_cast<int>(width), Printable(d->item.savePath).c_str(),
                     Printable(d->item.link).c_str());
        if (d->state == Download::State::kFailed) {
            std::fprintf(stderr, "  %-12s %s (exit status %d)\n", "", Printable(d->outcome.message).c_str(),
                         d->outcome.status);
            if (!d->stopDetail.empty()) std::fprintf(stderr, "  %-12s %s\n", "", Printable(d->stopDetail).c_str());
        }
    }
}

// A request that failed and is tried again is shown, once per attempt,
// instead of a stage that stands still for seconds.
void Runner::ShowRetries() {
    for (auto& d : m_downloads) {
        if (d->state != Download::State::kRunning || d->stopped || !d->object) continue;
        int32_t attempt = 0, attempts = 0;
        std::string failure;
        m_library.Retry(d->object, &attempt, &attempts, &failure);
        if (attempt == d->shownAttempt) continue;
        d->shownAttempt = attempt;
        if (attempt == 0) continue;
        m_view.Message(Prefix(*d) + (failure.empty() ? std::string("the request failed") : failure) +
                       "; trying again (attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) + ")");
    }
}

// The component reads LMVOD_CA_FILE for https links and, when it cannot
// load it, checks against the system's certificates only, which it tells
// only its debug log: the user hears it here before anything starts.
void Runner::WarnOfAnUnreadableCaFile() {
    const std::string path = host::GetEnv("LMVOD_CA_FILE");
    if (path.empty()) return;
    const std::string why = host::ReadProblem(path);
    if (why.empty()) return;
    m_view.Message(std::string(kProgram) + ": warning: LMVOD_CA_FILE names " + path + ", which cannot be read (" +
                   why + "); https links are checked against the system's certificates only");
}

int Runner::ExitStatus() const {
    if (m_interruptedBy) return 128 + m_interruptedBy;
    for (const auto& d : m_downloads)
        if (d->state == Download::State::kFailed) return d->outcome.status;
    return kExitDone;
}

int Runner::Run() {
    for (const DownloadItem& item : m_options.downloads) {
        m_downloads.push_back(std::make_unique<Download>(*this, item));
        Download& d = *m_downloads.back();
        d.name = d.item.savePath.substr(d.item.savePath.find_last_of(host::kPathSeparators) + 1);
    }
    m_several = m_downloads.size() > 1;
    m_view.SetSeveral(m_several);

    // The interrupts are watched before the library starts any thread.
    if (const std::string error = m_events.Start(); !error.empty()) {
        Complain(error);
        return kExitComponent;
    }

    // The rate limit is the component's setting, read by each download.
    if (m_options.limitRateBytes > 0)
        host::SetEnv("LMVOD_LIMIT_RATE", std::to_string(static_cast<long long>(m_options.limitRateBytes)));

    if (const std::string error = m_library.Load(); !error.empty()) {
        Complain(std::string("cannot load the download component ") + host::kLibraryFileName + "; tried:" + error);
        return kExitComponent;
    }
    WarnOfAnUnreadableCaFile();
    m_messageFd = m_library.MessageFd();
    if (m_messageFd < 0 && host::Events::MessagesByDescriptor()) {
        Complain("the download component gave no message descriptor");
        return kExitComponent;
    }
    m_loaded = true;

    size_t next = 0;
    for (;;) {
        // Finish what stopped, then start what may start.
        for (auto& d : m_downloads)
            if (d->state == Download::State::kRunning && d->stopped) Finish(*d);
        size_t running = 0;
        for (auto& d : m_downloads) running += d->state == Download::State::kRunning;
        while (!m_interruptedBy && running < static_cast<size_t>(m_options.jobs) && next < m_downloads.size()) {
            Download& d = *m_downloads[next++];
            if (d.state != Download::State::kWaiting) continue;
            Start(d);
            running += d.state == Download::State::kRunning;
        }
        UpdateCounts();
        if (running == 0 && (next >= m_downloads.size() || m_interruptedBy)) break;
        // Suspend reports each stop before it returns; should a report have
        // been a worker's own, wait for it only a little.
        if (m_interruptedBy && Clock::now() - m_suspendedAt > std::chrono::seconds(10)) {
            for (auto& d : m_downloads)
                if (d->state == Download::State::kRunning) Finish(*d);
            break;
        }

        const bool messages = m_events.Wait(m_messageFd, 200);
        // A second signal while suspending changes nothing: each Suspend
        // runs once, on this thread, and returns before the next signal is
        // read.
        if (const int signal = m_events.TakeInterrupt(); signal != 0 && !m_interruptedBy) InterruptAll(signal);
        if (messages) m_library.Dispatch();
        ShowRetries();
        m_view.Redraw(Clock::now());
    }

    bool litter = false;
    for (const auto& d : m_downloads)
        litter |= d->state == Download::State::kFailed || d->state == Download::State::kInterrupted ||
                  d->existingComplete;
    Drain(litter);
    m_view.Clear();
    if (m_interruptedBy) {
        std::vector<std::string> kept;
        for (const auto& d : m_downloads)
            if (d->state == Download::State::kInterrupted && FileSize(d->RecordPath()) > 0)
                kept.push_back(d->DataPath());
        for (const std::string& path : kept)
            std::fprintf(stderr, "%s: interrupted; the partial file %s and its resume record stay.\n", kProgram,
                         Printable(path).c_str());
        if (kept.empty()) std::fprintf(stderr, "%s: interrupted.\n", kProgram);
        const bool someDone = std::any_of(m_downloads.begin(), m_downloads.end(), [](const auto& d) {
            return d->state == Download::State::kDone;
        });
        std::fprintf(stderr, "%s: run the same command again to continue%s.\n", kProgram,
                     someDone && !m_options.skipComplete ? " (add -c not to fetch the finished files again)" : "");
    }
    for (const auto& d : m_downloads) RemoveLitter(*d);
    PrintSummary();
    const int status = ExitStatus();
    for (auto& d : m_downloads)
        if (d->object) d->object->Release();
    // A callback that a worker still holds (one that outlived the moment) is
    // never freed: the process ends with it, still reachable.
    static auto* const heldByWorkers = new std::vector<std::unique_ptr<Download>>;
    for (auto& d : m_downloads)
        if (d->callBack.HeldByWorker()) heldByWorkers->push_back(std::move(d));
    return status;
}

int PrintVersion() {
    std::printf("%s %s\n", kProgram, LMVOD_CLI_VERSION);
    ComponentLibrary library;
    if (const std::string error = library.Load(); !error.empty()) {
        std::printf("component: not found; tried:%s\n", error.c_str());
        return kExitComponent;
    }
    std::printf("component: %s %s (%s)\n", host::kLibraryName, library.FileVersion().c_str(), library.Path().c_str());
    return kExitDone;
}

}  // namespace

}  // namespace lmvod::cli

int main(int argc, char** argv) {
    using namespace lmvod::cli;
    Options options;
    std::string problem = ParseOptions(host::Arguments(argc, argv), options);
    if (problem.empty() && options.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kReference, stdout);
        return kExitDone;
    }
    if (problem.empty() && options.version) return PrintVersion();
    if (problem.empty()) problem = ResolveSavePaths(options);
    if (!problem.empty()) {
        Complain(problem);
        std::fprintf(stderr, "Try 'lmvod-download --help' for more information.\n");
        return kExitUsage;
    }
    try {
        return Runner(options).Run();
    } catch (const std::exception& e) {
        Complain(e.what());
        return kExitFailed;
    }
}
