// The test host's system calls on Linux: dlopen, the kernel's thread id,
// an HTTP exchange over a POSIX socket, file checks with stat.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "test_host.h"

namespace lmvod::dtest {

uint32_t HostThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::string ComponentLibrary::Load(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) return std::string("dlopen: ") + dlerror();
    m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(dlsym(m_handle, "DllGetClassObject"));
    m_canUnload = reinterpret_cast<decltype(m_canUnload)>(dlsym(m_handle, "DllCanUnloadNow"));
    m_pump = reinterpret_cast<decltype(m_pump)>(dlsym(m_handle, "LmVodPumpMessages"));
    m_dispatch = reinterpret_cast<decltype(m_dispatch)>(dlsym(m_handle, "LmVodDispatchMessages"));
    m_fd = reinterpret_cast<decltype(m_fd)>(dlsym(m_handle, "LmVodGetMessageFd"));
    if (!m_getClassObject || !m_canUnload || !m_pump || !m_dispatch || !m_fd)
        return "an entry point is missing";
    return {};
}

std::string HttpRequest(int port, const std::string& method, const std::string& target,
                        const std::string& body, int* status) {
    if (status) *status = -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buffer[65536];
        ssize_t n;
        while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    }
    close(s);
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    if (status && answer.size() > 12) *status = std::atoi(answer.c_str() + 9);
    return answer.substr(end + 4);
}

std::string ReadText(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace lmvod::dtest
