// What FFmpeg makes of an input file before the recording starts.
#ifndef CORVEXA_REC_MEDIA_PROBE_H
#define CORVEXA_REC_MEDIA_PROBE_H

#include <cstdint>
#include <string>

namespace corvexa_rec {

struct MediaProbe {
  bool bDecodable = false;  // an audio stream with a decoder
  int64_t nDurationMs = 0;  // 0 when the container does not say
  std::string error;        // why it is not decodable
};

MediaProbe ProbeAudioFile(const std::string& path);

// The sample rate FFmpeg's encoder of the codec (as the encoder library names it) encodes when
// asked for nRate: nRate itself, or the encoder's next higher rate, or its highest.
int EncodedRate(const std::string& codec, int nRate);

}  // namespace corvexa_rec

#endif
