// New random GUIDs from the system's random source.
#pragma once

#include "lmvod/guid.h"

namespace lmvod::platform {

// Fills guid with a new random (version 4) identifier. Returns false, leaving
// guid unchanged, when the system's random source cannot be read.
bool CreateGuid(GUID& guid);

}  // namespace lmvod::platform
