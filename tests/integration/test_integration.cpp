// Cross-check of the separately built pieces where they meet over real
// sockets: the link parser's addresses and access keys, the socket transport
// and the MP4 head, against the stand-in accelerator and content network
// (tools/standin/lmvod_standin.py) run as a child process.
//
// The requests are written here line for line in the form the accelerator
// expects; the stand-in is started with --strict, so a request that differs
// from that form is answered 400, and its request record lists every
// difference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_exchange.h"
#include "link/url_parser.h"
#include "log/text_routines.h"
#include "stand_in_json.h"
#include "mp4/mp4_head.h"
#include "platform/system.h"
#include "standin_process.h"
#include "support/scoped_env.h"
#include "transfer/download_socket.h"
#include "transfer/http_head.h"

namespace lmvod::itest {
namespace {

constexpr char kSecretVariable[] = "LMVOD_ACCESS_SECRET";
constexpr char kSecret[] = "It5Gr8x";
constexpr char kWrongSecret[] = "Wr0ng7s";
constexpr char kUserAgent[] = "LmVodDownload-integration/1.0";
constexpr char kReferer[] = "http://player.lmvod.invalid/";

// av_noedit: eight segments with heads below one 2048-byte receive; av2: two
// segments whose heads are longer than one receive, so they arrive in pieces.
const std::vector<std::string> kTitles = {"av_noedit", "av2"};
// A title name with a blank, a plus and a non-ASCII letter, all of which the
// accelerator form must carry encoded: another name for av2.
constexpr char kOddTitle[] = "av 2+\xC3\xBC";
constexpr char kOddTitleTarget[] = "av2";

// Percent-encodes every byte but letters and digits (for a control request).
std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string TitlesDir() {
    return LMVOD_BINARY_DIR "/integration_titles";
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> SegmentFile(const std::string& title, size_t index) {
    return ReadFileBytes(TitlesDir() + "/" + title + "/segments/" + std::to_string(index) + ".mp4");
}

std::string HeadLine(int ruvoPort) {
    return "Accept: */*\r\nUser-Agent: " + std::string(kUserAgent) + "\r\nHost: 127.0.0.1:" +
           std::to_string(ruvoPort) + "\r\nConnection: close\r\nCache-Control: no-cache\r\n";
}

// Play by open, head only.
std::string HeadOnlyRequest(const std::string& url, const std::string& headLength, int ruvoPort) {
    return "GET /ruvoplaybyopen?url=" + url + "&headonly=1&headlength=" + headLength + "&source=7 HTTP/1.1\r\n" +
           HeadLine(ruvoPort) + "referer: " + kReferer + "\r\n\r\n";
}

// Play by open from byte start of the segment.
std::string PlayRequest(const std::string& url, const std::string& headLength, int ruvoPort, int64_t start) {
    return "GET /ruvoplaybyopen?url=" + url + "&headlength=" + headLength + "&autoclose=false&source=7 HTTP/1.1\r\n" +
           HeadLine(ruvoPort) + "Range:bytes=" + std::to_string(start) + "-\r\nreferer: " + kReferer + "\r\n\r\n";
}

int64_t ContentLength(const HttpResult& r) {
    const auto it = r.headMap.find("Content-Length");
    return it == r.headMap.end() ? -1 : StringToInt64(it->second.c_str(), 10);
}

struct SegmentInfo {
    int64_t headLength = 0;
    int64_t size = 0;
    std::string contentUrl;
    std::string plainAddress;
    std::string ruvoHeadOnly;  // the stand-in's own head-only URL, key included
};

// text with the 32 key characters after the (encoded) "key=" blanked out, so
// that addresses made at different moments compare equal.
std::string MaskKey(std::string text) {
    const size_t at = text.find("key%3D");
    if (at != std::string::npos) {
        const size_t from = at + 6;
        text.replace(from, std::min<size_t>(32, text.size() - from), 32, '*');
    }
    return text;
}

struct PlayInfo {
    std::string serverHost;
    double serverTime = 0;
    int32_t bwType = 0;
    std::string segmentList;
    std::string type;
    std::string vvid;
    std::string k;
    int32_t vipChannel = 0;
    int64_t totalSize = 0;
    std::vector<SegmentInfo> segments;
};

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child inherits the environment: both ends share the secret.
        m_secret.emplace(kSecretVariable, kSecret);
        ASSERT_EQ(MakeTitles(TitlesDir(), kTitles), "");
        const std::string odd = TitlesDir() + "/" + kOddTitle;
        if (::symlink(kOddTitleTarget, odd.c_str()) != 0) {
            ASSERT_EQ(errno, EEXIST) << odd;
        }
        // -v: one line per request in its output, shown when a test fails.
        ASSERT_EQ(m_standIn.Start(TitlesDir(), {"--strict", "-v"}), "");
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "stand-in output:\n" << m_standIn.ReadOutput() << "\n";
        if (m_standIn.IsRunning()) {
            EXPECT_EQ(m_standIn.Stop(), 0) << "the stand-in did not end cleanly on SIGTERM";
        }
        m_secret.reset();
    }

    int RuvoPort() const { return m_standIn.GetPorts().ruvo; }
    int ControlPort() const { return m_standIn.GetPorts().control; }

    Json Control(const std::string& method, const std::string& target, const std::string& body = {}) {
        std::string error;
        const std::string text = ControlRequest(ControlPort(), method, target, body, error);
        EXPECT_EQ(error, "");
        Json value = ParseJson(text);
        EXPECT_FALSE(value.is_discarded()) << target << ": " << text;
        return value;
    }

    // What a host reads from its play service: here the stand-in's
    // GET /play/<title>.
    PlayInfo ReadPlayInfo(const std::string& title) {
        const Json v = Control("GET", "/play/" + PercentEncode(title));
        PlayInfo info;
        info.serverHost = JsonString(v, "server_host");
        info.serverTime = JsonDouble(v, "server_time_oadate");
        info.bwType = static_cast<int32_t>(JsonInt(v, "bwtype"));
        info.segmentList = JsonString(v, "segment_list");
        info.type = JsonString(v, "type");
        info.vvid = JsonString(v, "vvid");
        info.k = JsonString(v, "k");
        info.vipChannel = static_cast<int32_t>(JsonInt(v, "vipchannel", 0));
        info.totalSize = JsonInt(v, "total_size");
        for (const Json& s : JsonArray(v, "segments")) {
            info.segments.push_back({JsonInt(s, "head_length"), JsonInt(s, "size"), JsonString(s, "content_url"),
                                     JsonString(s, "plain_address"), JsonString(s, "ruvo_headonly")});
        }
        EXPECT_FALSE(info.segments.empty()) << title;
        EXPECT_GT(info.serverTime, 40000.0) << title;
        return info;
    }

    // Fills the parser the way a host and then the worker do.
    void FillParser(CLmUrlParser& parser, const PlayInfo& info, const std::string& title) {
        parser.SetPlayValues(info.serverHost, info.serverTime, info.bwType, platform::GetTickCount());
        parser.SetSegmentList(info.segmentList);
        parser.SetType(info.type);
        parser.SetVvid(info.vvid);
        parser.SetK(info.k);
        parser.SetVipChannel(info.vipChannel);
        parser.Clear();
        ASSERT_EQ(parser.SetUrl("lmvoddownload://" + title), CLmUrlParser::kLinkKindSegmented);
        ASSERT_EQ(parser.SetRUVOPort(RuvoPort()), 1);
        ASSERT_EQ(parser.ParserSegmentList(), 1);
        ASSERT_EQ(parser.GetSegmentCount(), static_cast<int32_t>(info.segments.size()));
    }

    // The accelerator's request record, oldest first.
    std::vector<Json> RuvoRecord(const std::string& title) {
        std::vector<Json> entries;
        for (const Json& e : JsonArray(Control("GET", "/requests?server=ruvo"), "requests")) {
            if (JsonString(e, "title") == title) entries.push_back(e);
        }
        return entries;
    }

    // Checks that the record entry holds exactly the bytes sent and that the
    // stand-in found nothing to object to in them.
    static void ExpectRecordMatches(const Json& entry, const std::string& sent, const char* kind, size_t index) {
        EXPECT_EQ(JsonString(entry, "head"), sent) << "segment " << index;
        EXPECT_EQ(JsonString(entry, "kind"), kind) << "segment " << index;
        EXPECT_EQ(JsonInt(entry, "segment"), static_cast<int64_t>(index));
        ASSERT_TRUE(entry.contains("problems"));
        for (const Json& p : JsonArray(entry, "problems")) ADD_FAILURE() << "segment " << index << ": " << p.dump();
    }

    // One head-only request for segment index, as DownloadMp4HeadProc will
    // make it: the body streams into a fresh CLmMp4Head, piece by piece as
    // Recv delivers it, until the head check passes. Checks the answer and
    // the bytes against the segment file; the request sent goes to *sent.
    void FetchHead(const CLmUrlParser& parser, const PlayInfo& info, const std::string& title, size_t index,
                   std::unique_ptr<CLmMp4Head>& headOut, std::string* sent) {
        SCOPED_TRACE("segment " + std::to_string(index));
        const SegmentInfo& seg = info.segments[index];
        std::string headLength;
        ASSERT_EQ(parser.GetHeadLength(static_cast<uint32_t>(index), headLength), 1);
        EXPECT_EQ(headLength, std::to_string(seg.headLength));
        std::string url;
        std::string plain;
        ASSERT_EQ(parser.GetDownloadURL(static_cast<uint32_t>(index), url, plain), 1);
        EXPECT_EQ(plain, seg.plainAddress);
        // The component's encoder and the stand-in's agree on the request
        // target, byte for byte apart from the key.
        const std::string target = "/ruvoplaybyopen?url=" + url + "&headonly=1&headlength=" + headLength + "&source=7";
        EXPECT_EQ(MaskKey("http://127.0.0.1:" + std::to_string(RuvoPort()) + target), MaskKey(seg.ruvoHeadOnly));

        const std::string request = HeadOnlyRequest(url, headLength, RuvoPort());
        if (sent != nullptr) *sent = request;
        auto head = std::make_unique<CLmMp4Head>();
        head->SetWritePosition(0);
        bool headPassed = false;
        HttpOptions options;
        options.onBody = [&](const uint8_t* data, int32_t n) {
            EXPECT_EQ(head->AppendHeadData(data, n), 1);
            headPassed = head->CheckMp4Head() == 1;
            return !headPassed;
        };
        const HttpResult r = RunHttpExchange(RuvoPort(), request, options);
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.headComplete);
        EXPECT_EQ(r.status, 200) << r.responseHead;
        EXPECT_TRUE(IsAcceptedStatusCode(r.status));
        ASSERT_TRUE(headPassed) << "the stream ended before the MP4 head was complete: " << head->GetLastError();
        // A head longer than one receive must have been put together from pieces.
        if (seg.headLength > CLmDownloadSocket::kRecvBufferSize) {
            EXPECT_GE(r.pieces.size(), 2u);
        }

        // The head-only answer carries the whole segment's length.
        const int64_t contentLength = ContentLength(r);
        EXPECT_EQ(contentLength, seg.size);
        head->SetFileSize(static_cast<uint32_t>(contentLength));
        EXPECT_EQ(head->GetHeadSize(), static_cast<uint64_t>(seg.headLength));
        EXPECT_EQ(head->GetFileSize(), static_cast<uint64_t>(seg.size));

        // The bytes are the segment file's first bytes, at least the head.
        const std::vector<uint8_t> file = SegmentFile(title, index);
        ASSERT_EQ(file.size(), static_cast<size_t>(seg.size));
        ASSERT_GE(r.body.size(), static_cast<size_t>(seg.headLength));
        ASSERT_LE(r.body.size(), file.size());
        EXPECT_TRUE(std::equal(r.body.begin(), r.body.end(), file.begin())) << "head bytes differ from the file";
        headOut = std::move(head);
    }

    // One play request for segment index from byte start to the end of the
    // segment. When the answer's Content-Length is not the number of bytes
    // asked for, the Range was not honoured and the body starts at byte 0:
    // the first start bytes are skipped with SetIgnoreData, as the segment
    // download does. The media bytes go to body.
    void FetchFrom(const CLmUrlParser& parser, const PlayInfo& info, size_t index, int64_t start, int32_t expectStatus,
                   std::vector<uint8_t>& body, std::string* sent) {
        SCOPED_TRACE("segment " + std::to_string(index));
        std::string headLength;
        std::string url;
        std::string plain;
        ASSERT_EQ(parser.GetHeadLength(static_cast<uint32_t>(index), headLength), 1);
        ASSERT_EQ(parser.GetDownloadURL(static_cast<uint32_t>(index), url, plain), 1);
        const int64_t need = info.segments[index].size - start;
        const std::string request = PlayRequest(url, headLength, RuvoPort(), start);
        if (sent != nullptr) *sent = request;
        HttpOptions options;
        options.needBytes = need;
        options.onHead = [&](CLmDownloadSocket& sock) {
            const auto it = sock.GetResponseHeadMap().find("Content-Length");
            if (it != sock.GetResponseHeadMap().end() && StringToInt64(it->second.c_str(), 10) != need) {
                sock.SetIgnoreData(start);
            }
        };
        const HttpResult r = RunHttpExchange(RuvoPort(), request, options);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, expectStatus) << r.responseHead;
        EXPECT_TRUE(IsAcceptedStatusCode(r.status));
        EXPECT_TRUE(r.over);
        body = r.body;
    }

    StandInProcess m_standIn;
    std::optional<test_support::ScopedEnv> m_secret;
};

// Every segment's head through the accelerator: the parser's address and key
// are accepted, the head arrives whole, matches the segment file, and the heads
// merge into an output file of the predicted size.
TEST_F(IntegrationTest, HeadOnlyRequestsOfEverySegmentMergeToThePredictedSize) {
    for (const std::string& title : kTitles) {
        SCOPED_TRACE(title);
        const PlayInfo info = ReadPlayInfo(title);
        ASSERT_FALSE(HasFatalFailure());
        CLmUrlParser parser;
        FillParser(parser, info, title);
        ASSERT_FALSE(HasFatalFailure());
        int64_t sizes = 0;
        uint64_t headSizes = 0;
        for (const SegmentInfo& s : info.segments) {
            sizes += s.size;
            headSizes += static_cast<uint64_t>(s.headLength);
        }
        EXPECT_EQ(parser.GetTotalSize(), sizes);
        EXPECT_EQ(parser.GetTotalSize(), info.totalSize);

        std::vector<std::unique_ptr<CLmMp4Head>> heads(info.segments.size());
        std::vector<std::string> sent(info.segments.size());
        for (size_t i = 0; i < info.segments.size(); ++i) {
            FetchHead(parser, info, title, i, heads[i], &sent[i]);
            ASSERT_FALSE(HasFatalFailure());
        }

        // The record holds exactly what was sent, one entry per request.
        const std::vector<Json> record = RuvoRecord(title);
        ASSERT_EQ(record.size(), sent.size());
        for (size_t i = 0; i < record.size(); ++i) {
            ExpectRecordMatches(record[i], sent[i], "headonly", i);
            EXPECT_EQ(JsonInt(record[i], "status"), 200);
            EXPECT_EQ(JsonInt(record[i], "upstream_status"), 200);
            // The address inside the request decodes to the content URL, with
            // a key of its own.
            const std::string& expected = info.segments[i].contentUrl;
            const std::string decoded = JsonString(record[i], "url");
            const size_t key = expected.find("&key=");
            ASSERT_NE(key, std::string::npos);
            EXPECT_EQ(decoded.substr(0, key + 5), expected.substr(0, key + 5));
            EXPECT_EQ(decoded.size(), expected.size());
        }

        // Merge every later head into segment 0's, as the plan does: the
        // output is the merged head H plus every segment's Sj - Hj media bytes.
        CLmMp4Head& merged = *heads[0];
        uint64_t media = merged.GetFileSize() - merged.GetHeadSize();
        for (size_t j = 1; j < heads.size(); ++j) {
            const uint64_t hj = heads[j]->GetHeadSize();
            const uint64_t sj = heads[j]->GetFileSize();
            ASSERT_EQ(merged.MergeSegment(heads[j].get()), 1) << "segment " << j << ": " << merged.GetLastError();
            media += sj - hj;
            heads[j].reset();
        }
        EXPECT_EQ(merged.GetFileSize(), merged.GetHeadSize() + media);
        EXPECT_EQ(media, static_cast<uint64_t>(info.totalSize) - headSizes);

        // The merged head reads back as a head of that size.
        ASSERT_EQ(merged.BuildHead(), 1);
        std::vector<uint8_t> bytes(merged.GetHeadSize());
        ASSERT_EQ(merged.ReadHead(bytes.data(), static_cast<int64_t>(bytes.size())), 1);
        CLmMp4Head reread;
        reread.SetWritePosition(0);
        ASSERT_EQ(reread.AppendHeadData(bytes.data(), static_cast<int32_t>(bytes.size())), 1);
        ASSERT_EQ(reread.CheckMp4Head(), 1) << reread.GetLastError();
        EXPECT_EQ(reread.GetHeadSize(), merged.GetHeadSize());
    }
}
// A title whose name must travel encoded: the link's file name goes raw into
// the content URL, the accelerator form encodes it, and the accelerator finds
// the title's segments with it.
TEST_F(IntegrationTest, TitleNameWithBlankPlusAndNonAsciiLetterReachesItsSegments) {
    const std::string title = kOddTitle;
    const PlayInfo info = ReadPlayInfo(title);
    ASSERT_FALSE(HasFatalFailure());
    CLmUrlParser parser;
    FillParser(parser, info, title);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(parser.GetFileName(), title);
    std::vector<std::string> sent(info.segments.size());
    for (size_t i = 0; i < info.segments.size(); ++i) {
        std::unique_ptr<CLmMp4Head> head;
        FetchHead(parser, info, title, i, head, &sent[i]);
        ASSERT_FALSE(HasFatalFailure());
    }
    const std::vector<Json> record = RuvoRecord(title);
    ASSERT_EQ(record.size(), sent.size());
    for (size_t i = 0; i < record.size(); ++i) {
        ExpectRecordMatches(record[i], sent[i], "headonly", i);
        EXPECT_EQ(JsonString(record[i], "url").substr(0, info.segments[i].contentUrl.find("&key=")),
                  info.segments[i].contentUrl.substr(0, info.segments[i].contentUrl.find("&key=")));
    }
}

// A key made with another secret: the content network refuses it, the
// accelerator passes the 403 on, and the acceptance rule rejects it.
TEST_F(IntegrationTest, KeyOfAnotherSecretIsRefusedAndRejected) {
    const std::string title = kTitles[0];
    const PlayInfo info = ReadPlayInfo(title);
    ASSERT_FALSE(HasFatalFailure());
    CLmUrlParser parser;
    FillParser(parser, info, title);
    ASSERT_FALSE(HasFatalFailure());
    const test_support::ScopedEnv wrongSecret(kSecretVariable, kWrongSecret);

    std::string headLength;
    std::string url;
    std::string plain;
    ASSERT_EQ(parser.GetHeadLength(0, headLength), 1);
    ASSERT_EQ(parser.GetDownloadURL(0, url, plain), 1);
    const std::string request = HeadOnlyRequest(url, headLength, RuvoPort());
    const HttpResult r = RunHttpExchange(RuvoPort(), request);
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.headComplete);
    EXPECT_EQ(r.status, 403) << r.responseHead;
    EXPECT_FALSE(IsAcceptedStatusCode(r.status));

    const std::vector<Json> record = RuvoRecord(title);
    ASSERT_EQ(record.size(), 1u);
    ExpectRecordMatches(record[0], request, "headonly", 0);
    EXPECT_EQ(JsonInt(record[0], "upstream_status"), 403);

    // The content network says why.
    const Json list = JsonArray(Control("GET", "/requests?server=cdn"), "requests");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(JsonInt(list[0], "status"), 403);
    EXPECT_NE(JsonString(list[0], "refused"), "");
}

// The acceptance rule at its edges, on answers the accelerator really sends.
TEST_F(IntegrationTest, AcceptanceRuleOnTheAcceleratorsStatusAnswers) {
    const std::string title = kTitles[0];
    const PlayInfo info = ReadPlayInfo(title);
    ASSERT_FALSE(HasFatalFailure());
    CLmUrlParser parser;
    FillParser(parser, info, title);
    ASSERT_FALSE(HasFatalFailure());
    std::string headLength;
    std::string url;
    std::string plain;
    ASSERT_EQ(parser.GetHeadLength(0, headLength), 1);
    ASSERT_EQ(parser.GetDownloadURL(0, url, plain), 1);

    struct Case {
        const char* fault;
        int32_t status;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"kind": "status", "status": 300, "times": 1})", 300, false},
        {R"({"kind": "status", "status": 301, "times": 1})", 301, false},
        {R"({"kind": "status", "status": 199, "times": 1})", 199, false},
        {R"({"kind": "status", "status": 404, "times": 1})", 404, false},
        {R"({"kind": "no_status_line", "times": 1})", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Control("POST", "/faults", c.fault);
        const HttpResult r = RunHttpExchange(RuvoPort(), HeadOnlyRequest(url, headLength, RuvoPort()));
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.headComplete);
        EXPECT_EQ(r.status, c.status) << r.responseHead;
        EXPECT_EQ(IsAcceptedStatusCode(r.status), c.accepted);
    }
    // With the faults used up the ordinary answer is back.
    const HttpResult r = RunHttpExchange(RuvoPort(), HeadOnlyRequest(url, headLength, RuvoPort()));
    EXPECT_EQ(r.status, 200) << r.responseHead;
}

// The media bytes of one segment: a Range request from its head length, and
// the same with an accelerator that ignores the Range (the transport skips
// the bytes before the start).
TEST_F(IntegrationTest, RangeRequestFromTheHeadLengthBringsTheMediaBytes) {
    const std::string title = kTitles[0];
    const PlayInfo info = ReadPlayInfo(title);
    ASSERT_FALSE(HasFatalFailure());
    CLmUrlParser parser;
    FillParser(parser, info, title);
    ASSERT_FALSE(HasFatalFailure());

    const size_t index = info.segments.size() - 1;
    const int64_t start = info.segments[index].headLength;
    const std::vector<uint8_t> file = SegmentFile(title, index);
    ASSERT_GT(static_cast<int64_t>(file.size()), start);
    const std::vector<uint8_t> expected(file.begin() + start, file.end());

    struct Case {
        const char* fault;  // null: none
        int32_t status;
        int64_t contentLength;
    };
    const Case cases[] = {
        {nullptr, 206, static_cast<int64_t>(expected.size())},
        {R"({"kind": "ignore_range", "times": 1})", 200, static_cast<int64_t>(file.size())},
    };
    std::vector<std::string> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault != nullptr ? c.fault : "no fault");
        if (c.fault != nullptr) Control("POST", "/faults", c.fault);
        std::vector<uint8_t> body;
        sent.emplace_back();
        FetchFrom(parser, info, index, start, c.status, body, &sent.back());
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(body.size(), expected.size());
        EXPECT_TRUE(body == expected) << "media bytes differ from the file";
    }

    const std::vector<Json> record = RuvoRecord(title);
    ASSERT_EQ(record.size(), sent.size());
    for (size_t i = 0; i < record.size(); ++i) {
        ExpectRecordMatches(record[i], sent[i], "play", index);
        EXPECT_EQ(JsonInt(record[i], "status"), cases[i].status);
        EXPECT_EQ(JsonInt(record[i], "content_length"), cases[i].contentLength);
    }
}

// The whole title as the plan lays it out: the merged head at offset 0, then
// each segment's media bytes fetched with a Range request from its head
// length. The result must be the movie the segments were cut from.
TEST_F(IntegrationTest, TitleAssembledFromTheAcceleratorIsTheSourceMovie) {
    const std::string title = kTitles[0];
    const PlayInfo info = ReadPlayInfo(title);
    ASSERT_FALSE(HasFatalFailure());
    CLmUrlParser parser;
    FillParser(parser, info, title);
    ASSERT_FALSE(HasFatalFailure());

    std::unique_ptr<CLmMp4Head> merged;
    FetchHead(parser, info, title, 0, merged, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t j = 1; j < info.segments.size(); ++j) {
        std::unique_ptr<CLmMp4Head> head;
        FetchHead(parser, info, title, j, head, nullptr);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(merged->MergeSegment(head.get()), 1) << "segment " << j << ": " << merged->GetLastError();
    }
    ASSERT_EQ(merged->BuildHead(), 1);
    std::vector<uint8_t> output(merged->GetFileSize());
    const uint64_t headSize = merged->GetHeadSize();
    ASSERT_LE(headSize, output.size());
    ASSERT_EQ(merged->ReadHead(output.data(), static_cast<int64_t>(headSize)), 1);

    size_t at = headSize;
    for (size_t i = 0; i < info.segments.size(); ++i) {
        std::vector<uint8_t> body;
        FetchFrom(parser, info, i, info.segments[i].headLength, 206, body, nullptr);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_LE(at + body.size(), output.size());
        std::copy(body.begin(), body.end(), output.begin() + static_cast<std::ptrdiff_t>(at));
        at += body.size();
    }
    ASSERT_EQ(at, output.size());

    const std::string dir = m_standIn.ScratchDir();
    const std::string path = dir + "/assembled.mp4";
    const std::string log = dir + "/verify.log";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
        ASSERT_TRUE(out.good());
    }
    // The merge's own end-to-end checker: decodes the file and compares its
    // packets, timeline and sample tables with the source and the segments.
    std::vector<std::string> verify = {LMVOD_PYTHON, LMVOD_SOURCE_DIR "/tests/mp4_e2e/verify.py",
                                       TitlesDir() + "/" + title + "/source.mp4", path};
    for (size_t i = 0; i < info.segments.size(); ++i) {
        verify.push_back(TitlesDir() + "/" + title + "/segments/" + std::to_string(i) + ".mp4");
    }
    const int rc = RunProgram(verify, log);
    std::ifstream logIn(log);
    const std::string report((std::istreambuf_iterator<char>(logIn)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << report;
}

}  // namespace
}  // namespace lmvod::itest
