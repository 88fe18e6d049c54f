// Scripted TCP peers on 127.0.0.1 (a free port each) for tests of the
// transfer code:
//
// ScriptedServer: one connection driven step by step from a test: its thread
// accepts one client and then carries out the steps the test queues, in
// order. Run() waits until its step is done, so bytes sent by one Run arrive
// before anything the test does next; Post() queues without waiting (for
// sends larger than the socket buffers).
//
// AnsweringServer: a peer that serves every connection it gets, one after
// another: it reads the request head and hands it, with the descriptor, to
// the test's answer function, which sends whatever the case calls for (a
// scripted Answer does the usual: bytes, pauses, then close or hold the
// connection open). It keeps every request head it read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lmvod::testing {

// A listening socket on 127.0.0.1 at a port the system picks; *port gets it.
inline int ListenOnLoopback(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Sends all of bytes unless the client has gone; false then.
inline bool SendAllBytes(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

class ScriptedServer {
public:
    ScriptedServer() {
        m_listen = ListenOnLoopback(&m_port);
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
    static void SendAll(int fd, const std::string& bytes) { SendAllBytes(fd, bytes); }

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

// What a scripted peer does with one connection after it read the request:
// each step sends its bytes (repeat times) and then pauses; at the end the
// connection is closed, or held open (nothing more is sent) until the client
// closes it or the server goes. A client that goes ends the answer early.
struct Answer {
    struct Step {
        std::string bytes;
        int pauseMs = 0;
        int repeat = 1;
    };
    std::vector<Step> steps;
    bool hold = false;

    static Answer Close(std::string bytes) { return Answer{{{std::move(bytes), 0}}, false}; }
    static Answer Hold(std::string bytes) { return Answer{{{std::move(bytes), 0}}, true}; }
    // bytes sent in pieces of size, pauseMs after each, then closed.
    static Answer Trickle(const std::string& bytes, size_t size, int pauseMs) {
        Answer a;
        for (size_t off = 0; off < bytes.size(); off += size) a.steps.push_back({bytes.substr(off, size), pauseMs});
        return a;
    }
};

class AnsweringServer {
public:
    using AnswerFunction = std::function<Answer(const std::string& requestHead)>;

    explicit AnsweringServer(AnswerFunction answer) : m_answer(std::move(answer)) {
        m_listen = ListenOnLoopback(&m_port);
        m_thread = std::thread([this] { Main(); });
    }
    // Every connection gets the same answer.
    explicit AnsweringServer(Answer answer)
        : AnsweringServer([answer](const std::string&) { return answer; }) {}

    ~AnsweringServer() {
        m_quit = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }

    AnsweringServer(const AnsweringServer&) = delete;
    AnsweringServer& operator=(const AnsweringServer&) = delete;

    uint16_t Port() const { return m_port; }

    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    // Waits up to ms for the client to send or close; false once it closed
    // (or the server is going).
    bool ClientStays(int fd, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (m_quit) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) > 0) {
                char c[512];
                if (::recv(fd, c, sizeof c, MSG_DONTWAIT) <= 0) return false;
            }
        }
    }

    void Serve(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(head);
        }
        const Answer answer = m_answer(head);
        for (const Answer::Step& step : answer.steps) {
            for (int i = 0; i < step.repeat; ++i)
                if (m_quit || !SendAllBytes(fd, step.bytes)) return;
            if (step.pauseMs > 0 && !ClientStays(fd, step.pauseMs)) return;
        }
        if (answer.hold) {
            while (ClientStays(fd, 1000)) {
            }
        }
    }

    void Main() {
        while (!m_quit) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            Serve(fd);
            ::close(fd);
        }
    }

    AnswerFunction m_answer;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_quit{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace lmvod::testing
