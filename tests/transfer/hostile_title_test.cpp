// Whole downloads of a title of one segment, through the public interface,
// against a scripted accelerator that answers the head-only request and the
// media request as each row says. A title of one segment goes through the
// same head checks as every later segment of a longer title; a broken head
// or an answer that does not carry the file ends the download with its stop
// code, and nothing of the title reaches the save path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "test_host.h"
#include "transfer/scripted_server.h"
#include "transfer/segment_file.h"

namespace lmvod {
namespace {

using dtest::Bstr;
using dtest::ComponentLibrary;
using dtest::PumpUntil;
using dtest::RecordingCallBack;
using testing::Answer;
using testing::AnsweringServer;

constexpr char kSecret[] = "It5Gr8x";

using Segment = testing::SegmentFile;

const Segment& TheSegment() {
    static const Segment segment = testing::ReadSegmentFile("video", 0);
    return segment;
}

std::string Head(const std::string& status, int64_t length, const std::string& more = {}) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + more + "\r\n";
}

// The Range start of a media request.
int64_t RangeStart(const std::string& request) {
    const size_t at = request.find("\r\nRange:bytes=");
    return at == std::string::npos ? -1 : std::atoll(request.c_str() + at + 14);
}

struct TitleRow {
    const char* name;
    // The segment's size that the head-only answer gives (its Content-Length),
    // given the real one and the head's.
    int64_t (*claimedSize)(int64_t size, int64_t head);
    // The answer to a media request from start, for a segment of that size.
    Answer (*media)(const Segment& s, int64_t start, int64_t size);
    int32_t code;
    const char* text;
};

int64_t RealSize(int64_t size, int64_t) { return size; }

// What a well-behaved accelerator sends for the segment it was told of: the
// bytes from start up to the size, as a 206 with its range.
Answer RangeAnswer(const Segment& s, int64_t start, int64_t size) {
    const int64_t count = std::max<int64_t>(size - start, 0);
    return Answer::Close(Head("206 Partial Content", count,
                              "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                  std::to_string(size) + "\r\n") +
                         s.bytes.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
}

class HostileTitle : public ::testing::TestWithParam<TitleRow> {
protected:
    void SetUp() override {
        setenv("LMVOD_ACCESS_SECRET", kSecret, 1);
        ASSERT_GT(TheSegment().head, 0);
        ASSERT_EQ(m_library.Load(LMVOD_LIBRARY), "");
        m_object = m_library.Create();
        ASSERT_NE(m_object, nullptr);
    }

    void TearDown() override {
        if (m_object) {
            m_object->Abort();
            m_object->Release();
        }
        PumpUntil(m_library, [&] { return m_callBack.References() == 1; }, 15000);
    }

    // The play information of a title whose one segment is TheSegment().
    void GivePlayInfo() {
        const Segment& s = TheSegment();
        VARIANT time;
        time.vt = VT_DATE;
        time.date = 45000.5;
        const std::string list = "seg0|" + std::to_string(s.head) + "|0|" + std::to_string(s.bytes.size()) + ";";
        BSTR host = Bstr("127.0.0.1:1"), segments = Bstr(list);
        BSTR type = Bstr("mp4"), vvid = Bstr("vv1"), k = Bstr("k1");
        m_object->SetPlayInfo(host, time, 1, segments, 0);
        m_object->SetUrlInfo(type, vvid, k);
        for (BSTR b : {host, segments, type, vvid, k}) SysFreeString(b);
    }

    ComponentLibrary m_library;
    test_support::TempDir m_dir;
    ILmDownload* m_object = nullptr;
    RecordingCallBack m_callBack;
};

TEST_P(HostileTitle, EndsWithTheHeadErrorOrAPlayableFile) {
    const TitleRow& r = GetParam();
    const Segment& s = TheSegment();
    const int64_t size = r.claimedSize(static_cast<int64_t>(s.bytes.size()), s.head);
    AnsweringServer accelerator([&r, &s, size](const std::string& request) {
        // The head-only answer: the segment's bytes with the size claimed.
        if (request.find("&headonly=1&") != std::string::npos) return Answer::Close(Head("200 OK", size) + s.bytes);
        return r.media(s, RangeStart(request), size);
    });
    GivePlayInfo();
    const std::string save = m_dir.Path().string() + "/title.mp4";
    BSTR url = Bstr("lmvoddownload://title"), path = Bstr(save);
    ASSERT_EQ(m_object->StartDownload(url, accelerator.Port(), path, &m_callBack), 0);
    SysFreeString(url);
    SysFreeString(path);
    ASSERT_TRUE(PumpUntil(m_library, [&] { return m_callBack.Stops() >= 1; }, 60000));
    ASSERT_EQ(m_callBack.Stops(), 1);
    EXPECT_EQ(m_callBack.LastStop()->code, r.code);
    EXPECT_EQ(m_callBack.LastStop()->text, r.text);
    if (r.code == 0) {
        // One segment makes a file of the segment's size: its head as the
        // component writes it, then its media bytes.
        const std::vector<uint8_t> bytes = dtest::ReadFileBytes(save);
        const std::string saved(bytes.begin(), bytes.end());
        ASSERT_EQ(saved.size(), s.bytes.size());
        EXPECT_TRUE(saved.compare(static_cast<size_t>(s.head), std::string::npos, s.bytes, static_cast<size_t>(s.head)) == 0);
    } else {
        // Nothing of the title at the save path (the start's probe of the
        // path may leave it empty).
        EXPECT_TRUE(dtest::ReadFileBytes(save).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneSegment, HostileTitle,
    ::testing::Values(
        TitleRow{"WellFormed", &RealSize, &RangeAnswer, 0, "Download successfully"},
        // Broken heads, answered by an accelerator that keeps to the size it
        // claimed: the same checks as a later segment gets in the merge.
        TitleRow{"LengthEqualToTheHead", [](int64_t, int64_t head) { return head; }, &RangeAnswer, -19,
                 "Download mp4 head error"},
        TitleRow{"LengthShorterThanTheHead", [](int64_t, int64_t head) { return head - 1; }, &RangeAnswer, -19,
                 "Download mp4 head error"},
        TitleRow{"SamplesPastTheEndOfTheFile", [](int64_t size, int64_t) { return size - 100; }, &RangeAnswer, -19,
                 "Download mp4 head error"},
        // Media answers that do not carry the file.
        TitleRow{"ChunkedMedia", &RealSize,
                 [](const Segment& s, int64_t start, int64_t) {
                     const std::string rest = s.bytes.substr(static_cast<size_t>(start));
                     char size[32];
                     std::snprintf(size, sizeof size, "%zx\r\n", rest.size());
                     return Answer::Close("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                                          rest + "\r\n0\r\n\r\n");
                 },
                 -16, "Download segment error"},
        TitleRow{"MultipleChoicesPageAsMedia", &RealSize,
                 [](const Segment&, int64_t start, int64_t size) {
                     return Answer::Close(Head("300 Multiple Choices", size - start) +
                                          std::string(static_cast<size_t>(size - start), '<'));
                 },
                 -16, "Download segment error"}),
    [](const ::testing::TestParamInfo<TitleRow>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace lmvod
