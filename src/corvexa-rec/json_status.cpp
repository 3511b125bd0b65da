#include "json_status.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "console.h"
#include "diversion.h"
#include "library_lines.h"
#include "options.h"
#include "pelmora.h"

namespace corvexa_rec {
namespace {

bool g_bJson = false;
std::atomic<long long> g_nOutputBytes{0};
bool g_bCountOutput = false;
std::string g_end;  // the last object, written once the libraries' lines are out
Diversion g_output;
std::atomic<bool> g_bOutputEnding{false};   // the program ends: the rest goes out, if it can
std::atomic<bool> g_bOutputGivenUp{false};  // its reader took nothing for the output's wait

// How long the encoder lets standard output take nothing: its default, or the environment's.
std::chrono::milliseconds OutputWait() {
  const char* szSeconds = std::getenv("TESSALINE_OUTPUT_TIMEOUT");
  const double fSeconds = szSeconds != nullptr ? std::atof(szSeconds) : 0;
  return std::chrono::milliseconds(
      fSeconds >= 0.1 && fSeconds <= 3600 ? static_cast<long long>(fSeconds * 1000) : 10'000);
}

// Bytes written so far into a file of the recording: into its temporary name while it is
// written, at its path once finished; standard output's bytes are counted on their way.
long long WrittenBytes(const std::string& path, const std::string& writing) {
  if (path == "-") return g_nOutputBytes.load();
  long long nBytes = writing.empty() ? -1 : FileBytes(writing);
  if (nBytes < 0) nBytes = FileBytes(path);
  return nBytes < 0 ? 0 : nBytes;
}

void WriteLibraryLine(const std::string& line) {
  // The capture library's line of a device event comes as that event's object instead.
  PelmoraStatus status{};
  if (line.rfind("pelmora: ", 0) == 0 && pmcGetStatus(&status) != 0 && status.nEvents > 0 &&
      line.compare(9, std::string::npos, status.szLastEvent) == 0) {
    return;
  }
  WriteJson("{\"error\":" + JsonString(line) + "}");
}

// The length of the UTF-8 sequence at text[i], or 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t i) {
  const auto byte = [&text](size_t n) { return static_cast<unsigned char>(text[n]); };
  const unsigned char lead = byte(i);
  size_t nLength = lead < 0x80                    ? 1
                   : lead >= 0xc2 && lead <= 0xdf ? 2
                   : (lead & 0xf0) == 0xe0        ? 3
                   : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                  : 0;
  if (nLength == 0 || i + nLength > text.size()) return 0;
  for (size_t k = 1; k < nLength; ++k)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
  if (lead == 0xe0 && byte(i + 1) < 0xa0) return 0;
  if (lead == 0xed && byte(i + 1) >= 0xa0) return 0;
  if (lead == 0xf0 && byte(i + 1) < 0x90) return 0;
  if (lead == 0xf4 && byte(i + 1) >= 0x90) return 0;
  return nLength;
}

}  // namespace

bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--status=json") == 0) return true;
    if (std::strcmp(argv[i], "--status") == 0 && i + 1 < argc &&
        std::strcmp(argv[i + 1], "json") == 0)
      return true;
  }
  return false;
}

void BeginJson(bool bCountOutput) {
  if (!g_bJson) {
    g_bJson = true;
    DivertLibraryLines(&WriteLibraryLine);
  }
  if (bCountOutput && !g_bCountOutput) {
    g_bCountOutput = true;
    std::fflush(stdout);
    g_output.Start(1, [](const char* pBytes, size_t nSize) {
      // A reader that takes nothing holds this thread and so the encoder, whose own wait then
      // ends the recording. Once the program ends, a reader that still takes nothing for that
      // wait is given up on.
      auto moved = std::chrono::steady_clock::now();
      for (size_t nDone = 0; nDone < nSize && !g_bOutputGivenUp.load();) {
        const long nWritten =
            WriteSomeWithin(g_output.Original(), pBytes + nDone, nSize - nDone, 100);
        if (nWritten < 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (nWritten > 0) {
          nDone += static_cast<size_t>(nWritten);
          g_nOutputBytes.fetch_add(nWritten);
          moved = now;
        } else if (g_bOutputEnding.load() && now - moved >= OutputWait()) {
          g_bOutputGivenUp.store(true);
        }
      }
    });
  }
}

bool JsonOn() {
  return g_bJson;
}

void SettleStandardOutput() {
  if (!g_bCountOutput) return;
  std::fflush(stdout);
  g_bOutputEnding.store(true);
  g_output.Finish();
}

void EndJson() {
  if (!g_bJson) return;
  SettleStandardOutput();
  EndLibraryLines();
  if (!g_end.empty()) WriteJson(g_end);
  g_end.clear();
}

std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t nLength = Utf8Length(text, i);
    if (nLength == 0) {
      json += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      json += escaped;
    } else {
      json.append(text, i, nLength);
    }
    i += nLength;
  }
  return json + "\"";
}

void WriteJson(const std::string& object) {
  WriteErrorLine(object);
}

void ShowJsonStatus(const ChannelLabels& labels, const CorvexaLevels& levels, int64_t nRecordedMs,
                    int64_t nElapsedMs, const CurrentFile& file, bool bDetect) {
  char head[128];
  std::snprintf(head, sizeof(head), "{\"event\":\"status\",\"elapsed\":%.3f,\"recorded\":%.3f,",
                static_cast<double>(nElapsedMs) / 1000.0,
                static_cast<double>(nRecordedMs) / 1000.0);
  std::string line = head;
  line += "\"file\":" + (bDetect ? std::string("null") : JsonString(file.path)) +
          ",\"bytes\":" + std::to_string(bDetect ? 0LL : WrittenBytes(file.path, file.writing)) +
          ",\"levels\":[";
  for (int c = 0; c < 2; ++c) {
    char channel[256];
    std::snprintf(channel, sizeof(channel),
                  "%s{\"channel\":\"%s\",\"carries\":\"%s\",\"peak_dbfs\":%.1f,\"rms_dbfs\":%.1f,"
                  "\"clipped\":%lld}",
                  c == 0 ? "" : ",", c == 0 ? "left" : "right", labels.szCarries[c],
                  levels.dbPeak[c], levels.dbRms[c], static_cast<long long>(levels.nClipped[c]));
    line += channel;
  }
  WriteJson(line + "]}");
}

void ShowJsonDeviceEvent(int32_t nEvent, const std::string& text, const std::string& systemSound,
                         const std::string& microphone) {
  static const char* const kKinds[] = {"none",        "default_followed", "device_replaced",
                                       "server_lost", "reconnected",      "ended"};
  const char* szKind =
      nEvent >= 0 && nEvent < static_cast<int32_t>(std::size(kKinds)) ? kKinds[nEvent] : "other";
  auto device = [](const std::string& name) {
    return name.empty() ? std::string("null") : JsonString(name);
  };
  WriteJson(std::string("{\"event\":\"device\",\"kind\":\"") + szKind +
            "\",\"text\":" + JsonString(text) + ",\"system_sound\":" + device(systemSound) +
            ",\"microphone\":" + device(microphone) + "}");
}

void ShowJsonEnd(int nExit, const std::string& why, const std::vector<RecordedFile>& files) {
  std::string object = "{\"event\":\"end\",\"exit\":" + std::to_string(nExit) + "," +
                       (nExit == kExitDone ? "\"reason\":" : "\"error\":") + JsonString(why);
  int64_t nTotalMs = 0;
  std::string list;
  for (const RecordedFile& file : files) {
    char recorded[32];
    std::snprintf(recorded, sizeof(recorded), "%.3f", static_cast<double>(file.nMs) / 1000.0);
    list += std::string(list.empty() ? "" : ",") + "{\"file\":" + JsonString(file.path) +
            ",\"recorded\":" + recorded + ",\"bytes\":" +
            std::to_string(file.nBytes >= 0 && file.path != "-" ? file.nBytes
                                                                : WrittenBytes(file.path, {})) +
            "}";
    nTotalMs += file.nMs;
  }
  char total[32];
  std::snprintf(total, sizeof(total), "%.3f", static_cast<double>(nTotalMs) / 1000.0);
  g_end = object + ",\"recorded\":" + total + ",\"files\":[" + list + "]}";
}

}  // namespace corvexa_rec
