// Files of the Win32 home (file_system.h): CreateFileW with sharing modes
// (others may read, write, rename and delete a file the component has
// open, as on the other home), ReadFile / WriteFile, 64-bit positions
// (SetFilePointerEx), sizing with the space allocated
// (SetFileInformationByHandle FileAllocationInfo, then SetEndOfFile),
// MoveFileExW replacing the target, DeleteFileW, CreateDirectoryW. Every
// path is UTF-8 inside the component and wide at the system call.
//
// The file layer's descriptors are small numbers of a table of handles, so
// that the layer's interface is the same on both homes. Flags are the C
// library's O_ flags.
//
// "No link is followed": OpenOwnFile opens with FILE_FLAG_OPEN_REPARSE_POINT,
// so a symbolic link or junction planted at the name is opened itself, not
// what it points to, and is then refused like a symbolic link on the other
// home.
#include "platform/file_system.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <vector>

#include "platform/win32/win32_text.h"

namespace lmvod::platform {

const char* const kPathSeparators = "\\/";

namespace {

struct Descriptor {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

struct DescriptorTable {
    std::mutex mutex;
    std::vector<Descriptor> entries;
};

DescriptorTable& Table() {
    static DescriptorTable* table = new DescriptorTable;  // never destroyed: usable from static destructors
    return *table;
}

// The first three numbers are left out, so that no descriptor here looks
// like a standard stream.
constexpr int kFirstDescriptor = 3;

int AddDescriptor(HANDLE handle) {
    DescriptorTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (size_t i = 0; i < t.entries.size(); ++i) {
        if (t.entries[i].handle == INVALID_HANDLE_VALUE) {
            t.entries[i].handle = handle;
            return static_cast<int>(i) + kFirstDescriptor;
        }
    }
    t.entries.push_back(Descriptor{handle});
    return static_cast<int>(t.entries.size() - 1) + kFirstDescriptor;
}

HANDLE HandleOf(int fd) {
    DescriptorTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const int index = fd - kFirstDescriptor;
    if (index < 0 || static_cast<size_t>(index) >= t.entries.size()) return INVALID_HANDLE_VALUE;
    return t.entries[static_cast<size_t>(index)].handle;
}

HANDLE RemoveDescriptor(int fd) {
    DescriptorTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const int index = fd - kFirstDescriptor;
    if (index < 0 || static_cast<size_t>(index) >= t.entries.size()) return INVALID_HANDLE_VALUE;
    const HANDLE handle = t.entries[static_cast<size_t>(index)].handle;
    t.entries[static_cast<size_t>(index)].handle = INVALID_HANDLE_VALUE;
    return handle;
}

std::atomic<bool> g_reservationUnsupported{false};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD AccessOf(int flags) {
    DWORD access;
    switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
        case O_WRONLY:
            access = GENERIC_WRITE;
            break;
        case O_RDWR:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            access = GENERIC_READ;
            break;
    }
    if ((flags & O_APPEND) != 0) {
        // Appending: every write goes to the end of the file, also when
        // another process wrote there meanwhile.
        access &= ~static_cast<DWORD>(GENERIC_WRITE);
        access |= FILE_APPEND_DATA | SYNCHRONIZE;
        if ((flags & O_RDWR) != 0) access |= GENERIC_READ;
    }
    // Reading attributes is needed for the checks of OpenOwnFile, and
    // sizing needs write access, which O_WRONLY and O_RDWR give.
    return access | FILE_READ_ATTRIBUTES;
}

DWORD DispositionOf(int flags) {
    const bool create = (flags & O_CREAT) != 0;
    const bool exclusive = (flags & O_EXCL) != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    if (create && exclusive) return CREATE_NEW;
    if (create) return truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    return truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

HANDLE Open(const std::string& path, int flags, DWORD extraFlags) {
    const std::wstring wide = win32::Wide(path);
    HANDLE handle = ::CreateFileW(wide.c_str(), AccessOf(flags), kShareAll, nullptr, DispositionOf(flags),
                                  FILE_ATTRIBUTE_NORMAL | extraFlags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) win32::SetErrnoFromSystemError(::GetLastError());
    return handle;
}

bool Fail(DWORD error) {
    win32::SetErrnoFromSystemError(error);
    return false;
}

bool Truncate(HANDLE handle) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle))
        return Fail(::GetLastError());
    return true;
}

}  // namespace

int OpenFileDescriptor(const std::string& path, int flags) {
    HANDLE handle = Open(path, flags, 0);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    return AddDescriptor(handle);
}

int OpenOwnFile(const std::string& path, int flags, bool singleName, FileRefusal* refusal) {
    FileRefusal why = FileRefusal::kNone;
    const bool truncate = (flags & O_TRUNC) != 0;
    const std::wstring wide = win32::Wide(path);
    int error = 0;
    // What is at the name, the name itself not followed.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            why = FileRefusal::kSymbolicLink;
        else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            why = FileRefusal::kNotRegular;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (why != FileRefusal::kNone) {
        error = why == FileRefusal::kNotRegular ? EISDIR : ELOOP;
    } else {
        handle = Open(path, flags & ~O_TRUNC, FILE_FLAG_OPEN_REPARSE_POINT);
        if (handle == INVALID_HANDLE_VALUE) {
            error = errno;
        } else {
            BY_HANDLE_FILE_INFORMATION info{};
            if (!::GetFileInformationByHandle(handle, &info)) {
                error = win32::SetErrnoFromSystemError(::GetLastError());
            } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                why = FileRefusal::kSymbolicLink;  // planted between the look and the open
                error = ELOOP;
            } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                       ::GetFileType(handle) != FILE_TYPE_DISK) {
                why = FileRefusal::kNotRegular;
                error = EINVAL;
            } else if (singleName && info.nNumberOfLinks > 1) {
                why = FileRefusal::kOtherNames;
                error = EMLINK;
            } else if (truncate && !Truncate(handle)) {
                error = errno;
            }
            if (error != 0) {
                ::CloseHandle(handle);
                handle = INVALID_HANDLE_VALUE;
            }
        }
    }
    if (refusal) *refusal = why;
    if (handle == INVALID_HANDLE_VALUE) {
        errno = error != 0 ? error : EIO;
        return -1;
    }
    return AddDescriptor(handle);
}

int IsSameFile(int fd, const std::string& path) {
    const HANDLE opened = HandleOf(fd);
    if (opened == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return 0;
    }
    HANDLE named = ::CreateFileW(win32::Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        win32::SetErrnoFromSystemError(::GetLastError());
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool read = ::GetFileInformationByHandle(opened, &a) && ::GetFileInformationByHandle(named, &b);
    ::CloseHandle(named);
    if (!read) return 0;
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                   a.nFileIndexLow == b.nFileIndexLow
               ? 1
               : 0;
}

int IsFolderPath(const std::string& path) {
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return 1;
    const DWORD attributes = ::GetFileAttributesW(win32::Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
}

void CloseFileDescriptor(int fd) {
    const HANDLE handle = RemoveDescriptor(fd);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

int64_t ReadFully(int fd, void* buffer, int64_t length) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    auto* p = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done < (int64_t{1} << 30) ? length - done : (int64_t{1} << 30);
        DWORD n = 0;
        if (!::ReadFile(handle, p + done, static_cast<DWORD>(want), &n, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            win32::SetErrnoFromSystemError(error);
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t WriteFully(int fd, const void* buffer, int64_t length) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return 0;
    }
    const auto* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < length) {
        // Pieces of 16 KiB, as on the other home: large single writes cost
        // more per byte in the system's cache copy.
        const int64_t want = length - done < (int64_t{1} << 14) ? length - done : (int64_t{1} << 14);
        DWORD n = 0;
        if (!::WriteFile(handle, p + done, static_cast<DWORD>(want), &n, nullptr)) {
            win32::SetErrnoFromSystemError(::GetLastError());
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

int64_t SeekFile(int fd, int64_t offset, int whence) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    DWORD method = FILE_BEGIN;
    if (whence == SEEK_CUR)
        method = FILE_CURRENT;
    else if (whence == SEEK_END)
        method = FILE_END;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle, distance, &position, method)) {
        win32::SetErrnoFromSystemError(::GetLastError());
        return -1;
    }
    return position.QuadPart;
}

bool GetFileIdentity(int fd, uint64_t* volume, uint64_t* number) {
    const HANDLE handle = HandleOf(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
        errno = EBADF;
        return false;
    }
    if (volume != nullptr) *volume = info.dwVolumeSerialNumber;
    if (number != nullptr) *number = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

int LockWholeFile(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // Windows byte-range locks are mandatory: a lock over the file's bytes
    // would stop the component's own reads and writes of it through other
    // handles. The lock is taken on one byte far beyond any real length,
    // which every holder agrees on and no read or write ever touches.
    OVERLAPPED where{};
    where.Offset = 0;
    where.OffsetHigh = 0x40000000u;
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) return 0;
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return 1;
    win32::SetErrnoFromSystemError(error);
    return -1;
}

int64_t GetFileLength(int fd) {
    const HANDLE handle = HandleOf(fd);
    LARGE_INTEGER size{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileSizeEx(handle, &size)) {
        errno = EBADF;
        return -1;
    }
    return size.QuadPart;
}

int SetFileLength(int fd, int64_t length) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE || length < 0) {
        errno = handle == INVALID_HANDLE_VALUE ? EBADF : EINVAL;
        return 0;
    }
    // SetEndOfFile works at the position; the position is kept.
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return Fail(::GetLastError()) ? 1 : 0;
    LARGE_INTEGER target{};
    target.QuadPart = length;
    bool ok = ::SetFilePointerEx(handle, target, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle);
    const DWORD error = ok ? 0 : ::GetLastError();
    ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    if (!ok) Fail(error);
    return ok ? 1 : 0;
}

int ReserveFileSpace(int fd, int64_t length) {
    if (length < 0) {
        errno = EINVAL;
        return 0;
    }
    if (length == 0) return 1;
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return 0;
    }
    if (!g_reservationUnsupported.load()) {
        // The volume's clusters are allocated first, so that a volume
        // without room fails here and not in the middle of a download.
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = length;
        if (!::SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_CALL_NOT_IMPLEMENTED)
                return Fail(error) ? 1 : 0;
        }
        return SetFileLength(fd, length);
    }
    // Without reservation: zeros written over the whole length.
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT) ||
        !::SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN))
        return Fail(::GetLastError()) ? 1 : 0;
    const std::vector<char> zeros(size_t{1} << 20, 0);
    int64_t done = 0;
    int result = 1;
    while (done < length) {
        const int64_t want = length - done < static_cast<int64_t>(zeros.size()) ? length - done
                                                                                : static_cast<int64_t>(zeros.size());
        DWORD n = 0;
        if (!::WriteFile(handle, zeros.data(), static_cast<DWORD>(want), &n, nullptr) || n == 0) {
            if (n == 0 && ::GetLastError() == 0) errno = ENOSPC;
            else win32::SetErrnoFromSystemError(::GetLastError());
            result = 0;
            break;
        }
        done += n;
    }
    ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
    return result;
}

void SetReservationUnsupportedForTesting(bool unsupported) {
    g_reservationUnsupported.store(unsupported);
}

int IsRegularFile(int fd) {
    const HANDLE handle = HandleOf(fd);
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &info))
        return 0;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ? 1 : 0;
}

int FlushFile(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return 0;
    }
    if (::FlushFileBuffers(handle)) return 1;
    Fail(::GetLastError());
    return 0;
}

int64_t DataRunEnd(int, int64_t, int64_t end, bool* data) {
    *data = true;
    return end;
}

int PathExists(const std::string& path) {
    return ::GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int MakeDirectory(const std::string& path) {
    if (::CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) return 1;
    return Fail(::GetLastError()) ? 1 : 0;
}

int RemoveFile(const std::string& path) {
    if (::DeleteFileW(win32::Wide(path).c_str())) return 1;
    return Fail(::GetLastError()) ? 1 : 0;
}

int RenameFile(const std::string& from, const std::string& target) {
    if (::MoveFileExW(win32::Wide(from).c_str(), win32::Wide(target).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 1;
    return Fail(::GetLastError()) ? 1 : 0;
}

int GetFileIdentity(int fd, FileIdentity* identity) {
    uint64_t volume = 0;
    uint64_t number = 0;
    if (!GetFileIdentity(fd, &volume, &number)) return 0;
    identity->device = volume;
    identity->inode = number;
    return 1;
}

namespace {

// Opens what path names itself (a reparse point is not followed) for its
// attributes, or for reading when read is true; INVALID_HANDLE_VALUE with
// errno set when nothing can be opened there.
HANDLE OpenNamed(const std::string& path, bool read) {
    const HANDLE handle =
        ::CreateFileW(win32::Wide(path).c_str(), read ? GENERIC_READ : FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) win32::SetErrnoFromSystemError(::GetLastError());
    return handle;
}

}  // namespace

int GetPathIdentity(const std::string& path, FileIdentity* identity, int64_t* length) {
    const HANDLE handle = OpenNamed(path, false);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    if (!known) win32::SetErrnoFromSystemError(::GetLastError());
    ::CloseHandle(handle);
    if (!known) return 0;
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (length) *length = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return 1;
}

FileLockState QueryWholeFileLock(const std::string& path, FileIdentity* identity) {
    const HANDLE handle = OpenNamed(path, true);
    if (handle == INVALID_HANDLE_VALUE) return FileLockState::kNoFile;
    BY_HANDLE_FILE_INFORMATION info{};
    FileLockState state = FileLockState::kNoFile;
    if (::GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        identity->device = info.dwVolumeSerialNumber;
        identity->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        // The lock's byte (LockWholeFile) taken and given back at once: a
        // holder's lock makes the attempt fail. Nothing else changes.
        OVERLAPPED where{};
        where.OffsetHigh = 0x40000000u;
        if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
            ::UnlockFileEx(handle, 0, 1, 0, &where);
            state = FileLockState::kFree;
        } else {
            const DWORD error = ::GetLastError();
            state = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? FileLockState::kLocked
                                                                                : FileLockState::kFree;
        }
    }
    ::CloseHandle(handle);
    return state;
}

}  // namespace lmvod::platform
