// Arbitrary response bytes in arbitrary chunkings through the real receive
// path: CLmDownloadSocket::Recv on one end of a local stream socket pair,
// CheckResponseHead after every Recv, a skip and an expected byte count as a
// request procedure would set them, and write-outs on a full buffer. Every
// run is checked against a model of the stream: the head found is the
// stream's first head, the body bytes delivered are exactly the stream after
// the head without the skipped ones, and failures happen only for the
// documented reasons.
//
// The body framing read from the head found is checked against a model of
// its fields too: a length only from Content-Length fields that all give it,
// never past a Transfer-Encoding field.
//
// Input: a few control values, then operations until the input ends: a data
// chunk taken from the input, or a run of one repeated byte (up to 640 KiB)
// so that the 1 MiB data buffer can fill from small inputs.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "transfer/download_socket.h"

namespace {

using lmvod::CLmDownloadSocket;
namespace platform = lmvod::platform;

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_http_recv: %s\n", what);
        std::abort();
    }
}

struct Run {
    CLmDownloadSocket sock;
    platform::SOCKET writer = platform::kInvalidSocket;
    std::string stream;     // every byte written
    std::string delivered;  // body bytes written out, as a procedure would
    int64_t skip = 0;
    bool setSkip = false;
    bool failed = false;
    int failure = 0;
    bool headSeen = false;

    void AfterRecv(int n) {
        Check(n >= -1, "Recv result");
        const int32_t len = sock.GetDataLength();
        Check(len >= 0 && len <= CLmDownloadSocket::kDataBufferSize, "data length");
        Check(sock.GetNewDataOffset() >= 0 && sock.GetNewDataOffset() <= len, "newest-chunk offset");
        if (n < 0) return;
        if (!headSeen && sock.CheckResponseHead()) {
            headSeen = true;
            (void)sock.GetStatusCode();
            if (setSkip) sock.SetIgnoreData(skip);
        }
        if (headSeen && sock.IsBufferFull()) {
            Check(sock.GetDataLength() == CLmDownloadSocket::kDataBufferSize, "full buffer length");
            delivered.append(reinterpret_cast<const char*>(sock.GetDataBuffer()),
                             static_cast<size_t>(sock.GetDataLength()));
        }
    }

    // Receives everything written so far (and a pending rest).
    void Drain() {
        int guard = 0;
        while (!failed && (sock.GetTotalRecv() < static_cast<int64_t>(stream.size()) || sock.IsBufferFull())) {
            const int n = sock.Recv();
            AfterRecv(n);
            if (n < 0) {
                failed = true;
                failure = platform::GetLastSocketError();
            }
            Check(++guard < 1000000, "no progress");
        }
    }

    void Write(const std::string& bytes) {
        // In pieces, so that the socket buffer never blocks the writer.
        for (size_t off = 0; off < bytes.size() && !failed;) {
            const size_t piece = std::min<size_t>(bytes.size() - off, 32768);
            size_t done = 0;
            while (done < piece) {
                const ssize_t w = ::send(writer, bytes.data() + off + done, piece - done, MSG_NOSIGNAL);
                Check(w > 0, "write to the socket pair");
                done += static_cast<size_t>(w);
            }
            stream.append(bytes, off, piece);
            off += piece;
            Drain();
        }
    }
};

// The framing of head against a plain reading of its field lines.
void CheckFraming(const std::string& head) {
    const lmvod::HttpBodyLength body = lmvod::ReadBodyFraming(head);
    bool encoding = false;
    std::vector<std::string> lengths;
    size_t pos = head.find("\r\n");  // the first line is no field
    while (pos != std::string::npos) {
        const size_t next = head.find("\r\n", pos + 2);
        if (next == std::string::npos) break;
        std::string line = head.substr(pos + 2, next - pos - 2);
        pos = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto trim = [](const std::string& t) {
            const size_t b = t.find_first_not_of(' ');
            return b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(' ') - b + 1);
        };
        std::string name = trim(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "transfer-encoding") encoding = true;
        if (name == "content-length") lengths.push_back(value);
    }
    if (encoding) {
        Check(body.framing == lmvod::HttpBodyFraming::kTransferEncoding, "Transfer-Encoding always refused");
        return;
    }
    if (lengths.empty()) {
        Check(body.framing == lmvod::HttpBodyFraming::kNoLength && body.length == -1, "no length without a field");
        return;
    }
    if (body.framing != lmvod::HttpBodyFraming::kLength) {
        Check(body.framing == lmvod::HttpBodyFraming::kBadLength ||
                  body.framing == lmvod::HttpBodyFraming::kConflictingLengths,
              "a length field gives a length or a refusal");
        return;
    }
    for (const std::string& v : lengths) {
        Check(!v.empty() && v.find_first_not_of("0123456789") == std::string::npos, "a length is all digits");
        Check(std::strtoll(v.c_str(), nullptr, 10) == body.length, "every length field gives the length");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run run;
    platform::SOCKET pair[2];
    Check(platform::CreateSocketPair(pair) == 0, "socket pair");
    run.sock.AttachSocketForTesting(pair[0]);
    run.writer = pair[1];

    const int64_t need = in.ConsumeIntegralInRange<int64_t>(-4, 3 << 20);
    run.sock.SetNeedDownloadBytes(need);
    run.setSkip = in.ConsumeBool();
    run.skip = in.ConsumeIntegralInRange<int64_t>(-4, 3 << 20);

    while (in.remaining_bytes() > 0 && !run.failed) {
        const uint8_t op = in.ConsumeIntegral<uint8_t>();
        if (op < 248) {
            run.Write(in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 3000)));
        } else {
            const size_t count = in.ConsumeIntegralInRange<size_t>(1, 640 * 1024);
            run.Write(std::string(count, static_cast<char>(in.ConsumeIntegral<uint8_t>())));
        }
    }

    // End of stream.
    ::shutdown(run.writer, SHUT_WR);
    int guard = 0;
    while (!run.failed && !run.sock.IsOver()) {
        const int n = run.sock.Recv();
        run.AfterRecv(n);
        if (n < 0) {
            run.failed = true;
            run.failure = platform::GetLastSocketError();
        }
        Check(++guard < 1000000, "no end");
    }

    // The model.
    const std::string& s = run.stream;
    const size_t end = s.find("\r\n\r\n");
    const size_t zero = s.find('\0');
    const bool headInStream = end != std::string::npos && (zero == std::string::npos || zero > end + 3);
    const size_t headLength = headInStream ? end + 4 : 0;
    const bool headFits = headInStream && headLength <= static_cast<size_t>(CLmDownloadSocket::kMaxResponseHeadLength);
    Check(run.headSeen == headFits, "head found exactly when the stream has a head within the limit");
    if (run.headSeen) {
        Check(run.sock.GetResponseHead() == s.substr(0, headLength), "head text is the stream's head");
        CheckFraming(run.sock.GetResponseHead());
        run.delivered.append(reinterpret_cast<const char*>(run.sock.GetDataBuffer()),
                             static_cast<size_t>(run.sock.GetDataLength()));
        const int64_t received = run.sock.GetTotalRecv();
        Check(received == static_cast<int64_t>(s.size()), "everything received");
        const int64_t skipped = run.setSkip ? std::max<int64_t>(run.skip, 0) : 0;
        const size_t bodyStart = std::min<size_t>(headLength + static_cast<size_t>(std::min<int64_t>(skipped, 1 << 30)), s.size());
        Check(run.delivered == s.substr(bodyStart), "body bytes are the stream after the head and the skip");
        const int64_t bodyBytes = received - static_cast<int64_t>(headLength);
        const int64_t needed = run.sock.GetNeedDownloadBytes();
        Check(needed == need + skipped, "need grows by the skip");
        if (run.sock.IsOver()) {
            Check(bodyBytes >= needed, "over only with enough body bytes");
        } else {
            Check(run.failed && run.failure == platform::kSocketErrorEarlyEnd && bodyBytes < needed,
                  "early end only with too few body bytes");
        }
    } else {
        Check(run.failed && !run.sock.IsOver(), "no head: the receive fails");
        Check(run.failure == platform::kSocketErrorEarlyEnd || run.failure == platform::kSocketErrorMessageSize,
              "no head: early end or malformed head");
        if (run.failure == platform::kSocketErrorEarlyEnd) {
            Check(!headInStream && zero == std::string::npos && s.size() < static_cast<size_t>(CLmDownloadSocket::kMaxResponseHeadLength),
                  "early end only for a short stream without a head");
        }
        Check(run.sock.GetResponseHeadLength() <= CLmDownloadSocket::kMaxResponseHeadLength, "head text within the limit");
    }
    platform::CloseSocket(run.writer);
    return 0;
}
