/*
 * Wraps one dlopen handle, which Close gives back on reopening and on destruction. Failures leave
 * their text in m_strLastError; a later success does not clear it.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace lmvod::platform {

namespace {
std::string LoaderMessage() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown loader error");
}
}  // namespace

DynamicLibrary::~DynamicLibrary() {
    Close();
}

bool DynamicLibrary::Open(const std::string& name) {
    // The previous library is released first, so a failed Open leaves none loaded.
    Close();
    if (name.empty()) {
        m_strLastError = "empty library name";
        return false;
    }
    m_handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        m_strLastError = LoaderMessage();
        return false;
    }
    return true;
}

void* DynamicLibrary::GetSymbol(const char* name) {
    if (m_handle == nullptr || name == nullptr) {
        m_strLastError = "no library loaded";
        return nullptr;
    }
    ::dlerror();  // clear a stale message
    void* symbol = ::dlsym(m_handle, name);
    // A null address counts as failure, even for a symbol whose value really is null.
    if (symbol == nullptr) m_strLastError = LoaderMessage();
    return symbol;
}

void DynamicLibrary::Close() {
    if (m_handle != nullptr) {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}

}  // namespace lmvod::platform
