// The terminal's level meter, redrawn in place, and the plain status lines written where no
// terminal is.
#ifndef CORVEXA_REC_METER_H
#define CORVEXA_REC_METER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "corvexa_ext.h"
#include "options.h"

namespace corvexa_rec {

// What each channel carries, for the labels.
struct ChannelLabels {
  const char* szCarries[2] = {"left", "right"};  // in full
  const char* szShort[2] = {"L", "R"};           // on the meter
};
ChannelLabels LabelsFor(const Options& options);

struct MeterView {
  std::FILE* pOut = stdout;
  bool bTerminal = false;  // redrawn in place, never wider than nWidth
  int nWidth = 80;
  ChannelLabels labels;
  int64_t nInputMs = 0;  // length of a file source, for its progress; 0: live or unknown
};

// One bar per channel, labelled by what it carries, with its peak and the samples at full scale
// so far; a plain line where no terminal is. bFinal ends the redrawn line.
void ShowMeter(const MeterView& view, const CorvexaLevels& levels, int64_t nRecordedMs,
               int64_t nElapsedMs, bool bFinal);
// The files a roll-over opened, numbered from nFirst.
void ShowNewFiles(const MeterView& view, int nFirst, const std::vector<std::string>& paths);
// A change in what the followed application (--app) plays: nStreams of its streams now.
void ShowAppStreams(const MeterView& view, const std::string& app, int nStreams);

}  // namespace corvexa_rec

#endif
