// The Windows calls of the Windows test host (win32_calls.h).
#include "win32_calls.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>

namespace lmvod::wtest {

void* LoadDll(const std::string& path, std::string* error) {
    // The path object turns the narrow string into the wide one LoadLibraryW takes; the temporary
    // lives until the call returns.
    HMODULE module = ::LoadLibraryW(std::filesystem::path(path).c_str());
    if (module == nullptr && error != nullptr)
        *error = "LoadLibrary " + path + ": error " + std::to_string(::GetLastError());
    return module;
}

// Null when the module exports no such name; the caller casts the result to the entry point's real
// signature.
void* DllSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }
uint32_t CurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

std::string ProgramPath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).string();
}

std::string ProgramFolder() { return std::filesystem::path(ProgramPath()).parent_path().string(); }

// Uses one connection per request and blocks until the server closes it.
std::string HttpExchange(int port, const std::string& method, const std::string& target, const std::string& body,
                         int* status) {
    // Set first, so that every exit without an answer leaves -1.
    if (status) *status = -1;
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    std::string answer;
    if (s != INVALID_SOCKET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Connection: close makes the server's closing the end of the answer, which the
            // receive loop relies on. Content-Length is sent for an empty body too, as 0.
            const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            // send may take only part of the data, so the loop goes on from the first unsent byte.
            for (size_t sent = 0; sent < request.size();) {
                const int n = ::send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            char buffer[65536];
            int n;
            while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        }
        ::closesocket(s);
    }
    ::WSACleanup();
    // The first blank line ends the headers. What follows is returned as received; a chunked body
    // would keep its chunk sizes.
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 404 Not Found" atoi starts at the 4 and
    // stops at the space, giving 404. The size check makes sure three digits can be there.
    if (status && answer.size() > 12) *status = std::atoi(answer.c_str() + 9);
    return answer.substr(end + 4);
}

// The caller owns the returned process handle and ends it with either KillProcess or
// WaitForProcess, not both, as each closes it.
void* StartProcess(const std::string& program, const std::string& arguments) {
    // The quotes keep a program path with spaces one word. The arguments are appended as they are,
    // so the caller quotes them where needed.
    std::wstring command = L"\"" + std::filesystem::path(program).wstring() + L"\" " +
                           std::filesystem::path(arguments).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into its command line, hence the modifiable buffer.
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return nullptr;
    ::CloseHandle(info.hThread);
    return info.hProcess;
}

// TerminateProcess only starts the end, so the wait of up to 10 s lets the process really go
// before its handle is closed.
void KillProcess(void* process, uint32_t exitCode) {
    if (process == nullptr) return;
    ::TerminateProcess(static_cast<HANDLE>(process), exitCode);
    ::WaitForSingleObject(static_cast<HANDLE>(process), 10000);
    ::CloseHandle(static_cast<HANDLE>(process));
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

int64_t WaitForProcess(void* process, uint32_t milliseconds) {
    if (process == nullptr) return -1;
    const HANDLE handle = static_cast<HANDLE>(process);
    // 64 bits keep an exit code of 0xFFFFFFFF (4294967295) apart from the -1 of a failure.
    int64_t result = -1;
    if (::WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(handle, &code)) result = code;
    } else {
        ::TerminateProcess(handle, 1);
        ::WaitForSingleObject(handle, 10000);
    }
    ::CloseHandle(handle);
    return result;
}

void KillSelf(uint32_t exitCode) {
    ::TerminateProcess(::GetCurrentProcess(), exitCode);
    // Keeps the function from returning, as [[noreturn]] demands, should the termination not have
    // taken effect yet.
    for (;;) ::Sleep(1000);
}

}  // namespace lmvod::wtest
