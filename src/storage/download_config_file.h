// CLmDownloadConfigFile: the resume record "<save>.lmd.cfg" beside the
// partial data file. It says which link the data file belongs to and, for
// every segment, which part has arrived and where its bytes lie in the data
// file, so that a later start of the same link continues instead of starting
// over.
//
// On-disk layout (all integers little-endian two's complement, no gaps;
// texts are 8-bit, UTF-8 here):
//
//   offset size  field
//   0      50    sign: the 20 bytes "Lumora LmVodDownload", then 30 zeros
//   50     4     version: int32, 1 or 2 (only 2 is written)
//   54     1000  originalurl: text, zero-terminated, rest zero
//   1054   33    guid: 32 hex digits and a zero byte (all zero when none)
//   1087   ...   data records up to the end of the file
//
//   version-1 record, 1044 bytes:
//     0 url[1000] (zero-terminated), 1000 curdownloadbytes, 1008
//     totaldownloadbytes, 1016 beginfileoffset, 1024 curfileoffset,
//     1032 endfileoffset (int64 each), 1040 taskid (int32)
//   version-2 record, 49 + len bytes:
//     0 len (int32, 0..1999), 4 url (len bytes and one zero byte),
//     5+len the five int64 counters in the order above, 45+len taskid
//
// The n-th record has taskid n. Version 1 is read and converted; every save
// writes version 2. Every field is read and written one by one in this
// layout, so the file is the same on every machine.
//
// A damaged or foreign record never crashes and never stops a download:
// CheckConfigFile returns FALSE (logging why) and the caller starts over and
// saves a fresh record over it.
//
// Threads: the worker opens, checks, fills and updates the record; the host
// thread runs Save while the worker waits for it. They never overlap, so no
// lock guards the object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/download_file.h"

namespace lmvod {

// Sizes and places of the record file's layout.
inline constexpr char kConfigFileSign[] = "Lumora LmVodDownload";
inline constexpr int kConfigSignFieldSize = 50;
inline constexpr int kConfigHeadSize = 54;
inline constexpr int kConfigOriginalUrlSize = 1000;
inline constexpr int kConfigGuidSize = 33;
inline constexpr int kConfigHeadInfoSize = 1033;
inline constexpr int kConfigDataOffset = 1087;
inline constexpr int kConfigDataV1Size = 1044;
inline constexpr int kConfigDataV1UrlSize = 1000;
inline constexpr int kConfigDataV2FixedSize = 49;
inline constexpr int32_t kConfigDataV2MaxUrlLength = 1999;

// The head: sign and version, as in the file.
struct StructDownloadConfigFileHead {
    char sign[kConfigSignFieldSize] = {};
    int32_t version = 0;
};

// The head info, the same in both versions.
struct StructDownloadConfigFileHeadInfo_version1 {
    char originalurl[kConfigOriginalUrlSize] = {};
    char guid[kConfigGuidSize] = {};
};

// One version-1 record as read from a file (memory form only; its bytes on
// disk are produced field by field).
struct StructDownloadConfigFileData_version1 {
    char url[kConfigDataV1UrlSize] = {};
    int64_t curdownloadbytes = 0;
    int64_t totaldownloadbytes = 0;
    int64_t beginfileoffset = 0;
    int64_t curfileoffset = 0;
    int64_t endfileoffset = 0;
    int32_t taskid = 0;
};

// The segment record of the whole system: one piece of the finished file.
// url holds exactly the record's len bytes (the zero byte of the file is
// not part of it), so len is url.size(); a url longer than 1999 bytes is
// written but can never be read back, so such a record never resumes.
//   curdownloadbytes    bytes of the piece's source accounted for so far
//   totaldownloadbytes  size of the piece's source
//   beginfileoffset, endfileoffset  the piece's region [begin, end) in the
//                       data file
//   curfileoffset       where the next byte of the piece goes
//   taskid              the record's index, from 0
struct StructDownloadConfigFileData_version2 {
    std::string url;
    int64_t curdownloadbytes = 0;
    int64_t totaldownloadbytes = 0;
    int64_t beginfileoffset = 0;
    int64_t curfileoffset = 0;
    int64_t endfileoffset = 0;
    int32_t taskid = 0;

    int32_t len() const { return static_cast<int32_t>(url.size()); }
};

class CLmDownloadConfigFile : public CLmDownloadFile {
public:
    CLmDownloadConfigFile() = default;
    ~CLmDownloadConfigFile() override;

    // Reset, then open path read-write keeping its content when a file
    // exists there, else create it empty for reading and writing.
    int Open(const std::string& path) override;
    using CLmDownloadFile::Open;

    // Valid flag FALSE, totals 0, head and head info all zero, both record
    // arrays emptied.
    void Reset();

    // Reads and validates the whole file from offset 0 into memory: sign,
    // version (1 or 2), head info and every data record, with taskids in
    // sequence and no byte left over. TRUE and the valid flag set when all
    // of it reads; otherwise FALSE, the reason logged, and memory holding
    // what was read before the error. Logs "CheckConfigFile bReturn:%d"
    // (except after a failure of the head itself).
    int CheckConfigFile();

    // Makes the version-2 records from the version-1 records (which are
    // dropped afterwards). Returns TRUE.
    int ConvertDataVec1To2();

    // Empties the version-2 records.
    void CleanDataVec2();

    // Writes the whole record as version 2 (head, head info, every
    // version-2 record) from offset 0 and cuts the file after the last
    // byte written. While the file still holds what the previous Save of
    // this Open wrote, at the same length, it is rewritten in place
    // instead: only the bytes that differ are written (one record's
    // counters after UpdateDataRecord, within one page), and the length is
    // left alone. Either way the file then holds the same bytes. TRUE when
    // the file is open, FALSE otherwise; failures of the writes themselves
    // are not reported (the next CheckConfigFile finds them, and the next
    // Save writes the whole record again).
    int Save();

    // Copies the five counters of record into the stored version-2 record
    // at index record.taskid (its url and taskid stay). FALSE, changing
    // nothing, when that index does not exist. The file is not touched.
    int UpdateDataRecord(const StructDownloadConfigFileData_version2& record);

    // Recomputes m_nCurDownloadBytesTotal and m_nTotalDownloadBytesTotal
    // over the version-2 records. FALSE when the file is not open.
    int ComputeTotals();

    // TRUE when every version-2 record is a region the download can go on
    // with: 0 <= curdownloadbytes <= totaldownloadbytes, 0 <= beginfileoffset
    // <= curfileoffset <= endfileoffset, as many bytes left in the data file
    // as in the source (endfileoffset - curfileoffset == totaldownloadbytes -
    // curdownloadbytes), and regions in order without overlap. Every record
    // this system writes keeps these; an offered check for the resume
    // decision, stricter than the per-record comparisons it needs at least.
    int HasConsistentRecords() const;

    // Head-info helpers. SetOriginalUrl stores at most 999 bytes of text and
    // zero-fills the rest of the field; GetOriginalUrl returns the field's
    // text up to its first zero byte; ClearHeadInfo zeroes both fields;
    // MakeNewGuid stores a new GUID text (the field stays zero when none
    // can be made) and returns TRUE/FALSE.
    void SetOriginalUrl(std::string_view text);
    std::string GetOriginalUrl() const;
    std::string GetGuid() const;
    void ClearHeadInfo();
    int MakeNewGuid();

    int IsValid() const { return m_bValid; }

    // The record in memory, open to the task driver (which fills it for a
    // fresh download) and to the segment procedure (which advances the
    // counters and the total of curdownloadbytes).
    StructDownloadConfigFileHead m_Head;
    StructDownloadConfigFileHeadInfo_version1 m_HeadInfo;
    std::vector<StructDownloadConfigFileData_version1> m_DataVec1;
    std::vector<StructDownloadConfigFileData_version2> m_DataVec2;
    int64_t m_nCurDownloadBytesTotal = 0;
    int64_t m_nTotalDownloadBytesTotal = 0;

private:
    int ReadStructDownloadConfigFileHead();
    int ReadStructDownloadConfigFileHeadInfo_version1();
    int ReadStructDownloadConfigFileDataVec_version1();
    int ReadStructDownloadConfigFileData_version1(StructDownloadConfigFileData_version1& data);
    int ReadStructDownloadConfigFileDataVec_version2();
    int ReadStructDownloadConfigFileData_version2(StructDownloadConfigFileData_version2& data,
                                                  int64_t& consumed);
    void LogStructDownloadConfigFileHead() const;
    void LogStructDownloadConfigFileHeadInfo_version1() const;
    static void LogStructDownloadConfigFileData(const std::string& url, int64_t cur,
                                                int64_t total, int64_t begin, int64_t curOffset,
                                                int64_t end, int32_t taskid);

    // Reads exactly size bytes, or logs message, clears the valid flag and
    // returns FALSE.
    int ReadField(void* buffer, int64_t size, const char* message);
    int ReadInt64Field(int64_t& value, const char* message);
    int ReadInt32Field(int32_t& value, const char* message);

    int m_bValid = 0;
    // What the last Save of this Open wrote, when all of it reached the
    // file: the bytes Save compares with to rewrite the record in place.
    bool m_bSavedKnown = false;
    std::string m_strSaved;
};

}  // namespace lmvod
