// What lmvod-merge needs of the operating system besides the platform
// layer's files: its arguments as UTF-8 words, and the removal of its partial
// output when the run is interrupted. One home per system, chosen by the
// build: merge_host_posix.cpp (signals) and merge_host_win32.cpp (the wide
// command line, the console's control handler).
#pragma once

#include <string>
#include <vector>

namespace lmvod::merge::host {

// The program's arguments as UTF-8 words, without the program's name. On
// Windows they come from the wide command line, and a console shows the
// tool's UTF-8 messages for the run.
std::vector<std::string> Arguments(int argc, char** argv);

// From now on, an interrupt (SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C,
// Ctrl-Break and the console's close) removes the file at path before the
// program ends as the interrupt ends it. Called once, before the file is
// made; false when the path is too long to keep.
bool RemoveOnInterrupt(const std::string& path);

}  // namespace lmvod::merge::host
