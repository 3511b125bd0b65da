// Recording limits and the roll-over into a new file.
#ifndef CORVEXA_RECORDER_LIMITS_H
#define CORVEXA_RECORDER_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "corvexa.h"

class CCorvexaImp;

enum class LimitOutcome {
  kWithinLimits,  // the frame notifies the buffer
  kHandled,       // rolled over or sent a stop notification
};

// Runs on the capture thread after the buffer was pushed and timed. A recorder without an
// encoding context (a failed push has just stopped it) is within limits: there is no file left
// to bound, and rolling over would open a new one after the stop.
LimitOutcome CheckLimits(CCorvexaImp& recorder, const QuanPoint& peaks);

// Closes the current file and opens the next one; non-zero on success. On failure the old file
// is closed, m_hEncoder is null and m_nTimeRecorded is 0.
int32_t RecordAgain(CCorvexaImp& recorder);

// Replaces m_szOutputPath with the next file's path: the host's answer from m_pCBFilePath, or
// the current folder and extension around the local time stamp of tNow. A name that would
// overwrite the current file or an existing one gets "_1", "_2", ... before its extension.
// False, with a trace line and the path unchanged, only when no such name fits in 259
// characters.
bool NextFilePath(CCorvexaImp& recorder, std::time_t tNow);
bool NextFilePath(CCorvexaImp& recorder);

// The time-stamped successor of szCurrent at tNow, into pOut (nCapacity bytes, terminator
// included), before any collision suffix: the folder and the extension of szCurrent around the
// stamp "%Y%m%d%H%M%S". False when it does not fit; bWithExtension false leaves the extension
// out.
bool ComposeStampedPath(const char* szCurrent, std::time_t tNow, bool bWithExtension, char* pOut,
                        size_t nCapacity);

#endif
