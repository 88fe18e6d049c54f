// The POSIX home's address helpers and the abortable pause of sockets.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/sockets.h"

namespace lmvod::platform {

const int kAddressFamilyIPv4 = AF_INET;
const int kAddressFamilyIPv6 = AF_INET6;

// Takes the port in host order; htons stores 80 (0x0050) as the bytes 00 50. Length covers only
// the sockaddr_in copied to the front of storage.
SocketAddress LoopbackAddress(uint16_t port) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddress address;
    std::memcpy(address.storage, &in4, sizeof in4);
    address.length = sizeof in4;
    return address;
}

bool IsIPv6Literal(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace lmvod::platform
