// The XML play-document readers (TinyXML-2).
#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>

#include "link/play_documents.h"

namespace lmvod {

namespace {

const char* ElementText(const tinyxml2::XMLElement* parent, const char* name) {
    const tinyxml2::XMLElement* element = parent != nullptr ? parent->FirstChildElement(name) : nullptr;
    return element != nullptr ? element->GetText() : nullptr;
}

}  // namespace

PlayDocumentResult ReadDTDocument(const std::string& path, DTDocument& out, int& xmlError) {
    tinyxml2::XMLDocument doc;
    xmlError = doc.LoadFile(path.c_str());
    if (xmlError != tinyxml2::XML_SUCCESS) return PlayDocumentResult::kLoadError;
    const tinyxml2::XMLElement* root = doc.RootElement();
    const char* host = ElementText(root, "server_host");
    const char* time = ElementText(root, "server_time");
    DTDocument result;
    if (host == nullptr || time == nullptr || !ParseHttpDate(time, result.serverTime))
        return PlayDocumentResult::kContentError;
    result.serverHost = host;
    if (const char* bw = ElementText(root, "BWType"); bw != nullptr)
        result.bwType = static_cast<int32_t>(std::strtol(bw, nullptr, 10));
    out = std::move(result);
    return PlayDocumentResult::kOk;
}

PlayDocumentResult ReadDragDocument(const std::string& path, DragDocument& out, int& xmlError) {
    tinyxml2::XMLDocument doc;
    xmlError = doc.LoadFile(path.c_str());
    if (xmlError != tinyxml2::XML_SUCCESS) return PlayDocumentResult::kLoadError;
    const tinyxml2::XMLElement* root = doc.RootElement();
    const tinyxml2::XMLElement* video = root != nullptr ? root->FirstChildElement("video") : nullptr;
    if (video == nullptr) return PlayDocumentResult::kContentError;
    DragDocument result;
    if (const char* size = ElementText(video, "filesize"); size != nullptr)
        result.fileSize = static_cast<int64_t>(std::strtoll(size, nullptr, 10));
    if (const tinyxml2::XMLElement* segments = video->FirstChildElement("segments"); segments != nullptr) {
        for (const tinyxml2::XMLElement* segment = segments->FirstChildElement("segment"); segment != nullptr;
             segment = segment->NextSiblingElement("segment")) {
            DragSegment entry;
            if (const char* varid = segment->Attribute("varid"); varid != nullptr) entry.varid = varid;
            entry.rid = RidOfVarid(entry.varid);
            if (const char* head = segment->Attribute("headlength"); head != nullptr)
                entry.headLength = ParseAutoBaseInt64(head);
            result.segments.push_back(std::move(entry));
        }
    }
    out = std::move(result);
    return PlayDocumentResult::kOk;
}

}  // namespace lmvod
