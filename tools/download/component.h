// The download component as lmvod-download sees it: liblmvoddownload.so
// loaded at run time (the tool never links the component's code), its entry
// points found by name, and the text conversions across its interface.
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
};

// Whether text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(const std::string& text);
// A BSTR holding utf8 (invalid sequences become U+FFFD); the caller frees it.
BSTR ToBstr(const std::string& utf8);
// Appends the UTF-8 form of the code point c to out.
void AppendUtf8(std::string& out, char32_t c);
// The text of a BSTR as UTF-8 (unpaired surrogates become U+FFFD).
std::string FromBstr(const char16_t* text);

// Owns one BSTR for the length of a call.
class ScopedBstr {
public:
    explicit ScopedBstr(const std::string& utf8) : m_text(ToBstr(utf8)) {}
    ~ScopedBstr() { SysFreeString(m_text); }
    ScopedBstr(const ScopedBstr&) = delete;
    ScopedBstr& operator=(const ScopedBstr&) = delete;
    BSTR get() const { return m_text; }

private:
    BSTR m_text;
};

}  // namespace lmvod::cli
