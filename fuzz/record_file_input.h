// What the fuzz targets that read a resume record share: a record file of
// this process, and writing the fuzzer's bytes into it. The debug log is on,
// into a sink that drops the lines, so that the reader's log formatting runs
// too.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/debug_log.h"

namespace lmvod::fuzz {

// "/tmp/lmvod_<name>_<pid>.lmd.cfg", made once per process.
inline const std::string& RecordPath(const char* name) {
    static const std::string path = [name] {
        SetDebugLogSwitchForTesting(1);
        SetDebugOutputSinkForTesting([](std::string_view) {});
        return "/tmp/lmvod_" + std::string(name) + "_" + std::to_string(::getpid()) + ".lmd.cfg";
    }();
    return path;
}

// Replaces the file at path with the size bytes of data.
inline bool WriteInput(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace lmvod::fuzz
