// A stand-in for the peer process's window, for the Windows tests: a hidden
// top-level window with the given title that answers message 1233 with the
// given port (as the accelerator's window does), or answers only after a
// delay when told to hang.
//
// Usage: lmvod-test-peer.exe <title> <port> [hang-milliseconds]
// It runs until its window gets WM_CLOSE or for a minute at most.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

constexpr UINT kPortQuery = 1233;
LRESULT g_port = 0;
DWORD g_hang = 0;

LRESULT CALLBACK PeerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPortQuery) {
        if (g_hang > 0) ::Sleep(g_hang);
        return g_port;
    }
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    g_port = static_cast<LRESULT>(std::wcstol(argv[2], nullptr, 10));
    if (argc > 3) g_hang = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = PeerProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"LmVodTestPeer";
    if (::RegisterClassExW(&windowClass) == 0) return 3;
    // A top-level window (FindWindow finds top-level windows only), never
    // shown.
    HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, argv[1], WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                                    nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) return 4;
    ::SetTimer(window, 1, 60000, nullptr);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER) break;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
