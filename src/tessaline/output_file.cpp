#include "output_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define TESSALINE_OPEN_FLAGS (_O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT)
#define open _open
#define write _write
#define close _close
#define lseek _lseeki64
#else
#include <unistd.h>
#define TESSALINE_OPEN_FLAGS (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC)
#endif

namespace tessaline {
namespace {
constexpr int kAvioBufferSize = 32768;
}

OutputFile::~OutputFile() {
  Close();
}

int OutputFile::Open(const char* szPath) {
  Close();
  m_fd = open(szPath, TESSALINE_OPEN_FLAGS, 0666);
  if (m_fd < 0) return AVERROR(errno);
  m_path = szPath;
  m_nPosition = 0;
  m_nSize.store(0, std::memory_order_release);
  auto* pBuffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  m_pAvio = pBuffer != nullptr ? avio_alloc_context(pBuffer, kAvioBufferSize, 1, this, nullptr,
                                                    &OutputFile::Write, &OutputFile::Seek)
                               : nullptr;
  if (m_pAvio == nullptr) {
    av_free(pBuffer);
    Discard();
    return AVERROR(ENOMEM);
  }
  return 0;
}

int OutputFile::Close() {
  int nResult = 0;
  if (m_pAvio != nullptr) {
    avio_flush(m_pAvio);
    nResult = m_pAvio->error;
    av_freep(&m_pAvio->buffer);
    avio_context_free(&m_pAvio);
  }
  if (m_fd >= 0) {
    if (close(m_fd) != 0 && nResult == 0) nResult = AVERROR(errno);
    m_fd = -1;
  }
  return nResult;
}

void OutputFile::Discard() {
  if (m_pAvio != nullptr) {
    av_freep(&m_pAvio->buffer);
    avio_context_free(&m_pAvio);
  }
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
    std::remove(m_path.c_str());
  }
  m_nSize.store(0, std::memory_order_release);
}

int OutputFile::Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  int nDone = 0;
  while (nDone < nSize) {
    const auto nWritten = write(self->m_fd, pData + nDone, static_cast<unsigned>(nSize - nDone));
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    nDone += static_cast<int>(nWritten);
  }
  self->m_nPosition += nSize;
  if (self->m_nPosition > self->m_nSize.load(std::memory_order_relaxed)) {
    self->m_nSize.store(self->m_nPosition, std::memory_order_release);
  }
  return nSize;
}

int64_t OutputFile::Seek(void* pOpaque, int64_t nOffset, int nWhence) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  nWhence &= ~AVSEEK_FORCE;
  if (nWhence == AVSEEK_SIZE) return self->m_nSize.load(std::memory_order_relaxed);
  const auto nPosition = lseek(self->m_fd, nOffset, nWhence);
  if (nPosition < 0) return AVERROR(errno);
  self->m_nPosition = nPosition;
  return nPosition;
}

}  // namespace tessaline
