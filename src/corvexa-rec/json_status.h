// The status for scripts and front ends (--status json): one JSON object a line on standard
// error.
#ifndef CORVEXA_REC_JSON_STATUS_H
#define CORVEXA_REC_JSON_STATUS_H

#include <cstdint>
#include <string>

#include "corvexa_ext.h"
#include "meter.h"

namespace corvexa_rec {

// Text as a JSON string.
std::string JsonString(const std::string& text);

// One status line: the times in seconds, the file being written (none with bDetect) and its
// size, and the levels of each channel of the latest buffer.
void ShowJsonStatus(const ChannelLabels& labels, const CorvexaLevels& levels, int64_t nRecordedMs,
                    int64_t nElapsedMs, const std::string& path, bool bDetect);

}  // namespace corvexa_rec

#endif
