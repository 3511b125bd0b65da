// The recorder's command line: what to record, how to encode it and when to stop.
#ifndef CORVEXA_REC_OPTIONS_H
#define CORVEXA_REC_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace corvexa_rec {

// How the program ends; --help lists the same table.
enum ExitCode : int {
  kExitDone = 0,             // recorded until a stop it was asked for
  kExitUsage = 2,            // wrong or conflicting options, or an output it may not write
  kExitNotStarted = 3,       // the recording did not start (device, sound server, path)
  kExitRecordingFailed = 4,  // the recording began and failed (encoder, disk, roll-over, capture)
};

// What the program was asked to list instead of recording.
enum class Listing { kNone, kDevices, kApps };

struct Options {
  Listing listing = Listing::kNone;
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
  std::optional<double> silenceDbfs;  // the silence threshold in dBFS
  std::optional<int64_t> pauseWhenSilentMs;
  std::optional<int64_t> newWhenSilentMs;
  std::optional<int64_t> stopWhenSilentMs;
  std::optional<int64_t> limitTimeMs;
  std::optional<int64_t> limitBytes;
  bool bRollOver = false;
  std::string namePattern;  // of roll-over files
  bool bDetect = false;
  std::optional<int64_t> durationMs;  // of recorded audio
  bool bOverwrite = false;            // -y: an existing output may be replaced
  bool bNoOverwrite = false;          // -n: never replace a file
  // The source, handed to the capture library through its PELMORA_* variables.
  std::string inputFile;  // the file source; empty: the settings decide
  int64_t nInputMs = 0;   // its length, as its container tells; 0: unknown
  std::string pace;       // "fast" or "realtime"; empty: the settings decide
  std::optional<int32_t> captureOpt;
  std::string sink;
  std::string microphone;
  std::string app;               // record only this application's playback as the system sound
  bool bEchoCancel = false;      // remove the microphone's echo of the system sound
  std::string status = "meter";  // "meter" or "json"
  std::string format;            // the container named over the output's extension
  // Metadata tags; an empty one is not written. The date is the start time unless given.
  std::string title, artist, album, comment, date;
  bool bDateGiven = false;
};

// A duration: a number with an optional unit ms, s (the default), m or h, or a clock time
// m:ss or h:mm:ss (seconds may carry a fraction).
std::optional<int64_t> ParseDurationMs(const std::string& text);
// A size in bytes with an optional unit k, M or G (powers of 1024).
std::optional<int64_t> ParseBytes(const std::string& text);
// A bit rate in bits per second with an optional unit k (thousands); a bare number below 1000
// is in kbit/s.
std::optional<int32_t> ParseBitrate(const std::string& text);

// The engine's silence threshold for a level in dBFS. The engine measures a buffer as
// 10 log10(sum of squares / bytes), so a full-scale square wave (0 dBFS RMS) measures 87.3.
double EngineSilenceLevel(double fDbfs);
// The dBFS level of an engine silence threshold.
double SilenceLevelDbfs(double fEngineLevel);

// A duration as h:mm:ss.mmm.
std::string ClockText(int64_t nMs);

// The bit rates a lossy codec is given, bit/s.
constexpr int32_t kMinBitrate = 8000;
constexpr int32_t kMaxBitrate = 1000000;

// The codec that the encoder library chooses for the output, as it names it.
std::string CodecOf(const Options& options);

}  // namespace corvexa_rec

#endif
