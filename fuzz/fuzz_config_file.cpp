// Feeds arbitrary bytes to the resume record reader as the content of a
// record file: Open + CheckConfigFile must never crash, read out of bounds
// or overflow, whatever the file holds. A file that checks must also save
// and check again. The debug log is on (into a sink that drops the lines) so
// that the reader's log formatting is exercised too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "log/debug_log.h"
#include "record_file_input.h"
#include "storage/download_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = lmvod::fuzz::RecordPath("fuzz_config_file");
    if (!lmvod::fuzz::WriteInput(path, data, size)) return 0;

    lmvod::CLmDownloadConfigFile record;
    if (!record.Open(path)) return 0;
    if (record.CheckConfigFile()) {
        record.ComputeTotals();
        record.HasConsistentRecords();
        const size_t count = record.m_DataVec2.size();
        if (!record.Save() || !record.CheckConfigFile() || record.m_DataVec2.size() != count)
            __builtin_trap();  // a record that read must survive its own save
    }
    record.Close();
    std::remove(path.c_str());
    return 0;
}
