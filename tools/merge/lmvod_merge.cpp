// lmvod-merge: joins the segment files of a title, already on disk, into one
// MP4 file with the component's own head merge.
//
//   lmvod-merge -o OUT SEG0 SEG1 ...
//
// Every segment is a standalone MP4 file whose head (moov) comes before its
// media data. The tool streams each segment's head into a CLmMp4Head in
// pieces of at most 2048 bytes, exactly as a head request receives it, until
// the head check passes; merges every later head into segment 0's; then
// writes the merged head at offset 0 and each segment's media bytes at the
// place the merged head's chunk offsets expect them. The output is written to
// OUT.part and renamed to OUT only when complete, so a failure never leaves a
// partial file at OUT.
//
// Exit status: 0 on success, 1 when an input or the output fails (with a
// message on standard error), 2 on a usage error.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "merge_host.h"
#include "mp4/mp4_head.h"
#include "platform/file_system.h"

namespace {

namespace fs = lmvod::platform;

constexpr int64_t kPieceSize = 2048;              // what one network receive delivers at most
constexpr int64_t kCopyBlock = 1 << 20;           // media bytes are copied in 1 MiB blocks
constexpr uint64_t kSegmentLimit = 0x100000000ULL;  // a segment's size is told to the head in 32 bits

// gnu_printf: the C99 formats on both homes (MinGW-w64's printf is the C99 one here).
[[gnu::format(gnu_printf, 1, 2)]] void Fail(const char* fmt, ...) {
    std::fputs("lmvod-merge: ", stderr);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// A file of the platform layer, closed when it goes.
class File {
public:
    File() = default;
    explicit File(int fd) : m_fd(fd) {}
    ~File() { Reset(-1); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int Get() const { return m_fd; }
    void Reset(int fd) {
        if (m_fd >= 0) fs::CloseFileDescriptor(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct Segment {
    std::string path;
    uint64_t headSize = 0;  // Hj: first media byte
    uint64_t fileSize = 0;  // Sj
};

// Reads up to n bytes at offset; returns the count read (short only at the
// end of the file) or -1 with errno set.
int64_t ReadAt(int fd, void* buffer, int64_t n, int64_t offset) {
    if (fs::SeekFile(fd, offset, SEEK_SET) < 0) return -1;
    return fs::ReadFully(fd, buffer, n);
}

bool WriteAt(int fd, const void* buffer, int64_t n, int64_t offset) {
    return fs::SeekFile(fd, offset, SEEK_SET) >= 0 && fs::WriteFully(fd, buffer, n) == n;
}

// Opens a segment for reading and returns its size, or -1 after a message.
int64_t OpenSegment(const std::string& path, File& file) {
    const int fd = fs::OpenFileDescriptor(path, O_RDONLY);
    if (fd < 0) {
        Fail("%s: cannot open: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    file.Reset(fd);
    if (!fs::IsRegularFile(fd)) {
        Fail("%s: not a regular file", path.c_str());
        return -1;
    }
    const int64_t size = fs::GetFileLength(fd);
    if (size < 0) {
        Fail("%s: cannot read its size: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (static_cast<uint64_t>(size) >= kSegmentLimit) {
        Fail("%s: %" PRId64 " bytes; segments must stay below 4 GiB", path.c_str(), size);
        return -1;
    }
    return size;
}

// Streams the head of one segment into a fresh head object, piece by piece,
// until its check passes. Returns null after a message.
std::unique_ptr<lmvod::CLmMp4Head> ReadSegmentHead(Segment& seg) {
    File file;
    const int64_t size = OpenSegment(seg.path, file);
    if (size < 0) return nullptr;
    auto head = std::make_unique<lmvod::CLmMp4Head>();
    head->SetWritePosition(0);
    char piece[kPieceSize];
    int64_t received = 0;
    for (;;) {
        const int64_t n = ReadAt(file.Get(), piece, kPieceSize, received);
        if (n < 0) {
            Fail("%s: read error at byte %" PRId64 ": %s", seg.path.c_str(), received,
                 std::strerror(errno));
            return nullptr;
        }
        if (n == 0) {
            const std::string& why = head->GetLastError();
            Fail("%s: not an MP4 segment with its head first: no complete ftyp, moov and mdat "
                 "header in its %" PRId64 " bytes%s%s",
                 seg.path.c_str(), received, why.empty() ? "" : ": ", why.c_str());
            return nullptr;
        }
        if (!head->AppendHeadData(piece, static_cast<int32_t>(n))) {
            Fail("%s: head does not fit the %" PRId64 "-byte head buffer (at byte %" PRId64 ")",
                 seg.path.c_str(), lmvod::CLmMp4Head::kMaxStreamSize, received);
            return nullptr;
        }
        received += n;
        if (head->CheckMp4Head()) break;
    }
    head->SetFileSize(static_cast<uint32_t>(size));
    seg.fileSize = static_cast<uint64_t>(size);
    seg.headSize = head->GetHeadSize();
    if (seg.headSize == 0 || seg.headSize > seg.fileSize) {
        Fail("%s: head size %" PRIu64 " does not fit the file's %" PRIu64 " bytes",
             seg.path.c_str(), seg.headSize, seg.fileSize);
        return nullptr;
    }
    return head;
}

// Copies one segment's media bytes [H, S) to offset 'at' of the output.
// Holes are skipped: the output is made empty and sized at the end, so they
// read as the same zeros there.
bool CopyMedia(const Segment& seg, int out, const std::string& outPath, uint64_t at,
               std::vector<char>& block) {
    File file;
    const int64_t size = OpenSegment(seg.path, file);
    if (size < 0) return false;
    if (static_cast<uint64_t>(size) != seg.fileSize) {
        Fail("%s: changed while merging (%" PRIu64 " bytes, now %" PRId64 ")", seg.path.c_str(),
             seg.fileSize, size);
        return false;
    }
    uint64_t pos = seg.headSize;
    uint64_t runEnd = pos;
    bool data = true;
    while (pos < seg.fileSize) {
        if (pos == runEnd) {
            runEnd = static_cast<uint64_t>(fs::DataRunEnd(file.Get(), static_cast<int64_t>(pos),
                                                         static_cast<int64_t>(seg.fileSize), &data));
            if (!data) {
                at += runEnd - pos;
                pos = runEnd;
                continue;
            }
        }
        const int64_t want = static_cast<int64_t>(
            std::min<uint64_t>(static_cast<uint64_t>(kCopyBlock), runEnd - pos));
        const int64_t n = ReadAt(file.Get(), block.data(), want, static_cast<int64_t>(pos));
        if (n != want) {
            Fail("%s: cannot read media bytes at %" PRIu64 ": %s", seg.path.c_str(), pos,
                 n < 0 ? std::strerror(errno) : "file ended early");
            return false;
        }
        if (!WriteAt(out, block.data(), n, static_cast<int64_t>(at))) {
            Fail("%s: write error: %s", outPath.c_str(), std::strerror(errno));
            return false;
        }
        pos += static_cast<uint64_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// Writes the merged head and every segment's media bytes to partPath.
bool WriteOutput(const std::string& partPath, lmvod::CLmMp4Head& merged,
                 const std::vector<Segment>& segments) {
    const uint64_t headSize = merged.GetHeadSize();
    uint64_t fileSize = headSize;
    for (const Segment& seg : segments) fileSize += seg.fileSize - seg.headSize;
    if (merged.GetFileSize() != fileSize) {
        Fail("the merged head describes a %" PRIu64 "-byte file, the segments make %" PRIu64
             " bytes; nothing written",
             merged.GetFileSize(), fileSize);
        return false;
    }
    if (!merged.BuildHead()) {
        Fail("cannot serialise the merged head: %s", merged.GetLastError().c_str());
        return false;
    }
    std::vector<char> head(headSize);
    if (!merged.ReadHead(head.data(), static_cast<int64_t>(headSize))) {
        Fail("cannot read back the %" PRIu64 "-byte merged head", headSize);
        return false;
    }

    // A fresh file: whatever stands at the name is removed first (a link only
    // as a link), so nothing planted there is written through.
    if (!fs::RemoveFile(partPath) && errno != ENOENT) {
        Fail("%s: cannot remove: %s", partPath.c_str(), std::strerror(errno));
        return false;
    }
    fs::FileRefusal refusal = fs::FileRefusal::kNone;
    const int fd = fs::OpenOwnFile(partPath, O_WRONLY | O_CREAT | O_EXCL, true, &refusal);
    if (fd < 0) {
        Fail("%s: cannot create: %s", partPath.c_str(),
             refusal != fs::FileRefusal::kNone ? fs::FileRefusalText(refusal) : std::strerror(errno));
        return false;
    }
    File out(fd);
    if (!WriteAt(fd, head.data(), static_cast<int64_t>(headSize), 0)) {
        Fail("%s: write error: %s", partPath.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<char> block(static_cast<size_t>(kCopyBlock));
    uint64_t at = headSize;
    for (const Segment& seg : segments) {
        if (!CopyMedia(seg, fd, partPath, at, block)) return false;
        at += seg.fileSize - seg.headSize;
    }
    if (!fs::SetFileLength(fd, static_cast<int64_t>(fileSize))) {
        Fail("%s: cannot size to %" PRIu64 " bytes: %s", partPath.c_str(), fileSize, std::strerror(errno));
        return false;
    }
    if (!fs::FlushFile(fd)) {
        Fail("%s: write error: %s", partPath.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Usage(FILE* to) {
    std::fputs(
        "usage: lmvod-merge -o OUT SEG0 [SEG1 ...]\n"
        "Joins the segment files of one title (standalone MP4 files, head first, in play\n"
        "order) into one MP4 file OUT: the merged head, then every segment's media bytes.\n",
        to);
}

int Run(const std::vector<std::string>& args) {
    std::string outPath;
    std::vector<Segment> segments;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options && (arg == "-h" || arg == "--help")) {
            Usage(stdout);
            return 0;
        }
        if (options && arg == "-o") {
            if (i + 1 >= args.size()) {
                Fail("-o needs a file name");
                Usage(stderr);
                return 2;
            }
            outPath = args[++i];
        } else if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-') {
            Fail("unknown option %s", arg.c_str());
            Usage(stderr);
            return 2;
        } else {
            segments.push_back(Segment{arg, 0, 0});
        }
    }
    if (outPath.empty() || segments.empty()) {
        Fail("%s", outPath.empty() ? "no output file (-o OUT)" : "no segment files");
        Usage(stderr);
        return 2;
    }
    const std::string partPath = outPath + ".part";

    std::unique_ptr<lmvod::CLmMp4Head> merged = ReadSegmentHead(segments[0]);
    if (!merged) return 1;
    for (size_t k = 1; k < segments.size(); ++k) {
        std::unique_ptr<lmvod::CLmMp4Head> head = ReadSegmentHead(segments[k]);
        if (!head) return 1;
        if (!merged->MergeSegment(head.get())) {
            const std::string& why = merged->GetLastError();
            Fail("%s: merge refused (segment %zu): %s", segments[k].path.c_str(), k,
                 why.empty() ? "no reason given" : why.c_str());
            return 1;
        }
    }

    if (!lmvod::merge::host::RemoveOnInterrupt(partPath)) {
        Fail("%s: output path too long", outPath.c_str());
        return 1;
    }
    if (!WriteOutput(partPath, *merged, segments)) {
        fs::RemoveFile(partPath);
        return 1;
    }
    if (!fs::RenameFile(partPath, outPath)) {
        Fail("cannot rename %s to %s: %s", partPath.c_str(), outPath.c_str(), std::strerror(errno));
        fs::RemoveFile(partPath);
        return 1;
    }
    std::printf("lmvod-merge: %zu segment(s) -> %s (head %" PRIu64 " bytes, %" PRIu64 " bytes)\n",
                segments.size(), outPath.c_str(), merged->GetHeadSize(), merged->GetFileSize());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(lmvod::merge::host::Arguments(argc, argv));
    } catch (const std::exception& e) {
        Fail("%s", e.what());
    } catch (...) {
        Fail("unexpected failure");
    }
    return 1;
}
