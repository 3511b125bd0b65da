// The recorder's command line: what to record, how to encode it and when to stop.
#ifndef CORVEXA_REC_OPTIONS_H
#define CORVEXA_REC_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace corvexa_rec {

struct Options {
  std::string output;  // the first output file; empty with --detect
  std::string codec;   // empty: the output's extension decides
  int32_t nBitrate = 128000;
  int32_t nSampleRate = 0;  // of the encoded stream; 0: the capture's
  int32_t nChannels = 2;
  std::optional<int32_t> vbrQuality;
  std::optional<int32_t> nsLevel;  // noise suppression on, at this level
  std::optional<int32_t> agcDb;
  double fSystemGain = 1.0;
  double fMicrophoneGain = 1.0;
  double fGain = 1.0;
  int32_t nRecordingOpt = 3;
  bool bMix = false;
  std::string background;
  bool bQuietPause = false;
  std::optional<double> silenceDb;
  std::optional<int64_t> pauseWhenSilentMs;
  std::optional<int64_t> newWhenSilentMs;
  std::optional<int64_t> stopWhenSilentMs;
  std::optional<int64_t> limitTimeMs;
  std::optional<int64_t> limitBytes;
  bool bRollOver = false;
  std::string namePattern;  // of roll-over files
  bool bDetect = false;
  std::optional<int64_t> durationMs;
  // The source, handed to the capture library through its PELMORA_* variables.
  std::string inputFile;  // the file source; empty: the settings decide
  std::string pace;       // "fast" or "realtime"; empty: the settings decide
  std::optional<int32_t> captureOpt;
  std::string sink;
  std::string microphone;
};

// A duration: a number with an optional unit ms, s (the default), m or h.
std::optional<int64_t> ParseDurationMs(const std::string& text);
// A size in bytes with an optional unit k, M or G (powers of 1024).
std::optional<int64_t> ParseBytes(const std::string& text);
// A bit rate in bits per second with an optional unit k (thousands).
std::optional<int32_t> ParseBitrate(const std::string& text);

// The path of roll-over file number nFile (2 for the first roll-over) at the local time
// tNow: the pattern's {n} becomes the number and its strftime fields the time. A pattern
// without a folder goes into szCurrent's folder. Empty when the result is 260 bytes or more.
std::string RollOverPath(const std::string& pattern, const std::string& current, int nFile,
                         long long tNow);

}  // namespace corvexa_rec

#endif
