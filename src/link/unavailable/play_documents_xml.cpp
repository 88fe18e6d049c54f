// The XML play-document readers of a build without an XML library (the
// Windows build): every document reads as unloadable, with the XML error
// number 0. No step of a download depends on these documents.
#include "link/play_documents.h"

namespace lmvod {

PlayDocumentResult ReadDTDocument(const std::string&, DTDocument&, int& xmlError) {
    xmlError = 0;
    return PlayDocumentResult::kLoadError;
}

PlayDocumentResult ReadDragDocument(const std::string&, DragDocument&, int& xmlError) {
    xmlError = 0;
    return PlayDocumentResult::kLoadError;
}

}  // namespace lmvod
