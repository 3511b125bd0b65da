// The output file's parts that are the same on every platform: the AVIOContext over the
// descriptor, the choice of the temporary and final names, the count of the bytes written.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ffmpeg_log.h"
#include "output_file.h"
#include "tessaline.h"

namespace tessaline {
namespace {

constexpr int kAvioBufferSize = 32768;
// Temporary names tried before giving up: "x.part", "x.1.part", ... "x.<n-1>.part".
constexpr int kTemporaryNames = 1000;
// Final names tried before the file stays temporary: "x.mp3", "x_1.mp3", ... "x_<n-1>.mp3".
constexpr int kFreeNames = 10000;
// The longest name a folder takes, in bytes (255 on the file systems of both platforms; a name
// of Windows counts UTF-16 units, never more than its bytes).
constexpr size_t kMaxName = 255;

// text cut to at most nBytes, never inside a UTF-8 sequence.
std::string CutName(const std::string& text, size_t nBytes) {
  if (text.size() <= nBytes) return text;
  size_t nCut = nBytes;
  while (nCut > 0 && (static_cast<unsigned char>(text[nCut]) & 0xC0) == 0x80) --nCut;
  return text.substr(0, nCut);
}

}  // namespace

bool StreamWaitFromEnvironment(int32_t* pnWaitMs, char* szWhy, size_t nWhySize) {
  *pnWaitMs = TESSALINE_OUTPUT_WAIT_SECONDS * 1000;
  const char* szValue = std::getenv("TESSALINE_OUTPUT_TIMEOUT");
  if (szValue == nullptr) return true;
  char* pEnd = nullptr;
  errno = 0;
  const double fSeconds = std::strtod(szValue, &pEnd);
  // Written out in decimals: no "inf", "nan", hexadecimal or unit after it.
  const bool bDecimal =
      szValue[0] != '\0' && std::strspn(szValue, "0123456789.+-eE") == std::strlen(szValue);
  if (!bDecimal || pEnd == szValue || *pEnd != '\0' || errno != 0 || !std::isfinite(fSeconds) ||
      fSeconds < 0.1 || fSeconds > 3600) {
    std::snprintf(szWhy, nWhySize,
                  "TESSALINE_OUTPUT_TIMEOUT: \"%s\" is not a number of seconds from 0.1 to 3600",
                  szValue);
    return false;
  }
  *pnWaitMs = static_cast<int32_t>(std::lround(fSeconds * 1000));
  return true;
}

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
  CloseFolder();
}

int OutputFile::Fail(int nErrno, char* szWhy, size_t nWhySize, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  const int nLength = std::vsnprintf(szWhy, nWhySize, szFormat, args);
  va_end(args);
  if (nLength >= 0 && static_cast<size_t>(nLength) < nWhySize) {
    std::snprintf(szWhy + nLength, nWhySize - static_cast<size_t>(nLength), ": %s",
                  std::strerror(nErrno));
  }
  return AVERROR(nErrno);
}

void OutputFile::SetFinalPath(const char* szFinalPath) {
  m_final = szFinalPath;
  size_t nFolder = 0;
  for (size_t i = 0; i < m_final.size(); ++i) {
    if (IsSeparator(m_final[i])) nFolder = i + 1;
  }
  m_folderPrefix = m_final.substr(0, nFolder);
  m_name = m_final.substr(nFolder);
  m_bOriginal = false;
  m_bLost = false;
  m_nPlace = TESSALINE_FILE_PENDING;
  m_where.clear();
}

std::string OutputFile::TemporaryName(int nIndex) const {
  // Appended in place: GCC 12 at -O3 flags "." + std::to_string(...) with a false -Wrestrict.
  std::string suffix;
  if (nIndex > 0) suffix.append(".").append(std::to_string(nIndex));
  suffix.append(".part");
  // A name near the limit gets a shorter temporary one: it is its own, created exclusively.
  return CutName(m_name, kMaxName - suffix.size()) + suffix;
}

std::string OutputFile::FreeName(int nIndex) const {
  if (nIndex == 0) return m_name;
  const size_t nDot = m_name.rfind('.');
  const std::string extension = nDot == std::string::npos ? std::string() : m_name.substr(nDot);
  const std::string stem = m_name.substr(0, m_name.size() - extension.size());
  std::string suffix("_");
  suffix.append(std::to_string(nIndex)).append(extension);
  return CutName(stem, kMaxName - std::min(kMaxName, suffix.size())) + suffix;
}

int OutputFile::CreateTemporary(char* szWhy, size_t nWhySize) {
  const char* szFinalPath = m_final.c_str();
  for (int nIndex = 0; nIndex < kTemporaryNames; ++nIndex) {
    m_temporaryName = TemporaryName(nIndex);
    const int nError = CreateExclusive(m_temporaryName);
    if (nError == 0) break;
    if (nError != EEXIST) {
      m_temporaryName.clear();
      return Fail(nError, szWhy, nWhySize, "cannot create \"%s\"", szFinalPath);
    }
  }
  if (m_fd < 0) {
    m_temporaryName.clear();
    return Fail(EEXIST, szWhy, nWhySize, "cannot create \"%s\", every temporary name taken",
                szFinalPath);
  }
  m_temporary = m_folderPrefix + m_temporaryName;
  if (AllocateAvio(true) < 0) {
    Discard();
    return Fail(ENOMEM, szWhy, nWhySize, "cannot create \"%s\"", szFinalPath);
  }
  return 0;
}

int OutputFile::OpenSibling(const OutputFile& first, char* szWhy, size_t nWhySize) {
  Close();
  CloseFolder();
  m_bStream = false;
  SetFinalPath(first.m_final.c_str());
  m_bOriginal = first.m_bOriginal;
  m_original = first.m_original;
  if (const int nError = DuplicateFolder(first); nError != 0) {
    return Fail(nError, szWhy, nWhySize, "cannot open the folder of \"%s\"", m_final.c_str());
  }
  return CreateTemporary(szWhy, nWhySize);
}

int OutputFile::Commit(CommitMode mode) {
  if (m_bStream) {
    m_nPlace = TESSALINE_FILE_AT_PATH;
    m_where.assign(1, '-');  // not = "-": GCC 12 at -O3 warns of a false overlap
    return 0;
  }
  if (m_temporaryName.empty()) return AVERROR(ENOENT);
  std::string placed;
  int nError = m_bLost ? ENOENT : EEXIST;
  if (!m_bLost && mode == CommitMode::kFinished && m_bOriginal) {
    nError = ReplaceOriginal(m_name);
    if (nError == 0) placed = m_name;
  }
  // The name is free (nothing there, or it never held anything), or taken by a file that was
  // not there at Open: the first free name, never over anything. Only a taken name is worth
  // another try.
  const int nNames = mode == CommitMode::kFinished ? kFreeNames : 1;
  bool bTry = !m_bLost && (nError == EEXIST || nError == ENOENT);
  for (int nIndex = 0; placed.empty() && bTry && nIndex < nNames; ++nIndex) {
    const std::string name = FreeName(nIndex);
    nError = MoveNoReplace(name);
    if (nError == 0) placed = name;
    bTry = nError == EEXIST;
  }
  std::string folder;
  const bool bMoved = FolderMoved(&folder);
  if (bMoved && folder.empty()) folder = m_folderPrefix;
  if (placed.empty()) {
    m_nPlace = m_bLost || Identify(m_temporaryName, nullptr) == ENOENT ? TESSALINE_FILE_LOST
                                                                       : TESSALINE_FILE_TEMPORARY;
    m_where = m_nPlace == TESSALINE_FILE_LOST
                  ? std::string()
                  : (bMoved ? folder : m_folderPrefix) + m_temporaryName;
    return AVERROR(nError != 0 ? nError : EEXIST);
  }
  m_temporaryName.clear();
  m_temporary.clear();
  m_nPlace = bMoved             ? TESSALINE_FILE_MOVED
             : placed == m_name ? TESSALINE_FILE_AT_PATH
                                : TESSALINE_FILE_RENAMED;
  m_where = (bMoved ? folder : m_folderPrefix) + placed;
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

AVIOContext* OutputFile::OpenReader() {
  auto* pBuffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  m_nReadPosition = 0;
  AVIOContext* pReader = pBuffer != nullptr ? avio_alloc_context(pBuffer, kAvioBufferSize, 0, this,
                                                                 &OutputFile::ReadPacket, nullptr,
                                                                 &OutputFile::SeekReader)
                                            : nullptr;
  if (pReader == nullptr) av_free(pBuffer);
  AdoptLogContext(pReader);
  return pReader;
}

void OutputFile::CloseReader(AVIOContext** ppReader) {
  if (*ppReader == nullptr) return;
  const void* pAdopted = *ppReader;
  av_freep(&(*ppReader)->buffer);
  avio_context_free(ppReader);
  ReleaseLogContext(pAdopted);
}

int OutputFile::ReadPacket(void* pOpaque, uint8_t* pData, int nSize) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  const int64_t nLeft = self->Size() - self->m_nReadPosition;
  if (nLeft <= 0) return AVERROR_EOF;
  const int nRead = static_cast<int>(std::min<int64_t>(nSize, nLeft));
  if (const int nError = self->Read(self->m_nReadPosition, pData, static_cast<size_t>(nRead));
      nError < 0) {
    return nError;
  }
  self->m_nReadPosition += nRead;
  return nRead;
}

int64_t OutputFile::SeekReader(void* pOpaque, int64_t nOffset, int nWhence) {
  auto* self = static_cast<OutputFile*>(pOpaque);
  switch (nWhence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return self->Size();
    case SEEK_SET:
      break;
    case SEEK_CUR:
      nOffset += self->m_nReadPosition;
      break;
    case SEEK_END:
      nOffset += self->Size();
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (nOffset < 0) return AVERROR(EINVAL);
  self->m_nReadPosition = nOffset;
  return nOffset;
}

}  // namespace tessaline
