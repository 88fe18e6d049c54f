// CLmUrlParser: the store of everything that turns a download link into
// requests to the content network, owned by one download object for its
// whole life.
//
// The host thread fills the host-supplied values (identifiers, play values,
// segment list text, document paths, VIP channel) before it starts a
// download; each download's worker thread works on a copy of its own, made
// on the host thread when the download starts: it calls Clear, SetUrl,
// SetRUVOPort and SetVip at its start and then reads segment lists and
// addresses. No lock guards the fields.
//
// Link kinds: 2 for a link that begins with "lmvoddownload://" (a segmented
// title, whose remainder is the file name of every segment address), 1 for
// any other link (an ordinary URL, downloaded unchanged).
//
// Segment list text: records separated by ";", fields by "|"; runs of
// separators count as one, so no record or field is ever empty. A record with
// at least four fields is a segment: varid | head length | (unused) | size,
// the numbers with automatic base (0x hexadecimal, leading 0 octal).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmvod {

class CLmUrlParser {
public:
    static constexpr int kLinkKindOrdinary = 1;
    static constexpr int kLinkKindSegmented = 2;

    CLmUrlParser() = default;
    virtual ~CLmUrlParser() = default;
    CLmUrlParser(const CLmUrlParser&) = default;  // a download's own copy
    CLmUrlParser& operator=(const CLmUrlParser&) = delete;

    // --- Link and identifiers -------------------------------------------

    // Forgets what belongs to one download attempt: the link, the file name,
    // the RUVO port, the parsed segment list and its total size. Everything
    // the host supplied (paths, identifiers, play values, segment list text,
    // VIP channel, the flags) and the VIP flag stay.
    void Clear();

    // Stores the link and returns its kind. For kind 2 the text after
    // "lmvoddownload://" (compared case-sensitively, and only at the start of
    // the link) becomes the file name; for kind 1 the file name is unchanged.
    int SetUrl(const std::string& url);

    // Stores the port of the local accelerator service; a nonzero port
    // selects the accelerator form of the segment addresses. Returns 1.
    int SetRUVOPort(int32_t port);

    void SetVip(int32_t vip);
    void SetType(const std::string& type);
    void SetVvid(const std::string& vvid);
    void SetK(const std::string& k);
    void SetVipChannel(int32_t vipChannel);
    int32_t GetVipChannel() const { return m_nVipChannel; }

    // Stores the DT document's path and the tick count at which its server
    // time was valid; marks the play values present.
    void SetDTInfo(const std::string& path, uint32_t tickCount);

    // Stores the drag document's path and marks it present.
    void SetDragInfo(const std::string& path);

    // --- Play information and segment list ---------------------------------

    // Stores the content-network server host, the server time (an automation
    // date, taken as UTC: see ServerTimeFromAutomationDate), BWType as
    // decimal text and the tick count at which the server time was valid;
    // marks the play values present.
    void SetPlayValues(const std::string& serverHost, double serverTime, int32_t bwType, uint32_t tickCount);

    // Stores the segment list text and marks it present.
    void SetSegmentList(const std::string& segmentList);

    int32_t HasPlayValues() const { return m_bHasPlayValues; }
    int32_t HasSegmentList() const { return m_bHasSegmentList; }

    // Parses the stored segment list text and appends one varid and one head
    // length text (the parsed value in decimal) per used record to the lists;
    // the total size becomes the sum of the used records' sizes (wrapping on
    // overflow). Returns 1, also when no record is used; 0 (nothing changed)
    // only when memory runs out.
    int ParserSegmentList();

    int32_t GetSegmentCount() const;

    // Copies varid index into varid, logs "CLmUrlParser::GetVarid Varid:%s"
    // and returns 1; returns 0 with varid unchanged for an index out of range.
    int GetVarid(uint32_t index, std::string& varid) const;

    // Copies head length text index into headLength and returns 1; 0 with
    // headLength unchanged for an index out of range. No log line.
    int GetHeadLength(uint32_t index, std::string& headLength) const;

    int64_t GetTotalSize() const { return m_llTotalSize; }

    // Reads the DT document at path (format in link/play_documents.h) and
    // stores its server host, server time and BWType as SetPlayValues would,
    // keeping the tick count given by SetDTInfo; marks the play values
    // present. A file that cannot be loaded logs
    // "CLmUrlParser::ParserDT load error path:%s errorcode:%d" and returns 0;
    // a document without server_host or a readable server_time logs
    // "CLmUrlParser::ParserDT content error path:%s" and returns 0. Nothing
    // changes when it returns 0.
    int ParserDT(const std::string& path);

    // Reads the drag document at path and replaces the parsed segment list
    // with its segments (varid, head length normalised like a segment list's,
    // rid) and the total size with its filesize. The segment list text and
    // its flag are not touched, so the worker's ParserSegmentList after Clear
    // still rules a download. Errors log "CLmUrlParser::ParserDrag load error
    // path:%s errorcode:%d" or "CLmUrlParser::ParserDrag content error
    // path:%s" and return 0 with nothing changed.
    int ParserDrag(const std::string& path);

    // Rid of segment index from the last ParserDrag; 0 when out of range.
    int GetRid(uint32_t index, std::string& rid) const;

    // --- Content-network addresses -----------------------------------------

    // Builds the request URL (accelerator form when the RUVO port is nonzero,
    // else the content URL) and the plain address of segment index, logs
    // "CLmUrlParser::GetDownloadURL URL:%s" and then
    // "CLmUrlParser::GetDownloadURL QUERYURL:%s", and returns 1. Returns 0
    // with the outputs unchanged for an index out of range (no log line) and
    // when no access key can be made because the access secret is missing
    // or malformed (one log line saying so).
    int GetDownloadURL(uint32_t index, std::string& requestUrl, std::string& plainAddress) const;

    // Builds both addresses of segment index with the given access secret
    // (which must be valid), without range check or log line:
    //   content URL   "http://<host>/<index>/<file name>?k=..&type=..&vvid=..&key=<access key>"
    //   plain address "http://<host>/<index>/<file name>"
    //   accelerator   UrlEncode(content URL) + "&BWType=..&level=1&vip=..&vipchannel=.."
    // The key is made for the server time advanced by the whole seconds that
    // the tick counter moved since the server time tick (modulo 2^32).
    void BuildSegmentURL(uint32_t index, const std::string& secret, std::string& requestUrl,
                         std::string& plainAddress) const;

    // Seconds since 1970 UTC of an automation date, modulo 2^32 (a date
    // before 1970 wraps like the 32-bit clock it feeds); the time of day is
    // taken to the nearest millisecond and its fraction of a second dropped.
    // 0 for a date that cannot be converted (not finite, outside the years
    // 100 to 9999).
    static uint32_t ServerTimeFromAutomationDate(double date);

    // Read access for the host's tools and for tests.
    const std::string& GetUrl() const { return m_strURL; }
    const std::string& GetFileName() const { return m_strFileName; }
    const std::string& GetServerHost() const { return m_strServerHost; }
    const std::string& GetBWType() const { return m_strBWType; }
    const std::string& GetType() const { return m_strType; }
    const std::string& GetVvid() const { return m_strVvid; }
    const std::string& GetK() const { return m_strK; }
    const std::string& GetDTPath() const { return m_strDTPath; }
    const std::string& GetDragPath() const { return m_strDragPath; }
    const std::string& GetSegmentListText() const { return m_strSegmentList; }
    int32_t HasDragInfo() const { return m_bHasDragInfo; }
    int32_t GetVip() const { return m_nVip; }
    int32_t GetRUVOPort() const { return m_nRUVOPort; }
    uint64_t GetServerTime() const { return m_ullServerTime; }
    uint32_t GetServerTimeTick() const { return m_dwServerTimeTick; }

private:
    std::string m_strURL;
    std::string m_strDTPath;
    std::string m_strDragPath;
    std::string m_strSegmentList;
    std::string m_strFileName;
    std::string m_strServerHost;
    std::string m_strBWType;
    std::string m_strType;
    std::string m_strVvid;
    std::string m_strK;
    int32_t m_bHasPlayValues = 0;
    int32_t m_bHasDragInfo = 0;
    int32_t m_bHasSegmentList = 0;
    int32_t m_nVip = 0;
    uint64_t m_ullServerTime = 0;
    uint32_t m_dwServerTimeTick = 0;
    int32_t m_nRUVOPort = 0;
    std::vector<std::string> m_vecVarid;
    std::vector<std::string> m_vecHeadLength;
    int64_t m_llTotalSize = 0;
    int32_t m_nVipChannel = 0;
    std::vector<std::string> m_vecRid;  // from ParserDrag only
};

}  // namespace lmvod
