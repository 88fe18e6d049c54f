// One HTTP exchange over the component's own transport (CLmDownloadSocket),
// driven the way the request procedures drive it: connect to 127.0.0.1,
// send the request text once, Recv until the response head is complete,
// then hand each piece of body bytes that a Recv brings to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transfer/http_head.h"

namespace lmvod {
class CLmDownloadSocket;
}

namespace lmvod::itest {

struct HttpResult {
    std::string error;           // empty when the exchange ran as asked
    int32_t status = 0;          // CLmDownloadSocket::GetStatusCode()
    bool headComplete = false;
    std::string responseHead;    // the head text, blank line included
    HttpHeadMap headMap;
    std::vector<uint8_t> body;   // every body byte handed out, in order
    std::vector<int32_t> pieces; // the size of each piece handed out
    bool over = false;           // the transfer ended at the end of the stream
    int64_t bytesSent = 0;
};

struct HttpOptions {
    // Given to SetNeedDownloadBytes before the first Recv (0: none).
    int64_t needBytes = 0;
    // Receive time-out; a time-out ends the exchange with an error.
    int timeoutMs = 5000;
    // Called with each piece of body bytes; returning false stops receiving
    // (the connection is then closed without reading the rest).
    std::function<bool(const uint8_t* data, int32_t length)> onBody;
    // Called once when the response head is complete, before its body bytes
    // are handed out (for SetIgnoreData and the like).
    std::function<void(CLmDownloadSocket& socket)> onHead;
};

// Runs one exchange with the server at 127.0.0.1:port.
HttpResult RunHttpExchange(int port, const std::string& request, const HttpOptions& options = {});

// GET (or POST with a JSON body) on a control endpoint of the stand-in;
// the answer's body as text, empty with error set when it was not 200.
std::string ControlRequest(int port, const std::string& method, const std::string& target,
                           const std::string& body, std::string& error);

}  // namespace lmvod::itest
