// The peer-window query of the Win32 home (peer_window.h): the peer's
// top-level window is found by its title (FindWindowW) and asked with
// SendMessageTimeoutW, which gives up after the limit.
#include "platform/peer_window.h"

#include <windows.h>

#include "platform/win32/win32_text.h"

namespace lmvod::platform {

PeerQueryResult QueryPeerWindow(const std::string& title, uint32_t message, uint64_t wParam, uint64_t lParam,
                                int timeoutMs, int64_t* result) {
    ::HWND window = ::FindWindowW(nullptr, win32::Wide(title).c_str());
    if (window == nullptr) return PeerQueryResult::kNotFound;
    DWORD_PTR answer = 0;
    ::SetLastError(0);
    const LRESULT sent =
        ::SendMessageTimeoutW(window, message, static_cast<::WPARAM>(wParam), static_cast<::LPARAM>(lParam),
                              SMTO_NORMAL | SMTO_ABORTIFHUNG, static_cast<UINT>(timeoutMs < 0 ? 0 : timeoutMs),
                              &answer);
    if (sent == 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_TIMEOUT || error == 0) return PeerQueryResult::kTimedOut;
        if (error == ERROR_INVALID_WINDOW_HANDLE) return PeerQueryResult::kNotFound;
        return PeerQueryResult::kFailed;
    }
    if (result != nullptr) *result = static_cast<int64_t>(answer);
    return PeerQueryResult::kAnswered;
}

}  // namespace lmvod::platform
