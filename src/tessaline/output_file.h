// The output file behind the muxer: an AVIOContext over a plain file descriptor. It keeps the
// file's size for apiEncoderGetFileSize and opens nothing but a local file, whatever the path
// looks like (no protocol prefixes).
#ifndef TESSALINE_OUTPUT_FILE_H
#define TESSALINE_OUTPUT_FILE_H

#include <atomic>
#include <cstdint>
#include <string>

#include "ffmpeg.h"

namespace tessaline {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates or empties the file at szPath and an AVIOContext writing to it; 0, or a negative
  // errno-style AVERROR.
  int Open(const char* szPath);
  AVIOContext* Avio() const { return m_pAvio; }
  // Flushes what the AVIOContext holds and closes the file; 0 or a negative AVERROR.
  int Close();
  // Closes and deletes the file (a file whose header never got written).
  void Discard();

  // The file's size so far; any thread.
  int64_t Size() const { return m_nSize.load(std::memory_order_acquire); }

 private:
  static int Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize);
  static int64_t Seek(void* pOpaque, int64_t nOffset, int nWhence);

  std::string m_path;
  int m_fd = -1;
  AVIOContext* m_pAvio = nullptr;
  int64_t m_nPosition = 0;
  std::atomic<int64_t> m_nSize{0};
};

}  // namespace tessaline

#endif
