// The Windows calls of the Windows test host, behind functions of their own,
// so that a file of the host needs only the component's headers.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod::wtest {

// LoadLibraryW; null with *error set when it fails.
void* LoadDll(const std::string& path, std::string* error);
// GetProcAddress.
void* DllSymbol(void* module, const char* name);
// GetCurrentThreadId, GetCurrentProcessId.
uint32_t CurrentThreadId();
uint32_t CurrentProcessId();
// The folder of the running program (GetModuleFileNameW).
std::string ProgramFolder();
std::string ProgramPath();
// One HTTP/1.1 exchange with 127.0.0.1:port over Winsock; the body of the
// answer ("" and status -1 when nothing came).
std::string HttpExchange(int port, const std::string& method, const std::string& target, const std::string& body,
                         int* status);
// Starts the program with the arguments (CreateProcessW); null on failure.
void* StartProcess(const std::string& program, const std::string& arguments);
// TerminateProcess with the exit code, then waits for its end.
void KillProcess(void* process, uint32_t exitCode);
void Sleep(uint32_t milliseconds);
// Waits up to milliseconds for the process to end and closes its handle;
// its exit code, or -1 when it did not end in time (it is killed then).
int64_t WaitForProcess(void* process, uint32_t milliseconds);
// TerminateProcess of the calling process: it ends at once, nothing of it
// runs any more (no destructors, no library's detach code).
[[noreturn]] void KillSelf(uint32_t exitCode);

}  // namespace lmvod::wtest
