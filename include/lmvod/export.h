// Marks the few symbols that the shared library exports; everything else is
// built with hidden visibility. On Windows the DLL exports exactly what its
// module-definition file lists, so the mark is empty there.
#pragma once

#if defined(_WIN32)
#define LMVOD_EXPORT
#else
#define LMVOD_EXPORT __attribute__((visibility("default")))
#endif
