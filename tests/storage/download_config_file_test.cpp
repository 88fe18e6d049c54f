/*
 * Checks how CLmDownloadConfigFile reads, rejects, converts and saves its record file. The helpers
 * build the expected bytes by hand from fixed offsets, so the class is held against the layout and
 * not against its own output. In most tests such bytes go through the fixture's Check, which
 * writes the file, opens it and runs CheckConfigFile; the test then looks at the records in
 * memory, the log lines, or the file after a Save. Other tests fill the records in memory and
 * compare the saved file with the same helpers' bytes.
 */
#include "storage/download_config_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "storage_test_support.h"

namespace lmvod {
namespace {

using storage_test::StorageTest;

// ---- Fixtures built straight from the record layout ----------------------

struct Counters {
    // The counters of one record in the order they have on disk: five 8-byte values, then the
    // 4-byte taskid, 44 bytes together. Tests fill it by position, so a change of order here
    // changes the meaning of every braced list below.
    int64_t cur, total, begin, curOffset, end;
    int32_t taskid;
};

// Writes the low `size` bytes of value, lowest byte first, whatever the byte order of the machine.
// Version 2 at offset 50 with size 4 gives 02 00 00 00. The string must already reach past offset
// + size, because nothing here makes it grow.
void PutLe(std::string& bytes, size_t offset, uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[offset + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Sign, version, originalurl and guid at their offsets: 1087 bytes.
std::string HeadBytes(int32_t version, const std::string& originalurl, const std::string& guid) {
    // The fields lie end to end: sign 0 to 49, version 50 to 53, originalurl 54 to 1053, guid 1054
    // to 1086. Each replace swaps as many bytes as it puts in, so the length stays 1087 and the
    // rest of a field stays zero. A text longer than its field would run into the next one.
    std::string bytes(1087, '\0');
    std::memcpy(&bytes[0], "Lumora LmVodDownload", 20);
    PutLe(bytes, 50, static_cast<uint32_t>(version), 4);
    bytes.replace(54, originalurl.size(), originalurl);
    bytes.replace(1054, guid.size(), guid);
    return bytes;
}

// Writes the 44 counter bytes starting at `at`. Both record versions share this block and differ
// in what stands before it.
void PutCounters(std::string& bytes, size_t at, const Counters& c) {
    PutLe(bytes, at + 0, static_cast<uint64_t>(c.cur), 8);
    PutLe(bytes, at + 8, static_cast<uint64_t>(c.total), 8);
    PutLe(bytes, at + 16, static_cast<uint64_t>(c.begin), 8);
    PutLe(bytes, at + 24, static_cast<uint64_t>(c.curOffset), 8);
    PutLe(bytes, at + 32, static_cast<uint64_t>(c.end), 8);
    PutLe(bytes, at + 40, static_cast<uint32_t>(c.taskid), 4);
}

// A version-1 record has a fixed size of 1044 bytes: a url field of 1000, padded with zeros, and
// the counters. A url of exactly 1000 bytes leaves no zero in the field.
std::string V1Record(const std::string& url, const Counters& c) {
    std::string bytes(1044, '\0');
    bytes.replace(0, url.size(), url);
    PutCounters(bytes, 1000, c);
    return bytes;
}

// A version-2 record is as long as its url needs: 4 bytes of length, the url, one zero byte and 44
// bytes of counters, so 49 + n. The default len of -2 stands for the true length; another value,
// -1 included, is written as given, which lets a test claim a length that does not match the url.
std::string V2Record(const std::string& url, const Counters& c, int32_t len = -2) {
    const size_t n = url.size();
    std::string bytes(49 + n, '\0');
    PutLe(bytes, 0, static_cast<uint32_t>(len == -2 ? static_cast<int32_t>(n) : len), 4);
    bytes.replace(4, n, url);
    PutCounters(bytes, 5 + n, c);
    return bytes;
}

// 32 characters, one fewer than the 33-byte guid field, so a terminating zero follows.
const std::string kGuid = "0123456789ABCDEF0123456789abcdef";

// Takes the wanted url apart from the counters, since Counters has none. The length is checked
// too, as it is what a version-2 record stores before its url.
void ExpectRecord(const StructDownloadConfigFileData_version2& r, const std::string& url,
                  const Counters& c) {
    EXPECT_EQ(r.url, url);
    EXPECT_EQ(r.len(), static_cast<int32_t>(url.size()));
    EXPECT_EQ(r.curdownloadbytes, c.cur);
    EXPECT_EQ(r.totaldownloadbytes, c.total);
    EXPECT_EQ(r.beginfileoffset, c.begin);
    EXPECT_EQ(r.curfileoffset, c.curOffset);
    EXPECT_EQ(r.endfileoffset, c.end);
    EXPECT_EQ(r.taskid, c.taskid);
}

// The in-memory counterpart of V2Record: a record made here must be saved as the bytes V2Record
// gives for the same url and counters.
StructDownloadConfigFileData_version2 MakeRecord(const std::string& url, const Counters& c) {
    StructDownloadConfigFileData_version2 r;
    r.url = url;
    r.curdownloadbytes = c.cur;
    r.totaldownloadbytes = c.total;
    r.beginfileoffset = c.begin;
    r.curfileoffset = c.curOffset;
    r.endfileoffset = c.end;
    r.taskid = c.taskid;
    return r;
}

// Three segments laid out as a plan does: head of 1000 bytes, then the media
// bytes of each segment.
const Counters kSeg0{1400, 5000, 1000, 2000, 5600, 0};
// Starts at 5600, where kSeg0 ends. In both, the bytes still to come agree between source and
// file: 5000 - 1400 = 5600 - 2000 = 3600 for kSeg0, and 7000 - 300 = 12300 - 5600 = 6700 here. The
// consistency test relies on this.
const Counters kSeg1{300, 7000, 5600, 5600, 12300, 1};
const Counters kSeg2{-1, INT64_MAX, INT64_MIN, 0, -7, 2};  // extreme values survive

class ConfigFileTest : public StorageTest {
protected:
    // Writes bytes to a record file, opens it and checks it.
    int Check(const std::string& bytes) {
        // All checks of a test use the same path and the same m_record, so state left over from
        // one check would show in the next.
        const std::string path = Path("movie.mp4.lmd.cfg");
        WriteAll(path, bytes);
        EXPECT_EQ(m_record.Open(path), 1);
        // Drops what was logged up to here, so that Lines() and Logged() tell of the check alone.
        ClearLines();
        return m_record.CheckConfigFile();
    }
    CLmDownloadConfigFile m_record;
};

// ---- Round trips ---------------------------------------------------------

TEST_F(ConfigFileTest, VersionTwoReadsAndSavesByteForByte) {
    const std::string file = HeadBytes(2, "lmvoddownload", kGuid) +
                             V2Record("segment-01", kSeg0) + V2Record("", kSeg1);
    // The url "segment-01" has 10 bytes, which makes its record 59 long; the empty url gives the
    // smallest record, 49.
    ASSERT_EQ(file.size(), 1087u + 59 + 49);
    ASSERT_EQ(Check(file), 1);
    EXPECT_EQ(m_record.IsValid(), 1);
    EXPECT_EQ(m_record.m_Head.version, 2);
    EXPECT_EQ(m_record.GetOriginalUrl(), "lmvoddownload");
    EXPECT_EQ(m_record.GetGuid(), kGuid);
    ASSERT_EQ(m_record.m_DataVec2.size(), 2u);
    ExpectRecord(m_record.m_DataVec2[0], "segment-01", kSeg0);
    ExpectRecord(m_record.m_DataVec2[1], "", kSeg1);

    // Save rewrites exactly the same bytes.
    WriteAll(Path("movie.mp4.lmd.cfg"), std::string(5000, 'x'));  // stale, longer content
    // The file on disk now has 5000 bytes and the record needs 1195, so the save must also cut off
    // the rest.
    ASSERT_EQ(m_record.Save(), 1);
    EXPECT_EQ(ReadAll(Path("movie.mp4.lmd.cfg")), file);
}

// Follows one record through the upgrade: read as version 1, converted in memory, saved as version
// 2 and read again. The three urls cover a short text, a full field and a different length after
// it.
TEST_F(ConfigFileTest, VersionOneIsReadConvertedAndSavedAsVersionTwo) {
    const std::string url0 = "segment-zero";
    const std::string url1(1000, 'u');  // fills the field without a zero byte
    const std::string url2 = "s2";
    const std::string v1 = HeadBytes(1, "http://example.test/movie.mp4", kGuid) +
                           V1Record(url0, kSeg0) + V1Record(url1, kSeg1) + V1Record(url2, kSeg2);
    ASSERT_EQ(v1.size(), 1087u + 3 * 1044);
    ASSERT_EQ(Check(v1), 1);
    EXPECT_TRUE(Logged("CLmDownloadConfigFile::ConvertDataVec1To2 nSize:3"));
    // The records are already converted, but the head in memory still tells the version that was
    // read. The file itself changes with the next save.
    EXPECT_EQ(m_record.m_Head.version, 1);
    ASSERT_EQ(m_record.m_DataVec2.size(), 3u);
    ExpectRecord(m_record.m_DataVec2[0], url0, kSeg0);
    ExpectRecord(m_record.m_DataVec2[1], url1, kSeg1);
    ExpectRecord(m_record.m_DataVec2[2], url2, kSeg2);

    // The next save writes the version-2 file the layout predicts.
    const std::string v2 = HeadBytes(2, "http://example.test/movie.mp4", kGuid) +
                           V2Record(url0, kSeg0) + V2Record(url1, kSeg1) + V2Record(url2, kSeg2);
    ASSERT_EQ(m_record.Save(), 1);
    const std::string saved = ReadAll(Path("movie.mp4.lmd.cfg"));
    // The urls have 12, 1000 and 2 bytes. The file shrinks from 4219 bytes to 2248, so nothing of
    // the old, longer content may stay behind the last record.
    EXPECT_EQ(saved.size(), 1087u + (49 + 12) + (49 + 1000) + (49 + 2));
    EXPECT_EQ(saved, v2);

    // And it reads back the same records.
    ASSERT_EQ(m_record.Open(Path("movie.mp4.lmd.cfg")), 1);
    ASSERT_EQ(m_record.CheckConfigFile(), 1);
    EXPECT_EQ(m_record.m_Head.version, 2);
    ASSERT_EQ(m_record.m_DataVec2.size(), 3u);
    ExpectRecord(m_record.m_DataVec2[1], url1, kSeg1);
}

// Holds the log to its exact lines and order. The counters 1 to 5 all differ, so two fields read
// in the wrong order would show.
TEST_F(ConfigFileTest, ReadingLogsEveryStep) {
    ASSERT_EQ(Check(HeadBytes(2, "lmvoddownload", "G") + V2Record("v1", {1, 2, 3, 4, 5, 0})), 1);
    // The offset lines give the bytes still unread before each record: 51 is 49 plus the two bytes
    // of "v1", and 0 ends the loop. The line with n then gives the number of records accepted.
    const std::vector<std::string> expected{
        "LogStructDownloadConfigFileHead sign:Lumora LmVodDownload",
        "LogStructDownloadConfigFileHead version:2",
        "LogStructDownloadConfigFileHeadInfo_version1 originalurl:lmvoddownload",
        "LogStructDownloadConfigFileHeadInfo_version1 guid:G",
        "ReadStructDownloadConfigFileDataVec_version2 offset:51",
        "LogStructDownloadConfigFileData url:v1",
        "LogStructDownloadConfigFileData curdownloadbytes:1",
        "LogStructDownloadConfigFileData totaldownloadbytes:2",
        "LogStructDownloadConfigFileData beginfileoffset:3",
        "LogStructDownloadConfigFileData curfileoffset:4",
        "LogStructDownloadConfigFileData endfileoffset:5",
        "LogStructDownloadConfigFileData taskid:0",
        "ReadStructDownloadConfigFileDataVec_version2 offset:0",
        "ReadStructDownloadConfigFileDataVec_version2 n:1",
        "ReadStructDownloadConfigFileDataVec_version2 bReturn:1",
        "CheckConfigFile bReturn:1",
    };
    EXPECT_EQ(Lines(), expected);
}

// Version 1 logs in another order than version 2: the size and the count come first, then the
// records, and the conversion comes after the result of the reading.
TEST_F(ConfigFileTest, ReadingAVersionOneFileLogsEveryStep) {
    ASSERT_EQ(Check(HeadBytes(1, "http://a.test/m", "G") + V1Record("u0", {1, 2, 3, 4, 5, 0}) +
                    V1Record("u1", {6, 7, 8, 9, 10, 1})),
              1);
    // 2088 is the size of two records of 1044 bytes. With a fixed record size the count follows
    // from the size, so n:2 is known before the first record is logged.
    const std::vector<std::string> expected{
        "LogStructDownloadConfigFileHead sign:Lumora LmVodDownload",
        "LogStructDownloadConfigFileHead version:1",
        "LogStructDownloadConfigFileHeadInfo_version1 originalurl:http://a.test/m",
        "LogStructDownloadConfigFileHeadInfo_version1 guid:G",
        "ReadStructDownloadConfigFileDataVec_version1 offset:2088",
        "ReadStructDownloadConfigFileDataVec_version1 n:2",
        "LogStructDownloadConfigFileData url:u0",
        "LogStructDownloadConfigFileData curdownloadbytes:1",
        "LogStructDownloadConfigFileData totaldownloadbytes:2",
        "LogStructDownloadConfigFileData beginfileoffset:3",
        "LogStructDownloadConfigFileData curfileoffset:4",
        "LogStructDownloadConfigFileData endfileoffset:5",
        "LogStructDownloadConfigFileData taskid:0",
        "LogStructDownloadConfigFileData url:u1",
        "LogStructDownloadConfigFileData curdownloadbytes:6",
        "LogStructDownloadConfigFileData totaldownloadbytes:7",
        "LogStructDownloadConfigFileData beginfileoffset:8",
        "LogStructDownloadConfigFileData curfileoffset:9",
        "LogStructDownloadConfigFileData endfileoffset:10",
        "LogStructDownloadConfigFileData taskid:1",
        "ReadStructDownloadConfigFileDataVec_version1 bReturn:1",
        "CLmDownloadConfigFile::ConvertDataVec1To2 nSize:2",
        "CheckConfigFile bReturn:1",
    };
    EXPECT_EQ(Lines(), expected);
}

// The exact lines of a few rejections: each reason once, in order, and no
// "CheckConfigFile bReturn" line after a failure of the head itself.
TEST_F(ConfigFileTest, RejectionsLogTheirReasonOnceInOrder) {
    const std::string head2 = HeadBytes(2, "", "");
    std::string foreign = head2 + V2Record("s", {0, 0, 0, 0, 0, 0});
    // Replaces "Lumora" with six other letters and leaves the rest of the sign, which is why the
    // logged sign ends in " LmVodDownload".
    std::memcpy(&foreign[0], "Alien!", 6);
    std::string unterminated = foreign;
    // Fills the whole 50-byte field, so no zero ends the text. The logged sign must stop after 50
    // characters and not run on into the version.
    std::memset(&unterminated[0], 'Z', 50);
    const std::vector<std::string> dataLines{
        "LogStructDownloadConfigFileData url:a",
        "LogStructDownloadConfigFileData curdownloadbytes:0",
        "LogStructDownloadConfigFileData totaldownloadbytes:0",
        "LogStructDownloadConfigFileData beginfileoffset:0",
        "LogStructDownloadConfigFileData curfileoffset:0",
        "LogStructDownloadConfigFileData endfileoffset:0",
        "LogStructDownloadConfigFileData taskid:0",
    };
    const std::vector<std::string> headLines{
        "LogStructDownloadConfigFileHead sign:Lumora LmVodDownload",
        "LogStructDownloadConfigFileHead version:2",
        "LogStructDownloadConfigFileHeadInfo_version1 originalurl:",
        "LogStructDownloadConfigFileHeadInfo_version1 guid:",
    };
    // Takes the first list by value, because it appends to that copy and returns it; headLines and
    // dataLines stay as they are for the other cases.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // The numbers follow from the record sizes. A url of 2000 bytes makes a record of 2049. Two
    // records with one-byte urls make 100, then 50 once the first is read. In the last case record
    // b is read and logged in full before its taskid 2 is refused, as 1 was due, so n stays 1.
    // With a short version not even the sign is logged, so the head's lines come after both of its
    // fields are read.
    const std::vector<Case> cases{
        {"foreign sign", foreign,
         {"ReadStructDownloadConfigFileHead sign error", "sign:Alien! LmVodDownload"}},
        {"sign field without a zero byte", unterminated,
         {"ReadStructDownloadConfigFileHead sign error", "sign:" + std::string(50, 'Z')}},
        {"short version", head2.substr(0, 52), {"ReadStructDownloadConfigFileHead read version error"}},
        {"version 3", HeadBytes(3, "", "") + V2Record("s", {0, 0, 0, 0, 0, 0}),
         {"LogStructDownloadConfigFileHead sign:Lumora LmVodDownload",
          "LogStructDownloadConfigFileHead version:3", "CheckConfigFile bReturn:0"}},
        {"len 2000", head2 + V2Record(std::string(2000, 'a'), {0, 0, 0, 0, 0, 0}),
         join(headLines,
              {"ReadStructDownloadConfigFileDataVec_version2 offset:2049",
               "ReadStructDownloadConfigFileData_version read len error",
               "ReadStructDownloadConfigFileDataVec_version2 n:0",
               "ReadStructDownloadConfigFileDataVec_version2 bReturn:0", "CheckConfigFile bReturn:0"})},
        {"taskids 0, 2",
         head2 + V2Record("a", {0, 0, 0, 0, 0, 0}) + V2Record("b", {0, 0, 0, 0, 0, 2}),
         join(join(join(headLines, {"ReadStructDownloadConfigFileDataVec_version2 offset:100"}),
                   dataLines),
              {"ReadStructDownloadConfigFileDataVec_version2 offset:50",
               "LogStructDownloadConfigFileData url:b",
               "LogStructDownloadConfigFileData curdownloadbytes:0",
               "LogStructDownloadConfigFileData totaldownloadbytes:0",
               "LogStructDownloadConfigFileData beginfileoffset:0",
               "LogStructDownloadConfigFileData curfileoffset:0",
               "LogStructDownloadConfigFileData endfileoffset:0",
               "LogStructDownloadConfigFileData taskid:2",
               "ReadStructDownloadConfigFileDataVec_version2 n:1",
               "ReadStructDownloadConfigFileDataVec_version2 bReturn:0", "CheckConfigFile bReturn:0"})},
    };
    // One m_record goes through all the cases, so a rejection must leave nothing behind that
    // changes the lines of the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.bytes), 0);
        EXPECT_EQ(Lines(), c.lines);
    }
}

// The length field decides where the url ends, and the byte after it is skipped without a look at
// its value. The save then writes a zero there again, so the file comes back as V2Record builds
// it.
TEST_F(ConfigFileTest, TheByteAfterAVersionTwoUrlIsTakenAsItsTerminator) {
    std::string file = HeadBytes(2, "lmvoddownload", "") + V2Record("abc", kSeg0);
    file[1087 + 4 + 3] = 'X';  // where the zero byte belongs
    ASSERT_EQ(Check(file), 1);
    ASSERT_EQ(m_record.m_DataVec2.size(), 1u);
    ExpectRecord(m_record.m_DataVec2[0], "abc", kSeg0);
    ASSERT_EQ(m_record.Save(), 1);
    EXPECT_EQ(ReadAll(Path("movie.mp4.lmd.cfg")),
              HeadBytes(2, "lmvoddownload", "") + V2Record("abc", kSeg0));
}

// ---- Rejections ----------------------------------------------------------

TEST_F(ConfigFileTest, DamagedOrForeignRecordsAreRejectedWithTheirMessage) {
    const std::string head2 = HeadBytes(2, "lmvoddownload", kGuid);
    const std::string head1 = HeadBytes(1, "lmvoddownload", kGuid);
    const std::string rec0 = V2Record("seg0", {0, 0, 0, 0, 0, 0});
    const std::string rec1 = V2Record("seg-one", {1, 2, 3, 4, 5, 1});
    // Used below to find the fields of rec1: the counters start at 5 + u, which is 12, and the
    // taskid at 45 + u, which is 52.
    const size_t u = 7;  // url length of rec1
    std::string badSign = head2 + rec0;
    // Byte 20 is where the zero after the 20-character sign belongs. The right text with one more
    // letter must still count as foreign.
    badSign[20] = 'X';
    // Both records are complete; what is wrong is the step from taskid 0 to 2, since taskids must
    // count up from 0 without a gap.
    std::string taskidGap = head2 + rec0 + V2Record("seg2", {0, 0, 0, 0, 0, 2});

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;   // a line the rejection must log
        size_t recordsKept;    // version-2 records in memory afterwards
    };
    // Each "short" case ends one byte before its field is complete: 5 + u + 7 leaves 7 of the 8
    // bytes of curdownloadbytes, and 4 + u leaves the url without its zero byte, which counts as a
    // url error. A len of 2000 is refused as a length, while 1999 passes that test and fails for
    // want of bytes. Version-2 records are kept as they are read, so rec0 stays when rec1 fails; a
    // version-1 file is converted after it was read in full, so its failures keep none.
    const std::vector<Case> cases{
        {"empty file", "", "ReadStructDownloadConfigFileHead read sign error", 0},
        {"short sign", head2.substr(0, 49), "ReadStructDownloadConfigFileHead read sign error", 0},
        {"foreign sign", badSign, "sign:Lumora LmVodDownloadX", 0},
        {"short version", head2.substr(0, 53), "ReadStructDownloadConfigFileHead read version error", 0},
        {"version 0", HeadBytes(0, "", "") + rec0, "CheckConfigFile bReturn:0", 0},
        {"version 3", HeadBytes(3, "", "") + rec0, "CheckConfigFile bReturn:0", 0},
        {"short originalurl", head2.substr(0, 1053), "ReadStructDownloadConfigFileHeadInfo_version1 read originalurl error", 0},
        {"short guid", head2.substr(0, 1086), "ReadStructDownloadConfigFileHeadInfo_version1 read guid error", 0},
        {"v2 without records", head2, "ReadStructDownloadConfigFileDataVec_version2 bReturn:0", 0},
        {"v2 less than one record", head2 + rec0.substr(0, 48), "ReadStructDownloadConfigFileDataVec_version2 bReturn:0", 0},
        {"len 2000", head2 + V2Record(std::string(2000, 'a'), {0, 0, 0, 0, 0, 0}), "ReadStructDownloadConfigFileData_version read len error", 0},
        {"len -1", head2 + V2Record("abcd", {0, 0, 0, 0, 0, 0}, -1), "ReadStructDownloadConfigFileData_version read len error", 0},
        {"len beyond the file", head2 + V2Record("abcd", {0, 0, 0, 0, 0, 0}, 1999), "ReadStructDownloadConfigFileData_version read url error", 0},
        {"short len", head2 + rec0 + rec1.substr(0, 3), "ReadStructDownloadConfigFileData_version read len error", 1},
        {"short url", head2 + rec0 + rec1.substr(0, 4 + u), "ReadStructDownloadConfigFileData_version read url error", 1},
        {"short curdownloadbytes", head2 + rec0 + rec1.substr(0, 5 + u + 7), "ReadStructDownloadConfigFileData_version read curdownloadbytes error", 1},
        {"short totaldownloadbytes", head2 + rec0 + rec1.substr(0, 13 + u + 7), "ReadStructDownloadConfigFileData_version read totaldownloadbytes error", 1},
        {"short beginfileoffset", head2 + rec0 + rec1.substr(0, 21 + u + 7), "ReadStructDownloadConfigFileData_version read beginfileoffset error", 1},
        {"short curfileoffset", head2 + rec0 + rec1.substr(0, 29 + u + 7), "ReadStructDownloadConfigFileData_version read curfileoffset error", 1},
        {"short endfileoffset", head2 + rec0 + rec1.substr(0, 37 + u + 7), "ReadStructDownloadConfigFileData_version read endfileoffset error", 1},
        {"short taskid", head2 + rec0 + rec1.substr(0, 45 + u + 3), "ReadStructDownloadConfigFileData_version read taskid error", 1},
        {"taskids 0, 2", taskidGap, "ReadStructDownloadConfigFileDataVec_version2 n:1", 1},
        {"first taskid 1", head2 + rec1, "ReadStructDownloadConfigFileDataVec_version2 bReturn:0", 0},
        {"v1 1043 record bytes", head1 + std::string(1043, '\0'), "ReadStructDownloadConfigFileDataVec_version1 bReturn:0", 0},
        {"v1 2.5 records", head1 + V1Record("a", {0, 0, 0, 0, 0, 0}) + V1Record("b", {0, 0, 0, 0, 0, 1}) + std::string(522, '\0'), "ReadStructDownloadConfigFileDataVec_version1 bReturn:0", 0},
        {"v1 without records", head1, "ReadStructDownloadConfigFileDataVec_version1 bReturn:0", 0},
        {"v1 taskids 0, 0", head1 + V1Record("a", {0, 0, 0, 0, 0, 0}) + V1Record("b", {0, 0, 0, 0, 0, 0}), "ReadStructDownloadConfigFileDataVec_version1 bReturn:0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.bytes), 0);
        // Holds for the cases that keep a record too: a filled m_DataVec2 does not mean that the
        // file was accepted.
        EXPECT_EQ(m_record.IsValid(), 0);
        EXPECT_TRUE(Logged(c.message));
        EXPECT_EQ(m_record.m_DataVec2.size(), c.recordsKept);
    }
}

TEST_F(ConfigFileTest, SignBytesAfterTheTerminatingZeroAreIgnored) {
    std::string file = HeadBytes(2, "lmvoddownload", kGuid) + V2Record("s", {0, 0, 0, 0, 0, 0});
    // Starts behind the zero at byte 20 and ends at byte 35, inside the 50-byte sign field, so the
    // version is untouched.
    std::memcpy(&file[21], "anything at all", 15);
    ASSERT_EQ(Check(file), 1);
    // A save writes the sign field clean again.
    ASSERT_EQ(m_record.Save(), 1);
    EXPECT_EQ(ReadAll(Path("movie.mp4.lmd.cfg")),
              HeadBytes(2, "lmvoddownload", kGuid) + V2Record("s", {0, 0, 0, 0, 0, 0}));
}

// Tries each length from 0 up to one byte less than the file, for both versions. This covers cuts
// inside each field as well as the cuts between fields.
TEST_F(ConfigFileTest, EveryTruncationOfAValidFileIsRejected) {
    const std::string v2 = HeadBytes(2, "http://x.test/a", kGuid) + V2Record("first", kSeg0) +
                           V2Record("second", kSeg1);
    const std::string v1 = HeadBytes(1, "http://x.test/a", kGuid) + V1Record("first", kSeg0) +
                           V1Record("second", kSeg1);
    for (const std::string* file : {&v2, &v1}) {
        for (size_t cut = 0; cut < file->size(); ++cut) {
            // A cut at 1087 leaves a complete head and no record, which is rejected as well. The
            // two accepted cuts are 1141 for version 2 (49 + 5 after the head) and 2131 for
            // version 1.
            const int result = Check(file->substr(0, cut));
            // Cutting off the whole last record leaves a valid shorter
            // file; every other cut must be rejected.
            const bool wholeRecord = (file == &v2 && cut == 1087 + 49 + 5) ||
                                     (file == &v1 && cut == 1087 + 1044);
            ASSERT_EQ(result, wholeRecord ? 1 : 0) << "cut at " << cut;
        }
    }
}

TEST_F(ConfigFileTest, ASingleRecordWithAnEmptyUrlIsAccepted) {
    // 49 bytes after the head info: the smallest complete record set.
    ASSERT_EQ(Check(HeadBytes(2, "lmvoddownload", "") + V2Record("", {0, 9, 0, 0, 9, 0})), 1);
    ASSERT_EQ(m_record.m_DataVec2.size(), 1u);
    EXPECT_EQ(m_record.m_DataVec2[0].totaldownloadbytes, 9);
}

// Uses a record of its own that was never opened, since m_record is opened by Check. The result
// line must be the sole line logged: no read is tried.
TEST_F(ConfigFileTest, CheckOnAClosedRecordFails) {
    CLmDownloadConfigFile record;
    ClearLines();
    EXPECT_EQ(record.CheckConfigFile(), 0);
    EXPECT_EQ(Lines(), std::vector<std::string>{"CheckConfigFile bReturn:0"});
}

// The second check must start again at the head of the file and replace the records. If it added
// to them, there would be four.
TEST_F(ConfigFileTest, CheckingTwiceGivesTheSameRecords) {
    ASSERT_EQ(Check(HeadBytes(2, "lmvoddownload", "") + V2Record("a", kSeg0) + V2Record("b", kSeg1)), 1);
    ASSERT_EQ(m_record.CheckConfigFile(), 1);
    EXPECT_EQ(m_record.m_DataVec2.size(), 2u);
}

// ---- Open, Save and the record in memory ---------------------------------

TEST_F(ConfigFileTest, OpenCreatesAMissingRecordAndResetsMemory) {
    // Fills the memory first, so that the checks below show Open clearing the old url, guid and
    // records and not just finding them empty.
    ASSERT_EQ(Check(HeadBytes(2, "lmvoddownload", kGuid) + V2Record("a", kSeg0)), 1);
    const std::string path = Path("sub/dir/new.lmd.cfg");
    // Neither sub nor sub/dir exists at this point, so Open has to create the folders as well as
    // the file.
    ASSERT_EQ(m_record.Open(path), 1);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(m_record.IsValid(), 0);
    EXPECT_TRUE(m_record.m_DataVec2.empty());
    EXPECT_EQ(m_record.GetOriginalUrl(), "");
    EXPECT_EQ(m_record.m_Head.version, 0);

    // A new record saved with no segments is the bare 1087 bytes, which a
    // check rejects.
    ASSERT_EQ(m_record.Save(), 1);
    // The version in memory was 0 after Open, yet the file says 2: a save writes its own version
    // whatever was there before.
    EXPECT_EQ(ReadAll(path), HeadBytes(2, "", ""));
    EXPECT_EQ(m_record.CheckConfigFile(), 0);
}

TEST_F(ConfigFileTest, SaveAfterFewerOrShorterRecordsEndsWithTheLastRecord) {
    const std::string path = Path("r.lmd.cfg");
    CLmDownloadConfigFile record;
    ASSERT_EQ(record.Open(path), 1);
    record.SetOriginalUrl("http://example.test/long/link");
    ASSERT_EQ(record.MakeNewGuid(), 1);
    EXPECT_EQ(record.GetGuid().size(), 32u);
    record.m_DataVec2.push_back(MakeRecord(std::string(700, 'a'), kSeg0));
    record.m_DataVec2.push_back(MakeRecord(std::string(900, 'b'), kSeg1));
    ASSERT_EQ(record.Save(), 1);
    // 749 and 949 are the url lengths 700 and 900 plus 49 each.
    EXPECT_EQ(ReadAll(path).size(), 1087u + 749 + 949);

    // One record fewer and a much shorter url: the file must go from 2785 bytes to 1141, with the
    // second record gone and no rest of the long url left.
    record.m_DataVec2.pop_back();
    record.m_DataVec2[0].url = "short";
    ASSERT_EQ(record.Save(), 1);
    EXPECT_EQ(ReadAll(path), HeadBytes(2, "http://example.test/long/link", record.GetGuid()) +
                                 V2Record("short", kSeg0));
    // Reads the shortened file back, since a leftover tail would be taken for a further record and
    // make the check fail.
    ASSERT_EQ(record.Open(path), 1);
    ASSERT_EQ(record.CheckConfigFile(), 1);
    ASSERT_EQ(record.m_DataVec2.size(), 1u);
    ExpectRecord(record.m_DataVec2[0], "short", kSeg0);
}

// During a download each save changes one record's counters: the record is
// rewritten in place, those bytes only, and the file always ends up holding
// exactly what a whole save writes. A file changed behind its back (another
// length) is written whole again.
TEST_F(ConfigFileTest, SaveRewritesInPlaceOnlyWhatChanged) {
    const std::string path = Path("r.lmd.cfg");
    CLmDownloadConfigFile record;
    ASSERT_EQ(record.Open(path), 1);
    record.SetOriginalUrl("lmvoddownload");
    record.m_DataVec2 = {MakeRecord("a", kSeg0), MakeRecord("bb", kSeg1)};
    ASSERT_EQ(record.Save(), 1);
    const std::string head = HeadBytes(2, "lmvoddownload", "");
    ASSERT_EQ(ReadAll(path), head + V2Record("a", kSeg0) + V2Record("bb", kSeg1));

    // A byte of the head info changed on disk (same length) shows which
    // bytes the next save writes: the changed counters, not the head.
    std::string marked = ReadAll(path);
    // This is the first guid byte, zero here as no guid was set. The length of the file stays the
    // same, so the save has no sign that something changed.
    marked[1054] = 'X';
    WriteAll(path, marked);
    Counters moved = kSeg1;
    moved.cur += 1 << 20;
    moved.curOffset += 1 << 20;
    // The record is found by its taskid 1. The empty url passed along is not copied, so the saved
    // record keeps "bb".
    ASSERT_EQ(record.UpdateDataRecord(MakeRecord("", moved)), 1);
    ASSERT_EQ(record.Save(), 1);
    std::string expected = head + V2Record("a", kSeg0) + V2Record("bb", moved);
    // The X must survive. Had the save written the whole file, the byte would be zero again.
    expected[1054] = 'X';
    EXPECT_EQ(ReadAll(path), expected);
    ASSERT_EQ(record.Save(), 1);  // nothing changed: nothing written
    EXPECT_EQ(ReadAll(path), expected);

    // Another length on disk: the whole record again, cut at its end.
    WriteAll(path, marked + "tail");
    // No record changed since the last save, so the different length alone must lead to the whole
    // write, which also removes the X and the tail.
    ASSERT_EQ(record.Save(), 1);
    EXPECT_EQ(ReadAll(path), head + V2Record("a", kSeg0) + V2Record("bb", moved));
    WriteAll(path, "short");
    // Here the counters change too and the file has just 5 bytes. Writing those counters in place
    // would leave a file without its head.
    moved.cur += 1;
    moved.curOffset += 1;
    ASSERT_EQ(record.UpdateDataRecord(MakeRecord("", moved)), 1);
    ASSERT_EQ(record.Save(), 1);
    EXPECT_EQ(ReadAll(path), head + V2Record("a", kSeg0) + V2Record("bb", moved));

    // A record opened again knows nothing of its file and writes it whole.
    WriteAll(path, marked);
    // The marked file has the very length that the next save will produce, so the length cannot
    // give the change away. The X disappears because Open forgets what was saved before.
    ASSERT_EQ(record.Open(path), 1);
    record.SetOriginalUrl("lmvoddownload");
    record.m_DataVec2 = {MakeRecord("a", kSeg0), MakeRecord("bb", moved)};
    ASSERT_EQ(record.Save(), 1);
    EXPECT_EQ(ReadAll(path), head + V2Record("a", kSeg0) + V2Record("bb", moved));
}

// After a rejected file the same object must serve for a new record without being opened again.
// The cut at 600 falls inside originalurl, so the read runs into the end of the file.
TEST_F(ConfigFileTest, SaveWorksAfterAFailedCheckAndNotWhenClosed) {
    // A check that ran into the end of the file leaves the stream failed;
    // the fresh record the driver then saves must still be written.
    EXPECT_EQ(Check(HeadBytes(2, "x", "").substr(0, 600)), 0);
    m_record.ClearHeadInfo();
    m_record.SetOriginalUrl("lmvoddownload");
    // The new record is longer than the 600 bytes on disk, and the comparison below shows that
    // nothing of the old url or head remains.
    m_record.m_DataVec2.assign(1, MakeRecord("v", kSeg0));
    ASSERT_EQ(m_record.Save(), 1);
    EXPECT_EQ(ReadAll(Path("movie.mp4.lmd.cfg")),
              HeadBytes(2, "lmvoddownload", "") + V2Record("v", kSeg0));

    m_record.Close();
    EXPECT_EQ(m_record.Save(), 0);
}

// The link has 1220 bytes and the field 1000. The last byte is kept for the terminating zero, so
// 999 bytes of the link remain and the rest is dropped without an error.
TEST_F(ConfigFileTest, OriginalUrlKeepsAtMost999Bytes) {
    CLmDownloadConfigFile record;
    const std::string link = "http://example.test/" + std::string(1200, 'p');
    record.SetOriginalUrl(link);
    EXPECT_EQ(record.GetOriginalUrl(), link.substr(0, 999));
    EXPECT_EQ(record.m_HeadInfo.originalurl[999], '\0');
    record.ClearHeadInfo();
    EXPECT_EQ(record.GetOriginalUrl(), "");
}

// The taskid serves as the index into m_DataVec2. The update works on the memory alone: the record
// is never opened in this test.
TEST_F(ConfigFileTest, UpdateDataRecordCopiesCountersOnlyWithinRange) {
    m_record.m_DataVec2.push_back(MakeRecord("a", kSeg0));
    m_record.m_DataVec2.push_back(MakeRecord("b", kSeg1));

    StructDownloadConfigFileData_version2 update = MakeRecord("ignored", {11, 12, 13, 14, 15, 1});
    ASSERT_EQ(m_record.UpdateDataRecord(update), 1);
    ExpectRecord(m_record.m_DataVec2[1], "b", {11, 12, 13, 14, 15, 1});
    ExpectRecord(m_record.m_DataVec2[0], "a", kSeg0);

    // 2 is the first index past the two records, -1 the first below them, and the other two are
    // the ends of the type. Each must be refused with both records unchanged.
    for (int32_t taskid : {2, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(taskid);
        update.taskid = taskid;
        EXPECT_EQ(m_record.UpdateDataRecord(update), 0);
        ExpectRecord(m_record.m_DataVec2[0], "a", kSeg0);
        ExpectRecord(m_record.m_DataVec2[1], "b", {11, 12, 13, 14, 15, 1});
    }
}

// The sums go into two members and the return value tells whether the record is open. An open
// record without segments gives 1 with both sums 0.
TEST_F(ConfigFileTest, ComputeTotalsSumsTheRecords) {
    EXPECT_EQ(m_record.ComputeTotals(), 0);  // closed
    ASSERT_EQ(m_record.Open(Path("t.cfg")), 1);
    ASSERT_EQ(m_record.ComputeTotals(), 1);
    EXPECT_EQ(m_record.m_nCurDownloadBytesTotal, 0);
    EXPECT_EQ(m_record.m_nTotalDownloadBytesTotal, 0);
    m_record.m_DataVec2.push_back(MakeRecord("a", kSeg0));
    m_record.m_DataVec2.push_back(MakeRecord("b", kSeg1));
    ASSERT_EQ(m_record.ComputeTotals(), 1);
    // 1400 + 300 and 5000 + 7000, the cur and total values of the two segments.
    EXPECT_EQ(m_record.m_nCurDownloadBytesTotal, 1700);
    EXPECT_EQ(m_record.m_nTotalDownloadBytesTotal, 12000);
    // Adding INT64_MAX to 12000 goes beyond the range of int64_t. The test asks for the return
    // value and leaves the sums themselves open.
    m_record.m_DataVec2.push_back(MakeRecord("c", kSeg2));  // overflowing values do not trap
    EXPECT_EQ(m_record.ComputeTotals(), 1);
}

// Tests whether records can be resumed from, on memory alone and without a file. No records at all
// count as consistent.
TEST_F(ConfigFileTest, ConsistencyOfTheRecordsForResuming) {
    struct Case {
        const char* name;
        std::vector<Counters> records;
        int consistent;
    };
    // Some cases keep the other sums right, so that one rule is tested. With cur 6000 of 5000 both
    // differences are -1000, and with offset -5 both are 10. The overlapping record is sound by
    // itself (6700 on both sides) but starts at 5000, before kSeg0 ends at 5600. Where file and
    // source disagree, 4600 bytes are left in the source and room for 3000 in the file. kSeg2
    // would overflow in a plain total - cur.
    const std::vector<Case> cases{
        {"empty", {}, 1},
        {"plan as laid out", {kSeg0, kSeg1}, 1},
        {"finished segment", {{5000, 5000, 1000, 5600, 5600, 0}}, 1},
        {"cur beyond total", {{6000, 5000, 1000, 6600, 5600, 0}}, 0},
        {"negative counter", {{-1, 5000, 1000, 999, 5999, 0}}, 0},
        {"negative offset", {{0, 10, -5, -5, 5, 0}}, 0},
        {"file and source disagree", {{400, 5000, 1000, 2000, 5000, 0}}, 0},
        {"overlapping regions", {kSeg0, {300, 7000, 5000, 5000, 11700, 1}}, 0},
        {"extreme values", {kSeg2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the list first, as the records of the case before would otherwise be judged
        // together with the new ones.
        m_record.m_DataVec2.clear();
        for (const Counters& r : c.records) m_record.m_DataVec2.push_back(MakeRecord("u", r));
        EXPECT_EQ(m_record.HasConsistentRecords(), c.consistent);
    }
}

}  // namespace
}  // namespace lmvod
