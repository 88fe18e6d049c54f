// A parsed MP4 head: the top-level atoms of a file in file order, up to and
// including the header of its first mdat atom.
//
// Reading rules (all reads bounds-checked; anything else refuses the head):
// - an atom header is 8 bytes (32-bit size, type) or, with size 1, 16 bytes
//   (64-bit size after the type); a size of 0 (but for the mdat), a size
//   below its header, or a 64-bit size below 16 is refused;
// - every atom before the mdat must lie inside the bytes given;
// - the first top-level mdat atom becomes a header-only media data atom,
//   whatever its declared size (0, running to the end of the file, included)
//   and whether or not its payload is there, and reading stops right after
//   its header;
// - the atoms of the type table in mp4_file.cpp are read as containers or as
//   the classes of mp4_atoms.h (entry counts that do not fit the atom are
//   refused); every other atom is kept byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4/mp4_atoms.h"

namespace lmvod {

// The movie: the moov atom with its header and tracks.
class CLmMp4Movie {
public:
    explicit CLmMp4Movie(CLmMp4ContainerAtom* moov) : m_pMoov(moov) {}
    CLmMp4ContainerAtom* GetMoovAtom() const { return m_pMoov; }
    // moov/mvhd, or null.
    CLmMp4TimedHeaderAtom* GetHeader() const;
    // The trak atoms of the moov, in order.
    std::vector<CLmMp4ContainerAtom*> GetTracks() const;

private:
    CLmMp4ContainerAtom* m_pMoov;
};

class CLmMp4File {
public:
    // Parses the head at the start of data[0, size). Null (and the reason in
    // *error, when given) unless an mdat header was reached with every atom
    // before it well formed. The file may still lack ftyp or moov.
    static std::unique_ptr<CLmMp4File> Parse(const uint8_t* data, uint64_t size, std::string* error);

    // The cheap walk over top-level atom headers that Parse does first: the
    // offset of the first mdat header when every atom before it has a sound
    // header and lies inside data[0, size), else -1. Parse fails whenever
    // this returns -1. With walked, the walk starts at *walked (the end of
    // atoms an earlier walk over the same bytes found complete) and leaves
    // there the end of the last complete atom it passed, so that a head
    // arriving in pieces is walked once in all.
    static int64_t FindMediaDataHeader(const uint8_t* data, uint64_t size, uint64_t* walked = nullptr);

    const std::vector<std::unique_ptr<CLmMp4Atom>>& GetTopLevelAtoms() const { return m_Atoms; }
    CLmMp4Movie* GetMovie() const { return m_pMovie.get(); }
    CLmMp4Atom* GetFileType() const { return m_pFileType; }
    CLmMp4MediaDataAtom* GetMediaData() const { return m_pMediaData; }

private:
    std::vector<std::unique_ptr<CLmMp4Atom>> m_Atoms;
    std::unique_ptr<CLmMp4Movie> m_pMovie;
    CLmMp4Atom* m_pFileType = nullptr;
    CLmMp4MediaDataAtom* m_pMediaData = nullptr;
};

// Reads one atom whose header starts at data[0] and which must lie wholly in
// data[0, size) (container children included). Exposed for tests.
std::unique_ptr<CLmMp4Atom> ReadMp4Atom(const uint8_t* data, uint64_t size, std::string* error);

}  // namespace lmvod
