/*
 * Drives one encoding context from creation to a finished file, with a status above 0 meaning
 * success throughout. Open applies the settings in a fixed order and makes no further calls after
 * the first failure; it must come before Push, as it also records the channel count Push uses to
 * size its blocks. StopAndWait then ends the stream and polls until encoding is done. EncodeToFile
 * runs the whole sequence and leaves the close to the destructor.
 */
#include "encoder_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessaline_test {

EncoderSession::EncoderSession() : m_hEncoder(apiEncoderCreate()) {}

EncoderSession::~EncoderSession() {
  if (m_hEncoder != nullptr) apiEncoderClose(m_hEncoder);
}

int32_t EncoderSession::Open(const EncodeSettings& settings, const std::string& path) {
  m_nChannels = settings.nSrcChannels;
  int32_t nStatus =
      apiEncoderSetAudioSrcContext2(m_hEncoder, settings.nSrcChannels, settings.nSrcRate, 1);
  if (nStatus > 0) nStatus = apiEncoderSetAudioBitrate(m_hEncoder, settings.nBitrate);
  if (nStatus > 0) {
    nStatus = apiEncoderSetAudioEncodeContext(m_hEncoder, settings.nChannels, settings.nRate);
  }
  if (nStatus > 0 && !settings.codec.empty()) {
    nStatus = apiEncoderSetAudioCodec(m_hEncoder, settings.codec.c_str());
  }
  if (nStatus > 0 && settings.nNsLevel >= 0) {
    nStatus = apiEncoderEnableNs(m_hEncoder);
    if (nStatus > 0) nStatus = apiEncoderSetNsLevel(m_hEncoder, settings.nNsLevel);
  }
  // 0 is a real quality, so only a negative value skips this call.
  if (nStatus > 0 && settings.nVbrQuality >= 0) {
    nStatus = apiEncoderMp3VbrQuality(m_hEncoder, settings.nVbrQuality);
  }
  if (nStatus > 0 && settings.nAgcDb > 0) nStatus = apiEncoderSetAgcDb(m_hEncoder, settings.nAgcDb);
  for (const auto& [key, value] : settings.tags) {
    if (nStatus > 0) nStatus = apiEncoderSetTag(m_hEncoder, key.c_str(), value.c_str());
  }
  if (nStatus > 0) nStatus = apiEncoderSetOutputPath(m_hEncoder, path.c_str());
  if (nStatus > 0 && !settings.container.empty()) {
    nStatus = apiEncoderSetContainer(m_hEncoder, settings.container.c_str());
  }
  if (nStatus > 0) nStatus = apiEncoderEncode(m_hEncoder);
  return nStatus;
}

// nBlockFrames must be above 0, or the loop would not advance; empty PCM returns 1 without a push.
int32_t EncoderSession::Push(const std::vector<int16_t>& pcm, size_t nBlockFrames) {
  const size_t nChannels = static_cast<size_t>(m_nChannels);
  for (size_t nFirst = 0; nFirst < pcm.size(); nFirst += nBlockFrames * nChannels) {
    // The last block takes what is left: 47101 stereo frames in blocks of 4410 end with 3001
    // frames, or 6002 samples.
    const size_t nSamples = std::min(nBlockFrames * nChannels, pcm.size() - nFirst);
    const PushAudioRecord record{pcm.data() + nFirst,
                                 static_cast<uint32_t>(nSamples * sizeof(int16_t)), 0};
    int32_t nStatus;
    // Only a full queue is retried, with the same record, so no block is skipped or reordered
    // while the encoder catches up.
    while ((nStatus = apiEncoderPushAudio(m_hEncoder, &record)) == TESSALINE_E_QUEUE_FULL) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (nStatus <= 0) return nStatus;
  }
  return 1;
}

void EncoderSession::StopAndWait() {
  apiEncoderStop(m_hEncoder);
  while (apiEncodeIsDone(m_hEncoder) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int32_t EncodeToFile(const EncodeSettings& settings, const std::string& path,
                     const std::vector<int16_t>& pcm, size_t nBlockFrames) {
  EncoderSession session;
  int32_t nStatus = session.Open(settings, path);
  if (nStatus > 0) nStatus = session.Push(pcm, nBlockFrames);
  if (nStatus > 0) session.StopAndWait();
  return nStatus;
}

}  // namespace tessaline_test
