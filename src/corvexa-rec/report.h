// What the program says about the recording: its failures, the start line, why it stopped and
// the files it wrote.
#ifndef CORVEXA_REC_REPORT_H
#define CORVEXA_REC_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "progress.h"

namespace corvexa_rec {

// "corvexa-rec: message" on standard error, or the JSON status's last object; returns nExit.
int Fail(int nExit, const std::string& message);
int Usage(const std::string& message);

// The start-up line: what is recorded, how and where.
// defaults: the server's default sink and source, asked before the capture began.
void ShowStart(std::FILE* pOut, const Options& options, bool bTerminal,
               const std::pair<std::string, std::string>& defaults);

// Each leftover of a killed recording beside the output, with the time it holds.
void ShowLeftovers(std::FILE* pOut, const std::vector<std::string>& leftovers);

// What the engine's stop notification (nReason, with its text) meant, and the exit code it
// earns.
int StopReason(const Options& options, int32_t nReason, const std::string& detail,
               std::string* pWhy);

// For the message of a recording that failed, once the recorder stopped: where the engine kept the
// audio of its last file ("; what was recorded (2.2 s) is in talk.mp3"), at its path or wherever
// the engine had to leave it; empty when no file holds audio.
std::string WhereTheAudioIs(HRECORDER hRecorder);

// The closing lines of a recording that ended well: why, and each file with its recorded time
// (the JSON status's last object).
void ShowSummary(std::FILE* pOut, const std::string& why, const std::vector<RecordedFile>& files);

}  // namespace corvexa_rec

#endif
