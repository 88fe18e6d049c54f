/*
 * Turns the numbers a download ends with into an exit status and one sentence for the user. There
 * are two ways in, one for a start that was refused and one for a download that stopped, and both
 * read only their arguments and the caller's context, so they can be called in any order. A stop
 * code first passes the test for an accelerator that has gone away and only then reaches the table
 * of codes. The stop sentences end with the raw code and the component's own text, so the plain
 * wording never hides the detail.
 */
#include "outcome.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "lmvod/lmvod_download.h"

namespace lmvod::cli {

namespace {

// The folder part of a save path, for messages only: "a/b.mp4" gives "a", a bare "b.mp4" gives
// ".", and "/b.mp4" gives "/" because cutting at the slash would leave nothing.
std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The advice depends on how the port was found: with --port the port itself is named, otherwise
// the window that was looked for. Both texts end in a full stop, so a caller can append the code
// in brackets directly.
std::string NotRunning(const OutcomeContext& c) {
    if (c.port > 0)
        return "the accelerator is not running: nothing answers on port " + std::to_string(c.port) +
               " of 127.0.0.1. Start it, or give its port with --port.";
    return "the accelerator is not running: its window (MeshKeeper_XXXX) was not found. Start it, or give "
           "its port with --port.";
}

// Why the direct head request of a plain link failed, in words, from the
// component's stop cause: the headline of a failure before any transfer.
std::string HeadRequestFailure(const OutcomeContext& c) {
    // None of the sentences below ends in a full stop; DescribeStopCode adds it together with the
    // code. Keep that when adding a case.
    const std::string status = std::to_string(c.httpStatus);
    switch (c.cause) {
        case kStopCauseHttpStatus:
            // The narrow statuses are tested before the general ones. A status outside these
            // groups, such as 429, falls through to the last sentence, which only quotes the
            // number.
            if (c.httpStatus == 404 || c.httpStatus == 410)
                return "the link's server has no such file (HTTP " + status + ")";
            if (c.httpStatus == 401 || c.httpStatus == 403 || c.httpStatus == 407)
                return "the link's server refuses to give the file (HTTP " + status + ")";
            if (c.httpStatus >= 500) return "the link's server failed to answer (HTTP " + status + ")";
            return "the link's server answered HTTP " + status + " instead of the file";
        case kStopCauseNetwork:
            // The component gives a name that does not resolve no errno; its
            // detail says "no address for NAME: ...".
            if (c.detail.rfind("no address for ", 0) == 0)
                return "the link's host name could not be resolved (unknown host, or no name service)";
            // These tests need an errno, so an unresolved name has to be caught above; here it
            // would end in the general sentence.
            if (c.systemError == ECONNREFUSED)
                return "the link's server refused the connection (nothing listens on its port)";
            if (c.systemError == ETIMEDOUT) return "the link's server did not answer in time";
            if (c.systemError == ENETUNREACH || c.systemError == EHOSTUNREACH)
                return "the link's server cannot be reached (no route to it)";
            return "the connection to the link's server failed";
        case kStopCauseTls:
            return "the secure connection (https) to the link's server was refused: its certificate does not "
                   "verify or names another host, or it does not speak TLS";
        case kStopCauseAnswer: return "the link's server gave an answer that cannot be used";
        case kStopCauseInput: return "the link cannot be fetched";
        // Also reached with cause 0, when the component gave no detail.
        default: return "the file's size could not be learned (head request failed)";
    }
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TiB, then shows about three digits:
// 13000000 becomes 12.398 after two steps and prints as "12.4 MiB". Beyond TiB the number just
// grows, so 5 PiB prints as "5120 TiB".
std::string FormatBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, bytes < 10 ? "%.2f %s" : bytes < 100 ? "%.1f %s" : "%.0f %s", bytes,
                      kUnits[unit]);
    return text;
}

// Status -4 and -22 share one exit status because both concern the accelerator, but the advice
// differs: one was not found, the other was found and stayed silent. Only an unknown status shows
// its number.
Outcome DescribeStartStatus(int32_t status, const OutcomeContext& c) {
    switch (status) {
        case -4: return {kExitAccelerator, NotRunning(c)};
        case -22:
            return {kExitAccelerator,
                    "the accelerator does not answer: its window did not give its port within 200 ms. "
                    "Is it busy or hung? Give its port with --port."};
        case -5: return {kExitUsage, "the link is empty."};
        case -6: return {kExitUsage, "the save path is empty."};
        case -2: return {kExitComponent, "the download could not start: out of memory."};
        case -3: return {kExitComponent, "the download could not start: its message window could not be made."};
        case -7: return {kExitComponent, "the download could not start: its worker thread could not be made."};
        default: return {kExitComponent, "the download could not start (status " + std::to_string(status) + ")."};
    }
}

Outcome DescribeStopCode(int32_t code, const std::string& text, const OutcomeContext& c) {
    // Begins with a blank and has no stop of its own, so it can follow either a finished sentence
    // or an open one.
    const std::string tail = " (code " + std::to_string(code) + ": " + text + ")";
    const std::string folder = Folder(c.savePath);
    // Failures of a request to the accelerator read best as "not running"
    // when nothing listens on its port any more.
    const bool transfer = code == -16 || code == -18 || code == -19;
    // Has to come before the switch, where these three codes would give the general failure status
    // instead of the accelerator's. The context assumes a listening port by default, so a caller
    // that does not probe it gets the table's answer.
    if (transfer && !c.acceleratorListening) return {kExitAccelerator, NotRunning(c) + tail};
    switch (code) {
        case -15: {
            // The needed size is taken from the component's text, as the number after the first
            // colon. If that number is 1073741824, the message says "1.00 GiB (1073741824 bytes)".
            // Without a colon, without digits or with a number not above zero, the sentence leaves
            // the size out.
            const size_t colon = text.find(':');
            std::string need;
            if (colon != std::string::npos) {
                char* end = nullptr;
                const long long bytes = std::strtoll(text.c_str() + colon + 1, &end, 10);
                if (end != text.c_str() + colon + 1 && bytes > 0)
                    need = " " + FormatBytes(static_cast<double>(bytes)) + " (" + std::to_string(bytes) +
                           " bytes) of free space are needed in " + folder + ".";
            }
            return {kExitDiskFull, "not enough free disk space." + (need.empty() ? std::string() : need) + tail};
        }
        case -8:
            // The record and the partial file lie beside the save path under longer names, which
            // is why the folder is the thing to check.
            return {kExitFiles, "cannot create the resume record " + c.savePath + ".lmd.cfg: is the folder " +
                                    folder + " there (or can it be made) and writable?" + tail};
        case -9:
            return {kExitFiles, "cannot create the partial file " + c.savePath + ".lmd: is the folder " + folder +
                                    " writable?" + tail};
        case -21: return {kExitFiles, "cannot write into " + c.savePath + ".lmd (disk full or removed?)." + tail};
        case -23:
            return {kExitFiles, "the finished data could not be moved onto " + c.savePath +
                                    "; the partial file stays, run the same command again to finish." + tail};
        case -14: return {kExitUsage, "the play information's segment list cannot be read." + tail};
        case -24: return {kExitUsage, "the link is too long (over 999 characters once encoded)." + tail};
        case -25:
            return {kExitUsage, "no usable access secret for segmented titles: set LMVOD_ACCESS_SECRET "
                                "(7 characters)." + tail};
        case kStopSavePathInUse:
            return {kExitSavePathInUse, "another download into " + c.savePath + " is running" + tail};
        case kStopInternalError: return {kExitFailed, "the download component met an internal error." + tail};
        case -16: return {kExitFailed, "a segment could not be fetched through the accelerator." + tail};
        case -18: return {kExitFailed, HeadRequestFailure(c) + "." + tail};
        case -19: return {kExitFailed, "a segment's MP4 head could not be fetched or read." + tail};
        case -20: return {kExitFailed, "the network could not be used." + tail};
        // A code this table does not know still reaches the user through the tail, with the
        // component's text.
        default: return {kExitFailed, "the download failed." + tail};
    }
}

}  // namespace lmvod::cli
