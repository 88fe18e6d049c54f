// The download component as lmvod-download sees it: liblmvoddownload.so
// loaded at run time (the tool never links the component's code), its entry
// points found by name, the text conversions across its interface made by
// the library's own UTF-8 helpers, and what a download object says about
// its last failure.
//
// Where the library is looked for, first found wins:
//   1. $LMVOD_DOWNLOAD_LIBRARY, a path to the library file;
//   2. beside the executable (the build tree keeps them together);
//   3. the installed library folder, reached from the executable's folder
//      (bin/../lib in an installed tree).
#pragma once

#include <string>
#include <vector>

#include "lmvod/automation.h"
#include "lmvod/lmvod_download.h"

namespace lmvod::cli {

class ComponentLibrary {
public:
    ComponentLibrary() = default;
    ComponentLibrary(const ComponentLibrary&) = delete;
    ComponentLibrary& operator=(const ComponentLibrary&) = delete;

    // Loads the first library of Candidates(); empty on success, else why
    // not (every place tried, with the loader's reason).
    std::string Load();
    // The places tried, in order.
    static std::vector<std::string> Candidates();

    // A new download object (one reference), or null.
    ILmDownload* Create();
    // A new BSTR of utf8 (invalid sequences become U+FFFD), through
    // LmVodBstrFromUtf8; the caller frees it.
    BSTR MakeBstr(const std::string& utf8) const;
    // The text of a BSTR as UTF-8, through LmVodUtf8FromBstr.
    std::string Text(BSTR text) const;
    // The detail of the object's last stop report (ILmDownloadStopDetail),
    // or "" when it has none or the library does not give one.
    std::string StopDetail(ILmDownload* object) const;
    // The same failure as numbers (ILmDownloadStopDetail::GetStopCause);
    // false, all 0, when there is none.
    bool StopCause(ILmDownload* object, int32_t* cause, int32_t* httpStatus, int32_t* systemError) const;
    // A request of the running download being tried again
    // (ILmDownloadRetry): the attempt under way and how many are made at
    // most, with what the one before failed on; false (0, 0) when none is
    // or the library does not tell.
    bool Retry(ILmDownload* object, int32_t* attempt, int32_t* attempts, std::string* failure) const;
    int MessageFd() const { return m_fd(); }
    int Dispatch() const { return m_dispatch(); }
    const std::string& Path() const { return m_path; }
    // The version in the loaded library's real file name
    // (liblmvoddownload.so.0.1.0 gives 0.1.0), or "unknown".
    std::string FileVersion() const;

private:
    void* m_handle = nullptr;
    std::string m_path;
    HRESULT (*m_getClassObject)(const GUID&, const GUID&, void**) = nullptr;
    int (*m_dispatch)() = nullptr;
    int (*m_fd)() = nullptr;
    BSTR (*m_bstrFromUtf8)(const char*, size_t) = nullptr;
    char* (*m_utf8FromBstr)(BSTR, size_t*) = nullptr;
    void (*m_freeUtf8)(char*) = nullptr;
};

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& text);

// Owns one BSTR for the length of a call.
class ScopedBstr {
public:
    ScopedBstr(const ComponentLibrary& library, const std::string& utf8) : m_text(library.MakeBstr(utf8)) {}
    ~ScopedBstr() { SysFreeString(m_text); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    BSTR get() const { return m_text; }

private:
    BSTR m_text;
};

}  // namespace lmvod::cli
