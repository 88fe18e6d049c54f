// Loading a shared library at run time and finding its exports (dlopen).
#pragma once

#include <string>

namespace lmvod::platform {

// One reference to a loaded shared library. The reference is dropped by Close
// or by the destructor; the library leaves the process with its last
// reference, so every object and function taken from it must be released
// before that.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads the library named name: a name with a "/" is a path, a bare name
    // is looked for along the system's library search path (LD_LIBRARY_PATH,
    // the program's run path, the loader cache, the system folders; never the
    // current folder). All of its symbols are bound at once and kept local.
    // Drops any library this object held before. False, with the loader's
    // message in LastError, when it cannot be loaded.
    bool Open(const std::string& name);

    bool IsOpen() const { return m_handle != nullptr; }

    // Address of the exported symbol name, or null (message in LastError).
    void* GetSymbol(const char* name);

    // Drops the reference; does nothing when none is held.
    void Close();

    // The loader's message of the last failure of this object.
    const std::string& LastError() const { return m_strLastError; }

private:
    void* m_handle = nullptr;
    std::string m_strLastError;
};

}  // namespace lmvod::platform
