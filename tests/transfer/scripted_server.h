// A one-connection TCP server on 127.0.0.1 (a free port) driven step by step
// from a test: its thread accepts one client and then carries out the steps
// the test queues, in order. Run() waits until its step is done, so bytes
// sent by one Run arrive before anything the test does next; Post() queues
// without waiting (for sends larger than the socket buffers).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lmvod::testing {

class ScriptedServer {
public:
    ScriptedServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 4);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Main(); });
    }

    ~ScriptedServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        // Wakes an accept() that no client will ever satisfy.
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        if (m_conn >= 0) ::close(m_conn);
        ::close(m_listen);
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t Port() const { return m_port; }

    sockaddr_in Address() const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_port);
        return addr;
    }

    // Steps. Each runs on the server thread with the accepted descriptor.
    void Send(std::string bytes) { Run([b = std::move(bytes)](int fd) { SendAll(fd, b); }); }
    void PostSend(std::string bytes) { Post([b = std::move(bytes)](int fd) { SendAll(fd, b); }); }
    void ShutdownWrite() { Run([](int fd) { ::shutdown(fd, SHUT_WR); }); }
    void PostShutdownWrite() { Post([](int fd) { ::shutdown(fd, SHUT_WR); }); }

    // Reads up to and including the first blank line the client sent.
    std::string ReadRequestHead() {
        std::string head;
        Run([&head](int fd) {
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
        });
        return head;
    }

    void Run(std::function<void(int)> step) {
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_steps.push_back(std::move(step));
            ticket = ++m_queued;
        }
        m_cv.notify_all();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done >= ticket; });
    }

    void Post(std::function<void(int)> step) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_steps.push_back(std::move(step));
            ++m_queued;
        }
        m_cv.notify_all();
    }

    void WaitIdle() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done >= m_queued; });
    }

private:
    static void SendAll(int fd, const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    void Main() {
        const int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_conn = conn;
        for (;;) {
            m_cv.wait(lock, [&] { return m_quit || !m_steps.empty(); });
            if (m_steps.empty()) return;
            auto step = std::move(m_steps.front());
            m_steps.pop_front();
            lock.unlock();
            if (conn >= 0) step(conn);
            lock.lock();
            ++m_done;
            m_cv.notify_all();
        }
    }

    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void(int)>> m_steps;
    uint64_t m_queued = 0;
    uint64_t m_done = 0;
    bool m_quit = false;
    std::thread m_thread;
};

}  // namespace lmvod::testing
