// What the capture thread tells the main thread: the recorded time, the files, and the events
// that end or change the recording. The engine's callbacks store here; the main thread reads.
#ifndef CORVEXA_REC_PROGRESS_H
#define CORVEXA_REC_PROGRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "corvexa.h"
#include "corvexa_ext.h"

namespace corvexa_rec {

// What the callbacks need to know, set before Start.
struct ProgressRules {
  std::string firstPath;        // the output
  std::string pattern;          // of roll-over names
  int64_t nDurationMs = 0;      // of recorded audio; 0: none
  bool bLimitRollOver = false;  // a limit may roll over (its last buffer is not notified)
  bool bSilenceRollOver = false;
  int64_t nLimitTimeMs = 0;
  int64_t nInputMs = 0;  // length of a file source; 0: live or unknown
};
void SetProgressRules(const ProgressRules& rules);
// The recorder the callbacks pause and ask; set once it exists, cleared before it is closed.
void SetProgressRecorder(HRECORDER hRecorder);

// The engine's callbacks (apiCreateAudioReocrder, apiAudioRecorderSetCBFilePath).
void OnNotify(int64_t nTimeMs, const QuanPoint* pPoints);
void OnFilePath(char* szPath);

// A file of the recording, as the engine reports it.
struct RecordedFile {
  std::string path;
  int64_t nMs = 0;                    // recorded time
  long long nBytes = -1;              // -1: not finished (the size is read from the file)
  int32_t nPlace = CVX_FILE_AT_PATH;  // a CorvexaFilePlace
};

// Recorded time of all files so far, as last notified.
int64_t RecordedMs();
// Notifications so far: the engine notifies every buffer, paused or not.
int Notifications();
// A stop notification arrived; its reason and text, asked inside it.
bool StopAsked();
int32_t StopReasonCode();
std::string StopText();
// Recorded audio reached the duration (the recorder is paused at it).
bool DurationReached();
// Notified audio reached the input's length: the file source finishes right after.
bool InputReached();
// The file being written now: the path it will end as, and the temporary name it is written
// under ("-" for both with standard output); the latest known when none is open.
struct CurrentFile {
  std::string path;
  std::string writing;
};
CurrentFile CurrentPath();
// The files the engine has finished, in order, with their times, sizes and places.
std::vector<RecordedFile> FinishedFiles();
// The files begun since the last call (a roll-over's, or the engine's own names), and the
// number of the first of them (2 for the first roll-over).
std::vector<std::string> TakeNewFiles(int* pFirstNumber);

}  // namespace corvexa_rec

#endif
