// Marks the few symbols that the shared library exports; everything else is
// built with hidden visibility.
#pragma once

#define LMVOD_EXPORT __attribute__((visibility("default")))
