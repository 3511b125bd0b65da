// Feeds arbitrary bytes to corvexa-rec as its settings file, under a command line that names
// only the output, and checks what an accepted file leaves in the options.
#include <cstdlib>
#include <string>
#include <vector>

#include "corvexa-rec/command_line.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemoryFile file(data, size);
  if (file.Path().empty()) return 0;
  std::vector<std::string> words = {"corvexa-rec", "--config", file.Path(), "-o", "fuzz.wav"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  corvexa_rec::Options options;
  if (corvexa_rec::ParseArguments(static_cast<int>(words.size()), argv.data(), &options)) return 0;
  // What the parser accepts is what the recorder is given.
  const corvexa_rec::Options& o = options;
  if (o.output != "fuzz.wav" || o.listing != corvexa_rec::Listing::kNone) std::abort();
  if (o.nChannels < 1 || o.nChannels > 2) std::abort();
  if (o.nSampleRate != 0 && (o.nSampleRate < 8000 || o.nSampleRate > 192000)) std::abort();
  if (o.nRecordingOpt < 0 || o.nRecordingOpt > 3) std::abort();
  if (o.captureOpt && (*o.captureOpt < 1 || *o.captureOpt > 3)) std::abort();
  for (const double fGain : {o.fSystemGain, o.fMicrophoneGain, o.fGain})
    if (!(fGain >= 0.0 && fGain <= 100.0)) std::abort();
  for (const auto& ms : {o.durationMs, o.limitTimeMs, o.limitBytes, o.pauseWhenSilentMs,
                         o.newWhenSilentMs, o.stopWhenSilentMs}) {
    if (ms && *ms < 0) std::abort();
  }
  if (o.nBitrate < 0) std::abort();
  return 0;
}
