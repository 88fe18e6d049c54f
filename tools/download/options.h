// The command line of lmvod-download: options, links with their save paths
// and play information, input files (-i), and the save path of each
// download once the folder (-C) and default names are applied.
//
// Links and save paths on the command line: a word with "://" is a LINK; a
// word without it right after a LINK is that LINK's SAVE_PATH. -o FILE and
// --play-info SRC go, in the order given, to the links that have none (a
// play information to segmented titles only), as curl pairs -o with its
// URLs.
//
// Input file (-i FILE, "-" for standard input), one download per line:
//   LINK [SAVE_PATH] [out=SAVE_PATH] [play-info=SRC]
//       out=SAVE_PATH          an indented line adds to the LINK above it;
//       play-info=SRC          its value is the rest of the line (blanks too)
//   # a comment; blank lines are skipped
#pragma once

#include <string>
#include <vector>

namespace lmvod::cli {

struct DownloadItem {
    std::string link;
    std::string savePath;  // as given; empty for the default name
    std::string playInfo;  // a segmented title's play information source
    std::string origin;    // where it was given ("FILE:LINE"), empty for the command line
};

struct Options {
    int port = 0;
    int jobs = 1;
    bool quiet = false;
    bool help = false;
    bool version = false;
    bool skipComplete = false;  // -c: a link whose file is already complete is skipped
    int64_t limitRateBytes = 0;
    std::string directory;
    std::vector<DownloadItem> downloads;
};

// Empty on success, else the complaint.
std::string ParseOptions(int argc, char** argv, Options& options);

// Whether a link names a segmented title.
bool IsSegmented(const std::string& link);

// The save name of a link when none is given: a plain link's last path
// segment, percent-decoded; TITLE.mp4 for lmvoddownload://TITLE. Empty when
// the link gives no usable name.
std::string DefaultSaveName(const std::string& link);

// Gives every download its save path (folder, default names) and checks
// them all before anything starts: a folder as save path, a path that is not
// UTF-8, two downloads into one file. Empty on success, else the complaint.
std::string ResolveSavePaths(Options& options);

// A text for messages: control characters and bytes that are not UTF-8
// shown as \xNN, by the component's own rule (log/shown_text.h).
std::string Printable(const std::string& text);

}  // namespace lmvod::cli
