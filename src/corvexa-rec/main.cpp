// corvexa-rec: records the system sound, the microphone, both, or a file into an audio file
// through the exported interface of libcorvexa.
#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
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

#include "corvexa.h"
#include "options.h"
#include "pelmora.h"

namespace {

using corvexa_rec::Options;
using Clock = std::chrono::steady_clock;

// A capture that delivers nothing for this long has ended.
constexpr auto kCaptureSilence = std::chrono::seconds(3);

// ---- What the capture thread tells the main thread ----

std::atomic<int64_t> g_nTimeMs{0};      // recorded time of the current file
std::atomic<bool> g_bStopAsked{false};  // a stop notification arrived
std::atomic<int32_t> g_peak[4] = {};    // the latest QuanPoint
std::atomic<int> g_nNotifications{0};
std::atomic<bool> g_bInterrupted{false};

// Roll-over files: the capture thread names them, the main thread shows them.
std::mutex g_fileMutex;  // held only to copy a path
std::string g_pattern;
std::string g_currentFile;
int g_nFile = 1;
std::vector<std::string> g_newFiles;  // named and not yet shown; a roll-over may allocate

void OnNotify(int64_t nTimeMs, const QuanPoint* pPoint) {
  if (nTimeMs < 0) {
    g_bStopAsked.store(true);
  } else {
    g_nTimeMs.store(nTimeMs);
  }
  if (pPoint != nullptr) {
    g_peak[0].store(pPoint->nMax1);
    g_peak[1].store(pPoint->nMin1);
    g_peak[2].store(pPoint->nMax2);
    g_peak[3].store(pPoint->nMin2);
  }
  g_nNotifications.fetch_add(1);
}

void OnFilePath(char* szPath) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  const int nNext = g_nFile + 1;
  // Without a pattern the name is the one the recorder would choose: the local time stamped
  // into the current folder, with the current extension.
  std::string pattern = g_pattern;
  if (pattern.empty()) {
    const size_t slash = g_currentFile.rfind('/');
    const size_t dot = g_currentFile.rfind('.');
    const std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash)
            ? g_currentFile.substr(dot)
            : std::string();
    pattern = "%Y%m%d%H%M%S" + extension;
  }
  const std::string path = corvexa_rec::RollOverPath(pattern, g_currentFile, nNext,
                                                     static_cast<long long>(time(nullptr)));
  if (path.empty()) return;  // too long: the recorder names the file
  std::memcpy(szPath, path.c_str(), path.size() + 1);
  g_currentFile = path;
  g_nFile = nNext;
  g_newFiles.push_back(path);
}

void OnInterrupt(int) {
  g_bInterrupted.store(true);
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

double PeakDb(int32_t nMax, int32_t nMin) {
  const double peak =
      std::max(std::abs(static_cast<double>(nMax)), std::abs(static_cast<double>(nMin)));
  return peak <= 0 ? -120.0 : 20.0 * std::log10(peak / 32768.0);
}

std::string Bar(double db) {
  // -60 dBFS to 0 dBFS over 20 cells.
  const int nCells = static_cast<int>(std::lround(std::clamp((db + 60.0) / 3.0, 0.0, 20.0)));
  return std::string(static_cast<size_t>(nCells), '#') +
         std::string(static_cast<size_t>(20 - nCells), '.');
}

// With a notification callback the engine measures the left channel only, in two halves of each
// buffer (the system sound when both sources are captured); the meter says so.
void Show(bool bTerminal, int64_t nElapsedMs, bool bFinal) {
  const double first = PeakDb(g_peak[0].load(), g_peak[1].load());
  const double second = PeakDb(g_peak[2].load(), g_peak[3].load());
  const std::string recorded = Clock4(g_nTimeMs.load());
  if (bTerminal) {
    std::printf("\r%s  rec %s  left 1st half %s %6.1f dB  2nd half %s %6.1f dB ",
                Clock4(nElapsedMs).c_str(), recorded.c_str(), Bar(first).c_str(), first,
                Bar(second).c_str(), second);
    if (bFinal) std::printf("\n");
  } else {
    std::printf("elapsed %s recorded %s left-peak-dBFS first-half %.1f second-half %.1f\n",
                Clock4(nElapsedMs).c_str(), recorded.c_str(), first, second);
  }
  std::fflush(stdout);
}

void ShowNewFiles(bool bTerminal) {
  std::vector<std::string> files;
  int nLast = 0;
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    files.swap(g_newFiles);
    nLast = g_nFile;
  }
  const int nFirst = nLast - static_cast<int>(files.size()) + 1;
  for (size_t i = 0; i < files.size(); ++i) {
    std::printf("%snew file %d: %s\n", bTerminal && i == 0 ? "\n" : "",
                nFirst + static_cast<int>(i), files[i].c_str());
  }
  if (!files.empty()) std::fflush(stdout);
}

// ---- Set-up ----

void SetVariable(const char* szName, const std::string& value) {
  if (!value.empty()) setenv(szName, value.c_str(), 1);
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
  // The encoder library says why it fails.
  setenv("TESSALINE_TRACE", "1", 0);
}

void Configure(HRECORDER hRecorder, const Options& options) {
  apiAudioRecorderSetSteroVolGain(hRecorder, options.fSystemGain);
  apiAudioRecorderSetMicphoneVolGain(hRecorder, options.fMicrophoneGain);
  apiAudioRecorderSetMixSteroMicphone(hRecorder, options.bMix ? 1 : 0);
  apiAudioRecorderSetRecordingOpt(hRecorder, options.nRecordingOpt);
  if (!options.background.empty())
    apiAudioRecoderSetMixAudio(hRecorder, options.background.c_str());
  if (options.silenceDb) apiAudioRecorderSetUserSlienceDB(hRecorder, *options.silenceDb);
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
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "corvexa-rec: %s\n", message.c_str());
  return 1;
}

// Parses the command line; an exit code when the program ends here.
std::optional<int> Parse(int argc, char** argv, Options* pOptions) {
  Options& o = *pOptions;
  CLI::App app{
      "Records the system sound, the microphone or both (PulseAudio), or an audio file, into an "
      "audio file. Stops after --duration, at Ctrl-C, when a silence or limit rule ends the "
      "recording, or when a file source has been read whole."};
  app.get_formatter()->column_width(34);
  std::string bitrate = "128k", duration, limitTime, limitSize, silencePause, silenceNew,
              silenceStop;

  auto* output =
      app.add_option("-o,--output", o.output,
                     "Output file; its extension chooses the format (.mp3 .m4a .aac .ogg "
                     ".opus .flac .wav)");
  app.add_option("-d,--duration", duration, "Stop after this long (e.g. 90, 90s, 1500ms, 2m, 1h)");
  app.add_option("--file", o.inputFile, "Record this audio file instead of a sound server")
      ->check(CLI::ExistingFile);
  app.add_option("--pace", o.pace,
                 "Pace of a file source: realtime, fast (as fast as the engine takes buffers), "
                 "or a speed such as 20x. The encoder queues 10 s of audio: a long file at "
                 "\"fast\" must not outrun the codec, so pick a speed it sustains")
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
          "PACE"));
  app.add_option("--capture", o.captureOpt,
                 "What the capture carries: 1 system sound, 2 microphone, 3 both (system sound "
                 "left, microphone right)")
      ->check(CLI::Range(1, 3));
  app.add_option("--sink", o.sink,
                 "PulseAudio sink whose monitor is the system sound (default: "
                 "the server's default sink)");
  app.add_option("--mic", o.microphone,
                 "PulseAudio source that is the microphone (default: the "
                 "server's default source)");
  app.add_option("--record", o.nRecordingOpt,
                 "Sources kept in the recording: 0 none, 1 system sound, 2 microphone, 3 both")
      ->check(CLI::Range(0, 3))
      ->default_val(3);
  app.add_flag("--mix", o.bMix, "Mix system sound and microphone into one signal on both channels");
  app.add_option("--system-gain", o.fSystemGain, "Gain of the system sound (1.0: unchanged)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--mic-gain", o.fMicrophoneGain, "Gain of the microphone (1.0: unchanged)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--gain", o.fGain, "Overall gain after the source gains (1.0: unchanged)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--background", o.background, "Audio file mixed in, repeated while recording")
      ->check(CLI::ExistingFile);
  app.add_option("-c,--codec", o.codec,
                 "Codec: mp3, aac, opus, vorbis, flac, pcm_s16le (default: from the extension)");
  app.add_option("-b,--bitrate", bitrate, "Bit rate in bit/s, or with k (e.g. 128k)");
  app.add_option("--rate", o.nSampleRate,
                 "Sample rate of the encoded stream (default: the capture's)")
      ->check(CLI::Range(8000, 192000));
  app.add_option("--channels", o.nChannels, "Channels of the encoded stream")
      ->check(CLI::Range(1, 2));
  app.add_option("--vbr", o.vbrQuality, "Variable bit rate quality, 0 best to 9 smallest")
      ->check(CLI::Range(0, 9));
  app.add_option("--ns", o.nsLevel, "Noise suppression at this level: 0 low to 3 very high")
      ->check(CLI::Range(0, 3));
  app.add_option("--agc", o.agcDb, "Gain control toward this many dB below full scale (1 to 31)")
      ->check(CLI::Range(1, 31));
  app.add_flag("--quiet-pause", o.bQuietPause,
               "Leave out quiet stretches (peaks within +-1000) once they last a second");
  app.add_option("--silence-db", o.silenceDb, "Level below which a buffer is silent (default 40)");
  app.add_option("--pause-when-silent", silencePause, "Leave out silence once it lasts this long");
  app.add_option("--new-when-silent", silenceNew,
                 "Start a new file when sound returns after a silence this long");
  app.add_option("--stop-when-silent", silenceStop, "End the recording after a silence this long");
  app.add_option("--limit-time", limitTime, "Longest recorded time of one file (e.g. 30m)");
  app.add_option("--limit-size", limitSize, "Largest size of one file (e.g. 700k, 50M)");
  app.add_flag("--roll-over", o.bRollOver, "At a limit go on into a new file instead of ending");
  app.add_option(
      "--name-pattern", o.namePattern,
      "Name of each roll-over file: strftime fields and {n} for its number, e.g. "
      "talk-{n}-%H%M%S.mp3 (default: the local time, as %Y%m%d%H%M%S plus the extension)");
  app.add_flag("--detect", o.bDetect, "Only capture and show the level meter; write no file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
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
    return 2;
  }
  if (!limitSize.empty() && !(o.limitBytes = corvexa_rec::ParseBytes(limitSize))) {
    return Fail("--limit-size: \"" + limitSize + "\" is not a size"), 2;
  }
  const std::optional<int32_t> nBitrate = corvexa_rec::ParseBitrate(bitrate);
  if (!nBitrate) return Fail("--bitrate: \"" + bitrate + "\" is not a bit rate"), 2;
  o.nBitrate = *nBitrate;
  if (o.pauseWhenSilentMs && o.newWhenSilentMs) {
    return Fail("--pause-when-silent and --new-when-silent exclude each other"), 2;
  }
  if (!o.bDetect && output->count() == 0)
    return Fail("an output file is needed (-o), or --detect"), 2;
  if (o.bDetect && output->count() != 0) return Fail("--detect writes no file: leave out -o"), 2;
  if (o.output.size() >= 260) return Fail("the output path is longer than 259 bytes"), 2;
  if (o.codec.size() >= 32) return Fail("the codec name is longer than 31 bytes"), 2;
  if (!o.pace.empty() && o.inputFile.empty() && std::getenv("PELMORA_FILE") == nullptr) {
    return Fail("--pace applies to a file source (--file)"), 2;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> nExit = Parse(argc, argv, &options)) return *nExit;
  SteerCapture(options);
  g_pattern = options.namePattern;
  g_currentFile = options.output;

  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  HRECORDER hRecorder = apiCreateAudioReocrder(&OnNotify);
  if (hRecorder == nullptr) return Fail("cannot create a recorder");
  Configure(hRecorder, options);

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
    return Fail("recording did not start (the lines above say why)");
  }
  const bool bTerminal = isatty(STDOUT_FILENO) != 0;
  if (!options.bDetect) {
    std::printf("recording to %s%s\n", options.output.c_str(),
                bTerminal ? " (Ctrl-C ends the recording)" : "");
    std::fflush(stdout);
  }

  const Clock::time_point start = Clock::now();
  Clock::time_point lastShown = start;
  int64_t nEarlierFilesMs = 0;  // recorded time of the files before the current one
  int64_t nLastTimeMs = 0;
  const char* szWhy = "interrupted";
  int nLastCount = 0;
  Clock::time_point lastNotified = start;
  bool bFailed = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = Clock::now();
    const int64_t nElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    const int64_t nTimeMs = g_nTimeMs.load();
    if (nTimeMs < nLastTimeMs) nEarlierFilesMs += nLastTimeMs;  // a new file began
    nLastTimeMs = nTimeMs;
    ShowNewFiles(bTerminal);
    if (g_bInterrupted.load()) break;
    // The engine notifies every buffer, paused or not: a capture that went quiet has ended.
    if (const int nCount = g_nNotifications.load(); nCount != nLastCount) {
      nLastCount = nCount;
      lastNotified = now;
    } else if (now - lastNotified >= kCaptureSilence) {
      szWhy = nCount == 0 ? "no audio arrived from the capture" : "the capture stopped delivering";
      bFailed = true;
      break;
    }
    if (g_bStopAsked.load()) {
      szWhy = "the recorder asked to stop (a limit or the silence rule)";
      break;
    }
    if (pmcIsFinished() != 0) {
      szWhy = "the input file was recorded whole";
      break;
    }
    if (options.durationMs &&
        (nElapsedMs >= *options.durationMs || nEarlierFilesMs + nTimeMs >= *options.durationMs)) {
      szWhy = "the duration elapsed";
      break;
    }
    if (now - lastShown >= std::chrono::milliseconds(bTerminal ? 100 : 1000)) {
      Show(bTerminal, nElapsedMs, false);
      lastShown = now;
    }
  }
  const int64_t nElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  apiAudioRecorderStop(hRecorder);
  ShowNewFiles(bTerminal);
  Show(bTerminal, nElapsedMs, true);
  apiCloseAudioReocrder(hRecorder);
  if (bFailed) {
    // The usual cause with a file read at full speed: the encoder's queue filled up.
    const char* szHint = options.pace == "fast"
                             ? "; a file read at --pace fast can outrun the encoder, try --pace 20x"
                             : "";
    return Fail(std::string(szWhy) + " (the lines above may say why" + szHint + ")");
  }
  if (options.bDetect) {
    std::printf("stopped: %s\n", szWhy);
  } else {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    std::printf("stopped: %s; recorded %s in total; last file: %s\n", szWhy,
                Clock4(nEarlierFilesMs + g_nTimeMs.load()).c_str(), g_currentFile.c_str());
  }
  return 0;
}
