#include "mp4/mp4_head.h"

#include "mp4/memory_byte_stream.h"
#include "mp4/mp4_file.h"

namespace lmvod {

CLmMp4Head::CLmMp4Head()
    : m_pHeadStream(std::make_unique<CLmMemoryByteStream>(kInitialStreamSize, kMaxStreamSize)) {}

CLmMp4Head::~CLmMp4Head() { ReleaseFile(); }

void CLmMp4Head::SetWritePosition(int64_t offset) { m_nWritePosition = offset; }

int CLmMp4Head::AppendHeadData(const void* data, int32_t n) {
    if (!m_pHeadStream->Seek(m_nWritePosition) || !m_pHeadStream->Write(data, n)) return 0;
    m_nWritePosition += n;
    return 1;
}

int CLmMp4Head::CheckMp4Head() { return 0; }
void CLmMp4Head::SetFileSize(uint32_t size) { m_nFileSize = size; }
uint64_t CLmMp4Head::GetHeadSize() const { return m_nHeadSize; }
uint64_t CLmMp4Head::GetFileSize() const { return m_nFileSize; }
uint32_t CLmMp4Head::GetMediaDataHeaderSize() const { return m_nMediaDataHeaderSize; }
int CLmMp4Head::IsHeadValid() const { return m_bHeadValid; }
uint32_t CLmMp4Head::ComputeHeadSize() const { return 0; }

void CLmMp4Head::ReleaseFile() {
    m_pFile.reset();
    m_pMovie = nullptr;
    m_pFileType = nullptr;
    m_pMediaData = nullptr;
}

int CLmMp4Head::BuildHead() { return 0; }
int CLmMp4Head::ReadHead(void*, int64_t) { return 0; }
int CLmMp4Head::MergeSegment(CLmMp4Head*) { return 0; }
int CLmMp4Head::MergeTrack(CLmMp4Head*, CLmMp4ContainerAtom*, CLmMp4ContainerAtom*, CLmMp4ChunkOffsetAtom**) {
    return 0;
}
int CLmMp4Head::FindMatchingTrack(CLmMp4Head*, CLmMp4ContainerAtom*, CLmMp4ContainerAtom**) { return 0; }
int CLmMp4Head::HasSameSampleDescriptions(CLmMp4ContainerAtom*, CLmMp4ContainerAtom*) { return 0; }
const std::string& CLmMp4Head::GetLastError() const { return m_strLastError; }

}  // namespace lmvod
