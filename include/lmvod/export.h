// Marks the few symbols that the shared library exports; everything else is
// built with hidden visibility. On Windows the library's module-definition
// file (.def) lists its exports, so the mark is empty there.
#pragma once

#ifdef _WIN32
#define LMVOD_EXPORT
#else
#define LMVOD_EXPORT __attribute__((visibility("default")))
#endif
