// corvexa-rec: records the system sound, the microphone, both, or a file into an audio file
// through the exported interface of libcorvexa.
//
// The program's sequence: parse the options, set the recorder up, start, wait for the events
// that end the recording while the status is shown, finish the files, and report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "command_line.h"
#include "console.h"
#include "corvexa.h"
#include "corvexa_ext.h"
#include "json_status.h"
#include "library_lines.h"
#include "lists.h"
#include "meter.h"
#include "naming.h"
#include "options.h"
#include "pelmora.h"
#include "progress.h"
#include "report.h"
#include "set_up.h"

namespace {

using namespace corvexa_rec;
using Clock = std::chrono::steady_clock;

// A capture that delivers nothing for this long has ended.
constexpr auto kCaptureSilence = std::chrono::seconds(3);

std::atomic<int> g_nSignal{0};  // the signal that ends the recording
std::atomic<bool> g_bResized{false};

void OnSignal(int nSignal) {
  g_nSignal.store(nSignal);
  WakeUp();
}

void OnResize(int) {
  g_bResized.store(true);
  WakeUp();
}

// Sleeps until woken or the deadline; a wake-up that came meanwhile is used up.
void WaitForWake(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  WaitForWakeUp(static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000)));
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

CorvexaLevels Levels(HRECORDER hRecorder) {
  CorvexaLevels levels{};
  apiAudioRecorderGetLevels(hRecorder, &levels);
  return levels;
}

// The status as the options ask for it: a JSON line, or the meter (a plain line off a terminal).
void ShowStatus(HRECORDER hRecorder, const Options& options, const MeterView& view,
                int64_t nElapsedMs, bool bFinal) {
  const CorvexaLevels levels = Levels(hRecorder);
  if (JsonOn()) {
    ShowJsonStatus(view.labels, levels, RecordedMs(), nElapsedMs,
                   options.bDetect ? CurrentFile() : CurrentPath(), options.bDetect);
  } else {
    ShowMeter(view, levels, RecordedMs(), nElapsedMs, bFinal);
  }
}

void ShowRolledOver(const MeterView& view) {
  int nFirst = 0;
  const std::vector<std::string> paths = TakeNewFiles(&nFirst);
  if (!JsonOn()) return ShowNewFiles(view, nFirst, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    WriteJson("{\"event\":\"new_file\",\"number\":" + std::to_string(nFirst + static_cast<int>(i)) +
              ",\"file\":" + JsonString(paths[i]) + "}");
  }
}

// What the followed application (--app) plays, when the count of its streams changed since
// *pnShown (-1: nothing said yet).
void TellAppStreams(const Options& options, const MeterView& view, int nStreams, int* pnShown) {
  if (nStreams < 0 || nStreams == *pnShown) return;
  *pnShown = nStreams;
  if (JsonOn()) {
    WriteJson("{\"event\":\"app\",\"app\":" + JsonString(options.app) +
              ",\"streams\":" + std::to_string(nStreams) + "}");
  } else {
    ShowAppStreams(view, options.app, nStreams);
  }
}

// The capture's device events since the last call, as JSON (the plain lines have the capture
// library's own line of each).
void ShowDeviceEvents(uint32_t* pSeen) {
  PelmoraStatus status{};
  if (pmcGetStatus(&status) == 0 || status.nEvents == *pSeen) return;
  // Events that came between two looks are counted; the latest is the one kept.
  *pSeen = status.nEvents;
  ShowJsonDeviceEvent(status.nLastEvent, status.szLastEvent, status.szSystemSound,
                      status.szMicrophone);
}

// Starts the recording, or detection, as the options ask; false when it did not start.
bool Start(HRECORDER hRecorder, const Options& options) {
  if (options.bDetect) {
    // Detection answers 1 whether or not the capture began: the first notification tells. A
    // capture that cannot begin never notifies, and its library has said why meanwhile.
    if (apiAudioRecoderDetect(hRecorder) == 0) return false;
    const Clock::time_point deadline = Clock::now() + kCaptureSilence;
    while (Notifications() == 0 && g_nSignal.load() == 0 && Clock::now() < deadline)
      WaitForWake(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    return Notifications() > 0 || g_nSignal.load() != 0;
  }
  AudioRecordParam param{};
  std::snprintf(param.szEncoder, sizeof(param.szEncoder), "%s", options.codec.c_str());
  param.nBitrate = options.nBitrate;
  param.nSamples = options.nSampleRate;
  param.nChannels = options.nChannels;
  param.bPauseSlience = options.bQuietPause ? 1 : 0;
  param.fVolGain = options.fGain;
  // The start may wait on an input (a URL that does not answer) up to its time-out. A signal
  // meanwhile only wakes this thread, which waits in the start: a Stop from another thread ends
  // that wait.
  std::atomic<bool> bStarting{true};
  std::thread watcher([&] {
    while (bStarting.load()) {
      if (g_nSignal.load() != 0) {
        apiAudioRecorderStop(hRecorder);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool bStarted = apiAudioRecorderStart(hRecorder, options.output.c_str(), &param) != 0;
  bStarting.store(false);
  watcher.join();
  return bStarted;
}

struct Ending {
  std::string why;
  int nExit = kExitDone;
};

// A recording whose files could not all be finished at their paths (their folder went away or
// moved, the encoder failed writing the end) has failed, whatever ended it; a failure names
// where the audio is.
void FinishFailure(HRECORDER hRecorder, const Options& options,
                   const std::vector<RecordedFile>& files, Ending* pEnding) {
  char text[1024] = {};
  const int32_t nReason = apiAudioRecorderGetStopReason(hRecorder, text, sizeof(text));
  const bool bNotFinished = std::any_of(files.begin(), files.end(), [](const RecordedFile& file) {
    return file.nPlace == CVX_FILE_MOVED || file.nPlace == CVX_FILE_TEMPORARY;
  });
  if (pEnding->nExit == kExitDone &&
      (bNotFinished || nReason == CVX_STOP_FINISH_FAILED || nReason == CVX_STOP_ENCODER_FAILED)) {
    std::string why;
    const int nExit = StopReason(
        options, nReason == CVX_STOP_ENCODER_FAILED ? nReason : CVX_STOP_FINISH_FAILED, text, &why);
    *pEnding = {pEnding->why + ", but " + why, nExit};
  }
  // The engine's reason of a failed finish says where the audio is; for the others the file the
  // engine kept is named here, with its time, in place of the encoder's own words for it.
  if (pEnding->nExit != kExitDone && nReason != CVX_STOP_FINISH_FAILED) {
    if (const std::string where = WhereTheAudioIs(hRecorder); !where.empty()) {
      pEnding->why =
          pEnding->why.substr(0, pEnding->why.find("; what was recorded is in ")) + where;
    }
  }
}

// Waits for what ends the recording while the status is shown: a signal, a rule of the engine,
// the duration, the input's end, or a capture that went quiet.
// nAppShown: the count of the followed application's streams said at the start (-1: none).
Ending WaitForTheEnd(HRECORDER hRecorder, const Options& options, MeterView* pView,
                     Clock::time_point start, int nAppShown) {
  // A stream that played at the start is attached a moment after it: no "waiting" meanwhile.
  bool bAppAttached = nAppShown <= 0;
  Clock::time_point lastShown = start;
  Clock::time_point lastNotified = start;
  int nLastCount = 0;
  uint32_t nEvents = 0;
  const bool bJson = options.status == "json";
  const auto showEvery = std::chrono::milliseconds(bJson || !pView->bTerminal ? 1000 : 100);
  for (;;) {
    // Asleep until an event wakes the loop, the next line or redraw is due, or the capture has
    // been quiet for the watchdog's time.
    Clock::time_point due = std::min(lastShown + showEvery, lastNotified + kCaptureSilence);
    if (options.bDetect && options.durationMs)
      due = std::min(due, start + std::chrono::milliseconds(*options.durationMs));
    // The input's length was reached: the source marks the end right after its last buffer.
    if (InputReached()) due = std::min(due, Clock::now() + std::chrono::milliseconds(5));
    WaitForWake(due);
    const auto now = Clock::now();
    const int64_t nElapsedMs = MsSince(start);
    ShowRolledOver(*pView);
    if (!options.app.empty()) {
      const int nStreams = pmcGetAppStreamCount();
      bAppAttached = bAppAttached || nStreams > 0 || now - start >= std::chrono::seconds(2);
      if (bAppAttached) TellAppStreams(options, *pView, nStreams, &nAppShown);
    }
    if (const int nSignal = g_nSignal.load(); nSignal != 0)
      return {std::string("interrupted by ") + StopRequestName(nSignal)};
    if (DurationReached() ||
        (options.bDetect && options.durationMs && nElapsedMs >= *options.durationMs)) {
      return {"the duration was recorded"};
    }
    if (StopAsked()) {
      Ending ending;
      ending.nExit = StopReason(options, StopReasonCode(), StopText(), &ending.why);
      return ending;
    }
    if (pmcIsFinished() != 0) return {"the input file was recorded whole"};
    // The engine notifies every buffer, paused or not: a capture that went quiet has ended,
    // unless it is a file source that waits for the encoder to take its buffer.
    if (const int nCount = Notifications();
        nCount != nLastCount || pmcIsWaitingForCallback() != 0) {
      nLastCount = nCount;
      lastNotified = now;
    } else if (now - lastNotified >= kCaptureSilence) {
      // The engine may know why before it could notify: a push that failed, while the file
      // it finishes holds the capture thread.
      char szText[512] = {};
      if (const int32_t nReason = apiAudioRecorderGetStopReason(hRecorder, szText, sizeof(szText));
          nReason > CVX_STOP_NONE) {
        Ending ending;
        ending.nExit = StopReason(options, nReason, szText, &ending.why);
        return ending;
      }
      return {nCount == 0 ? "no audio arrived from the capture"
                          : "the capture stopped delivering audio (the sound server may have "
                            "gone; the lines above may say why)",
              kExitRecordingFailed};
    }
    if (JsonOn()) ShowDeviceEvents(&nEvents);
    if (g_bResized.exchange(false)) pView->nWidth = TerminalWidth(pView->pOut);
    if (now - lastShown >= showEvery) {
      ShowStatus(hRecorder, options, *pView, nElapsedMs, false);
      // JSON comes every whole second of the clock, whatever the loop's own lateness.
      lastShown = bJson ? lastShown + showEvery : now;
    }
  }
}

// The program's sequence; the exit code.
int Run(int argc, char** argv) {
  // Parse.
  Options options;
  if (const std::optional<int> nExit = ParseCommandLine(argc, argv, &options)) return *nExit;
  if (options.listing == Listing::kDevices) return ListDevices();
  if (options.listing == Listing::kApps) return ListApps();
  if (options.status == "json") BeginJson(options.output == "-");

  // Set up.
  SteerCapture(options);
  ProgressRules rules;
  rules.firstPath = options.output;
  rules.pattern =
      options.namePattern.empty() ? DefaultRollOverPattern(options.output) : options.namePattern;
  rules.nDurationMs = options.bDetect ? 0 : options.durationMs.value_or(0);
  rules.bLimitRollOver = options.bRollOver;
  rules.bSilenceRollOver = options.newWhenSilentMs.has_value();
  rules.nLimitTimeMs = options.limitTimeMs.value_or(0);
  rules.nInputMs = options.nInputMs;
  SetProgressRules(rules);
  // Every way a user ends the program finishes the file; a file-size limit makes the write
  // fail (and the encoder report it) instead of killing the process.
  if (!OpenWakeUp()) return Fail(kExitNotStarted, "cannot make the main thread's wake-up");
  OnStopRequest(&OnSignal);
  // The program's own lines go to standard error, standard output is for the recording (-o -).
  MeterView view;
  view.pOut = stderr;
  view.bTerminal = IsTerminal(view.pOut);
  if (view.bTerminal) OnTerminalResize(&OnResize);
  view.nWidth = view.bTerminal ? TerminalWidth(view.pOut) : 0;
  // A file source's progress is of the duration asked for, when that ends it first.
  view.nInputMs = options.durationMs && options.nInputMs > 0
                      ? std::min(*options.durationMs, options.nInputMs)
                      : options.nInputMs;

  HRECORDER hRecorder = apiCreateAudioReocrder(&OnNotify);
  if (hRecorder == nullptr) return Fail(kExitNotStarted, "cannot create a recorder");
  SetProgressRecorder(hRecorder);
  if (const std::string refused = Configure(hRecorder, options); !refused.empty()) {
    SetProgressRecorder(nullptr);
    apiCloseAudioReocrder(hRecorder);
    return Usage(refused);
  }
  // Levels are measured from the first ask on: asked once before Start, from the first buffer.
  Levels(hRecorder);
  if (!options.bDetect && options.output != "-") {
    const std::string folder = FolderOf(options.output);
    if (const std::string fault = FolderFault(folder); !fault.empty()) {
      apiCloseAudioReocrder(hRecorder);
      return Fail(kExitNotStarted,
                  "recording did not start: cannot write into " + folder + ": " + fault);
    }
  }

  // Start. What the libraries say meanwhile is held: a failure is told once, with their reason.
  HoldLibraryLines();
  // The defaults resolved, for the start line: asked before the capture's own connection to the
  // server exists, so that the two never run side by side.
  const std::pair<std::string, std::string> defaults =
      options.inputFile.empty() && pmcIsLive() != 0 &&
              (options.sink.empty() || options.microphone.empty())
          ? DefaultDevices()
          : std::pair<std::string, std::string>();
  // Whether the application --app names plays, asked then too.
  const int nAppPlaying = options.app.empty() ? -1 : CountPlaying(options.app);

  // Start. What killed recordings left is named once this one has its own temporary name.
  const std::vector<std::string> leftovers = options.bDetect || options.output == "-"
                                                 ? std::vector<std::string>()
                                                 : LeftoverParts(options.output);
  const bool bStarted = Start(hRecorder, options);
  const std::vector<std::string> said = ReleaseLibraryLines();
  if (!bStarted) {
    apiAudioRecorderStop(hRecorder);
    apiCloseAudioReocrder(hRecorder);
    if (const int nSignal = g_nSignal.load(); nSignal != 0) {
      return Fail(kExitNotStarted, std::string("interrupted by ") + StopRequestName(nSignal) +
                                       " before the recording started");
    }
    const std::string reason = ReasonOf(said);
    return Fail(kExitNotStarted, std::string(options.bDetect ? "detection" : "recording") +
                                     " did not start" + (reason.empty() ? "" : ": " + reason));
  }
  PassOnLibraryLines(said);
  // The capture's settings are read by now, and good.
  view.labels = LabelsFor(options);
  ShowStart(view.pOut, options, view.bTerminal, defaults);
  ShowLeftovers(view.pOut, leftovers);
  int nAppShown = -1;
  if (nAppPlaying == 0) TellAppStreams(options, view, 0, &nAppShown);

  // Wait for events.
  const Clock::time_point start = Clock::now();
  Ending ending =
      WaitForTheEnd(hRecorder, options, &view, start, nAppPlaying > 0 ? nAppPlaying : nAppShown);

  // Finish.
  const int64_t nElapsedMs = MsSince(start);
  apiAudioRecorderStop(hRecorder);
  SettleStandardOutput();
  ShowRolledOver(view);
  ShowStatus(hRecorder, options, view, nElapsedMs, true);
  const std::vector<RecordedFile> files =
      options.bDetect ? std::vector<RecordedFile>() : FinishedFiles();
  if (!options.bDetect) FinishFailure(hRecorder, options, files, &ending);
  apiCloseAudioReocrder(hRecorder);

  // Report.
  if (ending.nExit == kExitDone) {
    ShowSummary(view.pOut, ending.why, files);
  } else if (JsonOn()) {
    ShowJsonEnd(ending.nExit, ending.why, files);
  } else {
    Fail(ending.nExit, ending.why);
  }
  return ending.nExit;
}

}  // namespace

int main(int argc, char** argv) {
  // With --status json even the command line's mistakes are JSON.
  if (JsonAsked(argc, argv)) BeginJson(false);
  const int nExit = Run(argc, argv);
  EndJson();
  return nExit;
}
