// The output file behind the muxer: an AVIOContext over a plain file descriptor. It keeps the
// file's size for apiEncoderGetFileSize and opens nothing but a local file, whatever the path
// looks like (no protocol prefixes).
//
// The file is written under a temporary name beside the final one ("meeting.mp3.part", or
// "meeting.mp3.1.part" and on when that exists: a leftover of a killed recording is never
// touched) and renamed over the final name only once it is finished. A failed or empty recording
// therefore never replaces what the final name held, and a symlink planted at the final name is
// replaced by the rename instead of being written through.
//
// Standard output is written as it is, with no temporary name and no rename. A pipe cannot
// seek: the muxer then writes its header once, with the sizes it knows at the start.
#ifndef TESSALINE_OUTPUT_FILE_H
#define TESSALINE_OUTPUT_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ffmpeg.h"

namespace tessaline {

// Where a context's file is, for the host: written by the host's thread at Encode and by the
// worker as it finishes, read from any thread. The lock guards short copies only.
class FileReport {
 public:
  // The file is being written at writing and will end at finalPath.
  void Begin(const std::string& writing, const std::string& finalPath);
  // The file is finished: nPlace (TESSALINE_FILE_*), at finalPath (empty: no file).
  void End(int32_t nPlace, const std::string& finalPath);
  // The path nWhich names (TESSALINE_PATH_*) into szBuffer, cut to nSize bytes; its length.
  int32_t Copy(int32_t nWhich, char* szBuffer, int32_t nSize) const;
  int32_t Place() const;

 private:
  mutable std::mutex m_mutex;
  std::string m_writing;
  std::string m_final;
  int32_t m_nPlace = 0;
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks the final path (an existing entry must be a regular file we may write), creates the
  // temporary sibling and an AVIOContext writing to it. 0, or a negative errno-style AVERROR
  // with what went wrong in szWhy.
  int Open(const char* szFinalPath, char* szWhy, size_t nWhySize);
  // Writes to a copy of standard output instead; seekable only when that is an empty regular
  // file written from its start. A terminal is refused. 0 or a negative AVERROR, as Open.
  int OpenStandardOutput(char* szWhy, size_t nWhySize);
  bool IsStream() const { return m_bStream; }
  AVIOContext* Avio() const { return m_pAvio; }
  bool IsOpen() const { return m_fd >= 0; }
  // Flushes what the AVIOContext holds to the file; 0 or a negative AVERROR.
  int Flush();
  // Flushes what the AVIOContext holds, makes the file durable and closes it; 0 or a negative
  // AVERROR. The file stays under its temporary name.
  int Close();
  // Renames the closed temporary file to the final name: over whatever the final name holds when
  // bReplace, else only when the final name is free (-EEXIST otherwise, and the temporary file
  // stays). 0 or a negative AVERROR. Nothing to do for standard output.
  int Commit(bool bReplace);
  // Closes and deletes the temporary file (a recording that holds nothing or failed to start).
  void Discard();

  // Overwrites bytes already in the file (a header's sizes), past the AVIOContext; no space
  // needed. 0 or a negative AVERROR.
  int Rewrite(int64_t nOffset, const void* pData, size_t nSize);
  int Read(int64_t nOffset, void* pData, size_t nSize);
  // Cuts the file to nSize bytes (a partial frame after a failed write).
  int Truncate(int64_t nSize);

  // Bytes in the file so far, every byte the disk accepted; any thread.
  int64_t Size() const { return m_nSize.load(std::memory_order_acquire); }
  // After a second file took the place of this one (see EncoderPipeline::RewriteMp4).
  void ReportSize(int64_t nSize) { m_nSize.store(nSize, std::memory_order_release); }
  // Bytes handed to the AVIOContext but not yet given to the file.
  bool Buffered() const { return m_pAvio != nullptr && m_pAvio->buf_ptr != m_pAvio->buffer; }

  const std::string& TemporaryPath() const { return m_temporary; }
  const std::string& FinalPath() const { return m_final; }

 private:
  static int Write(void* pOpaque, ffmpeg::WriteBuffer pData, int nSize);
  static int64_t Seek(void* pOpaque, int64_t nOffset, int nWhence);
  void FreeAvio();
  int AllocateAvio(bool bSeekable);
  // Creates the first free temporary name beside the final one, for writing; 0 or a negative
  // AVERROR with szWhy filled in, as Open.
  int CreateTemporary(char* szWhy, size_t nWhySize);
  // Creates szPath for writing, only when it does not exist, into m_fd: 0, or the errno value
  // (EEXIST when the name is taken). Each platform's own call.
  int CreateExclusive(const char* szPath);
  // Counts nWritten bytes the file took at the current position.
  void Advance(int64_t nWritten);
  // Fills szWhy from szFormat (the path, then the text of nErrno) and returns AVERROR(nErrno).
  static int Fail(int nErrno, char* szWhy, size_t nWhySize, const char* szFormat,
                  const char* szPath);

  std::string m_final;
  std::string m_temporary;
  int m_fd = -1;
  bool m_bStream = false;  // standard output: no temporary name, no rename
  AVIOContext* m_pAvio = nullptr;
  int64_t m_nPosition = 0;
  std::atomic<int64_t> m_nSize{0};
};

}  // namespace tessaline

#endif
