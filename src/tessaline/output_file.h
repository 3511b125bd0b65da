// The output file behind the muxer: an AVIOContext over a plain file descriptor. It keeps the
// file's size for apiEncoderGetFileSize and opens nothing but a local file, whatever the path
// looks like (no protocol prefixes).
//
// The file is written under a temporary name beside the final one ("meeting.mp3.part", or
// "meeting.mp3.1.part" and on when that exists: a leftover of a killed recording is never
// touched; a shorter one when the final name leaves no room for the suffix) and given the final
// name only once it is finished. The folder is opened once, at Open: the temporary file is
// created, renamed and removed in that folder, wherever its path leads later (a symlink
// re-pointed, the folder moved).
//
// The final rename replaces nothing but the entry the final name held at Open (a file, or a
// symlink, which is replaced and not followed), and that only while it is still the same entry.
// A name taken meanwhile by anyone else is left alone: the file then takes the next free name
// ("meeting_1.mp3"). A failed or empty recording never replaces what the final name held.
//
// Standard output is written as it is, with no temporary name and no rename. A pipe cannot
// seek: the muxer then writes its header once, with the sizes it knows at the start. A pipe or
// a socket is written only as it takes bytes: one that takes nothing for the stream's wait has
// stalled (its reader stopped reading), and the write fails instead of blocking for ever.
#ifndef TESSALINE_OUTPUT_FILE_H
#define TESSALINE_OUTPUT_FILE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "failure.h"
#include "ffmpeg.h"
#include "tessaline.h"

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

// Windows: cancels a write to a pipe that has waited for the stream's wait.
class WriteWatch;

// What a directory entry is: the same numbers mean the same file, unchanged. The time of its
// last change tells a new file from an old one whose number it took over.
struct EntryIdentity {
  uint64_t nVolume = 0;
  uint64_t nFile = 0;
  int64_t nChanged = 0;
  bool operator==(const EntryIdentity&) const = default;
};

// The stream's wait in milliseconds: TESSALINE_OUTPUT_TIMEOUT's seconds when it is set, else
// TESSALINE_OUTPUT_WAIT_SECONDS. False with the reason in szWhy when the variable is not a number
// of seconds from 0.1 to 3600.
bool StreamWaitFromEnvironment(int32_t* pnWaitMs, char* szWhy, size_t nWhySize);

class OutputFile {
 public:
  // How Commit treats the final name.
  enum class CommitMode {
    kFinished,     // replaces the entry of Open if it is still there, else takes the next free name
    kAfterFailure  // takes the final name only when it is free, else stays temporary
  };

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Checks the final path (an existing entry must be a regular file we may write, or a
  // symlink), opens its folder, notes what the final name holds (when bReplace: the entry the
  // finished file may replace) and creates the temporary sibling with an AVIOContext writing to
  // it. 0, or a negative errno-style AVERROR with what went wrong in szWhy.
  int Open(const char* szFinalPath, bool bReplace, char* szWhy, size_t nWhySize);
  // Another temporary file for the same final path, in the same folder, with what first noted
  // of the final name (a file rewritten into a new one before it is finished).
  int OpenSibling(const OutputFile& first, char* szWhy, size_t nWhySize);
  // Writes to a copy of standard output instead; seekable only when that is an empty regular
  // file written from its start. A terminal is refused. 0 or a negative AVERROR, as Open.
  int OpenStandardOutput(char* szWhy, size_t nWhySize);
  bool IsStream() const { return m_bStream; }
  // How long a pipe or socket of standard output may take nothing before a write fails; set
  // before the first write.
  void SetStreamWait(int32_t nWaitMs) { m_nStreamWaitMs = nWaitMs; }
  int32_t StreamWait() const { return m_nStreamWaitMs; }
  // The stream took nothing for its wait: every write fails from then on.
  bool Stalled() const { return m_bStalled; }
  AVIOContext* Avio() const { return m_pAvio; }
  bool IsOpen() const { return m_fd >= 0; }
  // Flushes what the AVIOContext holds to the file; 0 or a negative AVERROR.
  int Flush();
  // Flushes what the AVIOContext holds, makes the file durable and closes it; 0 or a negative
  // AVERROR. The file stays under its temporary name.
  int Close();
  // Gives the closed temporary file its name as mode says. 0, or a negative AVERROR when the
  // file stays under its temporary name (or is lost). Place and Where say where it is.
  int Commit(CommitMode mode);
  // Closes and deletes the temporary file (a recording that holds nothing or failed to start).
  void Discard();

  // After Commit (or a failed one): TESSALINE_FILE_AT_PATH, _RENAMED, _MOVED, _TEMPORARY or
  // _LOST, and the path of the file (empty when lost). Standard output: at "-".
  int32_t Place() const { return m_nPlace; }
  const std::string& Where() const { return m_where; }

  // Overwrites bytes already in the file (a header's sizes), past the AVIOContext; no space
  // needed. 0 or a negative AVERROR.
  int Rewrite(int64_t nOffset, const void* pData, size_t nSize);
  int Read(int64_t nOffset, void* pData, size_t nSize);
  // Cuts the file to nSize bytes (a partial frame after a failed write).
  int Truncate(int64_t nSize);
  // An AVIOContext that reads the open file from its start, for a demuxer; free it with
  // CloseReader before the file is closed. Null when out of memory.
  AVIOContext* OpenReader();
  static void CloseReader(AVIOContext** ppReader);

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
  // Writes to a pipe or socket as it takes bytes, within the stream's wait; nSize or a negative
  // AVERROR (AVERROR(ETIMEDOUT) once it stalled).
  int WriteStream(const uint8_t* pData, int nSize);
  static int64_t Seek(void* pOpaque, int64_t nOffset, int nWhence);
  static int ReadPacket(void* pOpaque, uint8_t* pData, int nSize);
  static int64_t SeekReader(void* pOpaque, int64_t nOffset, int nWhence);
  void FreeAvio();
  int AllocateAvio(bool bSeekable);
  // Splits the final path into its folder and name.
  void SetFinalPath(const char* szFinalPath);
  // The temporary name nIndex ("x.mp3.part", "x.mp3.1.part", ...), and the final name nIndex
  // ("x.mp3", "x_1.mp3", ...), each cut to fit the longest name a folder takes.
  std::string TemporaryName(int nIndex) const;
  std::string FreeName(int nIndex) const;
  // Creates the first free temporary name in the folder, for writing; 0 or a negative AVERROR
  // with szWhy filled in, as Open.
  int CreateTemporary(char* szWhy, size_t nWhySize);
  // Counts nWritten bytes the file took at the current position.
  void Advance(int64_t nWritten);
  // Fills szWhy from szFormat and what follows it, then ": " and the text of nErrno, and
  // returns AVERROR(nErrno).
  static int Fail(int nErrno, char* szWhy, size_t nWhySize, const char* szFormat, ...)
      TESSALINE_PRINTF_LIKE(4, 5);

  // Each platform's own calls, in the folder opened at Open. 0 or an errno value.
  static bool IsSeparator(char c);
  int OpenFolder();
  int DuplicateFolder(const OutputFile& first);
  void CloseFolder();
  // Creates name for writing, only when it does not exist, into m_fd (EEXIST when taken).
  int CreateExclusive(const std::string& name);
  // What name holds: 0 with its identity, ENOENT when nothing.
  int Identify(const std::string& name, EntryIdentity* pIdentity) const;
  // Renames the temporary file to name only when name is free (EEXIST when taken).
  int MoveNoReplace(const std::string& name);
  // Renames the temporary file to name over the entry m_original, only while name still holds
  // it: EEXIST when name holds something else, ENOENT when nothing.
  int ReplaceOriginal(const std::string& name);
  // Whether the folder at the path given is no longer the one opened; then *pNow is where the
  // opened one is now, its separator at the end (empty when unknown).
  bool FolderMoved(std::string* pNow) const;
  void RemoveTemporary();

  std::string m_final;         // the path as given
  std::string m_folderPrefix;  // its folder, up to its last separator ("" for a bare name)
  std::string m_name;          // its name in the folder
  std::string m_temporary;     // the temporary file's path
  std::string m_temporaryName;
  intptr_t m_folder = -1;    // the folder, as the platform holds it open
  bool m_bOriginal = false;  // the final name held m_original at Open
  EntryIdentity m_original;
  bool m_bLost = false;  // the temporary file was removed while it was written
  int m_fd = -1;
  bool m_bStream = false;    // standard output: no temporary name, no rename
  bool m_bWaitable = false;  // standard output is a pipe or a socket, written within its wait
  bool m_bSocket = false;
  bool m_bStalled = false;
  int32_t m_nStreamWaitMs = TESSALINE_OUTPUT_WAIT_SECONDS * 1000;
  std::unique_ptr<WriteWatch, void (*)(WriteWatch*)> m_pWatch{nullptr, nullptr};
  AVIOContext* m_pAvio = nullptr;
  int64_t m_nPosition = 0;
  int64_t m_nReadPosition = 0;  // of OpenReader's context
  std::atomic<int64_t> m_nSize{0};
  int32_t m_nPlace = 0;
  std::string m_where;
};

}  // namespace tessaline

#endif
