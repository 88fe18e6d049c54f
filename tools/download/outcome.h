// What lmvod-download tells the user and its caller when a download cannot
// start or ends: one table from the component's codes to an exit status and
// a sentence. With several downloads the program exits with the status of
// the first one in the list that did not finish.
//
// Exit statuses:
//   0    the file is complete at SAVE_PATH
//   1    the download failed (any other code; the component's text is shown)
//   2    the command line or the play information is wrong
//   3    the component library could not be loaded or could not start
//   4    the accelerator is not running or does not answer
//   5    not enough free disk space
//   6    a file or folder could not be made, written or moved
//   7    another download into the same save path is running
//   130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM: the partial file and
//        its resume record stay; the same command continues
#pragma once

#include <cstdint>
#include <string>

namespace lmvod::cli {

enum ExitStatus : int {
    kExitDone = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitComponent = 3,
    kExitAccelerator = 4,
    kExitDiskFull = 5,
    kExitFiles = 6,
    kExitSavePathInUse = 7,
};

struct Outcome {
    int status = kExitFailed;
    std::string message;
};

struct OutcomeContext {
    std::string savePath;
    int port = 0;                      // the port given with --port, 0 when asked from the peer window
    bool acceleratorListening = true;  // whether something accepts connections on the port
    // What the component says failed (ILmDownloadStopDetail): its cause, the
    // refused HTTP status, the errno, and the line of text; zeros and empty
    // when it says nothing.
    int32_t cause = 0;
    int32_t httpStatus = 0;
    int32_t systemError = 0;
    std::string detail;
};

// A status of StartDownload other than 0.
Outcome DescribeStartStatus(int32_t status, const OutcomeContext& context);
// A code of OnStopBinding other than 0 and -1, with its text.
Outcome DescribeStopCode(int32_t code, const std::string& text, const OutcomeContext& context);

// The bytes of a count in a short form: 512 B, 1.5 KiB, 12.3 MiB, 2.00 GiB.
std::string FormatBytes(double bytes);

}  // namespace lmvod::cli
