// The resume decision on hostile side files: an arbitrary resume record and
// data file length meet a title's segment list, and the checks a start makes
// before it takes the stored plan over decide. Whenever they accept it,
// every write the segment loop would then make (the bytes a record still
// lacks, from its curfileoffset on) must land inside the plan's region of
// the data file: behind the joined head and before the file's end, inside
// the record's own range.
//
// Input: one mode byte, eight bytes of data file length (little-endian),
// four bytes of head length H (little-endian), H bytes the data file starts
// with (the joined head a start checks), then the record file's bytes. The
// data file is those H bytes, extended with zeros to the data file length
// (at most 1 TiB; sparse). Mode bit 0: the segment list is made from the
// record's own urls and sizes (so the title check passes and the fuzzer
// reaches the tiling checks); bit 1: the length is the last record's end.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "link/url_parser.h"
#include "log/debug_log.h"
#include "record_file_input.h"
#include "storage/download_config_file.h"
#include "storage/download_file.h"
#include "task/task_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13) return 0;
    const uint8_t mode = data[0];
    int64_t dataLength = 0;
    std::memcpy(&dataLength, data + 1, sizeof dataLength);
    uint32_t headLength = 0;
    std::memcpy(&headLength, data + 9, sizeof headLength);
    if (headLength > size - 13) return 0;
    const uint8_t* head = data + 13;
    const uint8_t* recordBytes = head + headLength;
    const size_t recordSize = size - 13 - headLength;
    const std::string& path = lmvod::fuzz::RecordPath("fuzz_resume_decision");
    const std::string dataPath = path + ".data";
    if (!lmvod::fuzz::WriteInput(path, recordBytes, recordSize)) return 0;

    lmvod::CLmDownloadConfigFile record;
    if (!record.Open(path)) return 0;
    if (record.CheckConfigFile()) {
        const auto& records = record.m_DataVec2;
        std::string list = "rid=0011223344556600&seg=0|1000|0|50000;rid=0011223344556601&seg=1|1000|0|50000";
        if ((mode & 1) != 0) {
            list.clear();
            for (const auto& r : records)
                list += r.url + "|" + std::to_string(r.curdownloadbytes) + "|0|" +
                        std::to_string(r.totaldownloadbytes) + ";";
        }
        if ((mode & 2) != 0 && !records.empty()) dataLength = records.back().endfileoffset;
        dataLength = std::clamp<int64_t>(dataLength, headLength, int64_t{1} << 40);
        if (!lmvod::fuzz::WriteInput(dataPath, head, headLength) ||
            ::truncate(dataPath.c_str(), static_cast<off_t>(dataLength)) != 0)
            return 0;
        lmvod::CLmDownloadFile dataFile;
        if (dataFile.Open(dataPath, lmvod::CLmDownloadFile::kOpenRead) == 0) return 0;
        lmvod::CLmUrlParser parser;
        parser.SetSegmentList(list);
        parser.ParserSegmentList();
        if (lmvod::StoredTitlePlanMatches(record, parser, dataFile)) {
            const int64_t headEnd = records.front().beginfileoffset;
            if (headEnd <= 0) __builtin_trap();  // the joined head would be overwritten
            for (const auto& r : records) {
                const int64_t lacking = r.totaldownloadbytes - r.curdownloadbytes;
                if (r.curfileoffset < r.beginfileoffset || r.beginfileoffset < headEnd) __builtin_trap();
                if (lacking < 0 || r.endfileoffset - r.curfileoffset != lacking) __builtin_trap();
                if (r.endfileoffset > dataLength) __builtin_trap();  // past the data file's end
            }
        }
    }
    record.Close();
    std::remove(path.c_str());
    std::remove(dataPath.c_str());
    return 0;
}
