// One MP4 head in memory: the head of one segment file while it arrives, and,
// for segment 0, the merged head of the whole output file.
//
// A segment file is a complete MP4 file whose head (every top-level atom
// before the media data, then the header of the mdat atom) comes first:
//
//   segment file j:  [ftyp][moov][free...][mdat header | media bytes ...]
//                    0 ........................ Hj ..................... Sj
//
// Hj is the head size (offset of the first media byte), Sj the file size. The
// media bytes of the segment are bytes [Hj, Sj) of the file, Sj - Hj of them.
//
// Streaming a head in (what a head request or an offline tool does):
//
//   CLmMp4Head head;
//   head.SetWritePosition(0);                  // when the body begins
//   while (more bytes) {
//       head.AppendHeadData(piece, n);         // any piece size, in order
//       if (head.CheckMp4Head()) break;        // 1 once ftyp, moov and the
//   }                                          //   mdat header have arrived
//   head.SetFileSize(total length of the segment file);   // low 32 bits
//   head.GetHeadSize();                        // Hj; media bytes follow it
//
// CheckMp4Head is cheap while it cannot pass yet (it walks the top-level atom
// headers only); the full parse runs once an mdat header has arrived. Bytes
// after the mdat header in a piece are ignored by the head. Do not call
// CheckMp4Head again once it returned 1.
//
// Merging (the head of segment 0 is the destination D):
//
//   D.MergeSegment(&head1); destroy head1;  D.MergeSegment(&head2); ...
//
// Each source must have passed CheckMp4Head and had SetFileSize called.
// After each successful merge D's GetHeadSize() is H, the size of the merged
// head, and D's GetFileSize() is the size of the whole output file so far:
// H + sum over merged segments j of (Sj - Hj). Every chunk offset in D then
// points into the output file, laid out as
//
//   offset 0                          the merged head (BuildHead/ReadHead),
//                                     ending with the mdat header
//   H                                 media bytes of segment 0 (bytes H0..S0
//                                     of segment file 0)
//   H + (S0 - H0)                     media bytes of segment 1
//   H + sum_{j<k} (Sj - Hj)           media bytes of segment k
//
// H changes with every merge, so place the media bytes only after the last
// merge, using the final H of D and the Hj, Sj read from each segment's own
// head before its merge (segment 0's from D before the first merge).
//
// A merge that fails returns 0 and leaves D exactly as it was (every
// precondition is checked before anything changes); GetLastError() then says
// why. A caller must not write a head after a failed merge of a segment it
// still intends to include.
//
// Writing the merged head:
//
//   if (D.BuildHead()) {
//       std::vector<uint8_t> buf(D.GetHeadSize());
//       D.ReadHead(buf.data(), buf.size());   // exactly the first H bytes of
//   }                                          //   the output file
//
// Limits: every segment stays below 4 GiB (its size is set in 32 bits); the
// output may be larger: once it reaches 4 GiB every track's chunk offsets
// become 64-bit (co64) and the mdat header takes its 64-bit form. A merge is
// refused when the merged head would pass 64 MiB, the most the head stream
// accepts.
//
// The object is not thread-safe; one thread uses it at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lmvod {

class CLmMp4File;
class CLmMp4Movie;
class CLmMp4Atom;
class CLmMp4ContainerAtom;
class CLmMp4MediaDataAtom;
class CLmMp4ChunkOffsetAtom;
class CLmMemoryByteStream;

class CLmMp4Head {
public:
    // Initial size of the head stream and the output stream: 4 MiB, zero-filled.
    static constexpr int64_t kInitialStreamSize = 4194304;
    // Largest number of bytes either stream accepts: 64 MiB.
    static constexpr int64_t kMaxStreamSize = 67108864;

    CLmMp4Head();
    virtual ~CLmMp4Head();
    CLmMp4Head(const CLmMp4Head&) = delete;
    CLmMp4Head& operator=(const CLmMp4Head&) = delete;

    // Offset in the head stream at which the next AppendHeadData writes.
    void SetWritePosition(int64_t offset);

    // Writes n bytes at the write position and advances it by n: 1. When the
    // stream refuses the write (beyond 64 MiB, negative n or position, null
    // data with n > 0) returns 0 and leaves the position unchanged.
    int AppendHeadData(const void* data, int32_t n);

    // 1 when the bytes received so far hold a complete head: an ftyp atom, a
    // moov atom and the header of an mdat atom among the top-level atoms,
    // every atom before the mdat complete and well formed. Then head size and
    // media data header size are known. 0 otherwise (the head is incomplete
    // or malformed); nothing of a failed check is kept.
    int CheckMp4Head();

    // File size = size (the segment file's total length; upper half zero).
    void SetFileSize(uint32_t size);

    // Bytes from the start of the file to the first media byte (all top-level
    // atoms before the media data plus the mdat header). Valid after
    // CheckMp4Head returned 1; after merges, the merged head's size.
    uint64_t GetHeadSize() const;

    // The segment file's size; after merges, the whole output file's size.
    uint64_t GetFileSize() const;

    // 8, or 16 when the mdat atom uses the 64-bit size form; 0 before a
    // successful check.
    uint32_t GetMediaDataHeaderSize() const;

    // Result of the last CheckMp4Head (1 or 0).
    int IsHeadValid() const;

    // Sum over the top-level atoms of their sizes, with the mdat counting
    // only its header. 0 when no head is parsed.
    uint32_t ComputeHeadSize() const;

    // Drops the parsed head (file, movie, file type and media data).
    void ReleaseFile();

    // Serialises the head into the output stream: 1, or 0 when the head never
    // passed the check. The first GetHeadSize() bytes of the output stream are
    // the head as it goes to offset 0 of the file.
    int BuildHead();

    // Copies the first n bytes of the output stream into buffer: 1 when all n
    // bytes were read; 0 before BuildHead, for n < 0, or n beyond the stream.
    int ReadHead(void* buffer, int64_t n);

    // The checks that a merge makes of a segment head, for a head that is
    // used on its own (segment 0, which no merge checks as a source; above
    // all the only segment of a title): the head passed CheckMp4Head, its
    // file size is not below its head size, it is not fragmented, its movie
    // has a header with a timescale, and every track has tkhd, mdhd (with a
    // timescale) and stbl with consistent sample tables whose chunks all lie
    // within the media bytes [head size, file size). Call after SetFileSize.
    // 1, or 0 with the reason in GetLastError(); nothing changes either way.
    int CheckSegment();

    // Appends the sample tables of source (a complete segment head with its
    // file size set) to this head, track by track, and moves every chunk
    // offset to the output layout above: 1. On any failure 0, and this head
    // is unchanged.
    int MergeSegment(CLmMp4Head* source);

    // One step of a merge: appends source track S's tables to this head's
    // track T (both trak atoms). Checks its preconditions first and returns 0
    // with nothing changed when one fails; else 1 with T's chunk offset atom
    // in *chunkOffsets. T's chunk offsets are then relative to the start of
    // the media bytes (the merged head size is not yet added, as MergeSegment
    // does after all tracks); head size, file size and mdat size are not
    // touched. Exposed for tests; MergeSegment runs the same checks for all
    // tracks before it changes any.
    int MergeTrack(CLmMp4Head* source, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom* S,
                   CLmMp4ChunkOffsetAtom** chunkOffsets);

    // The source track that the merge pairs with T (PairTracks): 1 with it
    // in *S, else 0 (also when the pairing as a whole is refused).
    int FindMatchingTrack(CLmMp4Head* source, CLmMp4ContainerAtom* T, CLmMp4ContainerAtom** S);

    // The one track pairing that MergeSegment and every check use: for each
    // track of this head's movie, in order, its source track in *pairs.
    // Tracks pair when they are of one kind (HasSameSampleDescriptions) and
    // language (mdhd) and their decoders are set up alike
    // (HasSameDecoderSetup); among several
    // such source tracks the one with the same track ID, else the only one.
    // 0 with the reason in *error when a track has no partner, the choice is
    // ambiguous, or a source track with samples would be left out.
    int PairTracks(CLmMp4Head* source, std::vector<CLmMp4ContainerAtom*>* pairs, std::string* error);

    // 1 when both trak atoms have mdia/minf/stbl/stsd with the same number of
    // sample descriptions, and for every index both descriptions have the
    // same type (track handler) and format (sample entry code).
    static int HasSameSampleDescriptions(CLmMp4ContainerAtom* a, CLmMp4ContainerAtom* b);

    // 1 when every sample description of both tracks sets a decoder up the
    // same way: codec configuration, picture size, channel count, sample
    // size and rate (mp4_codec_setup.h); bitrates may differ.
    static int HasSameDecoderSetup(CLmMp4ContainerAtom* a, CLmMp4ContainerAtom* b);

    // Why the last MergeSegment or CheckMp4Head failed (empty after success).
    const std::string& GetLastError() const;

    // The parsed head, for tools and tests (null before a successful check).
    CLmMp4File* GetFile() const { return m_pFile.get(); }
    CLmMp4Movie* GetMovie() const { return m_pMovie; }

private:
    // MergeSegment (onlyT null) or MergeTrack (one pair).
    int Merge(CLmMp4Head* source, CLmMp4ContainerAtom* onlyT, CLmMp4ContainerAtom* onlyS,
              CLmMp4ChunkOffsetAtom** chunkOffsets);

public:
    // What the destination keeps about one of its tracks between merges, so
    // that a merge costs the source's tables, not the growing merged ones.
    struct TrackTally {
        CLmMp4ContainerAtom* trak = nullptr;
        uint64_t nMediaEnd = 0;  // sum of the track's sample durations
        // Samples covered by each sbgp atom of the track.
        std::map<const void*, uint64_t> groupCovered;
        // The track's own tables were checked (at its first merge); after
        // that they are what merges made of checked tables.
        bool bChecked = false;
    };

private:
    // Fields in the order the head keeps them.
    std::unique_ptr<CLmMp4File> m_pFile;
    CLmMp4Movie* m_pMovie = nullptr;            // owned by m_pFile
    CLmMp4Atom* m_pFileType = nullptr;          // owned by m_pFile
    CLmMp4MediaDataAtom* m_pMediaData = nullptr;  // owned by m_pFile
    std::unique_ptr<CLmMemoryByteStream> m_pHeadStream;
    std::unique_ptr<CLmMemoryByteStream> m_pOutputStream;
    int32_t m_bHeadValid = 0;
    uint64_t m_nHeadSize = 0;
    uint32_t m_nMediaDataHeaderSize = 0;
    uint64_t m_nFileSize = 0;
    uint64_t m_nMediaSizeBeforeMerge = 0;
    int64_t m_nWritePosition = 0;

    std::string m_strLastError;
    // A failed full parse reads only the bytes before the end of the mdat
    // header it found; while no write lands there, parsing again would fail
    // the same way, so the check skips it.
    int64_t m_nFailedParseEnd = 0;                 // 0: no failed parse to remember
    int64_t m_nLowestWriteSinceCheck = INT64_MAX;  // lowest offset written since then
    // End of the top-level atoms that earlier checks found complete: the
    // next check walks on from there unless a write landed below it.
    uint64_t m_nWalkedEnd = 0;
    // Per destination track, what a merge would otherwise recount from the
    // whole merged table every time (see mp4_merge.cpp).
    std::vector<std::unique_ptr<TrackTally>> m_TrackTallies;
    TrackTally* GetTally(CLmMp4ContainerAtom* trak);
};

}  // namespace lmvod
