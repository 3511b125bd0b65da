#include "progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "console.h"
#include "corvexa_ext.h"
#include "naming.h"

namespace corvexa_rec {
namespace {

std::atomic<HRECORDER> g_hRecorder{nullptr};
std::atomic<int64_t> g_nFileMs{0};      // recorded time of the current file, as last notified
std::atomic<int64_t> g_nBufferMs{0};    // recorded time of one buffer, from consecutive times
std::atomic<int64_t> g_nEarlierMs{0};   // recorded time of the files before the current one
std::atomic<bool> g_bStopAsked{false};  // a stop notification arrived
// Why, asked inside the first stop notification; the text is written before g_bStopAsked.
int32_t g_nStopReason = CVX_STOP_NONE;
char g_szStopText[512] = {};
std::atomic<bool> g_bDurationReached{false};
std::atomic<bool> g_bLastBuffer{false};  // the next buffer completes the duration
std::atomic<int> g_nNotifications{0};
std::atomic<bool> g_bInputReached{false};
// Set before Start, read on the capture thread.
ProgressRules g_rules;

// The files of the recording: the capture thread adds one at each roll-over, the main thread
// shows them.
std::mutex g_fileMutex;             // held only to copy a path
std::vector<RecordedFile> g_files;  // a roll-over may allocate
int g_nFile = 1;

}  // namespace

void SetProgressRules(const ProgressRules& rules) {
  g_rules = rules;
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_files = {{rules.firstPath, 0}};
}

void SetProgressRecorder(HRECORDER hRecorder) {
  g_hRecorder.store(hRecorder);
}

// Called on the capture thread: wakes the main thread (console.h) only on the events that end
// or change the recording, never per buffer.
void OnNotify(int64_t nTimeMs, const QuanPoint*) {
  if (nTimeMs < 0) {
    // The rule that asked for the stop leaves the file as it stands: no buffer after it.
    if (!g_bStopAsked.load()) {
      HRECORDER hRecorder = g_hRecorder.load();
      apiAudioRecorderPause(hRecorder);
      g_nStopReason = apiAudioRecorderGetStopReason(hRecorder, g_szStopText, sizeof(g_szStopText));
      // A limit's last buffer is recorded without a notification of its time.
      if (g_nStopReason == CVX_STOP_TIME_LIMIT || g_nStopReason == CVX_STOP_SIZE_LIMIT) {
        g_nFileMs.fetch_add(g_nBufferMs.load());
        // The limit that would have rolled over ended the file on the buffer that completes
        // the duration (see below): the duration is what ends the recording.
        if (g_bLastBuffer.load() && RecordedMs() >= g_rules.nDurationMs)
          g_bDurationReached.store(true);
      }
      g_bStopAsked.store(true);
      WakeUp();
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
    if (g_rules.nDurationMs > 0 && g_nEarlierMs.load() + nTimeMs >= g_rules.nDurationMs &&
        !g_bDurationReached.exchange(true)) {
      apiAudioRecorderPause(g_hRecorder.load());
      WakeUp();
    }
    // A limit reached by the buffer that completes the duration would roll over before that
    // buffer is notified, and the next one would open another file: the limits stop instead of
    // rolling over from that buffer on.
    if (g_rules.nDurationMs > 0 && g_rules.bLimitRollOver && !g_bLastBuffer.load() &&
        g_nEarlierMs.load() + nTimeMs + g_nBufferMs.load() >= g_rules.nDurationMs) {
      g_bLastBuffer.store(true);
      apiAudioRecorderSetLimitTime(g_hRecorder.load(), g_rules.nLimitTimeMs, 0);
    }
    // The file source finishes just after its last buffer: the main thread looks out for it.
    if (g_rules.nInputMs > 0 && g_nEarlierMs.load() + nTimeMs >= g_rules.nInputMs &&
        !g_bInputReached.exchange(true)) {
      WakeUp();
    }
  }
  g_nNotifications.fetch_add(1);
}

void OnFilePath(char* szPath) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  // A limit's last buffer is recorded without a notification; the new-file rule rolls over
  // before the buffer that ends the silence.
  const int64_t nLast = g_nFileMs.exchange(0);
  const bool bLimit =
      g_rules.bLimitRollOver && (!g_rules.bSilenceRollOver || g_rules.nLimitTimeMs == 0 ||
                                 nLast + g_nBufferMs.load() >= g_rules.nLimitTimeMs);
  const int64_t nClosed = nLast + (bLimit ? g_nBufferMs.load() : 0);
  g_files.back().nMs = nClosed;
  g_nEarlierMs.fetch_add(nClosed);
  const std::optional<RollOverName> next = NextFreeRollOverName(
      g_rules.pattern, g_files.back().path, g_nFile, static_cast<long long>(time(nullptr)));
  if (!next) {
    WakeUp();  // the recorder names the file
    return;
  }
  std::memcpy(szPath, next->path.c_str(), next->path.size() + 1);
  g_files.push_back({next->path, 0});
  g_nFile = next->nFile;
  WakeUp();
}

int64_t RecordedMs() {
  return g_nEarlierMs.load() + g_nFileMs.load();
}

int Notifications() {
  return g_nNotifications.load();
}

bool StopAsked() {
  return g_bStopAsked.load();
}

int32_t StopReasonCode() {
  return g_bStopAsked.load() ? g_nStopReason : CVX_STOP_NONE;
}

std::string StopText() {
  return g_bStopAsked.load() ? g_szStopText : "";
}

bool DurationReached() {
  return g_bDurationReached.load();
}

bool InputReached() {
  return g_bInputReached.load();
}

namespace {

// A path the engine answers, however long.
std::string EnginePath(int32_t nKind) {
  HRECORDER hRecorder = g_hRecorder.load();
  std::string path(512, '\0');
  int32_t nLength =
      apiAudioRecorderGetPath(hRecorder, nKind, path.data(), static_cast<int32_t>(path.size()));
  if (nLength >= static_cast<int32_t>(path.size())) {
    path.resize(static_cast<size_t>(nLength) + 1);
    nLength =
        apiAudioRecorderGetPath(hRecorder, nKind, path.data(), static_cast<int32_t>(path.size()));
  }
  if (nLength <= 0 || nLength >= static_cast<int32_t>(path.size())) return {};
  path.resize(static_cast<size_t>(nLength));
  return path;
}

std::string g_lastPath;     // the latest file being written, as the engine named it
std::string g_lastWriting;  // and its temporary name
int g_nAnnounced = 1;       // files begun and shown, the first included

}  // namespace

CurrentFile CurrentPath() {
  CurrentFile current{EnginePath(CVX_PATH_FINAL), EnginePath(CVX_PATH_WRITING)};
  if (current.path.empty()) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    return {g_lastPath.empty() ? g_files.front().path : g_lastPath, g_lastWriting};
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_lastPath = current.path;
  g_lastWriting = current.writing;
  return current;
}

namespace {

// The engine's finished file nIndex; none when there is no such file.
std::optional<RecordedFile> FinishedFile(HRECORDER hRecorder, int32_t nIndex) {
  CorvexaFileInfo info{};
  std::string path(512, '\0');
  int32_t nLength = apiAudioRecorderGetFile(hRecorder, nIndex, &info, path.data(),
                                            static_cast<int32_t>(path.size()));
  if (nLength >= static_cast<int32_t>(path.size())) {
    path.resize(static_cast<size_t>(nLength) + 1);
    nLength = apiAudioRecorderGetFile(hRecorder, nIndex, &info, path.data(),
                                      static_cast<int32_t>(path.size()));
  }
  if (nLength < 0 || nLength >= static_cast<int32_t>(path.size())) return std::nullopt;
  path.resize(static_cast<size_t>(nLength));
  return RecordedFile{path, info.nTimeMs, static_cast<long long>(info.nBytes), info.nPlace};
}

}  // namespace

std::vector<RecordedFile> FinishedFiles() {
  HRECORDER hRecorder = g_hRecorder.load();
  std::vector<RecordedFile> files;
  const int32_t nFiles = apiAudioRecorderGetFileCount(hRecorder);
  for (int32_t i = 0; i < nFiles; ++i) {
    if (std::optional<RecordedFile> file = FinishedFile(hRecorder, i)) files.push_back(*file);
  }
  return files;
}

std::vector<std::string> TakeNewFiles(int* pFirstNumber) {
  // Each file begun, by the engine's names: a finished one's where it ended, the one being
  // written by the path it will end as.
  HRECORDER hRecorder = g_hRecorder.load();
  const int32_t nFinished = std::max(apiAudioRecorderGetFileCount(hRecorder), 0);
  const std::string current = EnginePath(CVX_PATH_FINAL);
  const int nBegun = nFinished + (current.empty() ? 0 : 1);
  *pFirstNumber = g_nAnnounced + 1;
  std::vector<std::string> paths;
  for (; g_nAnnounced < nBegun; ++g_nAnnounced) {
    if (g_nAnnounced >= nFinished) {
      paths.push_back(current);
    } else if (std::optional<RecordedFile> file = FinishedFile(hRecorder, g_nAnnounced)) {
      paths.push_back(file->path);
    }
  }
  return paths;
}

}  // namespace corvexa_rec
