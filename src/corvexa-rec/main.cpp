// corvexa-rec: records the system sound, the microphone, both, or a file into an audio file
// through the exported interface of libcorvexa.
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "corvexa.h"
#include "corvexa_ext.h"
#include "help_pages.h"
#include "media_probe.h"
#include "options.h"
#include "pelmora.h"

namespace {

// Where the program's own lines go: standard output, or standard error when the recording
// itself goes to standard output (-o -).
FILE* g_pOut = stdout;

using corvexa_rec::ClockText;
using corvexa_rec::Options;
using Clock = std::chrono::steady_clock;

// A capture that delivers nothing for this long has ended.
constexpr auto kCaptureSilence = std::chrono::seconds(3);

// ---- What the capture thread tells the main thread ----

std::atomic<HRECORDER> g_hRecorder{nullptr};
std::atomic<int64_t> g_nFileMs{0};      // recorded time of the current file, as last notified
std::atomic<int64_t> g_nBufferMs{0};    // recorded time of one buffer, from consecutive times
std::atomic<int64_t> g_nEarlierMs{0};   // recorded time of the files before the current one
std::atomic<bool> g_bStopAsked{false};  // a stop notification arrived
// Why, asked inside the first stop notification; the text is written before g_bStopAsked.
int32_t g_nStopReason = CVX_STOP_NONE;
char g_szStopText[512] = {};
std::atomic<bool> g_bDurationReached{false};
std::atomic<int> g_nNotifications{0};
std::atomic<int> g_nSignal{0};  // the signal that ends the recording
std::atomic<bool> g_bResized{false};
// Set before Start, read on the capture thread.
int64_t g_nDurationMs = 0;      // of recorded audio; 0: none
bool g_bLimitRollOver = false;  // a limit may roll over (its last buffer is not notified)
bool g_bSilenceRollOver = false;
int64_t g_nLimitTimeMs = 0;
int64_t g_nInputMs = 0;                    // length of a file source; 0: live or unknown
std::atomic<bool> g_bInputReached{false};  // notified audio reached the input's length

// Wakes the main thread (console.h). Called from the stop handlers and, on the capture thread,
// only on the events that end or change the recording, never per buffer.
void Wake() {
  corvexa_rec::WakeUp();
}

// The files of the recording: the capture thread adds one at each roll-over, the main thread
// shows them.
struct RecordedFile {
  std::string path;
  int64_t nMs = 0;  // known once the file is finished
};
std::mutex g_fileMutex;             // held only to copy a path
std::string g_pattern;              // of roll-over names
std::vector<RecordedFile> g_files;  // a roll-over may allocate
int g_nFile = 1;
size_t g_nShownFiles = 1;

void OnNotify(int64_t nTimeMs, const QuanPoint*) {
  if (nTimeMs < 0) {
    // The rule that asked for the stop leaves the file as it stands: no buffer after it.
    if (!g_bStopAsked.load()) {
      HRECORDER hRecorder = g_hRecorder.load();
      apiAudioRecorderPause(hRecorder);
      g_nStopReason = apiAudioRecorderGetStopReason(hRecorder, g_szStopText, sizeof(g_szStopText));
      // A limit's last buffer is recorded without a notification of its time.
      if (g_nStopReason == CVX_STOP_TIME_LIMIT || g_nStopReason == CVX_STOP_SIZE_LIMIT)
        g_nFileMs.fetch_add(g_nBufferMs.load());
      g_bStopAsked.store(true);
      Wake();
    }
  } else {
    if (g_bStopAsked.load()) {
      // Paused after the stop: the standing time, which may include the limit's last buffer.
      g_nFileMs.store(std::max(g_nFileMs.load(), nTimeMs));
      g_nNotifications.fetch_add(1);
      return;
    }
    const int64_t nLast = g_nFileMs.exchange(nTimeMs);
    if (nTimeMs > nLast) g_nBufferMs.store(nTimeMs - nLast);
    // The duration counts recorded audio, so it ends on the buffer that completes it.
    if (g_nDurationMs > 0 && g_nEarlierMs.load() + nTimeMs >= g_nDurationMs &&
        !g_bDurationReached.exchange(true)) {
      apiAudioRecorderPause(g_hRecorder.load());
      Wake();
    }
    // The file source finishes just after its last buffer: the main thread looks out for it.
    if (g_nInputMs > 0 && g_nEarlierMs.load() + nTimeMs >= g_nInputMs &&
        !g_bInputReached.exchange(true)) {
      Wake();
    }
  }
  g_nNotifications.fetch_add(1);
}

bool Exists(const std::string& path) {
  return corvexa_rec::NameTaken(path);
}

void OnFilePath(char* szPath) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  // A limit's last buffer is recorded without a notification; the new-file rule rolls over
  // before the buffer that ends the silence.
  const int64_t nLast = g_nFileMs.exchange(0);
  const bool bLimit = g_bLimitRollOver && (!g_bSilenceRollOver || g_nLimitTimeMs == 0 ||
                                           nLast + g_nBufferMs.load() >= g_nLimitTimeMs);
  const int64_t nClosed = nLast + (bLimit ? g_nBufferMs.load() : 0);
  g_files.back().nMs = nClosed;
  g_nEarlierMs.fetch_add(nClosed);
  // The next number whose name is free: a roll-over never replaces a file.
  const long long tNow = static_cast<long long>(time(nullptr));
  for (int nNext = g_nFile + 1; nNext < g_nFile + 10000; ++nNext) {
    const std::string path = corvexa_rec::RollOverPath(g_pattern, g_files.back().path, nNext, tNow);
    if (path.empty()) return;  // too long: the recorder names the file
    if (Exists(path)) continue;
    std::memcpy(szPath, path.c_str(), path.size() + 1);
    g_files.push_back({path, 0});
    g_nFile = nNext;
    Wake();
    return;
  }
}

void OnSignal(int nSignal) {
  g_nSignal.store(nSignal);
  Wake();
}

void OnResize(int) {
  g_bResized.store(true);
  Wake();
}

// Sleeps until woken or the deadline; a wake-up that came meanwhile is used up.
void WaitForWake(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  corvexa_rec::WaitForWakeUp(static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
}

// ---- The terminal ----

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

int64_t RecordedMs() {
  return g_nEarlierMs.load() + g_nFileMs.load();
}

// What each channel carries, for the labels: set before Start.
const char* g_szCarries[2] = {"left", "right"};
const char* g_szShort[2] = {"L", "R"};

void SetLabels(const Options& o) {
  const bool bFile = !o.inputFile.empty() || std::getenv("PELMORA_FILE") != nullptr;
  const int nCapture = o.captureOpt.value_or(pmcGetOption());
  if (bFile) {
    g_szCarries[0] = "file left";
    g_szCarries[1] = "file right";
    g_szShort[0] = "file L";
    g_szShort[1] = "file R";
  } else if (nCapture == 3) {
    g_szCarries[0] = "system sound";
    g_szCarries[1] = "microphone";
    g_szShort[0] = "system";
    g_szShort[1] = "mic";
  } else {
    const bool bSystem = nCapture == 1;
    g_szCarries[0] = bSystem ? "system sound left" : "microphone left";
    g_szCarries[1] = bSystem ? "system sound right" : "microphone right";
    g_szShort[0] = bSystem ? "sys L" : "mic L";
    g_szShort[1] = bSystem ? "sys R" : "mic R";
  }
}

CorvexaLevels Levels() {
  CorvexaLevels levels{};
  apiAudioRecorderGetLevels(g_hRecorder.load(), &levels);
  return levels;
}

// One bar per channel, labelled by what it carries, with its peak and the samples at full scale
// so far. On a terminal the line is redrawn in place and never wider than the terminal, so it
// never wraps.
void Show(bool bTerminal, int nWidth, int64_t nElapsedMs, bool bFinal) {
  const CorvexaLevels levels = Levels();
  const int64_t nRecordedMs = RecordedMs();
  const std::string recorded = Clock4(nRecordedMs);
  // A file source's progress: how much of it, and how fast against real time.
  char progress[96] = {};
  if (g_nInputMs > 0) {
    std::snprintf(
        progress, sizeof(progress), " of %s %3.0f%% %.1fx", Clock4(g_nInputMs).c_str(),
        std::min(100.0, 100.0 * static_cast<double>(nRecordedMs) / static_cast<double>(g_nInputMs)),
        static_cast<double>(nRecordedMs) / static_cast<double>(std::max<int64_t>(nElapsedMs, 1)));
  }
  if (!bTerminal) {
    std::string line = "elapsed " + Clock4(nElapsedMs) + " recorded " + recorded + progress;
    for (int c = 0; c < 2; ++c) {
      char part[160];
      std::snprintf(part, sizeof(part), "  %s peak %.1f dBFS rms %.1f dBFS clipped %lld",
                    g_szCarries[c], levels.dbPeak[c], levels.dbRms[c],
                    static_cast<long long>(levels.nClipped[c]));
      line += part;
    }
    std::fprintf(g_pOut, "%s\n", line.c_str());
    std::fflush(g_pOut);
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
    nFixed += 2 + std::strlen(g_szShort[c]) + 1 + 7 + tails[c].size() + 3;
  }
  const int nBar = std::clamp((nWidth - 1 - static_cast<int>(nFixed)) / 2, 0, 30);
  std::string line = head;
  for (int c = 0; c < 2; ++c) {
    const double db = std::max(levels.dbPeak[c], -99.9);
    char part[160];
    if (nBar >= 4) {
      std::snprintf(part, sizeof(part), "  %s %s %6.1f dB%s", g_szShort[c], Bar(db, nBar).c_str(),
                    db, tails[c].c_str());
    } else {
      std::snprintf(part, sizeof(part), " %s %.0f%s", g_szShort[c], db, tails[c].c_str());
    }
    line += part;
  }
  if (static_cast<int>(line.size()) > nWidth - 1)
    line.resize(static_cast<size_t>(std::max(0, nWidth - 1)));
  std::fprintf(g_pOut, "\r%s\033[K%s", line.c_str(), bFinal ? "\n" : "");
  std::fflush(g_pOut);
}

// Text as a JSON string.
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

// Bytes written so far into the file being recorded: the encoder writes into path.part and
// renames it when the file is finished.
long long WrittenBytes(const std::string& path) {
  long long nBytes = corvexa_rec::FileBytes(path + ".part");
  if (nBytes < 0) nBytes = corvexa_rec::FileBytes(path);
  return nBytes < 0 ? 0 : nBytes;
}

// One line of JSON for scripts and front ends: the times in seconds, the file being written and
// its size, and the levels of each channel of the latest buffer.
void ShowJson(int64_t nElapsedMs, bool bDetect) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    path = g_files.back().path;
  }
  const CorvexaLevels levels = Levels();
  char head[512];
  std::snprintf(
      head, sizeof(head), "{\"elapsed\":%.3f,\"recorded\":%.3f,\"file\":%s,\"bytes\":%lld,",
      static_cast<double>(nElapsedMs) / 1000.0, static_cast<double>(RecordedMs()) / 1000.0,
      bDetect ? "null" : JsonString(path).c_str(), bDetect ? 0LL : WrittenBytes(path));
  std::string line = head;
  line += "\"levels\":[";
  for (int c = 0; c < 2; ++c) {
    char channel[256];
    std::snprintf(channel, sizeof(channel),
                  "%s{\"channel\":\"%s\",\"carries\":\"%s\",\"peak_dbfs\":%.1f,\"rms_dbfs\":%.1f,"
                  "\"clipped\":%lld}",
                  c == 0 ? "" : ",", c == 0 ? "left" : "right", g_szCarries[c], levels.dbPeak[c],
                  levels.dbRms[c], static_cast<long long>(levels.nClipped[c]));
    line += channel;
  }
  line += "]}\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ShowNewFiles(bool bTerminal) {
  std::vector<std::string> paths;
  int nFirst = 0;
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    nFirst = static_cast<int>(g_nShownFiles) + 1;
    for (; g_nShownFiles < g_files.size(); ++g_nShownFiles)
      paths.push_back(g_files[g_nShownFiles].path);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    std::fprintf(g_pOut, "%snew file %d: %s\n", bTerminal && i == 0 ? "\r\033[K" : "",
                 nFirst + static_cast<int>(i), paths[i].c_str());
  }
  if (!paths.empty()) std::fflush(g_pOut);
}

// ---- Set-up ----

void SetVariable(const char* szName, const std::string& value) {
  if (!value.empty()) corvexa_rec::SetEnvironment(szName, value, true);
}

// Hands the source options to the capture library, which reads them at Start.
void SteerCapture(const Options& options) {
  if (!options.inputFile.empty()) {
    SetVariable("PELMORA_BACKEND", "file");
    SetVariable("PELMORA_FILE", options.inputFile);
  }
  SetVariable("PELMORA_PACE", options.pace);
  if (options.captureOpt) SetVariable("PELMORA_OPTION", std::to_string(*options.captureOpt));
  SetVariable("PELMORA_SINK", options.sink);
  SetVariable("PELMORA_SOURCE", options.microphone);
  SetVariable("PELMORA_APP", options.app);
  if (options.bEchoCancel) SetVariable("PELMORA_ECHO_CANCEL", "on");
  // The encoder library says why it fails.
  corvexa_rec::SetEnvironment("TESSALINE_TRACE", "1", false);
}

// Sets the recorder up from the options; what it refuses, as a usage message (empty: nothing).
std::string Configure(HRECORDER hRecorder, const Options& options) {
  apiAudioRecorderSetSteroVolGain(hRecorder, options.fSystemGain);
  apiAudioRecorderSetMicphoneVolGain(hRecorder, options.fMicrophoneGain);
  apiAudioRecorderSetMixSteroMicphone(hRecorder, options.bMix ? 1 : 0);
  apiAudioRecorderSetRecordingOpt(hRecorder, options.nRecordingOpt);
  if (!options.background.empty())
    apiAudioRecoderSetMixAudio(hRecorder, options.background.c_str());
  if (options.silenceDbfs)
    apiAudioRecorderSetUserSlienceDB(hRecorder,
                                     corvexa_rec::EngineSilenceLevel(*options.silenceDbfs));
  // The pause and new-file rules replace each other; the stop rule is added after them.
  if (options.pauseWhenSilentMs)
    apiAudioRecorderDoPauseWhenSlience(hRecorder, *options.pauseWhenSilentMs);
  if (options.newWhenSilentMs)
    apiAudioRecorderDoNewWhenSlience(hRecorder, *options.newWhenSilentMs);
  if (options.stopWhenSilentMs)
    apiAudioRecorderDoStopWhenSlience(hRecorder, *options.stopWhenSilentMs);
  const int32_t nAgain = options.bRollOver ? 1 : 0;
  if (options.limitTimeMs) apiAudioRecorderSetLimitTime(hRecorder, *options.limitTimeMs, nAgain);
  if (options.limitBytes) apiAudioRecorderSetLimitSize(hRecorder, *options.limitBytes, nAgain);
  if (options.nsLevel) {
    apiAudioRecorderEnableNs(hRecorder);
    apiAudioRecorderSetNsLevel(hRecorder, *options.nsLevel);
  }
  if (options.vbrQuality) apiAudioRecorderSetMp3VbrQuality(hRecorder, *options.vbrQuality);
  if (options.agcDb) apiAudioRecorderSetAgcDb(hRecorder, *options.agcDb);
  apiAudioRecorderSetCBFilePath(hRecorder, &OnFilePath);
  if (!options.format.empty()) apiAudioRecorderSetContainer(hRecorder, options.format.c_str());
  const std::pair<const char*, const std::string*> tags[] = {{"title", &options.title},
                                                             {"artist", &options.artist},
                                                             {"album", &options.album},
                                                             {"comment", &options.comment},
                                                             {"date", &options.date}};
  for (const auto& [szKey, pValue] : tags) {
    if (!pValue->empty() && apiAudioRecorderSetTag(hRecorder, szKey, pValue->c_str()) == 0) {
      // Its length is checked with the options: what is left is text that is not UTF-8.
      return std::string("--").append(szKey).append(": not UTF-8 text");
    }
  }
  return {};
}

int Fail(int nExit, const std::string& message) {
  std::fprintf(stderr, "corvexa-rec: %s\n", message.c_str());
  return nExit;
}

int Usage(const std::string& message) {
  return Fail(corvexa_rec::kExitUsage, message);
}

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// The codec that the encoder library chooses for an output, as it names it.
std::string CodecOf(const Options& options) {
  if (!options.codec.empty()) return options.codec;
  const std::string extension =
      !options.format.empty() ? options.format : Extension(options.output);
  if (extension == "mp3") return "mp3";
  if (extension == "m4a" || extension == "aac") return "aac";
  if (extension == "ogg") return "vorbis";
  if (extension == "opus") return "opus";
  if (extension == "flac") return "flac";
  if (extension == "wav") return "pcm_s16le";
  return extension;
}

// Options that contradict each other or do nothing; empty when none.
std::string Conflict(const Options& o, const CLI::App& app) {
  auto given = [&app](const char* szName) { return app.get_option(szName)->count() > 0; };
  const bool bFile = !o.inputFile.empty();
  if (bFile && (o.captureOpt || !o.sink.empty() || !o.microphone.empty()))
    return "--file records a file: --capture, --sink and --mic choose a sound server's sources";
  if (bFile && (!o.app.empty() || o.bEchoCancel))
    return "--file records a file: --app and --echo-cancel work on a sound server's sources";
  if (o.bEchoCancel && o.captureOpt && *o.captureOpt != 3)
    return "--echo-cancel needs both sources (--capture 3): the system sound is its reference";
  if (!o.app.empty() && o.captureOpt == 2)
    return "--app chooses the system sound, which --capture 2 leaves out";
  if (o.captureOpt == 1 && !o.microphone.empty())
    return "--mic needs the microphone in the capture (--capture 2 or 3)";
  if (o.captureOpt == 2 && !o.sink.empty())
    return "--sink needs the system sound in the capture (--capture 1 or 3)";
  if (o.captureOpt && given("--record") && (o.nRecordingOpt & ~*o.captureOpt) != 0) {
    return "--record " + std::to_string(o.nRecordingOpt) + " keeps a source that --capture " +
           std::to_string(*o.captureOpt) + " does not capture";
  }
  if (o.vbrQuality && given("--bitrate"))
    return "--vbr and --bitrate exclude each other: --vbr sets the quality, not a bit rate";
  if (o.vbrQuality && !o.bDetect && CodecOf(o) != "mp3") return "--vbr applies to mp3 only";
  if (!o.namePattern.empty() && !o.bRollOver) return "--name-pattern needs --roll-over";
  if (o.bRollOver && !o.limitTimeMs && !o.limitBytes)
    return "--roll-over needs --limit-time or --limit-size";
  if (o.bOverwrite && o.bNoOverwrite) return "-y and -n exclude each other";
  if (o.pauseWhenSilentMs && o.newWhenSilentMs)
    return "--pause-when-silent and --new-when-silent exclude each other";
  if (o.bDetect && !o.output.empty()) return "--detect writes no file: leave out the output";
  if (o.output == "-") {
    if (o.format.empty()) return "-o - needs --format: the container of the stream";
    if (o.format == "m4a") return "an m4a cannot be streamed (its index comes at the end)";
    if (o.bRollOver) return "-o - writes one stream: --roll-over needs files";
    if (corvexa_rec::IsTerminal(stdout))
      return "-o - writes audio to standard output, a terminal here";
  }
  if (!o.format.empty() && o.output != "-" && !Extension(o.output).empty() &&
      Extension(o.output) != o.format) {
    return "--format " + o.format + " contradicts the output's extension ." + Extension(o.output);
  }
  if (!o.pace.empty() && !bFile && std::getenv("PELMORA_FILE") == nullptr)
    return "--pace applies to a file source (--file)";
  return {};
}

const char* const kExitCodes =
    "Exit status:\n"
    "  0  recorded until the duration, Ctrl-C (or SIGTERM, SIGHUP), a limit or silence rule, or\n"
    "     the end of the input file\n"
    "  2  wrong or conflicting options, or an output that may not be written\n"
    "  3  the recording did not start (device, sound server, output path)\n"
    "  4  the recording failed while running (encoder or disk, roll-over, capture)\n";

const char* const kSettingsFormat =
    "e.g. \"bitrate = 192k\", \"overwrite = true\", \"silence-db = -50\"; ; and # start comments.\n"
    "The command line wins over the file; --config names another file.\n";

// Where the settings file is, in the platform's words, then how it reads.
std::string SettingsHelp() {
  const std::string fallback = corvexa_rec::SettingsFallbackPlace();
  return std::string("Settings: default options are read from ") + corvexa_rec::SettingsPlace() +
         "\n" + (fallback.empty() ? "" : "(" + fallback + "), ") +
         "one long option a line without its dashes,\n" + kSettingsFormat;
}

const char* const kFilesText =
    "$XDG_CONFIG_HOME/corvexa/corvexa-rec.ini (~/.config/corvexa/corvexa-rec.ini without "
    "XDG_CONFIG_HOME): default options, one long option a line without its dashes, e.g. "
    "\"bitrate = 192k\" or \"overwrite = true\"; lines starting with ; or # are comments. The "
    "command "
    "line wins over the file; --config names another file. The capture library reads its own "
    "Pelmora.ini beside the program (sink, source, backend).";

// The sound server's devices in the form --sink and --mic take.
int ListApps() {
  struct Entry {
    uint32_t nIndex;
    std::string name, binary, sink;
  };
  std::vector<Entry> entries;
  const int32_t nListed = pmcListApps(
      [](const PelmoraApp* pApp, void* pContext) {
        static_cast<std::vector<Entry>*>(pContext)->push_back(
            {pApp->nIndex, pApp->szName, pApp->szBinary, pApp->szSink});
      },
      &entries);
  if (nListed == 0) {
    return Fail(corvexa_rec::kExitNotStarted,
                "cannot list what plays on the sound server (the line above says why)");
  }
  std::printf("Playing now (--app takes the name or the binary):\n");
  for (const Entry& entry : entries) {
    std::printf("  --app %s  binary %s  into %s  (stream %u)\n",
                entry.name.empty() ? "(no name)" : entry.name.c_str(),
                entry.binary.empty() ? "(none)" : entry.binary.c_str(),
                entry.sink.empty() ? "(gone)" : entry.sink.c_str(), entry.nIndex);
  }
  if (entries.empty()) std::printf("  (nothing)\n");
  std::fflush(stdout);
  return corvexa_rec::kExitDone;
}

int ListDevices() {
  struct Entry {
    int32_t nKind;
    std::string name, description;
    bool bDefault, bMonitor;
  };
  std::vector<Entry> entries;
  const int32_t nListed = pmcListDevices(
      [](const PelmoraDevice* pDevice, void* pContext) {
        static_cast<std::vector<Entry>*>(pContext)->push_back(
            {pDevice->nKind, pDevice->szName, pDevice->szDescription, pDevice->bDefault != 0,
             pDevice->bMonitor != 0});
      },
      &entries);
  if (nListed == 0) {
    return Fail(corvexa_rec::kExitNotStarted,
                "cannot list the sound server's devices (the line above says why)");
  }
  size_t nWidth = 0;
  for (const Entry& entry : entries) nWidth = std::max(nWidth, entry.name.size());
  for (const int32_t nKind : {PMC_DEVICE_SINK, PMC_DEVICE_SOURCE}) {
    std::printf("%s\n", nKind == PMC_DEVICE_SINK
                            ? "System sound: sinks, whose monitor is recorded"
                            : "Microphones: sources (a sink's monitor records what it plays)");
    bool bAny = false;
    for (const Entry& entry : entries) {
      if (entry.nKind != nKind) continue;
      bAny = true;
      std::string marks = entry.bDefault ? "default" : "";
      if (entry.bMonitor) marks += marks.empty() ? "monitor" : ", monitor";
      std::printf("  %s %-*s  %s%s\n", nKind == PMC_DEVICE_SINK ? "--sink" : "--mic ",
                  static_cast<int>(nWidth), entry.name.c_str(), entry.description.c_str(),
                  marks.empty() ? "" : (" [" + marks + "]").c_str());
    }
    if (!bAny) std::printf("  (none)\n");
  }
  std::fflush(stdout);
  return corvexa_rec::kExitDone;
}

// Parses the command line; an exit code when the program ends here.
std::optional<int> Parse(int argc, char** argv, Options* pOptions) {
  Options& o = *pOptions;
  CLI::App app{
      "Records the system sound, the microphone or both (PulseAudio), or an audio file, into an "
      "audio file. Stops after --duration of recorded audio, at Ctrl-C, when a silence or limit "
      "rule ends the recording, or when a file source has been read whole."};
  app.get_formatter()->column_width(34);
  app.footer(std::string(kExitCodes) + "\n" + SettingsHelp());
  app.set_version_flag("--version", std::string("corvexa-rec ") + CORVEXA_REC_VERSION)
      ->configurable(false);
  // The page and the completions are written by the program itself, from this very list, and
  // without the user's settings: they describe the options, not one user's defaults.
  const std::string mode = argc >= 2 ? argv[1] : "";
  const bool bGenerate = mode == "--print-man" || mode == "--print-completion";
  app.set_config("--config", bGenerate ? std::string() : corvexa_rec::SettingsPath(),
                 std::string("Settings file of default options (default: ") +
                     corvexa_rec::SettingsPlace() + ")")
      ->option_text("FILE");
  app.config_formatter(std::make_shared<CLI::ConfigINI>());
  app.allow_config_extras(false);
  bool bListDevices = false;
  app.add_flag("--list-devices", bListDevices,
               "List the sound server's sinks (for --sink) and sources (for --mic), the defaults "
               "marked, and exit")
      ->configurable(false);
  bool bListApps = false;
  app.add_flag("--list-apps", bListApps,
               "List what plays now, under the names --app takes (application name and binary), "
               "and exit")
      ->configurable(false);
  app.add_option("--status", o.status,
                 "What is shown while recording: meter (a level meter on standard output) or json "
                 "(one JSON object a second on standard error; default: meter)")
      ->check(CLI::IsMember({"meter", "json"}).description(""))
      ->option_text("meter|json");
  std::string bitrate = "128k", duration, limitTime, limitSize, silencePause, silenceNew,
              silenceStop, positional;

  auto* output = app.add_option("-o,--output", o.output,
                                "Output file; its extension chooses the format (.mp3 .m4a .aac "
                                ".ogg .opus .flac .wav)")
                     ->option_text("FILE")
                     ->configurable(false);
  app.add_option("file", positional, "The output file, as with -o")
      ->option_text("FILE")
      ->configurable(false);
  app.add_flag("-y,--overwrite", o.bOverwrite, "Replace an existing output file");
  app.add_flag("-n,--no-overwrite", o.bNoOverwrite,
               "Never replace a file (the default without -y)");
  app.add_option("-d,--duration", duration,
                 "Stop after this much recorded audio (e.g. 90, 90s, 1500ms, 2m, 1h, 1:30, "
                 "00:00:05; default: no limit)")
      ->option_text("TIME");
  app.add_option("--file", o.inputFile, "Record this audio file instead of a sound server")
      ->check(CLI::ExistingFile.description(""))
      ->option_text("FILE");
  app.add_option("--pace", o.pace,
                 "Pace of a file source: realtime, fast (as fast as the codec encodes; the file is "
                 "recorded whole), or a speed such as 20x (default: realtime)")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (value == "realtime" || value == "fast") return {};
            char* end = nullptr;
            const double speed = std::strtod(value.c_str(), &end);
            if (end != value.c_str() && speed >= 1.0 && speed <= 1000.0 &&
                std::strcmp(end, "x") == 0) {
              return {};
            }
            return "realtime, fast or a speed from 1x to 1000x";
          },
          ""))
      ->option_text("PACE");
  app.add_option("--capture", o.captureOpt,
                 "What the capture carries: 1 system sound, 2 microphone, 3 both (system sound "
                 "left, microphone right; default: the capture library's setting, 3)")
      ->check(CLI::Range(1, 3).description(""))
      ->option_text("1|2|3");
  app.add_option("--sink", o.sink,
                 "PulseAudio sink whose monitor is the system sound (default: the server's "
                 "default sink)")
      ->option_text("NAME");
  app.add_option("--mic", o.microphone,
                 "PulseAudio source that is the microphone (default: the server's default "
                 "source)")
      ->option_text("NAME");
  app.add_option("--app", o.app,
                 "Record as system sound only the playback of this application (its name or "
                 "binary name), not the whole sink")
      ->option_text("NAME");
  app.add_flag("--echo-cancel", o.bEchoCancel,
               "Remove from the microphone the echo of the system sound it picks up (needs "
               "--capture 3)");
  app.add_option("--record", o.nRecordingOpt,
                 "Sources kept in the recording: 0 none, 1 system sound, 2 microphone, 3 both "
                 "(default: 3)")
      ->check(CLI::Range(0, 3).description(""))
      ->option_text("0-3");
  app.add_flag("--mix", o.bMix, "Mix system sound and microphone into one signal on both channels");
  // A range check alone lets "nan" through, which as a gain records silence.
  const CLI::Validator gainFactor(
      [](std::string& value) -> std::string {
        char* end = nullptr;
        const double factor = std::strtod(value.c_str(), &end);
        if (end != value.c_str() && *end == '\0' && factor >= 0.0 && factor <= 100.0) return {};
        return std::string("a factor from 0 to 100, not \"").append(value).append("\"");
      },
      "");
  app.add_option("--system-gain", o.fSystemGain,
                 "Gain of the system sound (default: 1.0, unchanged)")
      ->check(gainFactor)
      ->option_text("FACTOR");
  app.add_option("--mic-gain", o.fMicrophoneGain, "Gain of the microphone (default: 1.0)")
      ->check(gainFactor)
      ->option_text("FACTOR");
  app.add_option("--gain", o.fGain, "Overall gain after the source gains (default: 1.0)")
      ->check(gainFactor)
      ->option_text("FACTOR");
  app.add_option("--background", o.background, "Audio file mixed in, repeated while recording")
      ->check(CLI::ExistingFile.description(""))
      ->option_text("FILE");
  app.add_option("-c,--codec", o.codec,
                 "Codec: mp3, aac, opus, vorbis, flac, pcm_s16le (default: from the extension)")
      ->option_text("NAME");
  app.add_option("-b,--bitrate", bitrate,
                 "Bit rate in bit/s, or with k (default: 128k; flac and wav ignore it)")
      ->option_text("RATE");
  app.add_option("-r,--rate", o.nSampleRate,
                 "Sample rate of the encoded stream in Hz (default: the capture's)")
      ->check(CLI::Range(8000, 192000).description(""))
      ->option_text("HZ");
  app.add_option("-C,--channels", o.nChannels, "Channels of the encoded stream (default: 2)")
      ->check(CLI::Range(1, 2).description(""))
      ->option_text("1|2");
  app.add_option("--vbr", o.vbrQuality,
                 "mp3 at a variable bit rate of this quality, 0 best to 9 smallest (default: "
                 "constant bit rate)")
      ->check(CLI::Range(0, 9).description(""))
      ->option_text("0-9");
  app.add_option("--ns", o.nsLevel,
                 "Noise suppression at this level: 0 low to 3 very high (default: off)")
      ->check(CLI::Range(0, 3).description(""))
      ->option_text("0-3");
  app.add_option("--agc", o.agcDb,
                 "Gain control toward this many dB below full scale, 1 to 31 (default: off)")
      ->check(CLI::Range(1, 31).description(""))
      ->option_text("DB");
  app.add_flag("--quiet-pause", o.bQuietPause,
               "Leave out quiet stretches (peaks within -30 dBFS) once they last a second");
  app.add_option("--silence-db", o.silenceDbfs,
                 "Level in dBFS below which a buffer counts as silent for the silence rules; the "
                 "level is the RMS of both channels, 0 dBFS for a full-scale square wave "
                 "(default: -47.3)")
      ->check(CLI::Range(-200.0, 0.0).description(""))
      ->option_text("DBFS");
  app.add_option("--pause-when-silent", silencePause, "Leave out silence once it lasts this long")
      ->option_text("TIME");
  app.add_option("--new-when-silent", silenceNew,
                 "Start a new file when sound returns after a silence this long")
      ->option_text("TIME");
  app.add_option("--stop-when-silent", silenceStop, "End the recording after a silence this long")
      ->option_text("TIME");
  app.add_option("--limit-time", limitTime, "Longest recorded time of one file (e.g. 30m)")
      ->option_text("TIME");
  app.add_option("--limit-size", limitSize, "Largest size of one file (e.g. 700k, 50M)")
      ->option_text("SIZE");
  app.add_flag("--roll-over", o.bRollOver, "At a limit go on into a new file instead of ending");
  app.add_option("--name-pattern", o.namePattern,
                 "Name of each roll-over file: strftime fields and {n} for its number, e.g. "
                 "talk-{n}-%H%M%S.mp3 (default: the output's name with -{n}: talk-2.mp3, "
                 "talk-3.mp3, ...; a name that exists is skipped)")
      ->option_text("PATTERN");
  app.add_flag("--detect", o.bDetect, "Only capture and show the level meter; write no file");
  app.add_option("-f,--format", o.format,
                 "Container, over the output's extension: mp3, m4a, aac, ogg, opus, flac, wav; "
                 "needed with -o - (standard output), where m4a cannot be streamed")
      ->check(CLI::IsMember({"mp3", "m4a", "aac", "ogg", "opus", "flac", "wav"}).description(""))
      ->option_text("NAME");
  app.add_option("--title", o.title, "Title tag of the files (UTF-8)")->option_text("VALUE");
  app.add_option("--artist", o.artist, "Artist tag of the files")->option_text("VALUE");
  app.add_option("--album", o.album, "Album tag of the files")->option_text("VALUE");
  app.add_option("--comment", o.comment, "Comment tag of the files")->option_text("VALUE");
  auto* date = app.add_option("--date", o.date,
                              "Date tag of the files (default: the start time, e.g. "
                              "2026-12-24T09:30:00)")
                   ->option_text("VALUE");

  if (bGenerate) {
    const std::string shell = argc == 3 ? argv[2] : "";
    if (mode == "--print-man" && argc == 2) {
      std::fputs(corvexa_rec::ManPage(app, {CORVEXA_REC_VERSION, kExitCodes, kFilesText}).c_str(),
                 stdout);
    } else if (mode == "--print-completion" && shell == "bash") {
      std::fputs(corvexa_rec::BashCompletion(app).c_str(), stdout);
    } else if (mode == "--print-completion" && shell == "zsh") {
      std::fputs(corvexa_rec::ZshCompletion(app).c_str(), stdout);
    } else {
      return Usage("--print-man takes nothing, --print-completion takes bash or zsh");
    }
    return corvexa_rec::kExitDone;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ConfigError& error) {
    // The parser's words, with the file they are about.
    const CLI::Option* pConfig = app.get_config_ptr();
    const std::string path =
        pConfig->count() > 0 ? pConfig->as<std::string>() : pConfig->get_default_str();
    return Usage("settings file " + path + ": " + error.what() +
                 " (each line is \"option = value\" with a long option's name)");
  } catch (const CLI::FileError& error) {
    return Usage(std::string("--config: ") + error.what());
  } catch (const CLI::ParseError& error) {
    const int nExit = app.exit(error);
    return nExit == 0 ? corvexa_rec::kExitDone : corvexa_rec::kExitUsage;
  }
  if (bListDevices) {
    if (argc != 2) return Usage("--list-devices takes no other options");
    return ListDevices();
  }
  if (bListApps) {
    if (argc != 2) return Usage("--list-apps takes no other options");
    return ListApps();
  }
  if (!positional.empty()) {
    if (output->count() != 0) return Usage("give the output once: with -o or as the last word");
    o.output = positional;
  }
  auto durationOf = [](const std::string& text, const char* szOption, std::optional<int64_t>* pTo) {
    if (text.empty()) return true;
    *pTo = corvexa_rec::ParseDurationMs(text);
    if (!*pTo)
      std::fprintf(stderr, "corvexa-rec: %s: \"%s\" is not a duration\n", szOption, text.c_str());
    return pTo->has_value();
  };
  if (!durationOf(duration, "--duration", &o.durationMs) ||
      !durationOf(silencePause, "--pause-when-silent", &o.pauseWhenSilentMs) ||
      !durationOf(silenceNew, "--new-when-silent", &o.newWhenSilentMs) ||
      !durationOf(silenceStop, "--stop-when-silent", &o.stopWhenSilentMs) ||
      !durationOf(limitTime, "--limit-time", &o.limitTimeMs)) {
    return corvexa_rec::kExitUsage;
  }
  if (!limitSize.empty() && !(o.limitBytes = corvexa_rec::ParseBytes(limitSize))) {
    return Usage("--limit-size: \"" + limitSize + "\" is not a size");
  }
  const std::optional<int32_t> nBitrate = corvexa_rec::ParseBitrate(bitrate);
  if (!nBitrate) return Usage("--bitrate: \"" + bitrate + "\" is not a bit rate");
  o.nBitrate = *nBitrate;
  if (const std::string conflict = Conflict(o, app); !conflict.empty()) return Usage(conflict);
  if (!o.bDetect && o.output.empty()) return Usage("an output file is needed (-o), or --detect");
  if (o.output.size() >= 260) return Usage("the output path is longer than 259 bytes");
  if (o.codec.size() >= 32) return Usage("the codec name is longer than 31 bytes");
  for (const std::string* pInput : {&o.inputFile, &o.background}) {
    if (pInput->empty()) continue;
    // Opening a FIFO or a device would wait for a writer, or read for ever.
    bool bExists = false, bRegular = false;
    corvexa_rec::Probe(*pInput, &bExists, &bRegular);
    if (bExists && !bRegular) {
      return Usage(std::string(pInput == &o.inputFile ? "--file " : "--background ") + *pInput +
                   ": not a regular file");
    }
    const corvexa_rec::MediaProbe probe = corvexa_rec::ProbeAudioFile(*pInput);
    if (!probe.bDecodable) {
      return Usage(std::string(pInput == &o.inputFile ? "--file " : "--background ") + *pInput +
                   ": not an audio file FFmpeg decodes (" + probe.error + ")");
    }
    if (pInput == &o.inputFile) g_nInputMs = probe.nDurationMs;
  }
  if (!o.bDetect && o.output != "-") {
    const char* szSettingsFile = std::getenv("PELMORA_FILE");
    const std::vector<std::string> inputs = {o.inputFile, o.background,
                                             szSettingsFile != nullptr ? szSettingsFile : ""};
    const std::string refusal =
        corvexa_rec::RefuseOutput(o.output, inputs, o.bOverwrite && !o.bNoOverwrite);
    if (!refusal.empty()) return Usage(refusal);
  }
  for (const std::string* pTag : {&o.title, &o.artist, &o.album, &o.comment, &o.date}) {
    if (pTag->size() > 255) return Usage("a tag holds at most 255 bytes");
  }
  if (date->count() == 0) {
    o.date = corvexa_rec::LocalTimeText("%Y-%m-%dT%H:%M:%S", static_cast<long long>(time(nullptr)));
  }
  return std::nullopt;
}

// The server's default sink and source by name, for the start line; empty when not listed.
std::pair<std::string, std::string> DefaultDevices() {
  std::pair<std::string, std::string> defaults;
  pmcListDevices(
      [](const PelmoraDevice* pDevice, void* pContext) {
        auto& names = *static_cast<std::pair<std::string, std::string>*>(pContext);
        if (pDevice->bDefault == 0) return;
        (pDevice->nKind == PMC_DEVICE_SINK ? names.first : names.second) = pDevice->szName;
      },
      &defaults);
  return defaults;
}

// The start-up line: what is recorded, how and where.
// defaults: the server's default sink and source, asked before the capture began.
void ShowStart(const Options& o, bool bTerminal,
               const std::pair<std::string, std::string>& defaults) {
  std::string source;
  if (!o.inputFile.empty()) {
    source = "the file " + o.inputFile + " (pace " + (o.pace.empty() ? "realtime" : o.pace) + ")";
  } else if (const char* szFile = std::getenv("PELMORA_FILE"); szFile != nullptr) {
    source = std::string("the file ") + szFile;
  } else {
    const int nCapture = o.captureOpt.value_or(pmcGetOption());
    const auto& [defaultSink, defaultSource] = defaults;
    auto named = [](const char* szKind, const std::string& given, const std::string& fallback) {
      if (!given.empty()) return std::string(szKind) + " " + given;
      if (fallback.empty()) return std::string("the default ") + szKind;
      return std::string(szKind) + " " + fallback + " (the default)";
    };
    const std::string sink = named("sink", o.sink, defaultSink);
    const std::string mic = named("source", o.microphone, defaultSource);
    source = nCapture == 1 ? "system sound (" + sink + ")"
             : nCapture == 2
                 ? "microphone (" + mic + ")"
                 : "system sound (" + sink + ", left) and microphone (" + mic + ", right)";
    source += " from PulseAudio";
  }
  if (o.bDetect) {
    std::fprintf(g_pOut, "detecting %s; no file is written\n", source.c_str());
  } else {
    const std::string codec = CodecOf(o);
    std::string encoding = codec;
    if (o.vbrQuality) {
      encoding += " VBR quality " + std::to_string(*o.vbrQuality);
    } else if (codec != "flac" && codec != "pcm_s16le") {
      encoding += " " + std::to_string(o.nBitrate / 1000) + " kbit/s";
    }
    encoding += o.nSampleRate > 0 ? ", " + std::to_string(o.nSampleRate) + " Hz"
                                  : std::string(", the capture's rate");
    encoding += o.nChannels == 1 ? ", mono" : ", stereo";
    std::fprintf(g_pOut, "recording %s into %s (%s)%s\n", source.c_str(),
                 o.output == "-" ? "standard output" : o.output.c_str(), encoding.c_str(),
                 bTerminal ? "; Ctrl-C ends the recording" : "");
  }
  std::fflush(g_pOut);
}

std::string Seconds(int64_t nMs) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", static_cast<double>(nMs) / 1000.0);
  return text;
}

// What the engine's stop notification meant, and the exit code it earns.
int StopReason(const Options& o, std::string* pWhy) {
  const std::string detail = g_szStopText;
  switch (g_nStopReason) {
    case CVX_STOP_TIME_LIMIT:
      *pWhy = "the time limit (" + Seconds(o.limitTimeMs.value_or(0)) + ") was reached";
      return corvexa_rec::kExitDone;
    case CVX_STOP_SIZE_LIMIT:
      *pWhy = "the size limit (" + std::to_string(o.limitBytes.value_or(0)) + " bytes) was reached";
      return corvexa_rec::kExitDone;
    case CVX_STOP_SILENCE: {
      char level[32];
      std::snprintf(level, sizeof(level), "%.1f",
                    o.silenceDbfs.value_or(corvexa_rec::SilenceLevelDbfs(40.0)));
      *pWhy =
          "a silence of " + Seconds(o.stopWhenSilentMs.value_or(0)) + " (below " + level + " dBFS)";
      return corvexa_rec::kExitDone;
    }
    case CVX_STOP_ROLL_OVER_FAILED:
      *pWhy = "the next file could not be opened" + (detail.empty() ? "" : ": " + detail);
      return corvexa_rec::kExitRecordingFailed;
    case CVX_STOP_ENCODER_FAILED:
      *pWhy = "the encoder failed" + (detail.empty() ? "" : ": " + detail);
      return corvexa_rec::kExitRecordingFailed;
    default:
      *pWhy = "the recorder asked to stop";
      return corvexa_rec::kExitDone;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> nExit = Parse(argc, argv, &options)) return *nExit;
  SteerCapture(options);
  g_pattern = options.namePattern.empty() ? corvexa_rec::DefaultRollOverPattern(options.output)
                                          : options.namePattern;
  g_files.push_back({options.output, 0});
  g_nDurationMs = options.bDetect ? 0 : options.durationMs.value_or(0);
  g_bLimitRollOver = options.bRollOver;
  g_bSilenceRollOver = options.newWhenSilentMs.has_value();
  g_nLimitTimeMs = options.limitTimeMs.value_or(0);

  // Every way a user ends the program finishes the file; a file-size limit makes the write
  // fail (and the encoder report it) instead of killing the process.
  if (!corvexa_rec::OpenWakeUp())
    return Fail(corvexa_rec::kExitNotStarted, "cannot make the main thread's wake-up");
  corvexa_rec::OnStopRequest(&OnSignal);
  if (options.output == "-") g_pOut = stderr;
  const bool bTerminal = corvexa_rec::IsTerminal(g_pOut);
  if (bTerminal) corvexa_rec::OnTerminalResize(&OnResize);

  HRECORDER hRecorder = apiCreateAudioReocrder(&OnNotify);
  if (hRecorder == nullptr) return Fail(corvexa_rec::kExitNotStarted, "cannot create a recorder");
  g_hRecorder.store(hRecorder);
  if (const std::string refused = Configure(hRecorder, options); !refused.empty()) {
    g_hRecorder.store(nullptr);
    apiCloseAudioReocrder(hRecorder);
    return Usage(refused);
  }
  // Levels are measured from the first ask on: asked once before Start, from the first buffer.
  SetLabels(options);
  Levels();

  // The defaults resolved, for the start line: asked before the capture's own connection to the
  // server exists, so that the two never run side by side.
  const std::pair<std::string, std::string> defaults =
      options.inputFile.empty() && pmcIsLive() != 0 &&
              (options.sink.empty() || options.microphone.empty())
          ? DefaultDevices()
          : std::pair<std::string, std::string>();
  int32_t nStarted = 0;
  if (options.bDetect) {
    // Detection does not answer whether capture began; the first notification does.
    nStarted = apiAudioRecoderDetect(hRecorder);
  } else {
    AudioRecordParam param{};
    std::snprintf(param.szEncoder, sizeof(param.szEncoder), "%s", options.codec.c_str());
    param.nBitrate = options.nBitrate;
    param.nSamples = options.nSampleRate;
    param.nChannels = options.nChannels;
    param.bPauseSlience = options.bQuietPause ? 1 : 0;
    param.fVolGain = options.fGain;
    nStarted = apiAudioRecorderStart(hRecorder, options.output.c_str(), &param);
  }
  if (nStarted == 0) {
    apiAudioRecorderStop(hRecorder);
    apiCloseAudioReocrder(hRecorder);
    return Fail(corvexa_rec::kExitNotStarted, "recording did not start (the lines above say why)");
  }
  ShowStart(options, bTerminal, defaults);

  const Clock::time_point start = Clock::now();
  Clock::time_point lastShown = start;
  std::string why;
  int nExit = corvexa_rec::kExitDone;
  int nLastCount = 0;
  int nWidth = bTerminal ? corvexa_rec::TerminalWidth() : 0;
  Clock::time_point lastNotified = start;
  const bool bJson = options.status == "json";
  const auto showEvery = std::chrono::milliseconds(bJson || !bTerminal ? 1000 : 100);
  for (;;) {
    // Asleep until an event wakes the loop, the next line or redraw is due, or the capture has
    // been quiet for the watchdog's time.
    Clock::time_point due = std::min(lastShown + showEvery, lastNotified + kCaptureSilence);
    if (options.bDetect && options.durationMs)
      due = std::min(due, start + std::chrono::milliseconds(*options.durationMs));
    // The input's length was reached: the source marks the end right after its last buffer.
    if (g_bInputReached.load()) due = std::min(due, Clock::now() + std::chrono::milliseconds(5));
    WaitForWake(due);
    const auto now = Clock::now();
    const int64_t nElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    ShowNewFiles(bTerminal);
    if (const int nSignal = g_nSignal.load(); nSignal != 0) {
      why = std::string("interrupted by ") + corvexa_rec::StopRequestName(nSignal);
      break;
    }
    if (g_bStopAsked.load()) {
      nExit = StopReason(options, &why);
      break;
    }
    if (g_bDurationReached.load() ||
        (options.bDetect && options.durationMs && nElapsedMs >= *options.durationMs)) {
      why = "the duration was recorded";
      break;
    }
    if (pmcIsFinished() != 0) {
      why = "the input file was recorded whole";
      break;
    }
    // The engine notifies every buffer, paused or not: a capture that went quiet has ended.
    if (const int nCount = g_nNotifications.load(); nCount != nLastCount) {
      nLastCount = nCount;
      lastNotified = now;
    } else if (now - lastNotified >= kCaptureSilence) {
      why = nCount == 0 ? "no audio arrived from the capture"
                        : "the capture stopped delivering audio (the sound server may have gone; "
                          "the lines above may say why)";
      nExit = corvexa_rec::kExitRecordingFailed;
      break;
    }
    if (g_bResized.exchange(false)) nWidth = corvexa_rec::TerminalWidth();
    if (bJson && now - lastShown >= showEvery) {
      // Every whole second of the clock, whatever the loop's own lateness.
      ShowJson(nElapsedMs, options.bDetect);
      lastShown += showEvery;
    } else if (!bJson && now - lastShown >= showEvery) {
      Show(bTerminal, nWidth, nElapsedMs, false);
      lastShown = now;
    }
  }
  const int64_t nElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  apiAudioRecorderStop(hRecorder);
  ShowNewFiles(bTerminal);
  if (bJson) {
    ShowJson(nElapsedMs, options.bDetect);
  } else {
    Show(bTerminal, nWidth, nElapsedMs, true);
  }
  apiCloseAudioReocrder(hRecorder);
  if (nExit != corvexa_rec::kExitDone && !options.bDetect) {
    // A recording that failed is kept under the encoder's temporary name, beside the output.
    std::lock_guard<std::mutex> lock(g_fileMutex);
    const std::string part = g_files.back().path + ".part";
    if (Exists(part)) why += "; what was recorded is in " + part;
  }
  if (nExit != corvexa_rec::kExitDone) return Fail(nExit, why);
  std::fprintf(g_pOut, "stopped: %s\n", why.c_str());
  if (!options.bDetect) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    g_files.back().nMs = g_nFileMs.load();
    int64_t nTotalMs = 0;
    for (const RecordedFile& file : g_files) {
      if (g_files.size() > 1)
        std::fprintf(g_pOut, "  %s  %s\n", ClockText(file.nMs).c_str(), file.path.c_str());
      nTotalMs += file.nMs;
    }
    std::fprintf(g_pOut, "recorded %s in %zu file%s%s%s\n", ClockText(nTotalMs).c_str(),
                 g_files.size(), g_files.size() == 1 ? "" : "s", g_files.size() == 1 ? ": " : "",
                 g_files.size() == 1 ? g_files.back().path.c_str() : "");
  }
  return nExit;
}
