// Shared fixture pieces of the storage tests: a temporary folder per test
// and a capture of the debug log's lines.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/debug_log.h"

namespace lmvod::storage_test {

inline constexpr std::string_view kTag = "[Lumora LmVodDownload] ";

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "lmvod_storage_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        SetDebugLogSwitchForTesting(1);
        SetDebugOutputSinkForTesting([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (line.substr(0, kTag.size()) == kTag) line.remove_prefix(kTag.size());
            m_lines.emplace_back(line);
        });
    }
    void TearDown() override {
        SetDebugOutputSinkForTesting({});
        SetDebugLogSwitchForTesting(0);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void ClearLines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    bool Logged(const std::string& line) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void WriteAll(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string m_dir;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace lmvod::storage_test
