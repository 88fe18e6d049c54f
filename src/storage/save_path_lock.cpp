#include "storage/save_path_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "log/debug_log.h"
#include "log/stop_detail.h"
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

// The clashes with another download's save path (the kinds of m_nClash).
enum Clash {
    kNoClash = 0,
    kSaveIsItsData,    // the save path is another's "<save>.lmd"
    kSaveIsItsRecord,  // the save path is another's "<save>.lmd.cfg"
    kDataIsItsSave,    // this save path's "<save>.lmd" is another's save path
    kRecordIsItsSave,  // this save path's "<save>.lmd.cfg" is another's save path
};

constexpr char kDataSuffix[] = ".lmd";
constexpr char kRecordSuffix[] = ".lmd.cfg";

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A download whose files would clash with the save path's: its record, and
// how.
struct Neighbour {
    std::string record;
    Clash clash;
};

// Every record that belongs to a save path whose files meet this save
// path's. The side files are the save path with a suffix, so these are all:
// the save path with ".lmd" or ".lmd.cfg" added as another's save path, and
// the save path without such a suffix as another's.
std::vector<Neighbour> Neighbours(const std::string& savePath) {
    std::vector<Neighbour> neighbours = {
        {savePath + kDataSuffix + kRecordSuffix, kDataIsItsSave},
        {savePath + kRecordSuffix + kRecordSuffix, kRecordIsItsSave},
    };
    if (EndsWith(savePath, kDataSuffix)) neighbours.push_back({savePath + ".cfg", kSaveIsItsData});
    if (EndsWith(savePath, kRecordSuffix)) neighbours.push_back({savePath, kSaveIsItsRecord});
    return neighbours;
}

// Tries the lock a few times when the record is deleted or replaced between
// its opening and its locking; a name that keeps changing counts as in use.
constexpr int kLockAttempts = 8;

}  // namespace

CLmSavePathLock::Result CLmSavePathLock::Lock(const std::string& recordPath) {
    Release();
    m_nClash = kNoClash;
    m_strClashWith.clear();
    CLmDownloadFile::CreatePathDirectories(recordPath);
    const uint32_t self = platform::GetCurrentThreadId();
    const bool isRecordName = EndsWith(recordPath, kRecordSuffix);
    const std::vector<Neighbour> neighbours =
        isRecordName ? Neighbours(recordPath.substr(0, recordPath.size() - (sizeof kRecordSuffix - 1)))
                     : std::vector<Neighbour>{};
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        platform::FileRefusal refusal = platform::FileRefusal::kNone;
        // Made here, or there before: a record this Lock made goes again
        // when the save path clashes with another download's.
        int fd = platform::OpenOwnFile(recordPath, O_RDWR | O_CREAT | O_EXCL, true, &refusal);
        const bool created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            refusal = platform::FileRefusal::kNone;
            fd = platform::OpenOwnFile(recordPath, O_RDWR | O_CREAT, true, &refusal);
        }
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
        platform::FileIdentity identity;
        if (!platform::GetFileIdentity(fd, &identity)) {
            m_nLastError = errno;
            m_nLastRefusal = 0;
            WriteDebugLog("CLmSavePathLock::Lock %s stat errorcode:%d", recordPath.c_str(), errno);
            platform::CloseFileDescriptor(fd);
            return kRefused;
        }
        const auto key = std::make_pair(identity.device, identity.inode);

        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.held.find(key);
        if (it != registry.held.end()) {
            platform::CloseFileDescriptor(fd);
            if (!platform::IsThreadAbandoned(it->second.holder)) return kInUse;
            WriteDebugLog("CLmSavePathLock::Lock %s taken over from abandoned thread %u", recordPath.c_str(),
                          it->second.holder);
            it->second.holder = self;
            it->second.token = ++registry.lastToken;
        } else {
            const int locked = platform::LockWholeFile(fd);
            if (locked > 0) {
                platform::CloseFileDescriptor(fd);
                return kInUse;
            }
            // A filesystem without locks: the table above still keeps the
            // downloads of this process apart.
            if (locked < 0)
                WriteDebugLog("CLmSavePathLock::Lock %s no lock between processes errorcode:%d",
                              recordPath.c_str(), errno);
            if (!platform::IsSameFile(fd, recordPath)) {
                platform::CloseFileDescriptor(fd);  // deleted or replaced meanwhile
                continue;
            }
            Held& held = registry.held[key];
            held.fd = fd;
            held.token = ++registry.lastToken;
            held.holder = self;
            it = registry.held.find(key);
        }

        // Locked. The neighbours' records are looked at only now, under the
        // table's lock (one start of this process at a time) and after this
        // record's lock is visible to other processes.
        for (const Neighbour& n : neighbours) {
            platform::FileIdentity other;
            const platform::FileLockState state = platform::QueryWholeFileLock(n.record, &other);
            if (state == platform::FileLockState::kNoFile || other == identity) continue;
            // A holder of this process counts unless it was abandoned (it can
            // no longer touch a file); one of another process by its lock.
            const auto holder = registry.held.find(std::make_pair(other.device, other.inode));
            const bool held = holder != registry.held.end() ? !platform::IsThreadAbandoned(holder->second.holder)
                                                             : state == platform::FileLockState::kLocked;
            if (!held) continue;
            WriteDebugLog("CLmSavePathLock::Lock %s clashes with the download that holds %s", recordPath.c_str(),
                          n.record.c_str());
            m_nClash = n.clash;
            m_strClashWith = n.record;
            // The record made here goes while it is still locked, so no
            // other start can have taken it meanwhile.
            if (created && platform::IsSameFile(it->second.fd, recordPath) &&
                platform::GetFileLength(it->second.fd) == 0)
                platform::RemoveFile(recordPath);
            platform::CloseFileDescriptor(it->second.fd);  // ends the lock
            registry.held.erase(it);
            return kClash;
        }
        m_fd = it->second.fd;
        m_token = it->second.token;
        m_device = key.first;
        m_inode = key.second;
        return kLocked;
    }
    return kInUse;
}

std::string CLmSavePathLock::DescribeClash(const std::string& savePath) const {
    std::string other = m_strClashWith;
    if (EndsWith(other, kRecordSuffix)) other.resize(other.size() - (sizeof kRecordSuffix - 1));
    switch (m_nClash) {
    case kSaveIsItsData:
        return "the save path " + DetailPiece(savePath) + " is the partial file of another download running now (into " +
               DetailPiece(other) + ")";
    case kSaveIsItsRecord:
        return "the save path " + DetailPiece(savePath) +
               " is the resume record of another download running now (into " + DetailPiece(other) + ")";
    case kDataIsItsSave:
        return "this download's partial file " + DetailPiece(savePath + kDataSuffix) +
               " is the save path of another download running now";
    case kRecordIsItsSave:
        return "this download's resume record " + DetailPiece(savePath + kRecordSuffix) +
               " is the save path of another download running now";
    default:
        return {};
    }
}

int CLmSavePathLock::NamesLockedRecord(const std::string& recordPath) const {
    return m_fd >= 0 && platform::IsSameFile(m_fd, recordPath) ? 1 : 0;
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
