/*
 * Finds the component's shared library, binds its entry points and wraps the COM-style calls the
 * tool makes on a download object. Load walks the candidate paths and keeps the first library that
 * has all the entry points; it has to succeed before Create gives an object or the text helpers
 * convert anything. The queries about a failure or a retry each ask the object for an optional
 * interface, copy the answer into plain C++ values and release the interface again. Texts cross
 * the boundary as BSTRs, and the UTF-8 buffers the library hands out go back to its own free
 * function.
 */
#include "component.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "log/shown_text.h"

#ifndef LMVOD_CLI_LIBRARY_NAME
#define LMVOD_CLI_LIBRARY_NAME "liblmvoddownload.so.0"
#endif
#ifndef LMVOD_CLI_LIBDIR_FROM_BINDIR
#define LMVOD_CLI_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace lmvod::cli {

namespace {

std::string ExecutableDirectory() {
    std::string path(4096, '\0');
    // readlink writes no terminating zero, so its return value is the only source of the length.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    path.resize(static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> ComponentLibrary::Candidates() {
    std::vector<std::string> places;
    // A variable that is set but empty counts as unset, and the search goes on beside the
    // executable.
    if (const char* path = std::getenv("LMVOD_DOWNLOAD_LIBRARY"); path && *path) {
        places.emplace_back(path);
        return places;  // an explicit choice is the only one tried
    }
    const std::string dir = ExecutableDirectory();
    if (!dir.empty()) {
        places.push_back(dir + "/" LMVOD_CLI_LIBRARY_NAME);
        // The adjacent literals join at compile time: with the defaults and a tool in /opt/x/bin
        // this is /opt/x/bin/../lib/liblmvoddownload.so.0.
        places.push_back(dir + "/" LMVOD_CLI_LIBDIR_FROM_BINDIR "/" LMVOD_CLI_LIBRARY_NAME);
    }
    return places;
}

std::string ComponentLibrary::Load() {
    std::string why;
    for (const std::string& path : Candidates()) {
        // Checked apart from dlopen so that an absent file gets a short reason, and the loader's
        // text is kept for files that exist but do not load.
        if (access(path.c_str(), F_OK) != 0) {
            why += "\n  " + path + ": not found";
            continue;
        }
        // RTLD_NOW resolves the library's undefined symbols here, so an unusable library fails now
        // and the next place is tried, instead of failing in the middle of a download. RTLD_LOCAL
        // keeps its symbols from serving libraries loaded later.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            why += "\n  " + path + ": " + dlerror();
            continue;
        }
        m_getClassObject = reinterpret_cast<decltype(m_getClassObject)>(dlsym(handle, "DllGetClassObject"));
        m_dispatch = reinterpret_cast<decltype(m_dispatch)>(dlsym(handle, "LmVodDispatchMessages"));
        m_fd = reinterpret_cast<decltype(m_fd)>(dlsym(handle, "LmVodGetMessageFd"));
        m_bstrFromUtf8 = reinterpret_cast<decltype(m_bstrFromUtf8)>(dlsym(handle, "LmVodBstrFromUtf8"));
        m_utf8FromBstr = reinterpret_cast<decltype(m_utf8FromBstr)>(dlsym(handle, "LmVodUtf8FromBstr"));
        m_freeUtf8 = reinterpret_cast<decltype(m_freeUtf8)>(dlsym(handle, "LmVodFreeUtf8"));
        if (!m_getClassObject || !m_dispatch || !m_fd || !m_bstrFromUtf8 || !m_utf8FromBstr || !m_freeUtf8) {
            why += "\n  " + path + ": not the download component (an entry point is missing)";
            dlclose(handle);
            continue;
        }
        // Set only once every entry point is there, so Create can take a non-null handle as proof
        // that m_getClassObject is usable.
        m_handle = handle;
        m_path = path;
        return {};
    }
    return why.empty() ? "\n  (no place to look: set LMVOD_DOWNLOAD_LIBRARY)" : why;
}

std::string ComponentLibrary::FileVersion() const {
    // Follows the links to the real file: a link ending in .so.0 would give just "0", while the
    // file behind it carries the full version.
    char* real = realpath(m_path.c_str(), nullptr);
    if (real == nullptr) return "unknown";
    const std::string file = real;
    std::free(real);
    const size_t so = file.rfind(".so.");
    return so == std::string::npos ? "unknown" : file.substr(so + 4);
}

// The factory is released on both outcomes; the object holds its own reference, which passes to
// the caller.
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

// The length is passed along, so a zero byte inside the text does not cut it short. Null before a
// successful Load.
BSTR ComponentLibrary::MakeBstr(const std::string& utf8) const {
    return m_bstrFromUtf8 ? m_bstrFromUtf8(utf8.data(), utf8.size()) : nullptr;
}

std::string ComponentLibrary::Text(BSTR text) const {
    size_t length = 0;
    char* utf8 = m_utf8FromBstr ? m_utf8FromBstr(text, &length) : nullptr;
    if (!utf8) return {};
    std::string out(utf8, length);
    // The buffer comes from the library's allocator, so only the library's own function may free
    // it.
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
    // Only S_OK counts: S_FALSE is a success code too, and FAILED would let it through.
    // SysFreeString accepts null, so the free needs no condition.
    if (detail->GetStopDetail(&text) == S_OK) out = Text(text);
    SysFreeString(text);
    detail->Release();
    return out;
}

// The outputs are zeroed before anything can fail, so a null object or a missing interface leaves
// 0 in all three.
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
    // The text is optional: true with an empty failure means a retry is under way without a reason
    // given.
    if (found && text) *failure = Text(text);
    SysFreeString(text);
    retry->Release();
    return found;
}

// Utf8SequenceAt gives 0 for a malformed sequence; any other length moves i forward, so the loop
// ends. Empty text is valid.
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
