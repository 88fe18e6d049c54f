// Thin file layer over the POSIX calls the storage code needs: descriptors
// opened with close-on-exec and retried on EINTR, whole-buffer reads and
// writes, 64-bit positions, block reservation, directories, delete and
// rename. Every function reports failure through its result and errno; none
// throws.
//
// Sharing: Linux has no share modes. A file opened here takes no lock, so
// other processes may read and write it at the same time, which is what the
// component's files ask for.
//
// The files a download creates or writes (its data file, resume record and
// log file) are opened with OpenOwnFile, which never follows a link planted
// at their names and opens nothing but a regular file of their own.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod::platform {

// open(2) with O_CLOEXEC added, retried on EINTR. New files get mode 0666
// minus the process umask. Returns the descriptor or -1 (errno set).
int OpenFileDescriptor(const std::string& path, int flags);

// Why OpenOwnFile refused what it found at a name.
enum class FileRefusal {
    kNone = 0,       // not refused (opened, or failed like any open)
    kSymbolicLink,   // a symbolic link is at the name
    kNotRegular,     // a folder, FIFO, device or socket is at the name
    kOtherNames,     // a regular file that has other names (hard links)
};

// Opens a file that the component creates or writes, never through something
// that someone else put at its name: a symbolic link as the last component is
// not followed (O_NOFOLLOW; the open fails, and O_CREAT never creates a
// dangling link's target), the open does not wait on a FIFO, and what opened
// must be a regular file, with no other name when singleName is set (a second
// name would make the component's writes land in a file that someone else
// named). O_TRUNC in flags takes effect only after these checks, so nothing is
// emptied before it is known to be the component's own file. Returns the
// descriptor (blocking, close-on-exec) or -1 with errno set; *refusal, when
// given, tells a name refused for what it is from an open that failed like
// any other (kNone).
int OpenOwnFile(const std::string& path, int flags, bool singleName, FileRefusal* refusal);

// Words for a refusal, for log lines: "a symbolic link", "not a regular
// file", "a file with other names", "" for kNone.
const char* FileRefusalText(FileRefusal refusal);

// TRUE when path (its last component not followed) names the file open as
// fd; FALSE when it names another one or nothing (errno set).
int IsSameFile(int fd, const std::string& path);

// TRUE when path names a folder (following links) or ends with "/".
int IsFolderPath(const std::string& path);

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

// The characters that separate a path's folders: "/" on Linux, "\\" and
// "/" on Windows.
extern const char* const kPathSeparators;

// Moves the descriptor's position (whence: SEEK_SET, SEEK_CUR or SEEK_END
// of <cstdio>) with 64-bit offsets. The new position, or -1 (errno set).
int64_t SeekFile(int fd, int64_t offset, int whence);

// The identity of the open file: its volume and its number on the volume
// (device and inode; volume serial number and file index). False (errno
// set) when the system cannot tell.
bool GetFileIdentity(int fd, uint64_t* volume, uint64_t* number);

// Takes an exclusive lock on the whole open file that keeps every other
// open description (of this process or another) from taking it too; it
// lasts until the descriptor is closed. 0 when taken, 1 when another holds
// it, -1 (errno set) when the file system offers no such lock.
int LockWholeFile(int fd);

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

// TRUE when the open file is a regular file (not a folder, device, pipe or
// socket); FALSE otherwise or when the system cannot tell.
int IsRegularFile(int fd);

// Writes the open file's bytes and length through to the volume (fsync;
// FlushFileBuffers), so that a rename that follows never publishes a file
// whose bytes are still only in memory. TRUE/FALSE (errno set).
int FlushFile(int fd);

// Where the run that starts at pos ends, at most at end: a run of stored
// bytes (*data true) or a hole of a sparse file (*data false), so that a copy
// can skip holes instead of reading their zeros. A file system that cannot
// tell holes, and the Win32 home, report stored bytes up to end.
int64_t DataRunEnd(int fd, int64_t pos, int64_t end, bool* data);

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

// What tells one file from another while it exists: its device and its
// number there. Two names lead to one file exactly when their identities are
// equal, and a file keeps its identity through a rename, so a download can
// tell whether a name still leads to the file it made.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the file open as fd. TRUE/FALSE (errno set).
int GetFileIdentity(int fd, FileIdentity* identity);

// The identity of what path names, its last component not followed (a
// symbolic link there is the link itself), and, when length is given, its
// length. TRUE/FALSE (errno set; ENOENT when nothing is there).
int GetPathIdentity(const std::string& path, FileIdentity* identity, int64_t* length = nullptr);

// What QueryWholeFileLock found at a name.
enum class FileLockState {
    kNoFile,  // nothing there, or not a regular file (a link is not followed)
    kFree,    // a regular file that no one holds a whole-file write lock on
    kLocked,  // another open file (of this process or another) holds one
};

// Whether someone holds the save-path lock's kind of lock (an
// open-file-description write lock on the whole file) on the regular file at
// path; *identity receives the file's identity when one is there. Nothing is
// created, locked or changed. A filesystem without locks reports kFree.
FileLockState QueryWholeFileLock(const std::string& path, FileIdentity* identity);

}  // namespace lmvod::platform
