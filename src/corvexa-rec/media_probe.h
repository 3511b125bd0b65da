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

}  // namespace corvexa_rec

#endif
