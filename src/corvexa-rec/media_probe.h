// What FFmpeg makes of an input file before the recording starts.
#ifndef CORVEXA_REC_MEDIA_PROBE_H
#define CORVEXA_REC_MEDIA_PROBE_H

#include <cstdint>
#include <string>

namespace corvexa_rec {

struct MediaProbe {
  bool bDecodable = false;  // an audio stream with a decoder
  bool bNoAnswer = false;   // the input gave no answer within the time-out
  int64_t nDurationMs = 0;  // 0 when the container does not say
  std::string error;        // why it is not decodable
};

// Looks into an input as FFmpeg opens it, each wait on it cut short after nTimeoutUs.
MediaProbe ProbeAudioFile(const std::string& path, int64_t nTimeoutUs);
// The time-out of an input: for the file source (bFileSource) PELMORA_TIMEOUT's seconds when they
// are good (the capture library refuses others at the start); else the default, which the
// engine keeps for a background.
int64_t InputTimeoutUs(bool bFileSource);

// The sample rate FFmpeg's encoder of the codec (as the encoder library names it) encodes when
// asked for nRate: nRate itself, or the encoder's next higher rate, or its highest.
int EncodedRate(const std::string& codec, int nRate);

}  // namespace corvexa_rec

#endif
