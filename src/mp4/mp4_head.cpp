/*
 * Collects the bytes of an MP4 head in a memory stream, parses them into an atom tree once an mdat
 * header is reached, and writes the tree back out as bytes. AppendHeadData fills m_pHeadStream,
 * CheckMp4Head turns it into m_pFile and the raw pointers into that tree, and BuildHead serialises
 * the tree into m_pOutputStream for ReadHead to copy. ReadHead sees only the last build, so
 * BuildHead must run again after the tree changes.
 */
#include "mp4/mp4_head.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "mp4/memory_byte_stream.h"
#include "mp4/mp4_file.h"

namespace lmvod {

CLmMp4Head::CLmMp4Head()
    : m_pHeadStream(std::make_unique<CLmMemoryByteStream>(kInitialStreamSize, kMaxStreamSize)) {}

CLmMp4Head::~CLmMp4Head() {
    ReleaseFile();
    m_pHeadStream.reset();
    m_pOutputStream.reset();
}

void CLmMp4Head::SetWritePosition(int64_t offset) { m_nWritePosition = offset; }

int CLmMp4Head::AppendHeadData(const void* data, int32_t n) {
    if (n < 0 || !m_pHeadStream->Seek(m_nWritePosition) || !m_pHeadStream->Write(data, n)) return 0;
    // An empty append changes no byte, so it leaves the mark alone and a remembered refusal still
    // holds.
    if (n > 0) m_nLowestWriteSinceCheck = std::min(m_nLowestWriteSinceCheck, m_nWritePosition);
    m_nWritePosition += n;
    return 1;
}

int CLmMp4Head::CheckMp4Head() {
    const int64_t lowestWrite = m_nLowestWriteSinceCheck;
    m_nLowestWriteSinceCheck = INT64_MAX;
    ReleaseFile();
    m_bHeadValid = 0;
    // Atoms walked before stay walked while no write lands inside them.
    if (lowestWrite < static_cast<int64_t>(m_nWalkedEnd)) m_nWalkedEnd = 0;
    // With the mdat header of a refused parse at 1000, the end is 1016: appends from 1016 on
    // return here, a write at 1010 parses again. Returning before the clear keeps the error text.
    if (m_nFailedParseEnd > 0 && lowestWrite >= m_nFailedParseEnd) return 0;  // same bytes, same refusal
    m_nFailedParseEnd = 0;
    m_strLastError.clear();
    // Everything after the furthest write is zero, and a zero atom header is
    // refused, so parsing the written bytes gives what parsing the whole
    // zero-filled stream would.
    const uint8_t* data = m_pHeadStream->Data();
    const uint64_t size = static_cast<uint64_t>(m_pHeadStream->GetWrittenSize());
    // The common case while a head arrives: no mdat header yet. Walking the
    // top-level headers settles it without parsing the moov again.
    const int64_t mdatOffset = CLmMp4File::FindMediaDataHeader(data, size, &m_nWalkedEnd);
    if (mdatOffset < 0) {
        m_strLastError = "head incomplete: no mdat header after complete top-level atoms";
        return 0;
    }
    auto file = CLmMp4File::Parse(data, size, &m_strLastError);
    if (!file || file->GetFileType() == nullptr || file->GetMovie() == nullptr) {
        // Parse reads nothing beyond the mdat header (16 bytes at most).
        m_nFailedParseEnd = mdatOffset + 16;
        if (file == nullptr) return 0;
        m_strLastError = file->GetFileType() == nullptr ? "head has no ftyp atom before its mdat"
                                                        : "head has no moov atom before its mdat";
        return 0;
    }
    m_pFile = std::move(file);
    m_pMovie = m_pFile->GetMovie();
    m_pFileType = m_pFile->GetFileType();
    m_pMediaData = m_pFile->GetMediaData();
    m_nMediaDataHeaderSize = m_pMediaData->GetHeaderSize();
    // ComputeHeadSize reads m_pFile, m_pMediaData and m_nMediaDataHeaderSize, so all three are set
    // first. An ftyp of 32 bytes, a moov of 5000 and an 8-byte mdat header give 5040.
    m_nHeadSize = ComputeHeadSize();
    m_bHeadValid = 1;
    return 1;
}

void CLmMp4Head::SetFileSize(uint32_t size) { m_nFileSize = size; }
uint64_t CLmMp4Head::GetHeadSize() const { return m_nHeadSize; }
uint64_t CLmMp4Head::GetFileSize() const { return m_nFileSize; }
uint32_t CLmMp4Head::GetMediaDataHeaderSize() const { return m_nMediaDataHeaderSize; }
int CLmMp4Head::IsHeadValid() const { return m_bHeadValid; }
const std::string& CLmMp4Head::GetLastError() const { return m_strLastError; }

uint32_t CLmMp4Head::ComputeHeadSize() const {
    if (!m_pFile) return 0;
    uint32_t sum = 0;
    for (const auto& atom : m_pFile->GetTopLevelAtoms()) {
        if (atom.get() == m_pMediaData) {
            sum += m_nMediaDataHeaderSize;
        } else {
            sum += static_cast<uint32_t>(atom->GetSize());
        }
    }
    return sum;
}

void CLmMp4Head::ReleaseFile() {
    // Tallies are looked up by the address of a trak in this tree, so they go with it; a later
    // tree could reuse an address and pick up old counts.
    m_TrackTallies.clear();
    m_pFile.reset();
    m_pMovie = nullptr;
    m_pFileType = nullptr;
    m_pMediaData = nullptr;
}

int CLmMp4Head::BuildHead() {
    if (!m_bHeadValid || !m_pFile) return 0;
    // A new stream for each build keeps bytes of an earlier, longer head from following a shorter
    // one.
    m_pOutputStream = std::make_unique<CLmMemoryByteStream>(kInitialStreamSize, kMaxStreamSize);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(m_nHeadSize));
    for (const auto& atom : m_pFile->GetTopLevelAtoms()) atom->Write(bytes);
    if (!m_pOutputStream->Seek(0) || !m_pOutputStream->Write(bytes.data(), static_cast<int64_t>(bytes.size()))) {
        m_pOutputStream.reset();
        return 0;
    }
    return 1;
}

int CLmMp4Head::ReadHead(void* buffer, int64_t n) {
    if (!m_pOutputStream || n < 0 || (n > 0 && buffer == nullptr)) return 0;
    if (!m_pOutputStream->Seek(0)) return 0;
    return m_pOutputStream->Read(buffer, n) == n ? 1 : 0;
}

}  // namespace lmvod
