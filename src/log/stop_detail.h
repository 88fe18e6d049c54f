// The detail behind a stop report (ILmDownloadStopDetail in the public
// header): what failed, in one line a user understands, with the cause, the
// refused HTTP status and the errno a host may act on.
//
// Where it lives: a failure writes its detail where it happens (a request
// procedure, the task driver around the files and the merge) into the state
// of its own task, the task's download manager, which only that task's
// worker touches; the task driver hands it to the download object inside the
// stop report, and the notification window stores it on the object on the
// host thread just before OnStopBinding. So a worker that was abandoned or
// superseded, whose reports the window refuses, can never change what the
// host reads.
//
// The wording of every kind of failure is made here, once, so that a refused
// status or a failed connect reads the same wherever it is met.
#pragma once

#include <cstdint>
#include <string>

#include "lmvod/lmvod_download.h"

namespace lmvod {

struct StopDetail {
    int32_t cause = kStopCauseNone;
    int32_t httpStatus = 0;
    int32_t systemError = 0;  // errno
    std::string text;         // UTF-8, one line

    bool Empty() const { return cause == kStopCauseNone && text.empty(); }
};

// Text from a peer or a name made fit for the one line: control characters
// and bytes that are not UTF-8 are escaped as \xNN (ShownText,
// log/shown_text.h), and beyond 240 bytes it is cut (at a character, never
// inside an escape) with "...".
std::string DetailPiece(const std::string& text);

// The system's text for errno err, starting in lower case ("connection
// refused"); "error <n>" when the system has none.
std::string SystemErrorText(int err);

// "60 s" for whole seconds, else "1500 ms".
std::string DurationText(int64_t milliseconds);

StopDetail MakeStopDetail(int32_t cause, const std::string& text, int32_t systemError = 0);

// A refused answer: "<status code and reason> from <from>", with " for
// <target>" when a target is given ("404 Not Found from 127.0.0.1:8080 for
// /movie.mp4"). statusLine is the whole status line.
StopDetail HttpStatusDetail(const std::string& statusLine, int32_t status, const std::string& from,
                            const std::string& target);

// A failed socket operation, by its socket error (platform/sockets.h), which
// gives the errno and the text: "<what>: <text>".
StopDetail SocketFailureDetail(int socketError, const std::string& what);

// A connect to peer that failed with socketError: "connection refused by
// <peer>", else "cannot connect to <peer>: <text>".
StopDetail ConnectFailureDetail(int socketError, const std::string& peer);

// A failed file operation: "<what> failed: <text of err>" (just "<what>
// failed" without an errno).
StopDetail FileFailureDetail(int err, const std::string& what);

// An open of path that failed: what was found there when it was refused
// (refusal: a platform::FileRefusal other than kNone), "<path> is a symbolic
// link", else "opening <path> failed: <text of err>".
StopDetail OpenFailureDetail(const std::string& path, int err, int refusal);

// detail with its context in front: "<context>: <text>"; an empty detail
// stays empty.
StopDetail InContext(const std::string& context, StopDetail detail);

}  // namespace lmvod
