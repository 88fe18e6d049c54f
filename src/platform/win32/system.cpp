// Process and thread facilities of the Win32 home (system.h): the system's
// thread ids and tick counter, the debugger output (OutputDebugStringW) and
// the host executable's path (GetModuleFileNameW of the process's program).
#include "platform/system.h"

#include <windows.h>

#include <atomic>

#include "platform/win32/win32_text.h"

namespace lmvod::platform {

namespace {
std::atomic<uint32_t> g_tickBias{0};
}  // namespace

uint32_t GetCurrentThreadId() {
    return static_cast<uint32_t>(::GetCurrentThreadId());
}

uint32_t GetTickCount() {
    return static_cast<uint32_t>(::GetTickCount()) + g_tickBias.load(std::memory_order_relaxed);
}

void SetTickCountBiasForTesting(uint32_t bias) {
    g_tickBias.store(bias, std::memory_order_relaxed);
}

void OutputDebugText(std::string_view text) {
    // A debugger receives one message per call; the line end is kept so
    // that a viewer that concatenates messages still shows lines.
    std::wstring line = win32::Wide(text);
    line.push_back(L'\n');
    ::OutputDebugStringW(line.c_str());
}

std::string GetHostExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::Utf8(buffer);
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace lmvod::platform
