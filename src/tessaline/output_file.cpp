// The output file's parts that are the same on every platform: the AVIOContext over the
// descriptor, the choice of the temporary name and the count of the bytes written.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ffmpeg_log.h"
#include "output_file.h"
#include "tessaline.h"

namespace tessaline {
namespace {

constexpr int kAvioBufferSize = 32768;
// Temporary names tried before giving up: "x.part", "x.1.part", ... "x.<n-1>.part".
constexpr int kTemporaryNames = 1000;

}  // namespace

void FileReport::Begin(const std::string& writing, const std::string& final) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_writing = writing;
  m_final = final;
  m_nPlace = TESSALINE_FILE_PENDING;
}

void FileReport::End(int32_t nPlace, const std::string& final) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_writing.clear();
  m_final = final;
  m_nPlace = nPlace;
}

int32_t FileReport::Copy(int32_t nWhich, char* szBuffer, int32_t nSize) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  const std::string& path = nWhich == TESSALINE_PATH_WRITING ? m_writing : m_final;
  if (szBuffer != nullptr && nSize > 0) {
    const size_t nCopied = std::min(path.size(), static_cast<size_t>(nSize) - 1);
    std::memcpy(szBuffer, path.data(), nCopied);
    szBuffer[nCopied] = '\0';
  }
  return static_cast<int32_t>(path.size());
}

int32_t FileReport::Place() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_nPlace;
}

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
