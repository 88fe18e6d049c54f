// The notification window on a real host thread: the results of the message
// table, callbacks dropped after an abort, the speed text, and a worker that
// was abandoned can no longer touch the files, the record or the host.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "component/download_object.h"
#include "component/notification_window.h"
#include "platform/message_window.h"
#include "platform/system.h"
#include "platform/text_encoding.h"
#include "platform/threads.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace lmvod {
namespace {

class Recorder final : public ILmDownloadCallBack {
public:
    HRESULT QueryInterface(const GUID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT OnStartBinding() override {
        texts.push_back("start");
        return S_OK;
    }
    HRESULT OnProgress(uint32_t, uint32_t, uint32_t status, BSTR text) override {
        texts.push_back(std::to_string(status) + " " + Text(text));
        return S_OK;
    }
    HRESULT OnStopBinding(int32_t code, BSTR text) override {
        texts.push_back(std::to_string(code) + " " + Text(text));
        return S_OK;
    }
    static std::string Text(BSTR text) {
        return platform::Utf16ToUtf8(std::u16string_view(text ? text : u"", SysStringLen(text)));
    }
    std::vector<std::string> texts;
};

// A speed source whose member 67 writes the speed, or fails.
class SpeedSource final : public IDispatch {
public:
    explicit SpeedSource(HRESULT answer) : m_answer(answer) {}
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const GUID&, char16_t**, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID member, const GUID&, LCID, uint16_t flags, DISPPARAMS* params, VARIANT*,
                   EXCEPINFO*, uint32_t*) override {
        if (member != 67 || flags != DISPATCH_METHOD || params->cArgs != 2 ||
            params->rgvarg[1].vt != VT_BSTR || params->rgvarg[0].vt != (VT_BYREF | VT_I4))
            return DISP_E_MEMBERNOTFOUND;
        query = Recorder::Text(params->rgvarg[1].bstrVal);
        *params->rgvarg[0].plVal = 4321;
        return m_answer;
    }
    std::string query;

private:
    HRESULT m_answer;
};

class NotificationWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner = new CLmDownload();
        ASSERT_EQ(CreateTransactionWnd(m_owner), 1);
        m_window = m_owner->m_hWnd;
    }
    void TearDown() override {
        platform::DestroyMessageWindow(m_window);
        m_owner->Release();
    }
    // Runs work on a worker thread while this (host) thread pumps.
    void OnWorker(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        while (!done) platform::PumpMessages(5);
        worker.join();
    }
    CLmDownload* m_owner = nullptr;
    platform::HWND m_window = 0;
    Recorder m_host;
};

TEST_F(NotificationWindowTest, NullOperandsGiveTheTableResults) {
    struct Case {
        uint32_t message;
        WPARAM wParam;
        LRESULT result;
    } cases[] = {
        {WM_RESETABORT, 0, 0},       {WM_QUERYABORT, 0, 1},   {WM_QUERYMANAGEABORT, 0, 1},
        {WM_STARTCALLBACK, 0, 0},    {WM_PROGRESSCALLBACK, 0, 0}, {WM_STOPCALLBACK, 0, 0},
        {WM_SAVECONFIGFILE, 0, 0},   {WM_WRITEFILE, 0, 0},    {WM_FULLFILE, 0, 0},
    };
    OnWorker([&] {
        for (const Case& c : cases)
            EXPECT_EQ(platform::SendMessage(m_window, c.message, c.wParam, 0), c.result) << c.message;
        // A record without its callback is refused (and freed by its sender).
        ProgressRecord record;
        EXPECT_EQ(platform::SendMessage(m_window, WM_PROGRESSCALLBACK, reinterpret_cast<WPARAM>(&record), 0), 0);
    });
    EXPECT_TRUE(m_host.texts.empty());
}

TEST_F(NotificationWindowTest, CallbacksAfterAbortAreDroppedWithTheSendersLine) {
    test_support::LogCapture log;
    uint32_t worker = 0;
    OnWorker([&] {
        worker = platform::GetCurrentThreadId();
        SendStartCallBackMessage(m_window, &m_host, m_owner);
        SendProgressCallBackMessage(m_window, &m_host, m_owner, 1, 2, 11, "Downloading data");
        m_owner->m_IsAbort = 1;
        SendProgressCallBackMessage(m_window, &m_host, m_owner, 1, 2, 11, "Downloading data");
        SendStopCallBackMessage(m_window, &m_host, m_owner, 0, "Download successfully");
        // The abort may land after a sender's query answered 0 and before
        // its callback message: the window itself drops the callback.
        ProgressRecord progress{1, 2, 11, "Downloading data", m_owner};
        StopRecord stop{0, "Download successfully", m_owner, {}};
        const struct {
            uint32_t message;
            WPARAM wParam;
        } raw[] = {{WM_STARTCALLBACK, reinterpret_cast<WPARAM>(m_owner)},
                   {WM_PROGRESSCALLBACK, reinterpret_cast<WPARAM>(&progress)},
                   {WM_STOPCALLBACK, reinterpret_cast<WPARAM>(&stop)}};
        for (const auto& r : raw)
            EXPECT_EQ(platform::SendMessage(m_window, r.message, r.wParam, reinterpret_cast<LPARAM>(&m_host)), 0)
                << r.message;
        EXPECT_EQ(SendQueryAbort(m_window, m_owner), 1);
        // A new task resets the flag (its start was accepted: m_NeedStart),
        // and only its current worker may.
        m_owner->m_NeedStart = 1;
        EXPECT_EQ(SendResetAbort(m_window, m_owner), 0);
        EXPECT_EQ(SendQueryAbort(m_window, m_owner), 1);
        m_owner->m_dwThreadId = worker;
        EXPECT_EQ(SendResetAbort(m_window, m_owner), 1);
        EXPECT_EQ(SendQueryAbort(m_window, m_owner), 0);
    });
    EXPECT_EQ(m_host.texts, (std::vector<std::string>{"start", "11 Downloading data"}));
    const std::string id = std::to_string(worker);
    EXPECT_TRUE(log.Contains("SendProgressCallBackMessage ABORT id:" + id));
    EXPECT_TRUE(log.Contains("SendStopCallBackMessage ABORT id:" + id));
}

TEST_F(NotificationWindowTest, SpeedIsAppendedOnlyWhenTheSourceAnswers) {
    SpeedSource answering(S_OK), failing(E_FAIL);
    IDispatch* slot = nullptr;
    OnWorker([&] {
        IDispatch* a = &answering;
        IDispatch* f = &failing;
        SendSpeedProgressCallBackMessage(m_window, &m_host, m_owner, 1, 2, 11, "Downloading data", &a,
                                         "http://h/0/t");
        SendSpeedProgressCallBackMessage(m_window, &m_host, m_owner, 1, 2, 11, "Downloading data", &f, "q");
        SendSpeedProgressCallBackMessage(m_window, &m_host, m_owner, 1, 2, 11, "Downloading data", &slot, "q");
    });
    EXPECT_EQ(m_host.texts, (std::vector<std::string>{"11 Downloading data speed:4321", "11 Downloading data",
                                                      "11 Downloading data"}));
    EXPECT_EQ(answering.query, "http://h/0/t");
}

TEST_F(NotificationWindowTest, FileOperationsWriteWhereTheRecordSays) {
    test_support::TempDir dir;
    CLmDownloadFile file;
    ASSERT_TRUE(file.Open(dir.Path().string() + "/data.lmd"));
    test_support::LogCapture log;
    OnWorker([&] {
        EXPECT_EQ(SendFullFile(m_window, &file, FullFileRecord{10, m_owner, 0}), 1);
        file.Seek(0);  // a stray position: the write goes where the record says
        EXPECT_EQ(SendWriteFile(m_window, &file, WriteFileRecord{"abc", 3, m_owner, 4, 0}), 1);
    });
    EXPECT_EQ(file.GetLength64(), 10);
    char bytes[10] = {};
    file.SeekRead(0);
    file.Read(bytes, 10);
    EXPECT_EQ(std::string(bytes + 4, 3), "abc");
    EXPECT_TRUE(log.Contains("[THREADID:0] FILE OPERATION WM_FULLFILE filelength:10"));
    EXPECT_TRUE(log.Contains("[THREADID:0] FILE OPERATION WM_WRITEFILE offset:7 len:3 bEmpty:0"));
}

// A worker that was abandoned (it ignored an abort for too long) can no
// longer write the data file, save the record, reset the abort flag or reach
// the host, and reads every abort query as aborted.
TEST_F(NotificationWindowTest, AnAbandonedWorkerCanDoNoHarm) {
    test_support::TempDir dir;
    CLmDownloadFile file;
    ASSERT_TRUE(file.Open(dir.Path().string() + "/data.lmd"));
    CLmDownloadConfigFile config;
    ASSERT_TRUE(config.Open(dir.Path().string() + "/data.lmd.cfg"));

    struct Shared {
        platform::HWND window;
        CLmDownload* owner;
        Recorder* host;
        CLmDownloadFile* file;
        CLmDownloadConfigFile* config;
        std::atomic<bool> release{false};
        std::atomic<bool> done{false};
        LRESULT results[6] = {};
    } shared{m_window, m_owner, &m_host, &file, &config};
    auto proc = [](void* argument) -> uint32_t {
        auto* s = static_cast<Shared*>(argument);
        while (!s->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->results[0] = SendWriteFile(s->window, s->file, WriteFileRecord{"xyz", 3, s->owner, 0, 0});
        s->results[1] = SendFullFile(s->window, s->file, FullFileRecord{100, s->owner, 0});
        s->results[2] = SendSaveConfigFile(s->window, s->config);
        s->results[3] = SendQueryAbort(s->window, s->owner);
        s->results[4] = SendResetAbort(s->window, s->owner);
        s->results[5] = SendQueryManageAbort(s->window, &s->owner->m_DownloadManage);
        platform::SendMessage(s->window, WM_STOPCALLBACK, 0, reinterpret_cast<LPARAM>(s->host));
        StopRecord stop{0, "Download successfully", s->owner, {}};
        platform::SendMessage(s->window, WM_STOPCALLBACK, reinterpret_cast<WPARAM>(&stop),
                              reinterpret_cast<LPARAM>(s->host));
        s->done = true;
        return 0;
    };
    platform::ThreadHandle thread = platform::CreateThread(proc, &shared, false, nullptr);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(platform::AbandonThread(thread));
    shared.release = true;
    while (!shared.done) platform::PumpMessages(5);
    EXPECT_EQ(platform::WaitForThread(thread, 5000), platform::kWaitObject0);
    EXPECT_EQ(shared.results[0], 0);
    EXPECT_EQ(shared.results[1], 0);
    EXPECT_EQ(shared.results[2], 0);
    EXPECT_EQ(shared.results[3], 1);
    EXPECT_EQ(shared.results[4], 0);
    EXPECT_EQ(shared.results[5], 1);
    EXPECT_EQ(file.GetLength64(), 0);
    EXPECT_EQ(config.GetLength64(), 0);
    EXPECT_TRUE(m_host.texts.empty());
}


// A host that may answer the 64-bit progress interface; it counts the
// questions and the references it hands out.
class WideHost final : public ILmDownloadCallBack2 {
public:
    explicit WideHost(bool answers) : m_answers(answers) {}
    HRESULT QueryInterface(const GUID& iid, void** object) override {
        if (iid == IID_ILmDownloadCallBack2) ++questions;
        if (iid == IID_IUnknown || iid == IID_ILmDownloadCallBack || (m_answers && iid == IID_ILmDownloadCallBack2)) {
            *object = static_cast<ILmDownloadCallBack2*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }
    HRESULT OnStartBinding() override { return S_OK; }
    HRESULT OnProgress(uint32_t progress, uint32_t progressMax, uint32_t status, BSTR) override {
        reports.push_back({"32", progress, progressMax, status});
        return S_OK;
    }
    HRESULT OnProgress64(int64_t progress, int64_t progressMax, uint32_t status, BSTR) override {
        reports.push_back({"64", progress, progressMax, status});
        return S_OK;
    }
    HRESULT OnStopBinding(int32_t, BSTR) override { return S_OK; }

    struct Report {
        std::string form;
        int64_t progress, progressMax;
        uint32_t status;
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> reports;
    int questions = 0;
    uint32_t references = 1;

private:
    bool m_answers;
};

// Counts past 4 GiB reach a host that asks for them in full, and every other
// host as their low 32 bits through OnProgress, as before. The question is
// asked once per task and its reference given back with the task's stop.
TEST_F(NotificationWindowTest, ProgressReachesA64BitHostInFullAndOthersAsLow32Bits) {
    const int64_t total = (int64_t{5} << 30) + 123;  // 5 GiB and a little
    const int64_t done = (int64_t{4} << 30) + 7;     // past 4 GiB
    for (const bool answers : {true, false}) {
        WideHost host(answers);
        for (int task = 0; task < 2; ++task) {
            OnWorker([&] {
                SendProgressCallBackMessage(m_window, &host, m_owner, 0, total, 10, "Begin download data");
                SendProgressCallBackMessage(m_window, &host, m_owner, done, total, 11, "Downloading data");
                SendStopCallBackMessage(m_window, &host, m_owner, 0, "Download successfully");
            });
            EXPECT_EQ(host.references, 1u) << answers;
        }
        EXPECT_EQ(host.questions, 2) << answers;  // once per task
        using R = WideHost::Report;
        const std::vector<R> wide = {{"64", 0, total, 10}, {"64", done, total, 11}};
        const std::vector<R> narrow = {{"32", 0, 0x40000000 + 123, 10}, {"32", 7, 0x40000000 + 123, 11}};
        std::vector<R> want;
        for (int task = 0; task < 2; ++task) want.insert(want.end(), (answers ? wide : narrow).begin(), (answers ? wide : narrow).end());
        EXPECT_EQ(host.reports, want) << answers;
    }
}

// A task that ends by Abort gives its reference back as well.
TEST_F(NotificationWindowTest, AbortGivesBackThe64BitProgressReference) {
    WideHost host(true);
    m_owner->m_pCallBack = &host;
    m_owner->m_IsRunning = 1;
    OnWorker([&] { SendProgressCallBackMessage(m_window, &host, m_owner, 1, 2, 11, "Downloading data"); });
    EXPECT_EQ(host.references, 2u);
    m_owner->Abort();
    EXPECT_EQ(host.references, 1u);
    m_owner->m_pCallBack = nullptr;
}

}  // namespace
}  // namespace lmvod
