// Audio files for the capture tests: writing WAV inputs and decoding what was recorded.
#ifndef CORVEXA_TESTS_PELMORA_TEST_AUDIO_H
#define CORVEXA_TESTS_PELMORA_TEST_AUDIO_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora_test {

struct Pcm {
  int nRate = 0;
  int nChannels = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t Frames() const { return nChannels > 0 ? samples.size() / nChannels : 0; }
};

// A 16-bit PCM WAV file.
void WriteWav(const std::string& path, const Pcm& pcm);
// The first audio stream of a file, decoded to signed 16-bit at its own rate and channel count;
// nChannels 0 when the file cannot be decoded.
Pcm DecodeFile(const std::string& path);

// The capture rate the engine chooses on this machine: 48000 Hz from kernel 6 on, else 44100.
int EngineSampleRate();

// A fresh folder for one test, removed by the caller when it wants.
std::string MakeTempFolder();

}  // namespace pelmora_test

#endif
