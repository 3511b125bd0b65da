/*
 * Turns the recorder's state into text on view.pOut: the level meter, the files a roll-over opened
 * and the streams of a followed application. LabelsFor picks the channel names that ShowMeter
 * reads from the view. On a terminal ShowMeter leaves the cursor on its unfinished line so the
 * next call can redraw it, which is why ShowNewFiles and ShowAppStreams erase that line before
 * printing their own. Without a terminal each call writes whole lines and no control codes.
 */
#include "meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pelmora.h"

namespace corvexa_rec {
namespace {

// Cuts to whole tenths rather than rounding, so the clock never runs ahead: 3725480 ms is 37254
// tenths and prints 01:02:05.4. From 100 hours on the first field simply grows wider.
std::string Clock4(int64_t nMs) {
  char text[32];
  const int64_t nTenths = nMs / 100;
  std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld.%lld",
                static_cast<long long>(nTenths / 36000), static_cast<long long>(nTenths / 600 % 60),
                static_cast<long long>(nTenths / 10 % 60), static_cast<long long>(nTenths % 10));
  return text;
}

std::string Bar(double db, int nWidth) {
  // -60 dBFS to 0 dBFS over the width.
  const int nCells =
      static_cast<int>(std::lround(std::clamp((db + 60.0) / 60.0, 0.0, 1.0) * nWidth));
  // The two runs add up to exactly nWidth characters, which ShowMeter's width sum relies on. At
  // -15 dB and a width of 20, three quarters are filled: 15 of # and 5 of dots.
  return std::string(static_cast<size_t>(nCells), '#') +
         std::string(static_cast<size_t>(nWidth - nCells), '.');
}

// A level as the meter and the plain lines show it: the engine's -200 dBFS is silence, shown as
// a word; nWidth right-aligns the number (the word fits in 6).
std::string Level(double db, const char* szUnit, int nWidth = 0) {
  // The padded word is 9 characters, as long as a 6-wide number with " dB", so the columns stay
  // put when a channel falls silent.
  if (db <= -200.0) return nWidth > 0 ? "silent   " : "silent";
  char text[32];
  std::snprintf(text, sizeof(text), "%*.1f%s", nWidth, db, szUnit);
  return text;
}

}  // namespace

ChannelLabels LabelsFor(const Options& o) {
  ChannelLabels labels;
  // A file source wins over the capture option. The variable only has to be set; its value is not
  // looked at.
  const bool bFile = !o.inputFile.empty() || std::getenv("PELMORA_FILE") != nullptr;
  const int nCapture = o.captureOpt.value_or(pmcGetOption());
  if (bFile) {
    labels.szCarries[0] = "file left";
    labels.szCarries[1] = "file right";
    labels.szShort[0] = "file L";
    labels.szShort[1] = "file R";
  } else if (nCapture == 3) {
    // With option 3 each channel carries a source of its own, so the labels name sources instead
    // of left and right.
    labels.szCarries[0] = "system sound";
    labels.szCarries[1] = "microphone";
    labels.szShort[0] = "system";
    labels.szShort[1] = "mic";
  } else {
    // Values other than 1 and 3 are labelled as the microphone.
    const bool bSystem = nCapture == 1;
    labels.szCarries[0] = bSystem ? "system sound left" : "microphone left";
    labels.szCarries[1] = bSystem ? "system sound right" : "microphone right";
    labels.szShort[0] = bSystem ? "sys L" : "mic L";
    labels.szShort[1] = bSystem ? "sys R" : "mic R";
  }
  return labels;
}

void ShowMeter(const MeterView& view, const CorvexaLevels& levels, int64_t nRecordedMs,
               int64_t nElapsedMs, bool bFinal) {
  const std::string recorded = Clock4(nRecordedMs);
  // A file source's progress: how much of it, and how fast against real time.
  char progress[96] = {};
  // 30 s recorded of a 120 s file after 10 s gives 25% and 3.0x. The percentage stops at 100
  // should the recording outrun the stated length, and the elapsed time counts as at least 1 ms to
  // avoid a division by zero.
  if (view.nInputMs > 0) {
    std::snprintf(
        progress, sizeof(progress), " of %s %3.0f%% %.1fx", Clock4(view.nInputMs).c_str(),
        std::min(100.0,
                 100.0 * static_cast<double>(nRecordedMs) / static_cast<double>(view.nInputMs)),
        static_cast<double>(nRecordedMs) / static_cast<double>(std::max<int64_t>(nElapsedMs, 1)));
  }
  if (!view.bTerminal) {
    std::string line = "elapsed " + Clock4(nElapsedMs) + " recorded " + recorded + progress;
    for (int c = 0; c < 2; ++c) {
      char part[160];
      std::snprintf(part, sizeof(part), "  %s peak %s rms %s clipped %lld",
                    view.labels.szCarries[c], Level(levels.dbPeak[c], " dBFS").c_str(),
                    Level(levels.dbRms[c], " dBFS").c_str(),
                    static_cast<long long>(levels.nClipped[c]));
      line += part;
    }
    std::fprintf(view.pOut, "%s\n", line.c_str());
    // Output to a pipe or a log is buffered, so the flush lets a reader see each line as it is
    // written.
    std::fflush(view.pOut);
    return;
  }
  // The richest line that fits: the clocks and the labels give way first, then the bars; the
  // two levels stay.
  struct Parts {
    bool bElapsed, bProgress, bRecorded, bLabels, bBars;
  };
  // Tried from first to last; the final layout has no bars, so the minimum bar length cannot skip
  // it and there is always a line to print.
  constexpr Parts kLayouts[] = {
      {true, true, true, true, true},     {false, true, true, true, true},
      {false, false, true, true, true},   {false, false, true, false, true},
      {false, false, false, false, true}, {false, false, false, false, false},
  };
  // The last column stays free: a line that filled it could wrap, and the carriage return would
  // then no longer reach its start.
  const int nRoom = view.nWidth - 1;
  std::string line;
  for (const Parts& parts : kLayouts) {
    std::string head;
    if (parts.bElapsed) head = Clock4(nElapsedMs) + " ";
    if (parts.bRecorded) head += "rec " + recorded;
    if (parts.bProgress) head += progress;
    // Each channel: "  system " bar " -12.3 dB" and " clip 3" once it clipped.
    std::string channels[2];
    size_t nFixed = head.size();
    for (int c = 0; c < 2; ++c) {
      if (parts.bLabels) channels[c] = std::string(view.labels.szShort[c]) + " ";
      // Per channel: 2 for the gap before it, 1 for the space after the bar, 6 for the number and
      // 3 for " dB".
      nFixed += channels[c].size() + 2 + 1 + 6 + 3;
      if (levels.nClipped[c] > 0) nFixed += 6 + std::to_string(levels.nClipped[c]).size();
    }
    // The bars share what is left. On 80 columns with both clocks (25 characters) and "mic L"/"mic
    // R" labels, 61 of 79 are fixed, so each bar gets 9.
    const int nBar = parts.bBars ? std::clamp((nRoom - static_cast<int>(nFixed)) / 2, 0, 30) : 0;
    // A bar under 4 cells says too little, so a layout with fewer parts is tried instead.
    if (parts.bBars && nBar < 4) continue;
    line = head;
    for (int c = 0; c < 2; ++c) {
      if (!line.empty()) line += "  ";
      line += channels[c];
      if (nBar > 0) line += Bar(levels.dbPeak[c], nBar) + " ";
      line += Level(levels.dbPeak[c], " dB", 6);
      if (levels.nClipped[c] > 0) line += " clip " + std::to_string(levels.nClipped[c]);
    }
    // Without clocks, labels and bars the line would begin with the padding of the first number.
    line.erase(0, line.find_first_not_of(' '));
    if (static_cast<int>(line.size()) <= nRoom) break;
  }
  // Even the bare levels may be too wide. A width of 0 makes nRoom negative, which must not reach
  // the unsigned size.
  if (static_cast<int>(line.size()) > nRoom) line.resize(static_cast<size_t>(std::max(0, nRoom)));
  // The erase code removes what a longer previous line left to the right.
  std::fprintf(view.pOut, "\r%s\033[K%s", line.c_str(), bFinal ? "\n" : "");
  std::fflush(view.pOut);
}

void ShowNewFiles(const MeterView& view, int nFirst, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    // Only the first line has a meter to erase; the later ones start on a fresh line.
    std::fprintf(view.pOut, "%snew file %d: %s\n", view.bTerminal && i == 0 ? "\r\033[K" : "",
                 nFirst + static_cast<int>(i), paths[i].c_str());
  }
  if (!paths.empty()) std::fflush(view.pOut);
}

void ShowAppStreams(const MeterView& view, const std::string& app, int nStreams) {
  // The meter's line is erased first; the newline below then leaves an empty line for the next
  // redraw.
  const char* szClear = view.bTerminal ? "\r\033[K" : "";
  if (nStreams == 0) {
    std::fprintf(view.pOut, "%swaiting for %s: nothing of that name plays (silence is recorded)\n",
                 szClear, app.c_str());
  } else {
    std::fprintf(view.pOut, "%s%s plays: %d stream%s recorded\n", szClear, app.c_str(), nStreams,
                 nStreams == 1 ? "" : "s");
  }
  std::fflush(view.pOut);
}

}  // namespace corvexa_rec
