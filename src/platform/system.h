// Process and thread facilities of the platform: thread ids, the millisecond
// tick counter, the debugger output channel and the host executable's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lmvod::platform {

// The kernel's id of the calling thread, as a 32-bit unsigned number. Unique
// among the live threads of the system; never 0.
uint32_t GetCurrentThreadId();

// Milliseconds since an arbitrary start (the monotonic clock), truncated to
// 32 bits, so it wraps around every 49.7 days like the tick counter the
// component's formats were made for. Differences must be taken modulo 2^32.
uint32_t GetTickCount();

// Test hook: a bias added to every later GetTickCount reading, so that tests
// can place the counter just before or after its wrap-around.
void SetTickCountBiasForTesting(uint32_t bias);

// The debugger output channel: standard error. One call is one message; a
// line end is appended because a byte stream, unlike a debugger, has no
// message boundaries of its own. The text itself is not changed.
void OutputDebugText(std::string_view text);

// The C library's text for an errno value ("" when it has none).
std::string ErrnoText(int err);

// Full path of the running program (the host that loaded the component), or
// an empty text when the system cannot tell.
std::string GetHostExecutablePath();

// The folder of the running program, with a trailing "/"; empty when the
// program's path is unknown.
std::string GetHostExecutableDirectory();

// Test hook: makes GetHostExecutableDirectory return dir (which should end in
// "/"); an empty dir restores the real answer.
void SetHostExecutableDirectoryForTesting(std::string dir);

}  // namespace lmvod::platform
