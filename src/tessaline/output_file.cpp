// The output file's parts that are the same on every platform: the AVIOContext over the
// descriptor, the choice of the temporary name and the count of the bytes written.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ffmpeg_log.h"
#include "output_file.h"

namespace tessaline {
namespace {

constexpr int kAvioBufferSize = 32768;
// Temporary names tried before giving up: "x.part", "x.1.part", ... "x.<n-1>.part".
constexpr int kTemporaryNames = 1000;

}  // namespace

OutputFile::~OutputFile() {
  Close();
}

int OutputFile::Fail(int nErrno, char* szWhy, size_t nWhySize, const char* szFormat,
                     const char* szPath) {
  std::snprintf(szWhy, nWhySize, szFormat, szPath, std::strerror(nErrno));
  return AVERROR(nErrno);
}

int OutputFile::CreateTemporary(char* szWhy, size_t nWhySize) {
  const char* szFinalPath = m_final.c_str();
  for (int nIndex = 0; nIndex < kTemporaryNames; ++nIndex) {
    m_temporary = m_final;
    if (nIndex > 0) m_temporary.append(".").append(std::to_string(nIndex));
    m_temporary += ".part";
    const int nError = CreateExclusive(m_temporary.c_str());
    if (nError == 0) break;
    if (nError != EEXIST) {
      m_temporary.clear();
      return Fail(nError, szWhy, nWhySize, "cannot create \"%s\": %s", szFinalPath);
    }
  }
  if (m_fd < 0) {
    m_temporary.clear();
    return Fail(EEXIST, szWhy, nWhySize, "cannot create \"%s\": %s (every temporary name taken)",
                szFinalPath);
  }
  if (AllocateAvio(true) < 0) {
    Discard();
    return Fail(ENOMEM, szWhy, nWhySize, "cannot create \"%s\": %s", szFinalPath);
  }
  return 0;
}

int OutputFile::AllocateAvio(bool bSeekable) {
  m_nPosition = 0;
  m_nSize.store(0, std::memory_order_release);
  auto* pBuffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  // Without a seek function the muxers know they write a stream.
  m_pAvio = pBuffer != nullptr
                ? avio_alloc_context(pBuffer, kAvioBufferSize, 1, this, nullptr, &OutputFile::Write,
                                     bSeekable ? &OutputFile::Seek : nullptr)
                : nullptr;
  AdoptLogContext(m_pAvio);
  if (m_pAvio == nullptr) {
    av_free(pBuffer);
    return AVERROR(ENOMEM);
  }
  return 0;
}

void OutputFile::FreeAvio() {
  if (m_pAvio != nullptr) {
    const void* pAdopted = m_pAvio;
    av_freep(&m_pAvio->buffer);
    avio_context_free(&m_pAvio);
    ReleaseLogContext(pAdopted);
  }
}

int OutputFile::Flush() {
  if (m_pAvio == nullptr) return 0;
  avio_flush(m_pAvio);
  return m_pAvio->error;
}

void OutputFile::Advance(int64_t nWritten) {
  // Counted as the disk takes it: after a failed write the size is what the file holds.
  m_nPosition += nWritten;
  if (m_nPosition > m_nSize.load(std::memory_order_relaxed)) {
    m_nSize.store(m_nPosition, std::memory_order_release);
  }
}

}  // namespace tessaline
