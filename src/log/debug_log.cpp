#include "log/debug_log.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "platform/system.h"

namespace lmvod {

namespace {

// The switch: kUnread until the INI file was read, then 0 (off) or 1 (on).
// One atomic so that the off path is a single load and comparison.
constexpr int kOff = 0;
constexpr int kOn = 1;
constexpr int kUnread = 2;
std::atomic<int> g_switch{kUnread};

int ReadSwitch() {
    const std::string ini = platform::GetHostExecutableDirectory() + "DebugConfig.ini";
    const int32_t value = platform::ReadIniInt(ini, "Debug", "LmVodDownload", 0);
    const int state = value != 0 ? kOn : kOff;
    g_switch.store(state, std::memory_order_release);
    return state;
}

inline int SwitchState() {
    const int state = g_switch.load(std::memory_order_acquire);
    return state == kUnread ? ReadSwitch() : state;
}

// One open log file. Its own lock serialises whole lines; the descriptor is
// closed when the last holder lets go, so a close racing a write never
// touches a closed descriptor.
class LogStream {
public:
    // Appends to the file at path, or creates it; never through a link at
    // path, and only to a regular file without other names (see
    // platform::OpenOwnFile), so the log cannot be made to write into a file
    // that someone else named.
    explicit LogStream(const std::string& path)
        : m_fd(platform::OpenOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, true, &m_refusal)) {}
    ~LogStream() {
        if (m_fd >= 0) platform::CloseFileDescriptor(m_fd);
    }
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    platform::FileRefusal Refusal() const { return m_refusal; }

    void WriteLine(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Write errors are ignored. Unbuffered writes: the line is with the
        // system when the write returns.
        platform::WriteFully(m_fd, bytes.data(), static_cast<int64_t>(bytes.size()));
    }

private:
    std::mutex m_mutex;
    platform::FileRefusal m_refusal = platform::FileRefusal::kNone;
    int m_fd;
};

// The registry of per-thread log files. Its lock guards lookup, registration
// and removal only. Streams still registered when the module unloads are
// closed with it.
struct Registry {
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<LogStream>> streams;
};

// Never destroyed: static destructors run while other threads may still run
// (a worker still busy or abandoned when the host exits), and such a thread
// goes on writing lines and closing its file through the registry.
Registry& GetRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Closes the streams still registered when the module unloads; the registry
// itself stays usable, empty, for threads that log after that.
struct RegistryCloser {
    ~RegistryCloser() {
        std::map<uint32_t, std::shared_ptr<LogStream>> streams;
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        streams.swap(registry.streams);
    }
};
RegistryCloser g_registryCloser;

std::mutex g_sinkMutex;
std::function<void(std::string_view)> g_sink;

void SendToDebugger(std::string_view line) {
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink)
        sink(line);
    else
        platform::OutputDebugText(line);
}

// "[THREADID:n]" inside the line names the thread whose file receives it.
// Empty between the colon and the bracket, or no tag: -1. Otherwise the
// decimal value of the leading digits (after blanks and a sign), 0 without
// digits.
int64_t FindRouteId(std::string_view line) {
    constexpr std::string_view kTag = "[THREADID:";
    const auto a = line.find(kTag);
    if (a == std::string_view::npos) return -1;
    const auto b = line.find(']', a);
    if (b == std::string_view::npos) return -1;
    const std::string_view id = line.substr(a + kTag.size(), b - (a + kTag.size()));
    if (id.empty()) return -1;
    size_t i = 0;
    while (i < id.size() && (id[i] == ' ' || (id[i] >= '\t' && id[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < id.size() && (id[i] == '+' || id[i] == '-')) negative = id[i++] == '-';
    int64_t value = 0;
    for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) {
        value = value * 10 + (id[i] - '0');
        if (value > 0xFFFFFFFFLL) value = 0xFFFFFFFFLL;  // no thread id is larger
    }
    return negative ? -value : value;
}

}  // namespace

bool IsDebugLogOn() {
    return g_switch.load(std::memory_order_acquire) == kOn;
}

void WriteDebugLog(const char* format, ...) {
    if (g_switch.load(std::memory_order_acquire) == kOff) return;
    if (SwitchState() == kOff || format == nullptr) return;

    constexpr std::string_view kPrefix = "[Lumora LmVodDownload] ";
    std::string line(kPrefix);
    char stackBuffer[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuffer) {
        line.append(stackBuffer, static_cast<size_t>(n));
    } else if (n >= 0) {
        const size_t at = line.size();
        line.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(line.data() + at, static_cast<size_t>(n) + 1, format, again);
        line.resize(at + static_cast<size_t>(n));
    }
    va_end(again);

    SendToDebugger(line);
    WriteDebugLogFile(line, FindRouteId(line));
}

void WriteDebugLogFile(std::string_view taggedLine, int64_t routeId) {
    const uint32_t key = routeId == -1 ? platform::GetCurrentThreadId() : static_cast<uint32_t>(routeId);
    std::shared_ptr<LogStream> stream;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.streams.find(key);
        if (it != registry.streams.end()) stream = it->second;
    }
    if (!stream || !stream->IsOpen()) return;

    constexpr std::string_view kHead = "00000000\t0.0\t[0] ";
    constexpr std::string_view kTail = "\t\r\n";
    std::string bytes;
    bytes.reserve(kHead.size() + taggedLine.size() + kTail.size());
    bytes.append(kHead);
    for (const char c : taggedLine) bytes.push_back(c == '\r' || c == '\n' || c == '\t' ? '#' : c);
    bytes.append(kTail);
    stream->WriteLine(bytes);  // the narrow encoding is UTF-8: no conversion
}

bool OpenDebugLogFile(const std::string& path) {
    if (SwitchState() == kOff) return true;
    auto stream = std::make_shared<LogStream>(path);
    if (stream->Refusal() != platform::FileRefusal::kNone) {
        WriteDebugLog("OpenDebugLogFile %s refused: %s", path.c_str(), platform::FileRefusalText(stream->Refusal()));
        return false;
    }
    std::shared_ptr<LogStream> replaced;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto& slot = registry.streams[platform::GetCurrentThreadId()];
        replaced = std::move(slot);
        slot = std::move(stream);
    }
    // replaced (if any) closes here, outside the lock, once no write holds it.
    return true;
}

void CloseDebugLogFile(uint32_t threadId) {
    std::shared_ptr<LogStream> closed;
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.streams.find(threadId);
    if (it == registry.streams.end()) return;
    closed = std::move(it->second);
    registry.streams.erase(it);
}

void ShareDebugLogFile(uint32_t ownerThreadId) {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.streams.find(ownerThreadId);
    if (it != registry.streams.end()) registry.streams[platform::GetCurrentThreadId()] = it->second;
}

int IsBufferEmpty(const void* buffer, int64_t len) {
    if (g_switch.load(std::memory_order_acquire) != kOn) return 1;
    if (len <= 0 || buffer == nullptr) return 1;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (int64_t i = 0; i < len; ++i)
        if (bytes[i] != 0) return 0;
    return 1;
}

DebugLogFileScope::DebugLogFileScope(const std::string& path) : m_dwThreadId(platform::GetCurrentThreadId()) {
    OpenDebugLogFile(path);
}

DebugLogFileScope::~DebugLogFileScope() {
    CloseDebugLogFile(m_dwThreadId);
}

void SetDebugLogSwitchForTesting(int32_t value) {
    g_switch.store(value != 0 ? kOn : kOff, std::memory_order_release);
}

void ForgetDebugLogSwitchForTesting() {
    g_switch.store(kUnread, std::memory_order_release);
}

void SetDebugOutputSinkForTesting(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

}  // namespace lmvod
