// MP4 head costs.
//
// BM_HeadCheckIn2KiBPieces: a ~5 MB head (a 2-hour title in one file)
// received in 2 KiB pieces with CheckMp4Head after every piece, as the head
// request does, against one full parse of the same bytes. Counter
// "pieces_vs_one_parse" is the ratio of the two times; "pieces" is how many
// checks ran (what the ratio would be if every check parsed everything).
// Times are CPU times of the benchmark thread.
//
// BM_MergeSegments/N: a 2-hour title cut into N segments; every segment head
// is streamed into a CLmMp4Head, merged into segment 0's, and the merged
// head is serialised (BuildHead + ReadHead). Counters: "merged_head_MB",
// "peak_heap_MB" (the largest heap in use during the phase above what was in
// use before it, counted by this program's allocator) and "maxrss_MB".
//
// Heads shaped to find work that grows faster than the head, each at three
// sizes doubling; "ns_per_item" stays flat when the cost is linear, and
// "vs_smallest" is the time per item against the smallest size (1.0 = linear;
// quadratic work would show 2 and 4):
//   BM_CheckManyChildren/N   one container (moov) with N children, one check
//   BM_CheckManyTopLevel/N   N top-level atoms before the mdat, received in
//                            2 KiB pieces with a check after each
//   BM_MergeManyGroups/N     a track with N sample groups (sbgp), merged
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../tests/mp4/synthetic_mp4.h"
#include "mp4/mp4_head.h"

// ---------------------------------------------------------------------------
// Heap accounting: every allocation of the process passes through here.

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t k);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t n);
}

namespace {

std::atomic<int64_t> g_nHeapInUse{0};
std::atomic<int64_t> g_nHeapPeak{0};

void Account(int64_t delta) {
    const int64_t now = g_nHeapInUse.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = g_nHeapPeak.load(std::memory_order_relaxed);
    while (now > peak && !g_nHeapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

int64_t UsableSize(void* p) { return p != nullptr ? static_cast<int64_t>(malloc_usable_size(p)) : 0; }

}  // namespace

extern "C" {
void* malloc(size_t n) {
    void* p = __libc_malloc(n);
    Account(UsableSize(p));
    return p;
}
void* calloc(size_t n, size_t k) {
    void* p = __libc_calloc(n, k);
    Account(UsableSize(p));
    return p;
}
void* realloc(void* p, size_t n) {
    const int64_t before = UsableSize(p);
    void* q = __libc_realloc(p, n);
    if (q != nullptr) {
        Account(UsableSize(q) - before);
    } else if (n == 0) {
        Account(-before);
    }
    return q;
}
void free(void* p) {
    Account(-UsableSize(p));
    __libc_free(p);
}
void* memalign(size_t alignment, size_t n) {
    void* p = __libc_memalign(alignment, n);
    Account(UsableSize(p));
    return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
    *out = memalign(alignment, n);
    return *out != nullptr ? 0 : 12;
}
}

namespace {

using namespace lmvod;
using namespace lmvod::testmp4;

constexpr uint32_t kTitleSeconds = 2 * 60 * 60;

// The heads of a 2-hour title (25 fps H.264-like video with B-frames, 44.1
// kHz AAC-like audio) cut into n segments; each entry is the head bytes and
// the segment's file size.
struct SegmentHead {
    std::vector<uint8_t> head;
    uint32_t nFileSize;
};

std::vector<SegmentHead> TitleHeads(uint32_t segments) {
    std::vector<SegmentHead> heads;
    const uint64_t videoTotal = uint64_t{kTitleSeconds} * 25;
    const uint64_t audioTotal = uint64_t{kTitleSeconds} * 44100 / 1024;
    uint64_t v = 0;
    uint64_t a = 0;
    for (uint32_t j = 0; j < segments; ++j) {
        const uint64_t vEnd = videoTotal * (j + 1) / segments;
        const uint64_t aEnd = audioTotal * (j + 1) / segments;
        Movie m;
        Track video = VideoTrack(static_cast<uint32_t>(vEnd - v), 50, v);
        for (size_t i = 0; i < video.sizes.size(); ++i)
            video.ctsOffsets.push_back(static_cast<int32_t>(((i + 1) % 3) * 512));
        video.sdtp.assign(video.sizes.size(), 0x18);
        video.nSamplesPerChunk = 2;
        video.edits = {{(vEnd - v) * 512 * 1000 / 12800, 1024}};
        Track audio = AudioTrack(static_cast<uint32_t>(aEnd - a), a);
        audio.nSamplesPerChunk = 1;
        audio.bRollGroup = true;
        // Cut from one encode: only segment 0 skips the encoder's priming.
        const int64_t priming = j == 0 ? 1024 : 0;
        audio.edits = {{((aEnd - a) * 1024 - static_cast<uint64_t>(priming)) * 1000 / 44100, priming}};
        m.tracks = {video, audio};
        v = vEnd;
        a = aEnd;
        size_t headSize = 0;
        uint64_t media = 0;
        SegmentHead s;
        s.head = BuildFile(m, &headSize, false, &media);
        s.nFileSize = static_cast<uint32_t>(headSize + media);
        heads.push_back(std::move(s));
    }
    return heads;
}

// CPU time of this thread: the ratio should not depend on other load.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Streams a head in 2 KiB pieces, checking after each; returns the number
// of checks.
int StreamHead(CLmMp4Head& head, const std::vector<uint8_t>& bytes) {
    head.SetWritePosition(0);
    int checks = 0;
    for (size_t at = 0; at < bytes.size(); at += 2048) {
        const size_t n = std::min<size_t>(2048, bytes.size() - at);
        head.AppendHeadData(bytes.data() + at, static_cast<int32_t>(n));
        ++checks;
        if (head.CheckMp4Head()) return checks;
    }
    return -checks;
}

void BM_HeadCheckIn2KiBPieces(benchmark::State& state) {
    const auto heads = TitleHeads(1);
    const auto& bytes = heads[0].head;
    double piecesSeconds = 0;
    double fullSeconds = 0;
    int checks = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        {
            CLmMp4Head head;
            checks = StreamHead(head, bytes);
            if (checks <= 0) state.SkipWithError("head did not pass");
        }
        const double t1 = ThreadSeconds();
        {
            CLmMp4Head head;
            head.AppendHeadData(bytes.data(), static_cast<int32_t>(bytes.size()));
            if (!head.CheckMp4Head()) state.SkipWithError("head did not pass");
        }
        const double t2 = ThreadSeconds();
        piecesSeconds += t1 - t0;
        fullSeconds += t2 - t1;
    }
    state.counters["head_MB"] = static_cast<double>(bytes.size()) / 1e6;
    state.counters["pieces"] = checks;
    state.counters["one_parse_ms"] = fullSeconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["pieces_vs_one_parse"] = piecesSeconds / fullSeconds;
}
BENCHMARK(BM_HeadCheckIn2KiBPieces)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MergeSegments(benchmark::State& state) {
    const auto heads = TitleHeads(static_cast<uint32_t>(state.range(0)));
    double peakMB = 0;
    double headMB = 0;
    for (auto _ : state) {
        const int64_t base = g_nHeapInUse.load();
        g_nHeapPeak.store(base);
        {
            CLmMp4Head dest;
            if (StreamHead(dest, heads[0].head) <= 0) state.SkipWithError("head 0 did not pass");
            dest.SetFileSize(heads[0].nFileSize);
            for (size_t j = 1; j < heads.size(); ++j) {
                CLmMp4Head source;
                if (StreamHead(source, heads[j].head) <= 0) state.SkipWithError("a head did not pass");
                source.SetFileSize(heads[j].nFileSize);
                if (!dest.MergeSegment(&source)) {
                    state.SkipWithError(dest.GetLastError().c_str());
                    break;
                }
            }
            if (!dest.BuildHead()) state.SkipWithError("BuildHead failed");
            std::vector<uint8_t> out(dest.GetHeadSize());
            if (!dest.ReadHead(out.data(), static_cast<int64_t>(out.size()))) state.SkipWithError("ReadHead failed");
            headMB = static_cast<double>(out.size()) / 1e6;
            benchmark::DoNotOptimize(out.data());
        }
        peakMB = static_cast<double>(g_nHeapPeak.load() - base) / 1e6;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["segments"] = static_cast<double>(heads.size());
    state.counters["merged_head_MB"] = headMB;
    state.counters["peak_heap_MB"] = peakMB;
    state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}
BENCHMARK(BM_MergeSegments)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

// A head of ftyp, moov (mvhd, then children free atoms of 8 bytes), then
// topLevel free atoms, then the mdat header.
std::vector<uint8_t> ShapedHead(uint32_t children, uint32_t topLevel) {
    Movie m;
    m.tracks.push_back(VideoTrack(10));
    size_t headSize = 0;
    std::vector<uint8_t> file = BuildFile(m, &headSize, false);
    // Split off the mdat header and the moov to insert atoms.
    std::vector<uint8_t> mdat(file.end() - 8, file.end());
    file.resize(file.size() - 8);
    const size_t moovAt = 24;  // after the ftyp written by BuildFile
    const uint32_t moovSize = (uint32_t{file[moovAt]} << 24) | (uint32_t{file[moovAt + 1]} << 16) |
                              (uint32_t{file[moovAt + 2]} << 8) | file[moovAt + 3];
    const std::vector<uint8_t> free = Box("free", {});
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<long>(moovAt + moovSize));
    const uint32_t grown = moovSize + 8 * children;
    out[moovAt] = static_cast<uint8_t>(grown >> 24);
    out[moovAt + 1] = static_cast<uint8_t>(grown >> 16);
    out[moovAt + 2] = static_cast<uint8_t>(grown >> 8);
    out[moovAt + 3] = static_cast<uint8_t>(grown);
    for (uint32_t i = 0; i < children; ++i) out.insert(out.end(), free.begin(), free.end());
    for (uint32_t i = 0; i < topLevel; ++i) out.insert(out.end(), free.begin(), free.end());
    // Chunk offsets were placed for the original head; the benchmark only checks.
    out.insert(out.end(), mdat.begin(), mdat.end());
    return out;
}

// Reports time per item and its ratio to the first size run.
void Report(benchmark::State& state, double seconds, double items) {
    static double smallest = 0;
    const double perItem = seconds * 1e9 / items / static_cast<double>(state.iterations());
    if (state.range(0) == state.range(1)) smallest = perItem;  // the smallest size marks itself
    state.counters["ns_per_item"] = perItem;
    state.counters["vs_smallest"] = smallest > 0 ? perItem / smallest : 0;
}

void BM_CheckManyChildren(benchmark::State& state) {
    const auto bytes = ShapedHead(static_cast<uint32_t>(state.range(0)), 0);
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        CLmMp4Head head;
        head.AppendHeadData(bytes.data(), static_cast<int32_t>(bytes.size()));
        if (!head.CheckMp4Head()) state.SkipWithError(head.GetLastError().c_str());
        seconds += ThreadSeconds() - t0;
    }
    state.counters["head_MB"] = static_cast<double>(bytes.size()) / 1e6;
    Report(state, seconds, static_cast<double>(state.range(0)));
}
BENCHMARK(BM_CheckManyChildren)->Args({50000, 50000})->Args({100000, 50000})->Args({200000, 50000})
    ->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CheckManyTopLevel(benchmark::State& state) {
    const auto bytes = ShapedHead(0, static_cast<uint32_t>(state.range(0)));
    double seconds = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        CLmMp4Head head;
        if (StreamHead(head, bytes) <= 0) state.SkipWithError(head.GetLastError().c_str());
        seconds += ThreadSeconds() - t0;
    }
    state.counters["head_MB"] = static_cast<double>(bytes.size()) / 1e6;
    Report(state, seconds, static_cast<double>(state.range(0)));
}
BENCHMARK(BM_CheckManyTopLevel)->Args({250000, 250000})->Args({500000, 250000})->Args({1000000, 250000})
    ->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MergeManyGroups(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> files;
    for (uint32_t j = 0; j < 2; ++j) {
        Movie m;
        m.tracks.push_back(AudioTrack(40, j * 40));
        m.tracks[0].nExtraGroups = static_cast<uint32_t>(state.range(0));
        files.push_back(BuildFile(m));
    }
    double seconds = 0;
    for (auto _ : state) {
        CLmMp4Head dest;
        CLmMp4Head source;
        dest.AppendHeadData(files[0].data(), static_cast<int32_t>(files[0].size()));
        source.AppendHeadData(files[1].data(), static_cast<int32_t>(files[1].size()));
        if (!dest.CheckMp4Head() || !source.CheckMp4Head()) state.SkipWithError("head did not pass");
        dest.SetFileSize(static_cast<uint32_t>(files[0].size()));
        source.SetFileSize(static_cast<uint32_t>(files[1].size()));
        const double t0 = ThreadSeconds();
        if (!dest.MergeSegment(&source)) state.SkipWithError(dest.GetLastError().c_str());
        seconds += ThreadSeconds() - t0;
    }
    Report(state, seconds, static_cast<double>(state.range(0)));
}
BENCHMARK(BM_MergeManyGroups)->Args({2000, 2000})->Args({4000, 2000})->Args({8000, 2000})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
