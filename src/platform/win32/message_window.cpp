// Message-only windows of the Win32 home (message_window.h): a registered
// window class (RegisterClassExW) whose windows are made with HWND_MESSAGE
// as parent, the system's synchronous SendMessageW (across threads the
// owner runs the procedure while it dispatches, and a thread waiting in a
// send serves sends made to its own windows), DefWindowProcW, IsWindow, and
// the owner's pump (PeekMessageW, MsgWaitForMultipleObjectsEx).
//
// The component's procedures have the platform's signature; every class
// registered here has one system procedure that calls them. The procedure of
// a window travels in its creation parameter and is kept in the window's
// user data.
//
// The thread whose send is being served (GetMessageSenderThreadId): the
// system does not say, so every send made through SendMessage enters its
// thread in a table under the message's window, number and parameters for
// the length of the send; the system procedure looks the message up there.
// Two threads that send the very same message with the same parameters to
// the same window at the same time cannot be told apart; the first is
// taken.
#include "platform/message_window.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "platform/win32/win32_text.h"

// The system's names for the calls that the platform's own functions share.
#undef SendMessage
#undef DefWindowProc

namespace {
// The parent that makes a window message-only.
const ::HWND kMessageOnlyParent = HWND_MESSAGE;
}  // namespace

namespace lmvod::platform {

namespace {

HINSTANCE OwnInstance() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&OwnInstance), &module);
    return module;
}

struct ClassTable {
    std::mutex mutex;
    std::unordered_map<std::string, WNDPROC> classes;
};

ClassTable& Classes() {
    static ClassTable* table = new ClassTable;  // never destroyed: windows outlive exit
    return *table;
}

using SendKey = std::tuple<uintptr_t, uint32_t, WPARAM, LPARAM>;

struct SenderTable {
    std::mutex mutex;
    std::multimap<SendKey, uint32_t> senders;
};

SenderTable& Senders() {
    static SenderTable* table = new SenderTable;
    return *table;
}

thread_local uint32_t t_currentSender = 0;
thread_local bool t_directSend = false;  // a send of this thread to its own window is starting
thread_local int t_served = 0;

uint32_t SenderOf(::HWND window, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    const SendKey key{reinterpret_cast<uintptr_t>(window), message, static_cast<WPARAM>(wParam),
                      static_cast<LPARAM>(lParam)};
    SenderTable& table = Senders();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.senders.find(key);
    return it == table.senders.end() ? 0 : it->second;
}

LRESULT CALLBACK SystemProcedure(::HWND window, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto proc = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (proc == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
    uint32_t sender;
    if (t_directSend) {
        t_directSend = false;
        sender = static_cast<uint32_t>(::GetCurrentThreadId());
    } else {
        sender = SenderOf(window, message, wParam, lParam);
        if (sender != 0) ++t_served;
    }
    const uint32_t outer = t_currentSender;
    t_currentSender = sender;
    const LRESULT result = proc(reinterpret_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                                static_cast<LPARAM>(lParam));
    t_currentSender = outer;
    return result;
}

}  // namespace

bool RegisterWindowClass(const std::string& name, WNDPROC proc) {
    if (name.empty() || proc == nullptr) return false;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.classes.find(name);
    if (it != table.classes.end()) return it->second == proc;
    const std::wstring className = win32::Wide(name);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = SystemProcedure;
    windowClass.hInstance = OwnInstance();
    windowClass.lpszClassName = className.c_str();
    if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    table.classes[name] = proc;
    return true;
}

bool UnregisterWindowClass(const std::string& name) {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.classes.erase(name) == 0) return false;
    ::UnregisterClassW(win32::Wide(name).c_str(), OwnInstance());
    return true;
}

HWND CreateMessageWindow(const std::string& className) {
    WNDPROC proc = nullptr;
    {
        ClassTable& table = Classes();
        std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = table.classes.find(className);
        if (it == table.classes.end()) return 0;
        proc = it->second;
    }
    ::HWND window = ::CreateWindowExW(0, win32::Wide(className).c_str(), L"", 0, 0, 0, 0, 0, kMessageOnlyParent,
                                      nullptr, OwnInstance(), reinterpret_cast<LPVOID>(proc));
    return reinterpret_cast<HWND>(window);
}

bool DestroyMessageWindow(HWND window) {
    ::HWND handle = reinterpret_cast<::HWND>(window);
    if (window == 0 || !::IsWindow(handle)) return false;
    if (::GetWindowThreadProcessId(handle, nullptr) != ::GetCurrentThreadId()) return false;
    return ::DestroyWindow(handle) != FALSE;
}

bool IsWindow(HWND window) {
    return window != 0 && ::IsWindow(reinterpret_cast<::HWND>(window)) != FALSE;
}

uint32_t GetWindowThreadId(HWND window) {
    if (!IsWindow(window)) return 0;
    return static_cast<uint32_t>(::GetWindowThreadProcessId(reinterpret_cast<::HWND>(window), nullptr));
}

LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (window == 0) return 0;
    ::HWND handle = reinterpret_cast<::HWND>(window);
    const uint32_t self = static_cast<uint32_t>(::GetCurrentThreadId());
    const bool crossThread = ::GetWindowThreadProcessId(handle, nullptr) != self;
    if (!crossThread) {
        if (!::IsWindow(handle)) return 0;
        t_directSend = true;
        const LRESULT result = ::SendMessageW(handle, message, static_cast<::WPARAM>(wParam),
                                              static_cast<::LPARAM>(lParam));
        t_directSend = false;
        return result;
    }
    const SendKey key{window, message, wParam, lParam};
    SenderTable& table = Senders();
    std::multimap<SendKey, uint32_t>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        entry = table.senders.emplace(key, self);
    }
    const LRESULT result =
        ::SendMessageW(handle, message, static_cast<::WPARAM>(wParam), static_cast<::LPARAM>(lParam));
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        table.senders.erase(entry);
    }
    return result;
}

uint32_t GetMessageSenderThreadId() {
    return t_currentSender;
}

LRESULT DefWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    return ::DefWindowProcW(reinterpret_cast<::HWND>(window), message, static_cast<::WPARAM>(wParam),
                            static_cast<::LPARAM>(lParam));
}

int GetMessageFd() {
    // Windows hosts wait on their thread's message queue (GetMessage,
    // MsgWaitForMultipleObjects); there is no descriptor to hand out.
    return -1;
}

int DispatchPendingMessages() {
    const int before = t_served;
    int posted = 0;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // Left for the host's own loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
        ++posted;
    }
    return (t_served - before) + posted;
}

int PumpMessages(int timeoutMs) {
    const DWORD start = ::GetTickCount();
    int count = 0;
    for (;;) {
        count += DispatchPendingMessages();
        DWORD wait = INFINITE;
        if (timeoutMs >= 0) {
            const DWORD spent = ::GetTickCount() - start;
            if (spent >= static_cast<DWORD>(timeoutMs)) break;
            wait = static_cast<DWORD>(timeoutMs) - spent;
        }
        ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    return count;
}

}  // namespace lmvod::platform
