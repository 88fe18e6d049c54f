// Test fixture: switches the debug log on and collects every message for the
// life of the object, without the "[Lumora LmVodDownload] " tag. Safe to use
// from several threads.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/debug_log.h"

namespace lmvod::test_support {

class LogCapture {
public:
    LogCapture() {
        SetDebugLogSwitchForTesting(1);
        SetDebugOutputSinkForTesting([this](std::string_view line) {
            constexpr std::string_view kTag = "[Lumora LmVodDownload] ";
            if (line.substr(0, kTag.size()) == kTag) line.remove_prefix(kTag.size());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~LogCapture() {
        SetDebugOutputSinkForTesting({});
        SetDebugLogSwitchForTesting(0);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    // How many captured messages equal text exactly.
    int Count(std::string_view text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count(m_lines.begin(), m_lines.end(), text));
    }
    bool Contains(std::string_view text) const { return Count(text) > 0; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace lmvod::test_support
