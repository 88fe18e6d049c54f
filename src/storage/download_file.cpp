#include "storage/download_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "log/debug_log.h"
#include "platform/file_system.h"

namespace lmvod {

namespace {

// Open flags for a set of stream flags, as a standard file stream maps them;
// -1 for a combination a stream rejects.
int OpenFlagsForMode(uint32_t mode) {
    const uint32_t m = mode & (CLmDownloadFile::kOpenRead | CLmDownloadFile::kOpenWrite |
                               CLmDownloadFile::kOpenTruncate | CLmDownloadFile::kOpenAppend);
    constexpr uint32_t r = CLmDownloadFile::kOpenRead;
    constexpr uint32_t w = CLmDownloadFile::kOpenWrite;
    constexpr uint32_t t = CLmDownloadFile::kOpenTruncate;
    constexpr uint32_t a = CLmDownloadFile::kOpenAppend;
    switch (m) {
    case w:
    case w | t:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case a:
    case w | a:
        return O_WRONLY | O_CREAT | O_APPEND;
    case r:
        return O_RDONLY;
    case r | w:
        return O_RDWR;
    case r | w | t:
        return O_RDWR | O_CREAT | O_TRUNC;
    case r | a:
    case r | w | a:
        return O_RDWR | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

// Logs why a name was refused; nothing when it was not.
void LogRefusal(const char* operation, const std::string& path, platform::FileRefusal refusal) {
    if (refusal != platform::FileRefusal::kNone)
        WriteDebugLog("%s %s refused: %s", operation, path.c_str(), platform::FileRefusalText(refusal));
}

}  // namespace

CLmDownloadFile::~CLmDownloadFile() {
    Close();
}

void CLmDownloadFile::NoteFailure(int refusal) {
    m_nLastError = errno;
    m_nLastRefusal = refusal;
}

void CLmDownloadFile::CreatePathDirectories(const std::string& path) {
    WriteDebugLog("%s", path.c_str());
    for (size_t slash = path.find_first_of(platform::kPathSeparators); slash != std::string::npos;
         slash = path.find_first_of(platform::kPathSeparators, slash + 1)) {
        if (slash == 0) continue;  // the root of an absolute path
        const std::string dir = path.substr(0, slash);
        WriteDebugLog("%s", dir.c_str());
        platform::MakeDirectory(dir);
    }
}

int CLmDownloadFile::Open(const std::string& path, uint32_t mode) {
    Close();
    CreatePathDirectories(path);
    const int flags = OpenFlagsForMode(mode);
    platform::FileRefusal refusal = platform::FileRefusal::kNone;
    errno = EINVAL;  // the error of a mode a stream rejects
    const int fd = flags < 0 ? -1 : platform::OpenOwnFile(path, flags, true, &refusal);
    if (fd < 0) NoteFailure(static_cast<int>(refusal));
    LogRefusal("CLmDownloadFile::Open", path, refusal);
    m_strPath = path;
    if (fd >= 0) {
        m_fd = fd;
        m_bOpen = 1;
        m_bFailed = false;
    }
    WriteDebugLog("CLmDownloadFile::Open %s bReturn:%d", path.c_str(), m_bOpen);
    return m_bOpen;
}

int CLmDownloadFile::Open(const std::string& path) {
    return Open(path, platform::PathExists(path) ? kModeReadWriteExisting : kModeWriteCreate);
}

int CLmDownloadFile::Close() {
    if (!m_bOpen) return 0;
    platform::CloseFileDescriptor(m_fd);
    m_fd = -1;
    m_bOpen = 0;
    m_bFailed = false;
    return 1;
}

int CLmDownloadFile::Seek(int64_t offset, SeekOrigin origin) {
    if (!m_bOpen) return 0;
    if (m_bFailed) return 1;  // a failed stream does not move
    int whence = SEEK_SET;
    if (origin == kSeekCurrent)
        whence = SEEK_CUR;
    else if (origin == kSeekEnd)
        whence = SEEK_END;
    if (platform::SeekFile(m_fd, offset, whence) < 0) m_bFailed = true;
    return 1;
}

int CLmDownloadFile::SeekRead(int64_t offset, SeekOrigin origin) {
    return Seek(offset, origin);
}

int CLmDownloadFile::Write(const void* bytes, int64_t length) {
    if (!m_bOpen || m_bFailed) return 0;
    if (length < 0 || (bytes == nullptr && length > 0)) return 0;
    if (length == 0) return 1;
    // Unbuffered: the bytes are with the system when write returns, which
    // is the flush the callers rely on before they save the resume record.
    if (platform::WriteFully(m_fd, bytes, length) != length) {
        NoteFailure();
        m_bFailed = true;
        return 0;
    }
    return 1;
}

int64_t CLmDownloadFile::Read(void* buffer, int64_t length) {
    if (!m_bOpen || m_bFailed || length <= 0 || buffer == nullptr) return 0;
    const int64_t n = platform::ReadFully(m_fd, buffer, length);
    if (n < length) m_bFailed = true;
    return n < 0 ? 0 : n;
}

int64_t CLmDownloadFile::Tell64() const {
    if (!m_bOpen) return -1;
    return platform::SeekFile(m_fd, 0, SEEK_CUR);
}

int32_t CLmDownloadFile::Tell() const {
    return static_cast<int32_t>(static_cast<uint32_t>(Tell64()));
}

int64_t CLmDownloadFile::GetLength64() const {
    if (!m_bOpen) return 0;
    const int64_t length = platform::GetFileLength(m_fd);
    return length < 0 ? 0 : length;
}

int32_t CLmDownloadFile::GetLength() const {
    return static_cast<int32_t>(static_cast<uint32_t>(GetLength64()));
}

int CLmDownloadFile::ClearState() {
    if (m_bOpen) m_bFailed = false;
    return 0;
}

int CLmDownloadFile::SetLength(int64_t length) {
    if (!m_bOpen) return 0;
    return platform::SetFileLength(m_fd, length);
}

int CLmDownloadFile::FullFile(int64_t length) {
    if (!m_bOpen) return 0;
    Close();
    // Emptied only once it is known to be the component's own file: the
    // truncation never reaches a file that a link at the path points to.
    platform::FileRefusal refusal = platform::FileRefusal::kNone;
    const int fd = platform::OpenOwnFile(m_strPath, O_RDWR | O_CREAT | O_TRUNC, true, &refusal);
    if (fd < 0) {
        const int error = errno;
        NoteFailure(static_cast<int>(refusal));
        LogRefusal("FullFile", m_strPath, refusal);
        WriteDebugLog("FullFile CreateFile error errorcode:%d", error);
        return 0;
    }
    if (!platform::ReserveFileSpace(fd, length)) {
        NoteFailure();
        // Give back whatever part of the space was reserved before the
        // failure; the file is left empty.
        platform::SetFileLength(fd, 0);
        platform::CloseFileDescriptor(fd);
        return 0;
    }
    // The sized descriptor stays the object's stream (read-write, position
    // 0), rather than the name being opened once more.
    m_fd = fd;
    m_bOpen = 1;
    m_bFailed = false;
    return 1;
}

int CLmDownloadFile::Delete() {
    return platform::RemoveFile(m_strPath);
}

int CLmDownloadFile::ProbeSavePath(const std::string& path) {
    CreatePathDirectories(path);
    platform::FileRefusal refusal = platform::FileRefusal::kNone;
    // Read-only: the probe creates a missing file and writes nothing, so an
    // earlier file at the save path that is not writable does not stop the
    // download (the final rename replaces it all the same).
    const int fd = platform::OpenOwnFile(path, O_RDONLY | O_CREAT, false, &refusal);
    LogRefusal("CLmDownloadFile::Open", path, refusal);
    WriteDebugLog("CLmDownloadFile::Open %s bReturn:%d", path.c_str(), fd >= 0 ? 1 : 0);
    platform::CloseFileDescriptor(fd);
    return refusal == platform::FileRefusal::kNone ? 1 : 0;
}

int CLmDownloadFile::MoveTo(const std::string& target) {
    // rename replaces an existing target in one step, so there is no moment
    // at which neither the old nor the new file is at target.
    const int moved = platform::RenameFile(m_strPath, target);
    if (!moved) NoteFailure();
    return moved;
}

}  // namespace lmvod
