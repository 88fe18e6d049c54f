// The host side of a request procedure test: the real notification window on
// the test's thread (the host thread), a download object whose manager, data
// file and resume record the procedures use, and each procedure run on a
// worker thread of its own while the test thread serves the window. The
// checks look at what reached the data file and the resume record, on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "component/download_object.h"
#include "component/notification_window.h"
#include "platform/message_window.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "support/temp_dir.h"
#include "transfer/download_manage.h"
#include "transfer/request_procs.h"

namespace lmvod::testing {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The notification window of the test process, owned by the thread that first
// asks (the test's main thread).
inline platform::HWND HostWindow() {
    static const platform::HWND window = [] {
        RegisterTransactionWnd();
        return platform::CreateMessageWindow(kNotificationWindowClass);
    }();
    return window;
}

// Records the progress callbacks the window delivers.
class ProgressRecorder final : public ILmDownloadCallBack {
public:
    HRESULT QueryInterface(const GUID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT OnStartBinding() override { return S_OK; }
    HRESULT OnProgress(uint32_t progress, uint32_t maximum, uint32_t status, BSTR text) override {
        std::u16string wide(text ? text : u"", SysStringLen(text));
        std::string narrow(wide.begin(), wide.end());
        calls.push_back({progress, maximum, status, narrow});
        return S_OK;
    }
    HRESULT OnStopBinding(int32_t, BSTR) override { return S_OK; }

    struct Call {
        uint32_t progress, maximum, status;
        std::string text;
    };
    std::vector<Call> calls;
};

class ProcFixture : public ::testing::Test {
protected:
    static constexpr int64_t kRegionStart = 4096;  // where the segment's region begins in the data file
    static constexpr uint8_t kFill = 0xA5;         // the data file's bytes before the test

    void SetUp() override {
        ASSERT_NE(HostWindow(), 0u);
        m_owner = new CLmDownload();
        m_owner->m_hWnd = HostWindow();
        CLmDownloadManage& manager = Manager();
        manager.SetWnd(HostWindow());
        manager.SetCallBack(&m_progress);
        manager.SetDownloadObject(m_owner);
        manager.SetDownloadFile(&m_owner->m_DownloadFile);
        manager.SetConfigFile(&m_owner->m_ConfigFile);
        manager.SetAbort(0);
        m_dataPath = (m_dir.Path() / "movie.mp4.lmd").string();
        m_configPath = m_dataPath + ".cfg";
    }

    void TearDown() override {
        m_owner->m_DownloadFile.Close();
        m_owner->m_ConfigFile.Close();
        m_owner->Release();
    }

    CLmDownloadManage& Manager() { return m_owner->m_DownloadManage; }

    // The data file sized to hold one region of size bytes at kRegionStart
    // (and a tail), every byte kFill; the resume record with that region as
    // record 0, counters at start, saved.
    void PrepareFiles(const std::string& url, int64_t start, int64_t size) {
        {
            std::ofstream out(m_dataPath, std::ios::binary);
            const std::vector<char> fill(static_cast<size_t>(kRegionStart + size + 512), static_cast<char>(kFill));
            out.write(fill.data(), static_cast<std::streamsize>(fill.size()));
        }
        ASSERT_TRUE(m_owner->m_DownloadFile.Open(m_dataPath));
        CLmDownloadConfigFile& config = m_owner->m_ConfigFile;
        ASSERT_TRUE(config.Open(m_configPath));
        StructDownloadConfigFileData_version2 r;
        r.url = url;
        r.curdownloadbytes = start;
        r.totaldownloadbytes = size;
        r.beginfileoffset = kRegionStart;
        r.curfileoffset = kRegionStart + start;
        r.endfileoffset = kRegionStart + size;
        r.taskid = 0;
        config.m_DataVec2 = {r};
        config.ComputeTotals();
        ASSERT_TRUE(config.Save());
    }

    // A segment request made from record 0 of the resume record, as the task
    // driver makes one for each attempt.
    SegmentRequest RequestFromRecord(const std::string& address) {
        const StructDownloadConfigFileData_version2& r = m_owner->m_ConfigFile.m_DataVec2.at(0);
        SegmentRequest request;
        request.address = address;
        CopyRecordCounters(r, 0, &request);
        request.manager = &Manager();
        return request;
    }

    // Runs proc(record) on a worker thread while this thread serves the
    // window; returns the procedure's result. *lastError (when given) gets
    // the worker's last socket error after the procedure.
    int32_t RunOnWorker(LPDOWNLOADPROC proc, void* record, int* lastError = nullptr) {
        struct Job {
            LPDOWNLOADPROC proc;
            void* record;
            int32_t result = -100;
            int error = 0;
        } job{proc, record};
        uint32_t id = 0;
        platform::ThreadHandle worker = platform::CreateThread(
            [](void* argument) -> uint32_t {
                auto* j = static_cast<Job*>(argument);
                j->result = j->proc(j->record);
                j->error = platform::GetLastSocketError();
                return 0;
            },
            &job, true, &id);
        EXPECT_TRUE(worker);
        if (!worker) return -100;
        m_owner->m_dwThreadId = id;
        m_workerId = id;
        platform::ResumeThread(worker);
        while (platform::WaitForThread(worker, 0) != platform::kWaitObject0) platform::PumpMessages(5);
        platform::DispatchPendingMessages();
        if (lastError != nullptr) *lastError = job.error;
        return job.result;
    }

    // Runs the manager's queue (StartDownload) on a worker thread that the
    // manager knows as the task's thread, so that Abort hands it to the
    // watchdog; m_workerId is its id and ManagerResult() what StartDownload
    // returned once it ended. The caller serves the window until then.
    platform::ThreadHandle StartManagerOnWorker() {
        m_managerJob = ManagerJob{&Manager(), -1};
        uint32_t id = 0;
        platform::ThreadHandle worker = platform::CreateThread(
            [](void* argument) -> uint32_t {
                auto* j = static_cast<ManagerJob*>(argument);
                j->result = j->manager->StartDownload();
                return 0;
            },
            &m_managerJob, true, &id);
        if (!worker) return worker;
        m_owner->m_dwThreadId = id;
        m_workerId = id;
        Manager().SetThreadHandle(worker);
        platform::ResumeThread(worker);
        return worker;
    }
    int ManagerResult() const { return m_managerJob.result; }

    // The resume record as it is on disk now.
    StructDownloadConfigFileData_version2 RecordOnDisk() {
        CLmDownloadConfigFile reread;
        EXPECT_TRUE(reread.Open(m_configPath));
        EXPECT_TRUE(reread.CheckConfigFile());
        EXPECT_EQ(reread.m_DataVec2.size(), 1u);
        return reread.m_DataVec2.empty() ? StructDownloadConfigFileData_version2{} : reread.m_DataVec2[0];
    }

    // The data file holds source[start, start + written) at its place in the
    // region and kFill everywhere else; record 0, in memory and on disk, says
    // so.
    void ExpectArrived(const std::vector<uint8_t>& source, int64_t start, int64_t written) {
        const std::vector<uint8_t> data = ReadFileBytes(m_dataPath);
        const int64_t size = static_cast<int64_t>(source.size());
        ASSERT_EQ(static_cast<int64_t>(data.size()), kRegionStart + size + 512);
        int64_t wrongPlace = 0;
        int64_t wrongByte = 0;
        for (int64_t i = 0; i < static_cast<int64_t>(data.size()); ++i) {
            const int64_t k = i - kRegionStart;
            const bool arrived = k >= start && k < start + written;
            if (arrived) {
                wrongByte += data[i] != source[k] ? 1 : 0;
            } else {
                wrongPlace += data[i] != kFill ? 1 : 0;
            }
        }
        EXPECT_EQ(wrongByte, 0) << "bytes that differ from the source";
        EXPECT_EQ(wrongPlace, 0) << "bytes changed outside what arrived";
        for (const auto& r : {m_owner->m_ConfigFile.m_DataVec2.at(0), RecordOnDisk()}) {
            EXPECT_EQ(r.curdownloadbytes, start + written);
            EXPECT_EQ(r.totaldownloadbytes, size);
            EXPECT_EQ(r.beginfileoffset, kRegionStart);
            EXPECT_EQ(r.curfileoffset, kRegionStart + start + written);
            EXPECT_EQ(r.endfileoffset, kRegionStart + size);
        }
        EXPECT_EQ(m_owner->m_ConfigFile.m_nCurDownloadBytesTotal, start + written);
    }

    test_support::TempDir m_dir;
    CLmDownload* m_owner = nullptr;
    ProgressRecorder m_progress;
    std::string m_dataPath;
    std::string m_configPath;
    uint32_t m_workerId = 0;

private:
    struct ManagerJob {
        CLmDownloadManage* manager = nullptr;
        int result = -1;
    };
    ManagerJob m_managerJob;
};

}  // namespace lmvod::testing
