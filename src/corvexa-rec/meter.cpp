#include "meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pelmora.h"

namespace corvexa_rec {
namespace {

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
  return std::string(static_cast<size_t>(nCells), '#') +
         std::string(static_cast<size_t>(nWidth - nCells), '.');
}

}  // namespace

ChannelLabels LabelsFor(const Options& o) {
  ChannelLabels labels;
  const bool bFile = !o.inputFile.empty() || std::getenv("PELMORA_FILE") != nullptr;
  const int nCapture = o.captureOpt.value_or(pmcGetOption());
  if (bFile) {
    labels.szCarries[0] = "file left";
    labels.szCarries[1] = "file right";
    labels.szShort[0] = "file L";
    labels.szShort[1] = "file R";
  } else if (nCapture == 3) {
    labels.szCarries[0] = "system sound";
    labels.szCarries[1] = "microphone";
    labels.szShort[0] = "system";
    labels.szShort[1] = "mic";
  } else {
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
      std::snprintf(part, sizeof(part), "  %s peak %.1f dBFS rms %.1f dBFS clipped %lld",
                    view.labels.szCarries[c], levels.dbPeak[c], levels.dbRms[c],
                    static_cast<long long>(levels.nClipped[c]));
      line += part;
    }
    std::fprintf(view.pOut, "%s\n", line.c_str());
    std::fflush(view.pOut);
    return;
  }
  char head[160];
  std::snprintf(head, sizeof(head), "%s rec %s%s", Clock4(nElapsedMs).c_str(), recorded.c_str(),
                progress);
  // Each channel: "  system " bar " -12.3" and " clip 3" when it clipped; the bars share what is
  // left of the line.
  std::string tails[2];
  size_t nFixed = std::strlen(head);
  for (int c = 0; c < 2; ++c) {
    char clip[32] = {};
    if (levels.nClipped[c] > 0)
      std::snprintf(clip, sizeof(clip), " clip %lld", static_cast<long long>(levels.nClipped[c]));
    tails[c] = clip;
    nFixed += 2 + std::strlen(view.labels.szShort[c]) + 1 + 7 + tails[c].size() + 3;
  }
  const int nBar = std::clamp((view.nWidth - 1 - static_cast<int>(nFixed)) / 2, 0, 30);
  std::string line = head;
  for (int c = 0; c < 2; ++c) {
    const double db = std::max(levels.dbPeak[c], -99.9);
    char part[160];
    if (nBar >= 4) {
      std::snprintf(part, sizeof(part), "  %s %s %6.1f dB%s", view.labels.szShort[c],
                    Bar(db, nBar).c_str(), db, tails[c].c_str());
    } else {
      std::snprintf(part, sizeof(part), " %s %.0f%s", view.labels.szShort[c], db, tails[c].c_str());
    }
    line += part;
  }
  if (static_cast<int>(line.size()) > view.nWidth - 1)
    line.resize(static_cast<size_t>(std::max(0, view.nWidth - 1)));
  std::fprintf(view.pOut, "\r%s\033[K%s", line.c_str(), bFinal ? "\n" : "");
  std::fflush(view.pOut);
}

void ShowNewFiles(const MeterView& view, int nFirst, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); ++i) {
    std::fprintf(view.pOut, "%snew file %d: %s\n", view.bTerminal && i == 0 ? "\r\033[K" : "",
                 nFirst + static_cast<int>(i), paths[i].c_str());
  }
  if (!paths.empty()) std::fflush(view.pOut);
}

}  // namespace corvexa_rec
