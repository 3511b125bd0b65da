// The files a recording has finished, for apiAudioRecorderGetFile: where each one is and how
// long it is. Appended by whichever thread closes an encoding context (the capture thread at a
// roll-over, a host thread at Stop), read by the host's threads; the lock guards short copies.
#ifndef CORVEXA_RECORDER_FINISHED_FILES_H
#define CORVEXA_RECORDER_FINISHED_FILES_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvexa_ext.h"
#include "outside/tessaline_contract.h"

class FinishedFiles {
 public:
  // A new recording: the list starts empty.
  void Clear();
  // Notes the file of a finished context, recorded for nTimeMs: where the encoder library left
  // it, into *pWhere too. Nothing for a context that left no file. The encoder's place.
  int32_t Add(TessalineContext* hEncoder, int64_t nTimeMs, std::string* pWhere);
  int32_t Count() const;
  // The entry nIndex into *pInfo and its path into szPath (cut to nSize bytes); the path's full
  // length, or -1 when there is no such entry.
  int32_t Get(int32_t nIndex, CorvexaFileInfo* pInfo, char* szPath, int32_t nSize) const;

 private:
  struct Entry {
    std::string path;
    CorvexaFileInfo info;
  };
  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

// A path of the encoding context (0: the file being written, 1: where it ends), whole.
std::string EncoderPath(TessalineContext* hEncoder, int32_t nWhich);

#endif
