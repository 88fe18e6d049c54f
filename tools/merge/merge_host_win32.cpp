// lmvod-merge's host layer on Windows: the wide command line read as UTF-8,
// UTF-8 output on a console, and a console control handler that removes the
// partial output and then lets the default handler end the process.
#include "merge_host.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "platform/win32/win32_text.h"

namespace lmvod::merge::host {

namespace {

// Written once before the handler is installed, read only by the handler
// (which runs on a thread of its own).
std::wstring* g_removePath = nullptr;
UINT g_outputCodePage = 0;

BOOL WINAPI OnConsoleControl(DWORD) {
    if (g_removePath) DeleteFileW(g_removePath->c_str());
    return FALSE;  // the next handler, in the end the system's, ends the process
}

void RestoreConsole() { SetConsoleOutputCP(g_outputCodePage); }

bool IsConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

}  // namespace

std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> words;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv) {
        for (int i = 1; i < count; ++i) words.push_back(platform::win32::Utf8(argv[i]));
        LocalFree(argv);
    }
    if (IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) || IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
        g_outputCodePage = GetConsoleOutputCP();
        if (g_outputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(RestoreConsole);
    }
    return words;
}

bool RemoveOnInterrupt(const std::string& path) {
    g_removePath = new std::wstring(platform::win32::Wide(path));  // kept for the handler's thread
    // Without a console there is no Ctrl-C to watch; the run goes on.
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return true;
}

}  // namespace lmvod::merge::host
