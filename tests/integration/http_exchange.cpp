#include "http_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/sockets.h"
#include "transfer/download_socket.h"

namespace lmvod::itest {

namespace {

constexpr size_t kMaxBody = 64 * 1024 * 1024;

}  // namespace

HttpResult RunHttpExchange(int port, const std::string& request, const HttpOptions& options) {
    HttpResult r;
    CLmDownloadSocket sock;
    if (sock.CreateSocket() == platform::kInvalidSocket) {
        r.error = "CreateSocket failed, socket error " + std::to_string(platform::GetLastSocketError());
        return r;
    }
    if (!sock.SetRecvTimeout(options.timeoutMs)) {
        r.error = "SetRecvTimeout failed";
        return r;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock.Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address), 1) != 0) {
        r.error = "Connect failed, socket error " + std::to_string(platform::GetLastSocketError());
        return r;
    }
    sock.SetRequestText(request);
    const int sent = sock.Send();
    r.bytesSent = sock.GetTotalSend();
    if (sent < 0 || static_cast<size_t>(sent) != request.size()) {
        r.error = "Send sent " + std::to_string(sent) + " of " + std::to_string(request.size()) + " bytes";
        return r;
    }
    if (options.needBytes > 0) sock.SetNeedDownloadBytes(options.needBytes);

    for (;;) {
        const int n = sock.Recv();
        if (n < 0) {
            r.error = "Recv failed, socket error " + std::to_string(platform::GetLastSocketError());
            if (r.headComplete) r.error += ", after a response head with status " + std::to_string(r.status);
            break;
        }
        if (!r.headComplete) {
            if (!sock.CheckResponseHead()) continue;
            r.headComplete = true;
            r.status = sock.GetStatusCode();
            r.responseHead = sock.GetResponseHead();
            r.headMap = sock.GetResponseHeadMap();
            if (options.onHead) options.onHead(sock);
        }
        // The bytes this Recv brought (or, on the Recv that completed the
        // head, the body bytes that came with it) sit between the newest-chunk
        // offset and the data length.
        if (n > 0) {
            const int32_t from = sock.GetNewDataOffset();
            const int32_t length = sock.GetDataLength() - from;
            if (length > 0) {
                const uint8_t* piece = sock.GetDataBuffer() + from;
                r.body.insert(r.body.end(), piece, piece + length);
                r.pieces.push_back(length);
                if (options.onBody && !options.onBody(piece, length)) break;
            }
        }
        if (sock.IsOver()) {
            r.over = true;
            break;
        }
        if (r.body.size() > kMaxBody) {
            r.error = "body longer than expected";
            break;
        }
    }
    sock.Close();
    return r;
}

std::string ControlRequest(int port, const std::string& method, const std::string& target,
                           const std::string& body, std::string& error) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (method != "GET") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    const HttpResult r = RunHttpExchange(port, request);
    if (!r.error.empty()) {
        error = method + " " + target + ": " + r.error;
        return {};
    }
    if (r.status != 200) {
        error = method + " " + target + ": status " + std::to_string(r.status);
        return {};
    }
    error.clear();
    return std::string(r.body.begin(), r.body.end());
}

}  // namespace lmvod::itest
