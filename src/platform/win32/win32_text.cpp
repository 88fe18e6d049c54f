// The Win32 home's text conversions at system calls and its errno mapping.
#include "platform/win32/win32_text.h"

#include <windows.h>

#include <cerrno>

namespace lmvod::platform::win32 {

// The first call gets no buffer and returns the length needed; the second fills a string of that
// length. The explicit byte count lets the view lack a terminating zero, and n counts none: the
// two bytes C3 A9 give n = 1.
std::wstring Wide(std::string_view utf8) {
    // The system call rejects a length of zero, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// Works as Wide does in the other direction: the single unit U+00E9 gives n = 2. The last two
// arguments must be null for CP_UTF8, or the call fails.
std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                        nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                          nullptr);
    return text;
}

// Several system codes share one errno value, so the finer cause is lost to a caller that looks at
// errno alone.
int SetErrnoFromSystemError(unsigned long error) {
    int e;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
            e = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            e = EACCES;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            e = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            e = ENOSPC;
            break;
        case ERROR_INVALID_HANDLE:
            e = EBADF;
            break;
        case ERROR_NOT_SAME_DEVICE:
            e = EXDEV;
            break;
        case ERROR_DIR_NOT_EMPTY:
            e = ENOTEMPTY;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            e = ENOMEM;
            break;
        case ERROR_TOO_MANY_OPEN_FILES:
            e = EMFILE;
            break;
        case ERROR_FILENAME_EXCED_RANGE:
            e = ENAMETOOLONG;
            break;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
        case ERROR_INVALID_NAME:
            e = EINVAL;
            break;
        // Codes without a case still give a nonzero errno, so a failure does not pass for success.
        default:
            e = EIO;
            break;
    }
    errno = e;
    return e;
}

}  // namespace lmvod::platform::win32
