// Test fixture: a TCP port on 127.0.0.1 that refuses every connection, for
// connections that must be refused.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lmvod::test_support {

// The port of a socket bound to it and never listened on, kept open until
// the process ends: a connection to it is refused, and no other program can
// take the port meanwhile (as one can a port that was closed after the
// system picked it, when tests run side by side).
inline int ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace lmvod::test_support
