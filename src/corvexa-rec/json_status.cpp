#include "json_status.h"

#include <cstdio>

#include "console.h"

namespace corvexa_rec {
namespace {

// Bytes written so far into the file being recorded: the encoder writes into path.part and
// renames it when the file is finished.
long long WrittenBytes(const std::string& path) {
  long long nBytes = FileBytes(path + ".part");
  if (nBytes < 0) nBytes = FileBytes(path);
  return nBytes < 0 ? 0 : nBytes;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

void ShowJsonStatus(const ChannelLabels& labels, const CorvexaLevels& levels, int64_t nRecordedMs,
                    int64_t nElapsedMs, const std::string& path, bool bDetect) {
  char head[512];
  std::snprintf(head, sizeof(head),
                "{\"elapsed\":%.3f,\"recorded\":%.3f,\"file\":%s,\"bytes\":%lld,",
                static_cast<double>(nElapsedMs) / 1000.0, static_cast<double>(nRecordedMs) / 1000.0,
                bDetect ? "null" : JsonString(path).c_str(), bDetect ? 0LL : WrittenBytes(path));
  std::string line = head;
  line += "\"levels\":[";
  for (int c = 0; c < 2; ++c) {
    char channel[256];
    std::snprintf(channel, sizeof(channel),
                  "%s{\"channel\":\"%s\",\"carries\":\"%s\",\"peak_dbfs\":%.1f,\"rms_dbfs\":%.1f,"
                  "\"clipped\":%lld}",
                  c == 0 ? "" : ",", c == 0 ? "left" : "right", labels.szCarries[c],
                  levels.dbPeak[c], levels.dbRms[c], static_cast<long long>(levels.nClipped[c]));
    line += channel;
  }
  line += "]}\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace corvexa_rec
