// The module references a thread of the Win32 home holds until it ends
// (own_module.cpp hands them over, threads.cpp drops them as the thread
// exits).
#pragma once

#include <windows.h>

#include <vector>

namespace lmvod::platform::win32 {

std::vector<HMODULE>& ThreadModuleReferences();

}  // namespace lmvod::platform::win32
