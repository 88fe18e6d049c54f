#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

namespace lmvod::platform {

namespace {

std::atomic<bool> g_reservationUnsupported{false};

// The largest single read or write handed to the kernel (Linux moves at most
// about 2 GiB per call anyway).
constexpr int64_t kMaxChunk = int64_t{1} << 30;

// The largest single write. Large buffered writes cost far more kernel time
// per byte, and vary far more, than small ones on the machines we measured
// (Linux 6.18, ext4 in a virtual machine): 1 GiB written in 1 MiB calls took
// 2 to 3 times the CPU of 64 KiB calls, and 64 KiB calls about 1.5 times
// that of 16 KiB calls, all of it in the page-cache copy. So a 1 MiB piece
// of a download goes to the kernel in 16 KiB calls.
constexpr int64_t kMaxWriteChunk = int64_t{1} << 14;

// Writes zeros over [0, length) in 1 MiB pieces: the fallback reservation.
int FillWithZeros(int fd, int64_t length) {
    constexpr int64_t kPiece = int64_t{1} << 20;
    const std::vector<char> zeros(static_cast<size_t>(kPiece), 0);
    int64_t offset = 0;
    while (offset < length) {
        const int64_t want = length - offset < kPiece ? length - offset : kPiece;
        const ssize_t n = ::pwrite(fd, zeros.data(), static_cast<size_t>(want), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) {
            errno = ENOSPC;
            return 0;
        }
        offset += n;
    }
    return 1;
}

}  // namespace

int OpenFileDescriptor(const std::string& path, int flags) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int OpenOwnFile(const std::string& path, int flags, bool singleName, FileRefusal* refusal) {
    FileRefusal why = FileRefusal::kNone;
    const bool truncate = (flags & O_TRUNC) != 0;
    int fd = OpenFileDescriptor(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                why = FileRefusal::kSymbolicLink;
            else if (!S_ISREG(st.st_mode))
                why = FileRefusal::kNotRegular;
        }
        errno = error;
    } else {
        struct stat st {};
        int error = 0;
        if (::fstat(fd, &st) != 0) {
            error = errno;
        } else if (!S_ISREG(st.st_mode)) {
            why = FileRefusal::kNotRegular;
            error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        } else if (singleName && st.st_nlink > 1) {
            why = FileRefusal::kOtherNames;
            error = EMLINK;
        } else {
            const int status = ::fcntl(fd, F_GETFL);
            if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
                (truncate && !SetFileLength(fd, 0)))
                error = errno;
        }
        if (error != 0) {
            ::close(fd);
            fd = -1;
            errno = error;
        }
    }
    if (refusal) *refusal = why;
    return fd;
}

int IsSameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return 0;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? 1 : 0;
}

int IsFolderPath(const std::string& path) {
    if (!path.empty() && path.back() == '/') return 1;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

void CloseFileDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

int64_t ReadFully(int fd, void* buffer, int64_t length) {
    char* p = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done < kMaxChunk ? length - done : kMaxChunk;
        const ssize_t n = ::read(fd, p + done, static_cast<size_t>(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;  // end of file
        done += n;
    }
    return done;
}

int64_t WriteFully(int fd, const void* buffer, int64_t length) {
    const char* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done < kMaxWriteChunk ? length - done : kMaxWriteChunk;
        const ssize_t n = ::write(fd, p + done, static_cast<size_t>(want));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            errno = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

int64_t GetFileLength(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

int SetFileLength(int fd, int64_t length) {
    if (length < 0) {
        errno = EINVAL;
        return 0;
    }
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 1;
        if (errno != EINTR) return 0;
    }
}

int ReserveFileSpace(int fd, int64_t length) {
    if (length < 0) {
        errno = EINVAL;
        return 0;
    }
    if (length == 0) return 1;  // fallocate rejects an empty range
    if (!g_reservationUnsupported.load(std::memory_order_relaxed)) {
        for (;;) {
            if (::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0) return 1;
            if (errno != EINTR) break;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) return 0;
    }
    return FillWithZeros(fd, length);
}

void SetReservationUnsupportedForTesting(bool unsupported) {
    g_reservationUnsupported.store(unsupported, std::memory_order_relaxed);
}

int PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 1 : 0;
}

int MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0 ? 1 : 0;
}

int IsRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int FlushFile(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return 1;
        if (errno != EINTR) return 0;
    }
}

int64_t DataRunEnd(int fd, int64_t pos, int64_t end, bool* data) {
    const off_t nextData = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (nextData < 0) {
        *data = errno != ENXIO;  // ENXIO: only a hole is left
        return end;
    }
    if (nextData > pos) {
        *data = false;
        return nextData < end ? nextData : end;
    }
    *data = true;
    const off_t nextHole = ::lseek(fd, static_cast<off_t>(pos), SEEK_HOLE);
    return nextHole < 0 || nextHole > end ? end : nextHole;
}

int RemoveFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 1 : 0;
}

int RenameFile(const std::string& from, const std::string& target) {
    return std::rename(from.c_str(), target.c_str()) == 0 ? 1 : 0;
}

int GetFileIdentity(int fd, FileIdentity* identity) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
    return 1;
}

int GetPathIdentity(const std::string& path, FileIdentity* identity, int64_t* length) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
    if (length) *length = static_cast<int64_t>(st.st_size);
    return 1;
}

FileLockState QueryWholeFileLock(const std::string& path, FileIdentity* identity) {
    // Read-only and without waiting: a FIFO at the name must not block, and
    // nothing there is created.
    const int fd = OpenFileDescriptor(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return FileLockState::kNoFile;
    struct stat st {};
    FileLockState state = FileLockState::kNoFile;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        identity->device = static_cast<uint64_t>(st.st_dev);
        identity->inode = static_cast<uint64_t>(st.st_ino);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;  // start 0, length 0: the whole file
        // An open-file-description lock query: closing this descriptor
        // afterwards ends no lock of anyone's.
        state = ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK ? FileLockState::kLocked
                                                                                 : FileLockState::kFree;
    }
    CloseFileDescriptor(fd);
    return state;
}

}  // namespace lmvod::platform
