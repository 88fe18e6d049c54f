#include "component.h"

#include <utility>

#include "log/shown_text.h"

namespace lmvod::cli {

ILmDownload* ComponentLibrary::Create() {
    if (!m_handle) return nullptr;
    IClassFactory* factory = nullptr;
    if (FAILED(m_getClassObject(CLSID_LmDownload, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        !factory)
        return nullptr;
    ILmDownload* object = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_ILmDownload, reinterpret_cast<void**>(&object))))
        object = nullptr;
    factory->Release();
    return object;
}

BSTR ComponentLibrary::MakeBstr(const std::string& utf8) const {
    return m_bstrFromUtf8 ? m_bstrFromUtf8(utf8.data(), utf8.size()) : nullptr;
}

std::string ComponentLibrary::Text(BSTR text) const {
    size_t length = 0;
    char* utf8 = m_utf8FromBstr ? m_utf8FromBstr(text, &length) : nullptr;
    if (!utf8) return {};
    std::string out(utf8, length);
    m_freeUtf8(utf8);
    return out;
}

std::string ComponentLibrary::StopDetail(ILmDownload* object) const {
    ILmDownloadStopDetail* detail = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&detail))) ||
        !detail)
        return {};  // a library without the interface
    BSTR text = nullptr;
    std::string out;
    if (detail->GetStopDetail(&text) == S_OK) out = Text(text);
    SysFreeString(text);
    detail->Release();
    return out;
}

bool ComponentLibrary::StopCause(ILmDownload* object, int32_t* cause, int32_t* httpStatus,
                                 int32_t* systemError) const {
    *cause = *httpStatus = *systemError = 0;
    ILmDownloadStopDetail* detail = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_ILmDownloadStopDetail, reinterpret_cast<void**>(&detail))) ||
        !detail)
        return false;
    const bool found = detail->GetStopCause(cause, httpStatus, systemError) == S_OK;
    detail->Release();
    return found;
}

bool ComponentLibrary::Retry(ILmDownload* object, int32_t* attempt, int32_t* attempts, std::string* failure) const {
    *attempt = *attempts = 0;
    failure->clear();
    ILmDownloadRetry* retry = nullptr;
    if (!object || FAILED(object->QueryInterface(IID_ILmDownloadRetry, reinterpret_cast<void**>(&retry))) || !retry)
        return false;  // a library without the interface
    BSTR text = nullptr;
    const bool found = retry->GetRetry(attempt, attempts, &text) == S_OK;
    if (found && text) *failure = Text(text);
    SysFreeString(text);
    retry->Release();
    return found;
}

bool IsValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t length = Utf8SequenceAt(text, i, &c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace lmvod::cli
