/*
 * Loads, holds and rewrites a file that records the progress of a download split into byte ranges.
 * A fixed head and head info come first, then records whose taskid equals their position. After
 * Open, CheckConfigFile reads the file front to back, picks the record reader by the head's
 * version and leaves the records in m_DataVec2, which the later methods work on. UpdateDataRecord
 * changes that list in memory, and the change reaches the disk at Save, which writes version 2.
 * Save keeps a copy of what it wrote, so a later Save can write just the changed span.
 */
#include "storage/download_config_file.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "log/debug_log.h"
#include "log/text_routines.h"
#include "platform/file_system.h"

namespace lmvod {

namespace {

constexpr size_t kSignLength = sizeof(kConfigFileSign) - 1;  // 20 bytes
static_assert(kSignLength == 20);
// Records start right after the head info. The readers rely on this, since they go on from there
// without seeking, and so does Save, which appends the parts with no gap.
static_assert(kConfigHeadSize + kConfigHeadInfoSize == kConfigDataOffset);

// Builds the value from the last byte down, so the file's order is lowest byte first whatever the
// machine's own order: bytes 01 02 and six zeros give 0x0201 = 513. The shifts are done unsigned,
// and the final cast brings the sign back.
int64_t LoadInt64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}

// The 32-bit form of LoadInt64: four bytes FF give 0xFFFFFFFF, which the cast turns into -1.
int32_t LoadInt32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int32_t>(v);
}

// Writes the byte order LoadInt64 reads, so the two must change together: 513 goes out as 01 02
// and six zeros.
void AppendInt64(std::string& out, int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendInt32(std::string& out, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The text of a fixed field: its bytes up to the first zero, never past the
// field's end (a field without a zero byte gives all its bytes).
std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Low 32 bits of a count for the "%d" log lines.
int32_t Low32(int64_t value) {
    // 4294967301, which is 2^32 + 5, is logged as 5; the checks themselves use the full value.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

CLmDownloadConfigFile::~CLmDownloadConfigFile() {
    CleanDataVec2();
}

// Drops the earlier file's records and saved bytes before the new one opens; otherwise Save could
// compare against the wrong file and skip bytes it has to write. The records are not read here:
// CheckConfigFile does that.
int CLmDownloadConfigFile::Open(const std::string& path) {
    Reset();
    m_bSavedKnown = false;
    m_strSaved.clear();
    return CLmDownloadFile::Open(
        path, platform::PathExists(path) ? kModeReadWriteExisting : kModeReadWriteCreate);
}

// Leaves m_bSavedKnown and m_strSaved alone, as they describe the file on disk and not the records
// in memory. Open drops them itself.
void CLmDownloadConfigFile::Reset() {
    m_bValid = 0;
    m_nCurDownloadBytesTotal = 0;
    m_nTotalDownloadBytesTotal = 0;
    m_Head = StructDownloadConfigFileHead{};
    m_HeadInfo = StructDownloadConfigFileHeadInfo_version1{};
    m_DataVec1.clear();
    m_DataVec2.clear();
}

// A short read counts as a failure just as no data does. m_bValid drops here, so the callers need
// only pass the 0 on.
int CLmDownloadConfigFile::ReadField(void* buffer, int64_t size, const char* message) {
    if (Read(buffer, size) != size) {
        m_bValid = 0;
        WriteDebugLog("%s", message);
        return 0;
    }
    return 1;
}

// Reads into a byte buffer first, so value stays untouched on failure and gets its byte order from
// LoadInt64.
int CLmDownloadConfigFile::ReadInt64Field(int64_t& value, const char* message) {
    unsigned char bytes[8];
    if (!ReadField(bytes, sizeof(bytes), message)) return 0;
    value = LoadInt64(bytes);
    return 1;
}

int CLmDownloadConfigFile::ReadInt32Field(int32_t& value, const char* message) {
    unsigned char bytes[4];
    if (!ReadField(bytes, sizeof(bytes), message)) return 0;
    value = LoadInt32(bytes);
    return 1;
}

// On an open file m_bValid goes to 0 at the start and back to 1 after the last read, so a failure
// at any step leaves it 0. A version other than 1 or 2 also ends with 0.
int CLmDownloadConfigFile::CheckConfigFile() {
    if (!IsOpen()) {
        WriteDebugLog("CheckConfigFile bReturn:%d", 0);
        return 0;
    }
    m_bValid = 0;
    // A check may follow an earlier read that met the end of the file.
    ClearState();
    if (!ReadStructDownloadConfigFileHead()) return 0;

    int bReturn = 0;
    if (m_Head.version == 1) {
        if (ReadStructDownloadConfigFileHeadInfo_version1() &&
            ReadStructDownloadConfigFileDataVec_version1()) {
            m_bValid = 1;
            // Version 1 records move to the version 2 list here, so code that uses m_DataVec2 need
            // not know which version the file had.
            ConvertDataVec1To2();
            bReturn = 1;
        }
    } else if (m_Head.version == 2) {
        if (ReadStructDownloadConfigFileHeadInfo_version1() &&
            ReadStructDownloadConfigFileDataVec_version2()) {
            m_bValid = 1;
            bReturn = 1;
        }
    }
    WriteDebugLog("CheckConfigFile bReturn:%d", bReturn);
    return bReturn;
}

int CLmDownloadConfigFile::ReadStructDownloadConfigFileHead() {
    // Going back to the start makes the check repeatable; the reads after this one follow on in
    // sequence.
    SeekRead(0);
    if (!ReadField(m_Head.sign, kConfigSignFieldSize,
                   "ReadStructDownloadConfigFileHead read sign error"))
        return 0;
    // The field matches when it holds the sign as zero-terminated text; what
    // follows the terminating zero does not matter.
    if (std::memcmp(m_Head.sign, kConfigFileSign, kSignLength + 1) != 0) {
        m_bValid = 0;
        WriteDebugLog("ReadStructDownloadConfigFileHead sign error");
        // A foreign file's sign field may hold no zero byte, and "%s" on the raw field would then
        // run past its end.
        WriteDebugLog("sign:%s", FieldText(m_Head.sign, kConfigSignFieldSize).c_str());
        return 0;
    }
    if (!ReadInt32Field(m_Head.version, "ReadStructDownloadConfigFileHead read version error"))
        return 0;
    LogStructDownloadConfigFileHead();
    return 1;
}

void CLmDownloadConfigFile::LogStructDownloadConfigFileHead() const {
    WriteDebugLog("LogStructDownloadConfigFileHead sign:%s",
                  FieldText(m_Head.sign, kConfigSignFieldSize).c_str());
    WriteDebugLog("LogStructDownloadConfigFileHead version:%d", m_Head.version);
}

// Serves both file versions. The fields are filled straight from the file and may lack a
// terminating zero, so text is taken from them through FieldText.
int CLmDownloadConfigFile::ReadStructDownloadConfigFileHeadInfo_version1() {
    if (!ReadField(m_HeadInfo.originalurl, kConfigOriginalUrlSize,
                   "ReadStructDownloadConfigFileHeadInfo_version1 read originalurl error"))
        return 0;
    if (!ReadField(m_HeadInfo.guid, kConfigGuidSize,
                   "ReadStructDownloadConfigFileHeadInfo_version1 read guid error"))
        return 0;
    LogStructDownloadConfigFileHeadInfo_version1();
    return 1;
}

void CLmDownloadConfigFile::LogStructDownloadConfigFileHeadInfo_version1() const {
    WriteDebugLog("LogStructDownloadConfigFileHeadInfo_version1 originalurl:%s",
                  FieldText(m_HeadInfo.originalurl, kConfigOriginalUrlSize).c_str());
    WriteDebugLog("LogStructDownloadConfigFileHeadInfo_version1 guid:%s",
                  FieldText(m_HeadInfo.guid, kConfigGuidSize).c_str());
}

// Takes single values rather than a record, because version 1 and version 2 records are different
// types and share this log.
void CLmDownloadConfigFile::LogStructDownloadConfigFileData(const std::string& url, int64_t cur,
                                                            int64_t total, int64_t begin,
                                                            int64_t curOffset, int64_t end,
                                                            int32_t taskid) {
    WriteDebugLog("LogStructDownloadConfigFileData url:%s", url.c_str());
    WriteDebugLog("LogStructDownloadConfigFileData curdownloadbytes:%" PRId64, cur);
    WriteDebugLog("LogStructDownloadConfigFileData totaldownloadbytes:%" PRId64, total);
    WriteDebugLog("LogStructDownloadConfigFileData beginfileoffset:%" PRId64, begin);
    WriteDebugLog("LogStructDownloadConfigFileData curfileoffset:%" PRId64, curOffset);
    WriteDebugLog("LogStructDownloadConfigFileData endfileoffset:%" PRId64, end);
    WriteDebugLog("LogStructDownloadConfigFileData taskid:%d", taskid);
}

// Version 1 records have a fixed size, so their number comes from the file's length. If R is that
// size, 3R bytes after the head info give n = 3, while 3R + 1 bytes, or none, are refused before a
// record is read.
int CLmDownloadConfigFile::ReadStructDownloadConfigFileDataVec_version1() {
    m_DataVec1.clear();
    // GetLength64 has to leave the read position where the head info ended, as the first record is
    // read from there.
    const int64_t remaining = GetLength64() - kConfigDataOffset;
    WriteDebugLog("ReadStructDownloadConfigFileDataVec_version1 offset:%d", Low32(remaining));
    int bReturn = 0;
    if (remaining >= kConfigDataV1Size && remaining % kConfigDataV1Size == 0) {
        const int64_t n = remaining / kConfigDataV1Size;
        WriteDebugLog("ReadStructDownloadConfigFileDataVec_version1 n:%d", Low32(n));
        bReturn = 1;
        for (int64_t i = 0; i < n; ++i) {
            StructDownloadConfigFileData_version1 data;
            // The taskid must equal the record's position, since UpdateDataRecord uses it as an
            // index. A gap, a duplicate or a swapped pair fails the whole list.
            if (!ReadStructDownloadConfigFileData_version1(data) || data.taskid != i) {
                bReturn = 0;
                break;
            }
            m_DataVec1.push_back(data);
        }
    }
    if (!bReturn) m_bValid = 0;
    WriteDebugLog("ReadStructDownloadConfigFileDataVec_version1 bReturn:%d", bReturn);
    return bReturn;
}

int CLmDownloadConfigFile::ReadStructDownloadConfigFileData_version1(
    StructDownloadConfigFileData_version1& data) {
    // The reads run in the file's field order and stop at the first that fails, so these operands
    // cannot be rearranged.
    if (!ReadField(data.url, kConfigDataV1UrlSize,
                   "ReadStructDownloadConfigFileData_version read url error") ||
        !ReadInt64Field(data.curdownloadbytes,
                        "ReadStructDownloadConfigFileData_version read curdownloadbytes error") ||
        !ReadInt64Field(data.totaldownloadbytes,
                        "ReadStructDownloadConfigFileData_version read totaldownloadbytes error") ||
        !ReadInt64Field(data.beginfileoffset,
                        "ReadStructDownloadConfigFileData_version read beginfileoffset error") ||
        !ReadInt64Field(data.curfileoffset,
                        "ReadStructDownloadConfigFileData_version read curfileoffset error") ||
        !ReadInt64Field(data.endfileoffset,
                        "ReadStructDownloadConfigFileData_version read endfileoffset error") ||
        !ReadInt32Field(data.taskid, "ReadStructDownloadConfigFileData_version read taskid error"))
        return 0;
    LogStructDownloadConfigFileData(FieldText(data.url, kConfigDataV1UrlSize),
                                    data.curdownloadbytes, data.totaldownloadbytes,
                                    data.beginfileoffset, data.curfileoffset, data.endfileoffset,
                                    data.taskid);
    return 1;
}

// Version 2 records vary in length, so their number is not known ahead. The loop takes each
// record's size off remaining and succeeds when nothing is left: with 108 bytes, records of 59 and
// 49 bytes leave 49, then 0.
int CLmDownloadConfigFile::ReadStructDownloadConfigFileDataVec_version2() {
    m_DataVec2.clear();
    int64_t remaining = GetLength64() - kConfigDataOffset;
    WriteDebugLog("ReadStructDownloadConfigFileDataVec_version2 offset:%d", Low32(remaining));
    int bReturn = 0;
    // At least one whole record of the smallest size (an empty url).
    if (remaining >= kConfigDataV2FixedSize) {
        int32_t i = 0;
        bool complete = false;
        for (;;) {
            StructDownloadConfigFileData_version2 data;
            int64_t consumed = 0;
            // A file that ends inside a record fails here through the short read, with complete
            // still false. Records read before that stay in m_DataVec2 although the result is 0.
            if (!ReadStructDownloadConfigFileData_version2(data, consumed) || data.taskid != i)
                break;
            remaining -= consumed;
            // Raised after the taskid check, so i is the taskid expected next and, after the loop,
            // the number of accepted records.
            ++i;
            WriteDebugLog("ReadStructDownloadConfigFileDataVec_version2 offset:%d",
                          Low32(remaining));
            m_DataVec2.push_back(std::move(data));
            if (remaining <= 0) {
                complete = true;
                break;
            }
        }
        WriteDebugLog("ReadStructDownloadConfigFileDataVec_version2 n:%d", i);
        bReturn = complete ? 1 : 0;
    }
    if (!bReturn) m_bValid = 0;
    WriteDebugLog("ReadStructDownloadConfigFileDataVec_version2 bReturn:%d", bReturn);
    return bReturn;
}

// On success consumed is the record's size in the file: the length, the url with its zero byte,
// five 8-byte values and the taskid. A 10-byte url gives 4 + 11 + 40 + 4 = 59. It is raised before
// each read, so after a failure it may include bytes that were not read; the caller ignores it
// then.
int CLmDownloadConfigFile::ReadStructDownloadConfigFileData_version2(
    StructDownloadConfigFileData_version2& data, int64_t& consumed) {
    consumed = 0;
    int32_t len = 0;
    consumed += 4;
    if (!ReadInt32Field(len, "ReadStructDownloadConfigFileData_version read len error")) return 0;
    // The length comes from the file, so it is bounded before it sizes an allocation. Without the
    // lower bound, -2 would turn into a size near the top of size_t.
    if (len < 0 || len > kConfigDataV2MaxUrlLength) {
        m_bValid = 0;
        WriteDebugLog("ReadStructDownloadConfigFileData_version read len error");
        return 0;
    }
    consumed += static_cast<int64_t>(len) + 1;
    try {
        // The extra byte takes in the stored terminator, so the next read starts at
        // curdownloadbytes. Running out of memory becomes an ordinary read failure.
        data.url.assign(static_cast<size_t>(len) + 1, '\0');
    } catch (const std::bad_alloc&) {
        m_bValid = 0;
        WriteDebugLog("ReadStructDownloadConfigFileData_version new purl error");
        return 0;
    }
    if (!ReadField(data.url.data(), static_cast<int64_t>(len) + 1,
                   "ReadStructDownloadConfigFileData_version read url error"))
        return 0;
    // The url is the first len bytes; the byte after it is the terminator
    // whatever the file holds there.
    data.url.resize(static_cast<size_t>(len));
    consumed += 8;
    if (!ReadInt64Field(data.curdownloadbytes,
                        "ReadStructDownloadConfigFileData_version read curdownloadbytes error"))
        return 0;
    consumed += 8;
    if (!ReadInt64Field(data.totaldownloadbytes,
                        "ReadStructDownloadConfigFileData_version read totaldownloadbytes error"))
        return 0;
    consumed += 8;
    if (!ReadInt64Field(data.beginfileoffset,
                        "ReadStructDownloadConfigFileData_version read beginfileoffset error"))
        return 0;
    consumed += 8;
    if (!ReadInt64Field(data.curfileoffset,
                        "ReadStructDownloadConfigFileData_version read curfileoffset error"))
        return 0;
    consumed += 8;
    if (!ReadInt64Field(data.endfileoffset,
                        "ReadStructDownloadConfigFileData_version read endfileoffset error"))
        return 0;
    consumed += 4;
    if (!ReadInt32Field(data.taskid, "ReadStructDownloadConfigFileData_version read taskid error"))
        return 0;
    LogStructDownloadConfigFileData(data.url, data.curdownloadbytes, data.totaldownloadbytes,
                                    data.beginfileoffset, data.curfileoffset, data.endfileoffset,
                                    data.taskid);
    return 1;
}

int CLmDownloadConfigFile::ConvertDataVec1To2() {
    m_DataVec2.clear();
    m_DataVec2.reserve(m_DataVec1.size());
    for (const StructDownloadConfigFileData_version1& v1 : m_DataVec1) {
        StructDownloadConfigFileData_version2 v2;
        // Cutting at the first zero keeps the fixed field's padding out of url, so Save writes the
        // text's own length.
        v2.url = FieldText(v1.url, kConfigDataV1UrlSize);
        v2.curdownloadbytes = v1.curdownloadbytes;
        v2.totaldownloadbytes = v1.totaldownloadbytes;
        v2.beginfileoffset = v1.beginfileoffset;
        v2.curfileoffset = v1.curfileoffset;
        v2.endfileoffset = v1.endfileoffset;
        v2.taskid = v1.taskid;
        m_DataVec2.push_back(std::move(v2));
    }
    // Logged before the clear below, which would make the size 0.
    WriteDebugLog("CLmDownloadConfigFile::ConvertDataVec1To2 nSize:%d",
                  Low32(static_cast<int64_t>(m_DataVec1.size())));
    m_DataVec1.clear();
    return 1;
}

void CLmDownloadConfigFile::CleanDataVec2() {
    WriteDebugLog("CLmDownloadConfigFile::CleanDataVec2");
    m_DataVec2.clear();
}

// Builds the whole file image in memory first, so it can be compared with m_strSaved and written
// in one call. An empty m_DataVec2 gives the head and head info alone, which CheckConfigFile does
// not count as valid.
int CLmDownloadConfigFile::Save() {
    if (!IsOpen()) return 0;
    ClearState();

    std::string bytes;
    size_t size = kConfigDataOffset;
    for (const auto& data : m_DataVec2) size += kConfigDataV2FixedSize + data.url.size();
    bytes.reserve(size);

    // Head: the sign field and version 2, whatever version was read.
    StructDownloadConfigFileHead head;
    std::memcpy(head.sign, kConfigFileSign, kSignLength);
    head.version = 2;
    bytes.append(head.sign, kConfigSignFieldSize);
    AppendInt32(bytes, head.version);
    // Keeps the head in memory in step with the image, so its version reads 2 even after a version
    // 1 file was loaded.
    m_Head = head;

    // Head info as it stands in memory.
    bytes.append(m_HeadInfo.originalurl, kConfigOriginalUrlSize);
    bytes.append(m_HeadInfo.guid, kConfigGuidSize);

    for (const auto& data : m_DataVec2) {
        AppendInt32(bytes, data.len());
        bytes.append(data.url);
        bytes.push_back('\0');
        AppendInt64(bytes, data.curdownloadbytes);
        AppendInt64(bytes, data.totaldownloadbytes);
        AppendInt64(bytes, data.beginfileoffset);
        AppendInt64(bytes, data.curfileoffset);
        AppendInt64(bytes, data.endfileoffset);
        AppendInt32(bytes, data.taskid);
    }

    // The record rewritten in place: while the file holds what the last
    // save wrote (same length), only the bytes from the first that differs
    // to the last that differs are written, which during a download is one
    // record's counters; the file's length stays and is not set again.
    const auto length = static_cast<int64_t>(bytes.size());
    // Comparing with the copy makes sense just while it matches the disk. The length check catches
    // a file that was cut or extended since the last save.
    if (m_bSavedKnown && m_strSaved.size() == bytes.size() && GetLength64() == length) {
        size_t from = 0;
        while (from < bytes.size() && bytes[from] == m_strSaved[from]) ++from;
        // The backward loop below depends on this return: past it a differing byte exists at from,
        // which stops that loop there at the latest.
        if (from == bytes.size()) return 1;  // the file holds these bytes already
        // Ends one past the last differing byte. With "abcdef" saved and "abXYef" new, from = 2
        // and to = 4, so two bytes are written at offset 2.
        size_t to = bytes.size();
        while (bytes[to - 1] == m_strSaved[to - 1]) --to;
        Seek(static_cast<int64_t>(from));
        if (Write(bytes.data() + from, static_cast<int64_t>(to - from))) {
            m_strSaved.replace(from, to - from, bytes, from, to - from);
        } else {
            // A failed write may have changed part of the span, so the copy no longer describes
            // the file. The next Save then writes everything.
            m_bSavedKnown = false;
        }
        return 1;
    }

    Seek(0);
    m_bSavedKnown = Write(bytes.data(), length) != 0;
    // The file ends with the last byte written, so a record set smaller than
    // the one on disk leaves no old bytes behind (nor does a write that
    // stopped half-way leave old records that would still read).
    const int64_t written = Tell64();
    // If the old file had 1000 bytes and the new image has 900, written is 900 and the file is cut
    // there. A negative position leaves the length alone.
    if (written >= 0 && GetLength64() != written) SetLength(written);
    if (m_bSavedKnown) m_strSaved = std::move(bytes);
    return 1;
}

// Finds the stored record by using taskid as an index, which holds because the readers accept no
// other order. The stored url and taskid stay as they are, and an index out of range changes
// nothing and returns 0.
int CLmDownloadConfigFile::UpdateDataRecord(const StructDownloadConfigFileData_version2& record) {
    const int32_t i = record.taskid;
    if (i < 0 || static_cast<size_t>(i) >= m_DataVec2.size()) return 0;
    StructDownloadConfigFileData_version2& stored = m_DataVec2[static_cast<size_t>(i)];
    stored.beginfileoffset = record.beginfileoffset;
    stored.curfileoffset = record.curfileoffset;
    stored.endfileoffset = record.endfileoffset;
    stored.curdownloadbytes = record.curdownloadbytes;
    stored.totaldownloadbytes = record.totaldownloadbytes;
    return 1;
}

// Starts again from zero, so repeated calls do not add up. With no open file it returns 0 and the
// earlier totals stand.
int CLmDownloadConfigFile::ComputeTotals() {
    if (!IsOpen()) return 0;
    m_nCurDownloadBytesTotal = 0;
    m_nTotalDownloadBytesTotal = 0;
    for (const auto& data : m_DataVec2) {
        // Wrapping sums: a foreign record's counters must not overflow into
        // undefined behaviour.
        m_nCurDownloadBytesTotal = static_cast<int64_t>(
            static_cast<uint64_t>(m_nCurDownloadBytesTotal) +
            static_cast<uint64_t>(data.curdownloadbytes));
        m_nTotalDownloadBytesTotal = static_cast<int64_t>(
            static_cast<uint64_t>(m_nTotalDownloadBytesTotal) +
            static_cast<uint64_t>(data.totaldownloadbytes));
    }
    return 1;
}

// Checks that the ranges ascend without overlap and that the counters agree with the offsets. With
// begin 0, current 40, end 100 and 40 of 100 bytes downloaded, both sides have 60 left and the
// record passes. An empty list passes too.
int CLmDownloadConfigFile::HasConsistentRecords() const {
    // Starting at 0 refuses a negative first offset. After a record that ends at 100, the next may
    // begin at 100 or later, but not at 99.
    int64_t previousEnd = 0;
    for (const auto& d : m_DataVec2) {
        if (d.curdownloadbytes < 0 || d.curdownloadbytes > d.totaldownloadbytes) return 0;
        if (d.beginfileoffset < previousEnd || d.beginfileoffset > d.curfileoffset ||
            d.curfileoffset > d.endfileoffset)
            return 0;
        // Both differences are of non-negative values ordered above, so
        // neither overflows.
        if (d.endfileoffset - d.curfileoffset != d.totaldownloadbytes - d.curdownloadbytes)
            return 0;
        previousEnd = d.endfileoffset;
    }
    return 1;
}

void CLmDownloadConfigFile::SetOriginalUrl(std::string_view text) {
    // Save writes the whole field, so the rest of a longer earlier url must not remain behind the
    // new text.
    std::memset(m_HeadInfo.originalurl, 0, sizeof(m_HeadInfo.originalurl));
    // One byte is held back for the terminating zero; longer text is cut to fit, and
    // GetOriginalUrl then returns the cut form.
    const size_t n = text.size() < kConfigOriginalUrlSize - 1 ? text.size()
                                                              : kConfigOriginalUrlSize - 1;
    std::memcpy(m_HeadInfo.originalurl, text.data(), n);
}

std::string CLmDownloadConfigFile::GetOriginalUrl() const {
    return FieldText(m_HeadInfo.originalurl, kConfigOriginalUrlSize);
}

std::string CLmDownloadConfigFile::GetGuid() const {
    return FieldText(m_HeadInfo.guid, kConfigGuidSize);
}

// Resets both the url and the guid in memory; the file keeps its old head info until the next
// Save.
void CLmDownloadConfigFile::ClearHeadInfo() {
    m_HeadInfo = StructDownloadConfigFileHeadInfo_version1{};
}

int CLmDownloadConfigFile::MakeNewGuid() {
    // Clearing the field first leaves no tail of the earlier guid, whatever length of text is
    // written into it.
    std::memset(m_HeadInfo.guid, 0, sizeof(m_HeadInfo.guid));
    return MakeGuidText(m_HeadInfo.guid, kConfigGuidSize);
}

}  // namespace lmvod
