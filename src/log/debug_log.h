// The component's only diagnostic channel.
//
// WriteDebugLog formats a printf-style message (UTF-8; 64-bit values through
// the <cinttypes> macros), tags it "[Lumora LmVodDownload] <message>", sends
// it to the debugger output (standard error) and, when a log file is open for
// the thread concerned, appends it to that file as one line
// "00000000\t0.0\t[0] <tagged line>\t\r\n" with CR, LF and TAB inside the line
// replaced by '#'. The thread concerned is the caller, or the thread named by
// a "[THREADID:n]" tag inside the message.
//
// The log is off unless "DebugConfig.ini" beside the host executable has a
// non-zero LmVodDownload key in its [Debug] section. The switch is read once,
// at the first WriteDebugLog or OpenDebugLogFile; while it is off a call costs
// one comparison, and no log file is ever created.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lmvod {

void WriteDebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends a tagged line to the log file of thread routeId, or of the calling
// thread when routeId is -1. Does nothing when that thread has no open file.
void WriteDebugLogFile(std::string_view taggedLine, int64_t routeId);

// Opens (appending) or creates the log file at path for the calling thread
// and registers it, closing any file the thread had registered before. With
// the log off nothing happens. A file that cannot be opened is registered all
// the same; writes pass over it. Returns false, registering nothing and
// logging why, only when the log is on and path names something that is not
// the log's own file: a symbolic link (never followed, its target never
// created), anything but a regular file, or a file with other names (hard
// links); true otherwise.
bool OpenDebugLogFile(const std::string& path);

// Closes and unregisters the log file of thread threadId, if it has one. A
// line being written to it concurrently finishes first.
void CloseDebugLogFile(uint32_t threadId);

// The calling thread's lines go to the log file of thread ownerThreadId too
// (a helper thread of a download's worker), until CloseDebugLogFile of the
// calling thread. Nothing when that thread has no file.
void ShareDebugLogFile(uint32_t ownerThreadId);

// TRUE when the log is off (without looking at the bytes) or when every one
// of the len bytes is zero; len <= 0 gives TRUE.
int IsBufferEmpty(const void* buffer, int64_t len);

// True when the switch has been read and is on. Reads nothing.
bool IsDebugLogOn();

// Keeps a log file open for the calling thread for the life of the scope.
class DebugLogFileScope {
public:
    explicit DebugLogFileScope(const std::string& path);
    ~DebugLogFileScope();
    DebugLogFileScope(const DebugLogFileScope&) = delete;
    DebugLogFileScope& operator=(const DebugLogFileScope&) = delete;

private:
    uint32_t m_dwThreadId;
};

// Test hooks. SetDebugLogSwitchForTesting sets the switch as if read from the
// INI file; ForgetDebugLogSwitchForTesting makes the next call read the file
// again. SetDebugOutputSinkForTesting receives every tagged line instead of
// standard error (an empty function restores standard error); it is called
// outside any lock of the log.
void SetDebugLogSwitchForTesting(int32_t value);
void ForgetDebugLogSwitchForTesting();
void SetDebugOutputSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace lmvod
