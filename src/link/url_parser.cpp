#include "link/url_parser.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "link/access_key.h"
#include "link/play_documents.h"
#include "link/url_encode.h"
#include "log/debug_log.h"
#include "platform/automation_date.h"
#include "platform/system.h"

namespace lmvod {

namespace {

constexpr std::string_view kSegmentedScheme = "lmvoddownload://";

// Splits text at any of the separator characters the way a tokenizer does:
// runs of separators count as one and no token is empty.
template <typename Visit>
void ForEachToken(std::string_view text, std::string_view separators, Visit&& visit) {
    size_t pos = 0;
    while (pos < text.size()) {
        pos = text.find_first_not_of(separators, pos);
        if (pos == std::string_view::npos) break;
        size_t end = text.find_first_of(separators, pos);
        if (end == std::string_view::npos) end = text.size();
        if (!visit(text.substr(pos, end - pos))) break;
        pos = end;
    }
}

std::string DecimalText(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

}  // namespace

void CLmUrlParser::Clear() {
    m_strURL.clear();
    m_strFileName.clear();
    m_nRUVOPort = 0;
    m_llTotalSize = 0;
    m_vecVarid.clear();
    m_vecHeadLength.clear();
    m_vecRid.clear();
}

int CLmUrlParser::SetUrl(const std::string& url) {
    m_strURL = url;
    if (url.compare(0, kSegmentedScheme.size(), kSegmentedScheme) == 0) {
        m_strFileName = url.substr(kSegmentedScheme.size());
        return kLinkKindSegmented;
    }
    return kLinkKindOrdinary;
}

int CLmUrlParser::SetRUVOPort(int32_t port) {
    m_nRUVOPort = port;
    return 1;
}

void CLmUrlParser::SetVip(int32_t vip) {
    m_nVip = vip;
}

void CLmUrlParser::SetType(const std::string& type) {
    m_strType = type;
}

void CLmUrlParser::SetVvid(const std::string& vvid) {
    m_strVvid = vvid;
}

void CLmUrlParser::SetK(const std::string& k) {
    m_strK = k;
}

void CLmUrlParser::SetVipChannel(int32_t vipChannel) {
    m_nVipChannel = vipChannel;
}

void CLmUrlParser::SetDTInfo(const std::string& path, uint32_t tickCount) {
    m_strDTPath = path;
    m_dwServerTimeTick = tickCount;
    m_bHasPlayValues = 1;
}

void CLmUrlParser::SetDragInfo(const std::string& path) {
    m_strDragPath = path;
    m_bHasDragInfo = 1;
}

uint32_t CLmUrlParser::ServerTimeFromAutomationDate(double date) {
    platform::CalendarTime calendar;
    if (!platform::AutomationDateToCalendar(date, calendar)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(platform::CalendarToUnixSeconds(calendar)));
}

void CLmUrlParser::SetPlayValues(const std::string& serverHost, double serverTime, int32_t bwType,
                                 uint32_t tickCount) {
    m_strServerHost = serverHost;
    m_ullServerTime = ServerTimeFromAutomationDate(serverTime);
    m_strBWType = DecimalText(bwType);
    m_dwServerTimeTick = tickCount;
    m_bHasPlayValues = 1;
}

void CLmUrlParser::SetSegmentList(const std::string& segmentList) {
    m_strSegmentList = segmentList;
    m_bHasSegmentList = 1;
}

int CLmUrlParser::ParserSegmentList() {
    try {
        // Built aside and appended at the end, so that running out of memory
        // changes nothing.
        std::vector<std::string> varids;
        std::vector<std::string> headLengths;
        uint64_t total = 0;  // two's-complement sum: wraps instead of overflowing
        ForEachToken(m_strSegmentList, ";", [&](std::string_view record) {
            std::string_view fields[4];
            size_t count = 0;
            ForEachToken(record, "|", [&](std::string_view field) {
                fields[count++] = field;
                return count < 4;
            });
            if (count < 4) return true;
            varids.emplace_back(fields[0]);
            headLengths.push_back(DecimalText(ParseAutoBaseInt64(std::string(fields[1]))));
            total += static_cast<uint64_t>(ParseAutoBaseInt64(std::string(fields[3])));
            return true;
        });
        m_vecVarid.reserve(m_vecVarid.size() + varids.size());
        m_vecHeadLength.reserve(m_vecHeadLength.size() + headLengths.size());
        for (auto& v : varids) m_vecVarid.push_back(std::move(v));
        for (auto& h : headLengths) m_vecHeadLength.push_back(std::move(h));
        m_llTotalSize = static_cast<int64_t>(total);
        return 1;
    } catch (...) {  // only running out of memory can end up here
        return 0;
    }
}

int32_t CLmUrlParser::GetSegmentCount() const {
    return static_cast<int32_t>(m_vecVarid.size());
}

int CLmUrlParser::GetVarid(uint32_t index, std::string& varid) const {
    if (index >= m_vecVarid.size()) return 0;
    varid = m_vecVarid[index];
    WriteDebugLog("CLmUrlParser::GetVarid Varid:%s", varid.c_str());
    return 1;
}

int CLmUrlParser::GetHeadLength(uint32_t index, std::string& headLength) const {
    if (index >= m_vecHeadLength.size()) return 0;
    headLength = m_vecHeadLength[index];
    return 1;
}

int CLmUrlParser::GetRid(uint32_t index, std::string& rid) const {
    if (index >= m_vecRid.size()) return 0;
    rid = m_vecRid[index];
    return 1;
}

int CLmUrlParser::ParserDT(const std::string& path) {
    DTDocument doc;
    int xmlError = 0;
    switch (ReadDTDocument(path, doc, xmlError)) {
        case PlayDocumentResult::kLoadError:
            WriteDebugLog("CLmUrlParser::ParserDT load error path:%s errorcode:%d", path.c_str(), xmlError);
            return 0;
        case PlayDocumentResult::kContentError:
            WriteDebugLog("CLmUrlParser::ParserDT content error path:%s", path.c_str());
            return 0;
        case PlayDocumentResult::kOk:
            break;
    }
    m_strServerHost = doc.serverHost;
    m_ullServerTime = static_cast<uint32_t>(static_cast<uint64_t>(doc.serverTime));
    m_strBWType = DecimalText(doc.bwType);
    m_bHasPlayValues = 1;
    return 1;
}

int CLmUrlParser::ParserDrag(const std::string& path) {
    DragDocument doc;
    int xmlError = 0;
    switch (ReadDragDocument(path, doc, xmlError)) {
        case PlayDocumentResult::kLoadError:
            WriteDebugLog("CLmUrlParser::ParserDrag load error path:%s errorcode:%d", path.c_str(), xmlError);
            return 0;
        case PlayDocumentResult::kContentError:
            WriteDebugLog("CLmUrlParser::ParserDrag content error path:%s", path.c_str());
            return 0;
        case PlayDocumentResult::kOk:
            break;
    }
    std::vector<std::string> varids, headLengths, rids;
    for (auto& segment : doc.segments) {
        varids.push_back(std::move(segment.varid));
        headLengths.push_back(DecimalText(segment.headLength));
        rids.push_back(std::move(segment.rid));
    }
    m_vecVarid.swap(varids);
    m_vecHeadLength.swap(headLengths);
    m_vecRid.swap(rids);
    m_llTotalSize = doc.fileSize;
    return 1;
}

void CLmUrlParser::BuildSegmentURL(uint32_t index, const std::string& secret, std::string& requestUrl,
                                   std::string& plainAddress) const {
    const uint32_t now = platform::GetTickCount();
    const uint32_t elapsedSeconds = (now - m_dwServerTimeTick) / 1000u;  // modulo 2^32: survives a wrap
    const uint64_t currentServerTime = m_ullServerTime + elapsedSeconds;
    const std::string key = MakeAccessKey(static_cast<uint32_t>(currentServerTime), secret);

    std::string plain = "http://";
    plain += m_strServerHost;
    plain += '/';
    plain += std::to_string(index);
    plain += '/';
    plain += m_strFileName;

    std::string content = plain;
    content += "?k=";
    content += m_strK;
    content += "&type=";
    content += m_strType;
    content += "&vvid=";
    content += m_strVvid;
    content += "&key=";
    content += key;

    if (m_nRUVOPort != 0) {
        std::string accelerator = UrlEncode(content);
        accelerator += "&BWType=";
        accelerator += m_strBWType;
        accelerator += "&level=1&vip=";
        accelerator += std::to_string(m_nVip);
        accelerator += "&vipchannel=";
        accelerator += std::to_string(m_nVipChannel);
        requestUrl = std::move(accelerator);
    } else {
        requestUrl = std::move(content);
    }
    plainAddress = std::move(plain);
}

int CLmUrlParser::GetDownloadURL(uint32_t index, std::string& requestUrl, std::string& plainAddress) const {
    if (index >= m_vecVarid.size()) return 0;
    std::string secret;
    const AccessSecretStatus status = ReadAccessSecret(secret);
    if (status != AccessSecretStatus::kOk) {
        WriteDebugLog("CLmUrlParser::GetDownloadURL ERROR: %s", AccessSecretProblemText(status).c_str());
        return 0;
    }
    std::string request, plain;
    BuildSegmentURL(index, secret, request, plain);
    requestUrl = std::move(request);
    plainAddress = std::move(plain);
    WriteDebugLog("CLmUrlParser::GetDownloadURL URL:%s", requestUrl.c_str());
    WriteDebugLog("CLmUrlParser::GetDownloadURL QUERYURL:%s", plainAddress.c_str());
    return 1;
}

}  // namespace lmvod
