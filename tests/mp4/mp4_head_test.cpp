// The segment head: arrival in pieces, the head check, head size rules,
// serialisation, and refusal of malformed heads.
#include <gtest/gtest.h>

#include <vector>

#include "mp4/mp4_file.h"
#include "mp4/mp4_head.h"
#include "synthetic_mp4.h"

namespace lmvod {
namespace {

using namespace testmp4;

Movie SmallMovie() {
    Movie m;
    m.tracks.push_back(VideoTrack(30));
    m.tracks.push_back(AudioTrack(40));
    return m;
}

// Feeds bytes[0, n) in pieces of the given size, checking after each piece;
// returns the number of bytes fed when the check first passed (0 if never).
size_t FeedUntilValid(CLmMp4Head& head, const std::vector<uint8_t>& bytes, size_t n, size_t piece) {
    head.SetWritePosition(0);
    for (size_t at = 0; at < n; at += piece) {
        const size_t k = std::min(piece, n - at);
        EXPECT_EQ(head.AppendHeadData(bytes.data() + at, static_cast<int32_t>(k)), 1);
        if (head.CheckMp4Head()) return at + k;
    }
    return 0;
}

TEST(Mp4Head, PassesExactlyWhenTheMdatHeaderHasArrivedWhateverThePieceSize) {
    size_t headSize = 0;
    const auto file = BuildFile(SmallMovie(), &headSize);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{2048}, file.size()}) {
        SCOPED_TRACE(piece);
        CLmMp4Head head;
        const size_t fed = FeedUntilValid(head, file, file.size(), piece);
        ASSERT_NE(fed, 0u);
        // The check passes at the first piece that completes the mdat header.
        EXPECT_GE(fed, headSize);
        EXPECT_LT(fed - headSize, piece);
        EXPECT_EQ(head.GetHeadSize(), headSize);
        EXPECT_EQ(head.GetMediaDataHeaderSize(), 8u);
        EXPECT_EQ(head.IsHeadValid(), 1);
        head.SetFileSize(static_cast<uint32_t>(file.size()));
        EXPECT_EQ(head.GetFileSize() - head.GetHeadSize(), file.size() - headSize);
    }
}

TEST(Mp4Head, BytesEndingInsideMoovFailAndTheMdatHeaderMakesThemPass) {
    size_t headSize = 0;
    const auto file = BuildFile(SmallMovie(), &headSize);
    CLmMp4Head head;
    ASSERT_EQ(head.AppendHeadData(file.data(), static_cast<int32_t>(headSize - 20)), 1);
    EXPECT_EQ(head.CheckMp4Head(), 0);
    EXPECT_EQ(head.GetFile(), nullptr);
    ASSERT_EQ(head.AppendHeadData(file.data() + headSize - 20, 19), 1);  // one byte short
    EXPECT_EQ(head.CheckMp4Head(), 0);
    ASSERT_EQ(head.AppendHeadData(file.data() + headSize - 1, 1), 1);
    EXPECT_EQ(head.CheckMp4Head(), 1);
    EXPECT_EQ(head.GetHeadSize(), headSize);
}

TEST(Mp4Head, FreeAtomAndLargeMdatCountIntoTheHeadSize) {
    struct Case {
        bool bFree;
        bool bLarge;
        uint32_t nMdatHeader;
    };
    for (const Case c : {Case{true, false, 8}, Case{false, true, 16}, Case{true, true, 16}}) {
        Movie m = SmallMovie();
        m.bFreeBeforeMdat = c.bFree;
        m.bLargeMdat = c.bLarge;
        size_t headSize = 0;
        const auto file = BuildFile(m, &headSize);
        CLmMp4Head head;
        ASSERT_EQ(head.AppendHeadData(file.data(), static_cast<int32_t>(file.size())), 1);
        ASSERT_EQ(head.CheckMp4Head(), 1);
        EXPECT_EQ(head.GetMediaDataHeaderSize(), c.nMdatHeader);
        // Head size is the offset of the first media byte.
        EXPECT_EQ(head.GetHeadSize(), headSize);
    }
}

TEST(Mp4Head, MdatDeclaredFarBeyondTheReceivedBytesStillPasses) {
    size_t headSize = 0;
    auto file = BuildFile(SmallMovie(), &headSize);
    file.resize(headSize);
    // Declare 3.9 GB of media data.
    file[headSize - 8] = 0xE8;
    file[headSize - 7] = 0x00;
    file[headSize - 6] = 0x00;
    file[headSize - 5] = 0x00;
    CLmMp4Head head;
    ASSERT_EQ(head.AppendHeadData(file.data(), static_cast<int32_t>(file.size())), 1);
    EXPECT_EQ(head.CheckMp4Head(), 1);
    EXPECT_EQ(head.GetHeadSize(), headSize);
}

TEST(Mp4Head, MdatWithSizeZeroRunningToTheEndOfTheFilePasses) {
    // An mdat of size 0 extends to the end of the file; it is accepted like
    // any other declared size, written back as it was, and sized by a merge.
    size_t headSize = 0;
    auto file = BuildFile(SmallMovie(), &headSize);
    for (size_t i = headSize - 8; i < headSize - 4; ++i) file[i] = 0;
    CLmMp4Head head;
    EXPECT_EQ(FeedUntilValid(head, file, file.size(), 100), std::min(file.size(), (headSize + 99) / 100 * 100));
    EXPECT_EQ(head.GetHeadSize(), headSize);
    EXPECT_EQ(head.GetMediaDataHeaderSize(), 8u);
    ASSERT_EQ(head.BuildHead(), 1);
    std::vector<uint8_t> out(headSize);
    ASSERT_EQ(head.ReadHead(out.data(), static_cast<int64_t>(out.size())), 1);
    EXPECT_EQ(out, std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(headSize)));
    head.SetFileSize(static_cast<uint32_t>(file.size()));
    CLmMp4Head source;
    ASSERT_EQ(source.AppendHeadData(file.data(), static_cast<int32_t>(file.size())), 1);
    ASSERT_EQ(source.CheckMp4Head(), 1);
    source.SetFileSize(static_cast<uint32_t>(file.size()));
    ASSERT_EQ(head.MergeSegment(&source), 1) << head.GetLastError();
    ASSERT_EQ(head.BuildHead(), 1);
    const uint64_t h = head.GetHeadSize();
    out.resize(h);
    ASSERT_EQ(head.ReadHead(out.data(), static_cast<int64_t>(h)), 1);
    const uint32_t mdatSize = (uint32_t{out[h - 8]} << 24) | (uint32_t{out[h - 7]} << 16) |
                              (uint32_t{out[h - 6]} << 8) | out[h - 5];
    EXPECT_EQ(mdatSize, 8 + 2 * (file.size() - headSize));
}

TEST(Mp4Head, BuildHeadAndReadHeadGiveTheHeadBackByteForByte) {
    for (bool large : {false, true}) {
        Movie m = SmallMovie();
        m.bLargeMdat = large;
        m.bFreeBeforeMdat = true;
        m.tracks[0].ctsOffsets.assign(30, 1024);
        m.tracks[0].edits = {{1000, 1024}};
        m.tracks[0].sdtp.assign(30, 0x20);
        m.tracks[1].bRollGroup = true;
        size_t headSize = 0;
        const auto file = BuildFile(m, &headSize);
        CLmMp4Head head;
        EXPECT_EQ(head.BuildHead(), 0);  // not checked yet
        std::vector<uint8_t> out(headSize);
        EXPECT_EQ(head.ReadHead(out.data(), static_cast<int64_t>(out.size())), 0);
        ASSERT_EQ(head.AppendHeadData(file.data(), static_cast<int32_t>(file.size())), 1);
        ASSERT_EQ(head.CheckMp4Head(), 1);
        ASSERT_EQ(head.BuildHead(), 1);
        ASSERT_EQ(head.ReadHead(out.data(), static_cast<int64_t>(out.size())), 1);
        EXPECT_EQ(out, std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(headSize)));
        // Asking for more than the output stream holds fails.
        std::vector<uint8_t> big(static_cast<size_t>(CLmMp4Head::kInitialStreamSize) + 1);
        EXPECT_EQ(head.ReadHead(big.data(), static_cast<int64_t>(big.size())), 0);
        // And the serialised head parses again as the same head.
        CLmMp4Head again;
        ASSERT_EQ(again.AppendHeadData(out.data(), static_cast<int32_t>(out.size())), 1);
        ASSERT_EQ(again.CheckMp4Head(), 1);
        EXPECT_EQ(again.GetHeadSize(), headSize);
        EXPECT_EQ(ListSamples(*again.GetFile()).size(), 2u);
    }
}

TEST(Mp4Head, AppendHeadDataBeyond64MiBIsRefusedAndKeepsThePosition) {
    CLmMp4Head head;
    const std::vector<uint8_t> piece(1024, 0);
    head.SetWritePosition(CLmMp4Head::kMaxStreamSize - 1000);
    EXPECT_EQ(head.AppendHeadData(piece.data(), 1024), 0);
    EXPECT_EQ(head.AppendHeadData(piece.data(), 1000), 1);
    EXPECT_EQ(head.AppendHeadData(piece.data(), 1), 0);
    EXPECT_EQ(head.AppendHeadData(piece.data(), -1), 0);
    head.SetWritePosition(-5);
    EXPECT_EQ(head.AppendHeadData(piece.data(), 1), 0);
}

TEST(Mp4Head, HeadsLargerThanTheInitialStreamGrowIt) {
    Movie m;
    m.tracks.push_back(VideoTrack(1200000, 250));  // about 4.8 MB of stsz
    m.tracks[0].nSamplesPerChunk = 1000;
    for (size_t i = 0; i < m.tracks[0].sizes.size(); ++i) m.tracks[0].sizes[i] = 1 + i % 3;
    size_t headSize = 0;
    const auto file = BuildFile(m, &headSize);
    ASSERT_GT(headSize, static_cast<size_t>(CLmMp4Head::kInitialStreamSize));
    CLmMp4Head head;
    EXPECT_EQ(FeedUntilValid(head, file, headSize, 65536), headSize);
    EXPECT_EQ(head.GetHeadSize(), headSize);
}

// Heads that must never pass: each case is a whole byte sequence.
TEST(Mp4Head, MalformedHeadsAreRefused) {
    const auto ftyp = Box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 1});
    const std::vector<uint8_t> mdat = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    auto stblWith = [&](const std::vector<uint8_t>& table) {
        return Box("moov", Box("trak", Box("mdia", Box("minf", Box("stbl", table)))));
    };
    auto withCount = [](const std::string& type, uint32_t count, size_t entryBytes) {
        std::vector<uint8_t> f;
        Put32(f, count);
        f.resize(f.size() + entryBytes, 0);
        return FullBox(type, 0, 0, f);
    };
    std::vector<uint8_t> zeroChild = Box("moov", Box("trak", {}));
    zeroChild[8 + 3] = 0;  // trak with size 0
    zeroChild[8 + 2] = 0;
    std::vector<uint8_t> beyondParent = Box("moov", Box("trak", std::vector<uint8_t>(8, 0)));
    beyondParent[8 + 3] = 40;  // child claims more than the moov holds
    std::vector<uint8_t> smallLarge = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 8};
    std::vector<uint8_t> hugeMoov = Box("moov", {});
    hugeMoov[0] = 0x10;  // 256 MiB: beyond the stream
    std::vector<uint8_t> stszUniform;
    Put32(stszUniform, 0);
    Put32(stszUniform, 0x40000000);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"stts count larger than the atom", Cat({ftyp, stblWith(withCount("stts", 3, 16)), mdat})},
        {"stsc count larger than the atom", Cat({ftyp, stblWith(withCount("stsc", 2, 12)), mdat})},
        {"stco count larger than the atom", Cat({ftyp, stblWith(withCount("stco", 0xFFFFFFFF, 4)), mdat})},
        {"stsz count larger than the atom", Cat({ftyp, stblWith(FullBox("stsz", 0, 0, stszUniform)), mdat})},
        {"stsd count larger than the atom", Cat({ftyp, stblWith(withCount("stsd", 2, 8)), mdat})},
        {"elst count larger than the atom", Cat({ftyp, Box("moov", Box("trak", Box("edts", withCount("elst", 1, 8)))), mdat})},
        {"truncated full atom header", Cat({ftyp, stblWith(Box("stsz", {0, 0})), mdat})},
        {"truncated mvhd", Cat({ftyp, Box("moov", FullBox("mvhd", 0, 0, std::vector<uint8_t>(10, 0))), mdat})},
        {"child with size 0", Cat({ftyp, zeroChild, mdat})},
        {"child beyond its parent", Cat({ftyp, beyondParent, mdat})},
        {"64-bit size below 16", Cat({ftyp, smallLarge, Box("moov", {}), mdat})},
        {"top-level atom beyond the stream", Cat({ftyp, hugeMoov, mdat})},
        {"no moov", Cat({ftyp, mdat})},
        {"no ftyp", Cat({Box("moov", {}), mdat})},
        {"moov after mdat", Cat({ftyp, mdat, Box("moov", {})})},
        {"no mdat", Cat({ftyp, Box("moov", {})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLmMp4Head head;
        ASSERT_EQ(head.AppendHeadData(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), 1);
        EXPECT_EQ(head.CheckMp4Head(), 0);
        EXPECT_FALSE(head.GetLastError().empty());
        EXPECT_EQ(head.GetFile(), nullptr);
        EXPECT_EQ(head.BuildHead(), 0);
    }
    // The same shapes made sound do pass: the refusals above are not about
    // the shapes themselves.
    CLmMp4Head ok;
    const auto good = Cat({ftyp, stblWith(withCount("stts", 1, 8)), mdat});
    ASSERT_EQ(ok.AppendHeadData(good.data(), static_cast<int32_t>(good.size())), 1);
    EXPECT_EQ(ok.CheckMp4Head(), 1);
    EXPECT_EQ(ok.GetHeadSize(), good.size());
}

TEST(Mp4Head, UnknownAtomsAndOddBytesAreKeptByteForByte) {
    // A container with bytes after its last child, an atom in the 64-bit
    // size form, a uuid atom and a table with bytes after its entries.
    std::vector<uint8_t> large = {0, 0, 0, 1, 'u', 'd', 't', 'a', 0, 0, 0, 0, 0, 0, 0, 20, 1, 2, 3, 4};
    std::vector<uint8_t> sttsExtra;
    Put32(sttsExtra, 1);
    Put32(sttsExtra, 5);
    Put32(sttsExtra, 100);
    sttsExtra.push_back(0xAB);
    const auto stbl = Cat({Box("stbl", FullBox("stts", 0, 0, sttsExtra)), {0, 0, 0, 0}});
    std::vector<uint8_t> minf = Box("minf", stbl);
    const auto head = Cat({Box("ftyp", {'m', 'p', '4', '2'}), Box("uuid", std::vector<uint8_t>(16, 9)),
                           Box("moov", Cat({large, Box("trak", Box("mdia", minf))})),
                           std::vector<uint8_t>{0, 0, 0, 8, 'm', 'd', 'a', 't'}});
    CLmMp4Head h;
    ASSERT_EQ(h.AppendHeadData(head.data(), static_cast<int32_t>(head.size())), 1);
    ASSERT_EQ(h.CheckMp4Head(), 1) << h.GetLastError();
    ASSERT_EQ(h.BuildHead(), 1);
    std::vector<uint8_t> out(head.size());
    ASSERT_EQ(h.ReadHead(out.data(), static_cast<int64_t>(out.size())), 1);
    EXPECT_EQ(out, head);
}

TEST(Mp4Head, RewritingFromTheStartReplacesEarlierBytes) {
    size_t headSize = 0;
    const auto file = BuildFile(SmallMovie(), &headSize);
    CLmMp4Head head;
    // A first attempt that broke off inside the moov, then a retry from 0.
    ASSERT_EQ(head.AppendHeadData(file.data(), static_cast<int32_t>(headSize / 2)), 1);
    EXPECT_EQ(head.CheckMp4Head(), 0);
    EXPECT_EQ(FeedUntilValid(head, file, file.size(), 4096), std::min(file.size(), size_t{4096} * ((headSize + 4095) / 4096)));
    EXPECT_EQ(head.GetHeadSize(), headSize);
}

// A check walks each top-level atom header once; bytes written again over
// atoms already walked make the next check walk them again.
TEST(Mp4Head, TopLevelAtomsRewrittenAfterTheyWereWalkedAreWalkedAgain) {
    size_t headSize = 0;
    const auto file = BuildFile(SmallMovie(), &headSize);
    // A first attempt: the ftyp (24 bytes) and a complete skip atom, then
    // the connection breaks; the retry sends the real file from 0.
    std::vector<uint8_t> first(file.begin(), file.begin() + 24);
    const auto skip = Box("skip", std::vector<uint8_t>(32, 0));
    first.insert(first.end(), skip.begin(), skip.end());
    CLmMp4Head head;
    ASSERT_EQ(head.AppendHeadData(first.data(), static_cast<int32_t>(first.size())), 1);
    EXPECT_EQ(head.CheckMp4Head(), 0);
    head.SetWritePosition(0);
    ASSERT_EQ(head.AppendHeadData(file.data(), static_cast<int32_t>(headSize)), 1);
    EXPECT_EQ(head.CheckMp4Head(), 1) << head.GetLastError();
    EXPECT_EQ(head.GetHeadSize(), headSize);
}

TEST(Mp4Head, AMalformedHeadStaysRefusedUntilItsBytesAreRewritten) {
    // A sound head with one stts count spoiled: the mdat header is there, so
    // every check after it parses the moov, and must keep failing while
    // later bytes arrive, then pass once the bad bytes are written again.
    size_t headSize = 0;
    const auto file = BuildFile(SmallMovie(), &headSize);
    auto spoiled = file;
    size_t stts = 0;
    for (size_t i = 0; i + 4 < headSize; ++i) {
        if (std::equal(spoiled.begin() + static_cast<long>(i), spoiled.begin() + static_cast<long>(i) + 4, "stts")) {
            stts = i;
            break;
        }
    }
    ASSERT_NE(stts, 0u);
    spoiled[stts + 8] = 0x7F;  // entry count far beyond the atom
    CLmMp4Head head;
    EXPECT_EQ(FeedUntilValid(head, spoiled, spoiled.size(), 512), 0u);
    EXPECT_NE(head.GetLastError().find("stts"), std::string::npos);
    head.SetWritePosition(static_cast<int64_t>(stts));
    ASSERT_EQ(head.AppendHeadData(file.data() + stts, 16), 1);
    EXPECT_EQ(head.CheckMp4Head(), 1);
    EXPECT_EQ(head.GetHeadSize(), headSize);
}

}  // namespace
}  // namespace lmvod
