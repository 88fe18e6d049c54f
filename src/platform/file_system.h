// Thin file layer over the POSIX calls the storage code needs: descriptors
// opened with close-on-exec and retried on EINTR, whole-buffer reads and
// writes, 64-bit positions, block reservation, directories, delete and
// rename. Every function reports failure through its result and errno; none
// throws.
//
// Sharing: Linux has no share modes. A file opened here takes no lock, so
// other processes may read and write it at the same time, which is what the
// component's files ask for.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod::platform {

// open(2) with O_CLOEXEC added, retried on EINTR. New files get mode 0666
// minus the process umask. Returns the descriptor or -1 (errno set).
int OpenFileDescriptor(const std::string& path, int flags);

// Closes fd, ignoring the result (a close is never retried on Linux).
void CloseFileDescriptor(int fd);

// Reads up to length bytes at the descriptor's position, retrying short
// reads and EINTR until length bytes arrived or the end of the file. Returns
// the count read, or -1 on an error (bytes read before it are lost to the
// caller but the position has moved past them).
int64_t ReadFully(int fd, void* buffer, int64_t length);

// Writes all length bytes at the descriptor's position, retrying short
// writes and EINTR. Returns the count written: length on success, less when
// an error stopped it (errno set).
int64_t WriteFully(int fd, const void* buffer, int64_t length);

// Length of the open file, or -1.
int64_t GetFileLength(int fd);

// Sets the file's length (shrinking or extending it sparsely). TRUE/FALSE.
int SetFileLength(int fd, int64_t length);

// Gives the open, empty file the length `length` with every block reserved
// on the volume, so that the space is really there; the bytes read as zero.
// Uses fallocate(2). On a filesystem that cannot reserve blocks
// (EOPNOTSUPP) the file is filled by writing zeros instead, which reserves
// the blocks too, only more slowly. A volume without room, a file-size limit
// or any other error fails with errno set; the caller decides what to do with
// the partial file. A length of 0 succeeds at once; a negative one fails
// with EINVAL.
int ReserveFileSpace(int fd, int64_t length);

// Test hook: when set, ReserveFileSpace acts as if the filesystem had no
// block reservation and takes the zero-writing road.
void SetReservationUnsupportedForTesting(bool unsupported);

// TRUE when anything (file, directory, link target) exists at path.
int PathExists(const std::string& path);

// mkdir(2) with mode 0777 minus the umask. TRUE/FALSE (FALSE also when the
// directory already exists).
int MakeDirectory(const std::string& path);

// unlink(2). TRUE/FALSE.
int RemoveFile(const std::string& path);

// rename(2): atomically replaces an existing file at target. Fails across
// filesystems (EXDEV). TRUE/FALSE.
int RenameFile(const std::string& from, const std::string& target);

}  // namespace lmvod::platform
