// CLmDownloadFile: the file object behind every file a download writes,
// the partial data file "<save>.lmd" and (through CLmDownloadConfigFile) the
// resume record "<save>.lmd.cfg".
//
// It wraps one byte stream on one path: one file position shared by reading
// and writing, bytes stored unchanged (no newline translation), 64-bit
// positions throughout, no lock taken so other processes may read and write
// the same file. It opens only a regular file of its own: a symbolic link at
// the path is never followed (nor its target created), and a folder, device,
// FIFO or a file with other names (hard links) at the path is refused, with a
// log line that says which. On top of a plain stream it
//   - creates the directories along the path before it opens ("/" is the
//     separator; see CreatePathDirectories),
//   - sets a file to its full length with every block reserved in one step
//     (FullFile), which is how a download finds out that the volume has no
//     room for it,
//   - deletes itself or moves itself onto the save path when done.
//
// Stream state. Like a standard stream the object has a failed state: a
// write that fails, a seek to an invalid position and a read that meets the
// end of the file before the requested count put it there. While failed,
// Write and Read do nothing and fail and Seek does not move, so bytes are
// never written at a position other than the one asked for; ClearState (or
// a new Open) makes the stream usable again.
//
// Results are the component's small integers: booleans are TRUE (1) or
// FALSE (0). Operations on a closed object return their closed value (FALSE,
// 0 or -1) and do nothing. Nothing throws. One object belongs to one
// download; its operations never overlap and it takes no lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace lmvod {

class CLmDownloadFile {
public:
    // Stream flags; an open mode is a set of them. Every mode is a byte mode.
    enum : uint32_t {
        kOpenRead = 1,
        kOpenWrite = 2,
        kOpenTruncate = 4,
        kOpenAppend = 8,
    };
    // The modes in use.
    // Existing file for reading and writing at position 0, content kept;
    // fails when the file is missing.
    static constexpr uint32_t kModeReadWriteExisting = kOpenRead | kOpenWrite;
    // Creates the file, or empties an existing one, for writing.
    static constexpr uint32_t kModeWriteCreate = kOpenWrite | kOpenTruncate;
    // Creates the file, or empties an existing one, for reading and writing.
    static constexpr uint32_t kModeReadWriteCreate = kOpenRead | kOpenWrite | kOpenTruncate;

    enum SeekOrigin { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };

    CLmDownloadFile() = default;
    virtual ~CLmDownloadFile();
    CLmDownloadFile(const CLmDownloadFile&) = delete;
    CLmDownloadFile& operator=(const CLmDownloadFile&) = delete;

    // Closes any open file, creates the directories along path, opens path
    // with mode (a set of the kOpen* flags, mapped as a standard stream
    // maps them; a combination a stream rejects fails), stores path, and
    // logs "CLmDownloadFile::Open %s bReturn:%d". Returns the open flag.
    // What is at path must be the component's own file (see the top):
    // otherwise the open fails, after "CLmDownloadFile::Open %s refused: "
    // and why, and nothing at path is created, emptied or changed.
    int Open(const std::string& path, uint32_t mode);

    // Opens path read-write keeping its content when a file or directory
    // exists there (a directory then fails to open), else creates it for
    // writing. Returns the open flag.
    virtual int Open(const std::string& path);

    // TRUE when a file was open (it is closed now), FALSE otherwise. A
    // failure of the close itself is not reported.
    int Close();

    // Move the shared file position to offset counted from origin. TRUE
    // whenever the file is open, whether or not the move succeeded (a move
    // to a negative position fails and puts the stream in its failed
    // state); FALSE when closed. Seek is meant for writes, SeekRead for
    // reads; both move the one position.
    int Seek(int64_t offset, SeekOrigin origin = kSeekBegin);
    int SeekRead(int64_t offset, SeekOrigin origin = kSeekBegin);

    // Writes length bytes at the position, flushed to the system before it
    // returns, and advances the position by the bytes written. TRUE when all
    // of them were written; FALSE after any failure (the stream is then in
    // its failed state), on a failed stream, or when closed. A length of 0
    // writes nothing and succeeds on a usable stream.
    int Write(const void* bytes, int64_t length);

    // Reads up to length bytes at the position; returns the count read (0
    // when closed or failed). A count below length puts the stream in its
    // failed state.
    int64_t Read(void* buffer, int64_t length);

    // The position's low 32 bits (for log lines); -1 when closed.
    int32_t Tell() const;
    // The whole 64-bit position; -1 when closed.
    int64_t Tell64() const;

    // The file's length, low 32 bits; 0 when closed. The position is kept.
    int32_t GetLength() const;
    // The whole 64-bit length; 0 when closed.
    int64_t GetLength64() const;

    // Clears the failed state of an open stream. Returns 0 in every case.
    int ClearState();

    int IsOpen() const { return m_bOpen; }

    // Sets the open file's length (shrinking or extending); the position is
    // kept. TRUE/FALSE; FALSE when closed. Used by the resume record to cut
    // the file after the last record it wrote.
    int SetLength(int64_t length);

    // Sizes the data file in one step: when open, closes it, opens the file
    // at the stored path again read-write (creating it when it is gone, but
    // never through a link or onto anything but the component's own file,
    // and without making folders), empties it and reserves length bytes on
    // the volume (the new bytes read as zero; never a sparse file, so a
    // volume without room fails here). The object then stays open on it,
    // read-write at position 0. A failure to open logs "FullFile CreateFile
    // error errorcode:%d" with errno. On any failure the object is left
    // closed and the file empty (space already reserved is given back).
    // FALSE when closed, for a negative length, or on failure.
    int FullFile(int64_t length);

    // Deletes the file at the stored path (meant for a closed object).
    int Delete();

    // Renames the file at the stored path onto target, atomically replacing
    // any file there (meant for a closed object): a symbolic link at target
    // is replaced itself, never written through, and whatever was at target
    // stays untouched when the rename fails. The stored path is kept. Fails
    // when target is on another filesystem.
    int MoveTo(const std::string& target);

    // The save-path probe of a starting download: creates the directories
    // along path and, when nothing is there, an empty file at path itself.
    // It writes nothing, and never follows a link at path (a dangling link's
    // target is not created). Logs "CLmDownloadFile::Open %s bReturn:%d".
    // FALSE, with the refusal logged, when a symbolic link or anything but a
    // regular file is at path: a finished download would replace it. TRUE
    // otherwise, also when the open failed like any open (the final move
    // then tells).
    static int ProbeSavePath(const std::string& path);

    // TRUE when the stored path (its last component not followed) still
    // names the file that the last Open or FullFile opened, also after
    // Close; FALSE when another file or nothing has that name now, or when
    // no file was opened. A finished or failed download moves and deletes
    // only the files it made and still holds, never one that took their
    // names meanwhile.
    int NamesOwnFile() const;

    // The path of the last Open (empty when constructed).
    const std::string& GetPath() const { return m_strPath; }

    // Why the last Open, Write, FullFile or MoveTo that failed did so: the
    // system's errno (0 when none is known), and for an open, what was found
    // at the path when it was refused (platform::FileRefusal, kNone when the
    // open simply failed). Kept until the next failure.
    int GetLastError() const { return m_nLastError; }
    int GetLastRefusal() const { return m_nLastRefusal; }

    // Creates every directory along path: logs the path, then for every "/"
    // from the first to the last logs the text before it and creates a
    // directory of that name, ignoring the result. An empty prefix (the root
    // of an absolute path) is skipped; the file name after the last "/" is
    // never created. A directory still missing afterwards makes the open
    // fail.
    static void CreatePathDirectories(const std::string& path);

private:
    int m_fd = -1;
    std::string m_strPath;
    int m_bOpen = 0;
    bool m_bFailed = false;
    int m_nLastError = 0;
    int m_nLastRefusal = 0;
    // The file the last Open or FullFile opened (see NamesOwnFile).
    platform::FileIdentity m_identity;
    bool m_bIdentityKnown = false;
    // Notes a failure: errno as it is now, and the refusal of an open.
    void NoteFailure(int refusal = 0);
};

}  // namespace lmvod
