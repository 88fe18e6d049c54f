// CLmSavePathLock: one download per save path. Two downloads into one save
// path would share the partial file and the resume record, and the second
// would delete or replace the first one's finished file; so a download holds
// this lock from its worker's start to its end, and a start that finds the
// save path in use refuses before it opens, sizes or deletes any file there.
//
// The lock is an advisory write lock on the whole resume record
// "<save>.lmd.cfg", taken through a descriptor of the lock's own. It is an
// open-file-description lock, so two descriptors of one process exclude each
// other as two processes do, and the record object's own opening, closing
// (Abort closes it from the host thread) and in-place saves never release
// it. The record is the file locked because it belongs to the save path and
// nothing replaces it by a rename; no file is added beside the download.
//
// A process-wide table of the records held adds two things: downloads of one
// process exclude each other even on a filesystem whose locks only work
// between processes, and a worker that was abandoned (platform/threads.h: it
// can no longer touch a file) does not keep its save path for ever: the next
// start takes its lock over, and the abandoned worker's Release then does
// nothing.
//
// A save path also must not be another running download's side file, nor
// have a side file that is another running download's save path: one
// download's move would take the other's file, or its record delete remove
// it. So once its record is locked, Lock looks at the records of every
// download such a clash would involve ("<save>.lmd" as a save path has the
// record "<save>.lmd.lmd.cfg", and so on) and refuses when one of them is
// held. Every download locks its own record before it looks at the others',
// so of two that start at once at least one sees the other. The names are
// made from the save path's last part only, and the locks belong to the
// files, not to their names: any spelling of the folder ("./", "..", a link
// to it) reaches the same records.
//
// The record may be deleted while locked (a finished download, a discarded
// plan): whoever deletes it holds the lock, and a start that locked the
// deleted file finds that the name no longer leads to it and tries again.
//
// One object belongs to one worker; Lock and Release run on that worker.
#pragma once

#include <cstdint>
#include <string>

namespace lmvod {

class CLmSavePathLock {
public:
    enum Result {
        kLocked,   // this object holds the save path now
        kInUse,    // another download holds it; nothing was changed
        kRefused,  // the record cannot be opened (logged): a link, a folder,
                   // no rights, no folder for it
        kClash,    // the save path is a side file of another running
                   // download, or its side file is one's save path
                   // (DescribeClash); a record made by this Lock is removed
                   // again, nothing else was changed
    };

    // Why the last Lock was kClash, for the stop detail of a download into
    // savePath.
    std::string DescribeClash(const std::string& savePath) const;

    // TRUE while this object holds the lock and recordPath (its last
    // component not followed) names the locked record.
    int NamesLockedRecord(const std::string& recordPath) const;

    CLmSavePathLock() = default;
    ~CLmSavePathLock() { Release(); }
    CLmSavePathLock(const CLmSavePathLock&) = delete;
    CLmSavePathLock& operator=(const CLmSavePathLock&) = delete;

    // Creates the folders along recordPath ("<save>.lmd.cfg") and the record
    // itself when it is missing (empty), never through a link at its name
    // (see platform::OpenOwnFile), and locks it without waiting; then looks
    // for a clash with another download's save path (see the top).
    Result Lock(const std::string& recordPath);
    // Why the last Lock was kRefused: errno (0 when none is known) and what
    // was found at the name (platform::FileRefusal; kNone when the open
    // simply failed).
    int GetLastError() const { return m_nLastError; }
    int GetLastRefusal() const { return m_nLastRefusal; }

    // The length of the locked record; -1 when not locked.
    int64_t RecordLength() const;

    // Empties the locked record (a record without its data file is worth
    // nothing, but deleting it would give up the lock). TRUE/FALSE.
    int EmptyRecord();

    // Lets the save path go; nothing when not locked, or when the lock was
    // taken over after this worker was abandoned.
    void Release();

    bool IsLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;  // the registry's descriptor while locked (not owned here)
    uint64_t m_token = 0;
    uint64_t m_device = 0;
    uint64_t m_inode = 0;
    int m_nLastError = 0;
    int m_nLastRefusal = 0;
    int m_nClash = 0;           // which clash the last kClash was
    std::string m_strClashWith;  // the other download's record
};

}  // namespace lmvod
