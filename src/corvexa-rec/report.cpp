/*
 * Turns what happened to a recording into text and exit codes, either as plain lines or, when
 * JsonOn() holds, as JSON objects. ShowStart describes the source and encoding before audio flows.
 * At the end, StopReason maps the engine's code to a sentence and an exit code, which ShowSummary
 * or Fail can then print. WhereTheAudioIs asks the recorder itself, so its handle must still be
 * open. Nothing here keeps state between calls.
 */
#include "report.h"

#include <cstdlib>

#include "console.h"
#include "corvexa_ext.h"
#include "json_status.h"
#include "media_probe.h"
#include "pelmora.h"

namespace corvexa_rec {
namespace {

// %g drops trailing zeros and keeps six significant digits: 2200 ms gives "2.2 s", 60000 ms gives
// "60 s", and 1234567 ms is rounded to "1234.57 s".
std::string Seconds(int64_t nMs) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g s", static_cast<double>(nMs) / 1000.0);
  return text;
}

}  // namespace

// Handing nExit back lets a caller report and leave in one statement, as Usage does. The JSON end
// object carries an empty file list here, so a failure's message has to name any file worth
// keeping.
int Fail(int nExit, const std::string& message) {
  if (JsonOn()) {
    ShowJsonEnd(nExit, message, {});
  } else {
    std::fprintf(stderr, "corvexa-rec: %s\n", message.c_str());
  }
  return nExit;
}

int Usage(const std::string& message) {
  return Fail(kExitUsage, message);
}

void ShowStart(std::FILE* pOut, const Options& o, bool bTerminal,
               const std::pair<std::string, std::string>& defaults) {
  std::string source;
  if (!o.inputFile.empty()) {
    source = "the file " + o.inputFile + " (pace " + (o.pace.empty() ? "realtime" : o.pace) + ")";
  } else if (const char* szFile = std::getenv("PELMORA_FILE"); szFile != nullptr) {
    // Without an input option, a file set in the environment still takes precedence over the sound
    // server. Its pace is not shown, since only the option's pace is known here.
    source = std::string("the file ") + szFile;
  } else {
    const int nCapture = o.captureOpt.value_or(pmcGetOption());
    const auto& [defaultSink, defaultSource] = defaults;
    // Three outcomes: a name the user gave, the server's default with its name, or just "the
    // default sink" when the server's answer is empty.
    auto named = [](const char* szKind, const std::string& given, const std::string& fallback) {
      if (!given.empty()) return std::string(szKind) + " " + given;
      if (fallback.empty()) return std::string("the default ") + szKind;
      return std::string(szKind) + " " + fallback + " (the default)";
    };
    // --app narrows the system sound to one application; --echo-cancel works on the microphone.
    const std::string sink = (o.app.empty() ? "" : "--app " + o.app + " playing into ") +
                             named("sink", o.sink, defaultSink);
    const std::string mic =
        named("source", o.microphone, defaultSource) + (o.bEchoCancel ? ", --echo-cancel" : "");
    // Any value other than 1 or 2 is described as both sources, with the system sound on the left
    // and the microphone on the right.
    source = nCapture == 1 ? "system sound (" + sink + ")"
             : nCapture == 2
                 ? "microphone (" + mic + ")"
                 : "system sound (" + sink + ", left) and microphone (" + mic + ", right)";
    source += " from PulseAudio";
  }
  std::string encoding;
  if (!o.bDetect) {
    const std::string codec = CodecOf(o);
    encoding = codec;
    // A VBR quality takes the place of the bit rate, and flac and pcm_s16le show neither. The
    // division drops the remainder, so 128500 is shown as 128 kbit/s.
    if (o.vbrQuality) {
      encoding += " VBR quality " + std::to_string(*o.vbrQuality);
    } else if (codec != "flac" && codec != "pcm_s16le") {
      encoding += " " + std::to_string(o.nBitrate / 1000) + " kbit/s";
    }
    // The rate the encoder uses, which a codec of fixed rates (opus) may round up.
    const int nRate = o.nSampleRate > 0 ? EncodedRate(codec, o.nSampleRate) : 0;
    encoding +=
        nRate > 0 ? ", " + std::to_string(nRate) + " Hz" : std::string(", the capture's rate");
    // Only a requested rate that was changed gets this note. If opus turns 44100 into 48000, the
    // text reads ", 48000 Hz (opus does not encode 44100 Hz)". With no rate requested both values
    // are 0, and the note is skipped.
    if (nRate != o.nSampleRate)
      encoding += " (" + codec + " does not encode " + std::to_string(o.nSampleRate) + " Hz)";
    encoding += o.nChannels == 1 ? ", mono" : ", stereo";
  }
  if (JsonOn()) {
    WriteJson("{\"event\":\"start\",\"source\":" + JsonString(source) +
              ",\"file\":" + (o.bDetect ? std::string("null") : JsonString(o.output)) +
              ",\"encoding\":" + (o.bDetect ? std::string("null") : JsonString(encoding)) + "}");
  } else if (o.bDetect) {
    std::fprintf(pOut, "detecting %s; no file is written\n", source.c_str());
  } else {
    std::fprintf(pOut, "recording %s into %s (%s)%s\n", source.c_str(),
                 o.output == "-" ? "standard output" : o.output.c_str(), encoding.c_str(),
                 bTerminal ? "; Ctrl-C ends the recording" : "");
  }
  // Without the flush, the line could sit in the stream's buffer for the whole recording when the
  // output is a pipe or a file.
  std::fflush(pOut);
}

void ShowLeftovers(std::FILE* pOut, const std::vector<std::string>& leftovers) {
  for (const std::string& leftover : leftovers) {
    const MediaProbe probe = ProbeAudioFile(leftover, InputTimeoutUs(false));
    char seconds[32] = {};
    // An unknown length leaves the text empty, and both outputs below test its first character:
    // JSON then writes null, and the plain line drops the comma and the unit. 2240 ms becomes
    // "2.2".
    if (probe.nDurationMs > 0)
      std::snprintf(seconds, sizeof(seconds), "%.1f",
                    static_cast<double>(probe.nDurationMs) / 1000);
    if (JsonOn()) {
      WriteJson("{\"event\":\"kept\",\"file\":" + JsonString(leftover) +
                ",\"seconds\":" + (seconds[0] != '\0' ? seconds : "null") +
                ",\"why\":\"from an earlier recording that did not finish\"}");
    } else {
      std::fprintf(pOut, "kept: %s%s%s%s, from an earlier recording that did not finish\n",
                   leftover.c_str(), seconds[0] != '\0' ? ", " : "", seconds,
                   seconds[0] != '\0' ? " s" : "");
    }
  }
}

// The limits and durations in the text come from the options, not from the engine, so these must
// be the options the recorder was configured with. pWhy is written in every branch and must not be
// null.
int StopReason(const Options& o, int32_t nReason, const std::string& text, std::string* pWhy) {
  // The encoder names its step ("encoding: writing ..."): the cause is what follows.
  const std::string detail = text.rfind("encoding: ", 0) == 0 ? text.substr(10) : text;
  switch (nReason) {
    case CVX_STOP_TIME_LIMIT:
      *pWhy = "the time limit (" + Seconds(o.limitTimeMs.value_or(0)) + ") was reached";
      return kExitDone;
    case CVX_STOP_SIZE_LIMIT:
      *pWhy = "the size limit (" + std::to_string(o.limitBytes.value_or(0)) + " bytes) was reached";
      return kExitDone;
    // With no threshold given, the text uses engine level 40, which is about 40 - 87.3 = -47.3
    // dBFS.
    case CVX_STOP_SILENCE: {
      char level[32];
      std::snprintf(level, sizeof(level), "%.1f", o.silenceDbfs.value_or(SilenceLevelDbfs(40.0)));
      *pWhy =
          "a silence of " + Seconds(o.stopWhenSilentMs.value_or(0)) + " (below " + level + " dBFS)";
      return kExitDone;
    }
    case CVX_STOP_ROLL_OVER_FAILED:
      *pWhy = "the next file could not be opened" + (detail.empty() ? "" : ": " + detail);
      return kExitRecordingFailed;
    case CVX_STOP_FINISH_FAILED:
      *pWhy = "the file could not be finished" + (detail.empty() ? "" : ": " + detail);
      return kExitRecordingFailed;
    case CVX_STOP_ENCODER_FAILED:
      *pWhy = "the encoder failed" + (detail.empty() ? "" : ": " + detail);
      return kExitRecordingFailed;
    // Any other code, including one added to the engine later, counts as a normal end and exits
    // with 0.
    default:
      *pWhy = "the recorder asked to stop";
      return kExitDone;
  }
}

// Looks only at the last finished file, index nFiles - 1. Standard output, named "-", gives an
// empty result because there is no file to point to. The text starts with "; " so that it can be
// appended directly to a failure message.
std::string WhereTheAudioIs(HRECORDER hRecorder) {
  const int32_t nFiles = apiAudioRecorderGetFileCount(hRecorder);
  if (nFiles <= 0) return {};
  CorvexaFileInfo info{};
  char szPath[4096] = {};
  if (apiAudioRecorderGetFile(hRecorder, nFiles - 1, &info, szPath, sizeof(szPath)) <= 0 ||
      std::string(szPath) == "-") {
    return {};
  }
  const std::string time = info.nTimeMs > 0 ? " (" + Seconds(info.nTimeMs) + ")" : std::string();
  return "; what was recorded" + time + " is in " + szPath;
}

// The JSON branch reports kExitDone unconditionally, so this suits only recordings that ended
// well; failures go through Fail.
void ShowSummary(std::FILE* pOut, const std::string& why, const std::vector<RecordedFile>& files) {
  if (JsonOn()) return ShowJsonEnd(kExitDone, why, files);
  std::fprintf(pOut, "stopped: %s\n", why.c_str());
  if (files.empty()) return;
  int64_t nTotalMs = 0;
  for (const RecordedFile& file : files) {
    // A file that found its path taken at the end kept the next free name.
    const char* szRenamed = file.nPlace == CVX_FILE_RENAMED
                                ? " (its path was taken meanwhile: kept under this name)"
                                : "";
    // A single file under its expected name is skipped, because the closing line names it. A
    // renamed one is listed even when alone, so that the reason is shown.
    if (files.size() > 1 || file.nPlace == CVX_FILE_RENAMED)
      std::fprintf(pOut, "  %s  %s%s\n", ClockText(file.nMs).c_str(), file.path.c_str(), szRenamed);
    nTotalMs += file.nMs;
  }
  // With several files only the total and the count appear: 61000 ms and 2500 ms give "recorded
  // 0:01:03.500 in 2 files".
  std::fprintf(pOut, "recorded %s in %zu file%s%s%s\n", ClockText(nTotalMs).c_str(), files.size(),
               files.size() == 1 ? "" : "s", files.size() == 1 ? ": " : "",
               files.size() != 1          ? ""
               : files.back().path == "-" ? "standard output"
                                          : files.back().path.c_str());
}

}  // namespace corvexa_rec
