// File positions, identities and whole-file locks of the POSIX home
// (file_system.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_system.h"

namespace lmvod::platform {

const char* const kPathSeparators = "/";

int64_t SeekFile(int fd, int64_t offset, int whence) {
    return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), whence));
}

bool GetFileIdentity(int fd, uint64_t* volume, uint64_t* number) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (volume != nullptr) *volume = static_cast<uint64_t>(st.st_dev);
    if (number != nullptr) *number = static_cast<uint64_t>(st.st_ino);
    return true;
}

int LockWholeFile(int fd) {
    // An open-file-description lock: held per open, not per process, so two
    // opens of one process keep each other out as two processes do.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;  // start 0, length 0: the whole file
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
    return (errno == EAGAIN || errno == EACCES) ? 1 : -1;
}

}  // namespace lmvod::platform
