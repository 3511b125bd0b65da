// A context of the library under test, configured from one description and closed at the end.
#ifndef CORVEXA_TESTS_TESSALINE_ENCODER_SESSION_H
#define CORVEXA_TESTS_TESSALINE_ENCODER_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessaline.h"

namespace tessaline_test {

struct EncodeSettings {
  std::string codec;  // empty: none named, the extension decides
  int32_t nSrcChannels = 2;
  int32_t nSrcRate = 44100;
  int32_t nBitrate = 0;
  int32_t nChannels = 0;
  int32_t nRate = 0;
  int32_t nVbrQuality = -1;  // negative: not set
  int32_t nNsLevel = -1;     // negative: no noise suppression
  int32_t nAgcDb = 0;        // 0: no gain control
  std::string container;     // empty: none named, the extension decides
  std::vector<std::pair<std::string, std::string>> tags;  // key, value
};

class EncoderSession {
 public:
  EncoderSession();
  ~EncoderSession();
  EncoderSession(const EncoderSession&) = delete;
  EncoderSession& operator=(const EncoderSession&) = delete;

  TessalineContext* Handle() const { return m_hEncoder; }
  // Runs the set-up calls in the recorder's order and Encode; the first failing status, or 1.
  int32_t Open(const EncodeSettings& settings, const std::string& path);
  // Pushes interleaved PCM in blocks of nBlockFrames, waiting whenever the queue is full; the
  // first other failure, or 1.
  int32_t Push(const std::vector<int16_t>& pcm, size_t nBlockFrames);
  // Stop, then waits until the file is finished.
  void StopAndWait();

 private:
  TessalineContext* m_hEncoder;
  int32_t m_nChannels = 2;
};

// Opens, pushes everything and finishes; the first failing status, or 1.
int32_t EncodeToFile(const EncodeSettings& settings, const std::string& path,
                     const std::vector<int16_t>& pcm, size_t nBlockFrames);

}  // namespace tessaline_test

#endif
