// Test fixture: a fresh folder under the system's temporary folder, removed
// with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <string_view>

namespace lmvod::test_support {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        // A name of random letters, made with create_directory, which fails
        // for a name that exists: the folder is new and this object's own.
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            std::string name = "lmvod-test-";
            for (int i = 0; i < 10; ++i) name += static_cast<char>('a' + random() % 26);
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) m_path = base / name;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // Writes text to name inside the folder; returns the full path.
    std::string Write(const std::string& name, std::string_view text) const {
        const auto path = (m_path / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace lmvod::test_support
