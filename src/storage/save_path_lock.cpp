#include "storage/save_path_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "log/debug_log.h"
#include "platform/file_system.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "storage/download_file.h"

namespace lmvod {

namespace {

// One record held by a download of this process.
struct Held {
    int fd = -1;          // the locked descriptor
    uint64_t token = 0;   // whose Release counts
    uint32_t holder = 0;  // the holding worker's thread id
};

struct Registry {
    std::mutex mutex;
    std::map<std::pair<uint64_t, uint64_t>, Held> held;  // by device and inode
    uint64_t lastToken = 0;
};

// Never destroyed: an abandoned worker may release after static
// destruction began.
Registry& GetRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Tries the lock a few times when the record is deleted or replaced between
// its opening and its locking; a name that keeps changing counts as in use.
constexpr int kLockAttempts = 8;

}  // namespace

CLmSavePathLock::Result CLmSavePathLock::Lock(const std::string& recordPath) {
    Release();
    CLmDownloadFile::CreatePathDirectories(recordPath);
    const uint32_t self = platform::GetCurrentThreadId();
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        platform::FileRefusal refusal = platform::FileRefusal::kNone;
        const int fd = platform::OpenOwnFile(recordPath, O_RDWR | O_CREAT, true, &refusal);
        if (fd < 0) {
            m_nLastError = errno;
            m_nLastRefusal = static_cast<int>(refusal);
            if (refusal != platform::FileRefusal::kNone)
                WriteDebugLog("CLmSavePathLock::Lock %s refused: %s", recordPath.c_str(),
                              platform::FileRefusalText(refusal));
            else
                WriteDebugLog("CLmSavePathLock::Lock %s open errorcode:%d", recordPath.c_str(), errno);
            return kRefused;
        }
        uint64_t device = 0;
        uint64_t inode = 0;
        if (!platform::GetFileIdentity(fd, &device, &inode)) {
            m_nLastError = errno;
            m_nLastRefusal = 0;
            WriteDebugLog("CLmSavePathLock::Lock %s stat errorcode:%d", recordPath.c_str(), errno);
            platform::CloseFileDescriptor(fd);
            return kRefused;
        }
        const auto key = std::make_pair(device, inode);

        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.held.find(key);
        if (it != registry.held.end()) {
            platform::CloseFileDescriptor(fd);
            if (!platform::IsThreadAbandoned(it->second.holder)) return kInUse;
            WriteDebugLog("CLmSavePathLock::Lock %s taken over from abandoned thread %u", recordPath.c_str(),
                          it->second.holder);
            it->second.holder = self;
            it->second.token = ++registry.lastToken;
            m_fd = it->second.fd;
            m_token = it->second.token;
            m_device = key.first;
            m_inode = key.second;
            return kLocked;
        }
        if (const int locked = platform::LockWholeFile(fd); locked != 0) {
            if (locked > 0) {
                platform::CloseFileDescriptor(fd);
                return kInUse;
            }
            // A filesystem without locks: the table above still keeps the
            // downloads of this process apart.
            WriteDebugLog("CLmSavePathLock::Lock %s no lock between processes errorcode:%d",
                          recordPath.c_str(), errno);
        }
        if (!platform::IsSameFile(fd, recordPath)) {
            platform::CloseFileDescriptor(fd);  // deleted or replaced meanwhile
            continue;
        }
        Held& held = registry.held[key];
        held.fd = fd;
        held.token = ++registry.lastToken;
        held.holder = self;
        m_fd = fd;
        m_token = held.token;
        m_device = key.first;
        m_inode = key.second;
        return kLocked;
    }
    return kInUse;
}

int64_t CLmSavePathLock::RecordLength() const {
    if (m_fd < 0) return -1;
    return platform::GetFileLength(m_fd);
}

int CLmSavePathLock::EmptyRecord() {
    if (m_fd < 0) return 0;
    return platform::SetFileLength(m_fd, 0);
}

void CLmSavePathLock::Release() {
    if (m_fd < 0) return;
    Registry& registry = GetRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.held.find(std::make_pair(m_device, m_inode));
        if (it != registry.held.end() && it->second.token == m_token) {
            platform::CloseFileDescriptor(it->second.fd);  // ends the lock
            registry.held.erase(it);
        }
    }
    m_fd = -1;
    m_token = 0;
}

}  // namespace lmvod
