// Every codec and container: the file decodes back to what was pushed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 1250.0;

struct CodecCase {
  const char* szName;
  const char* szCodec;  // named to the library; empty: the extension decides
  const char* szExtension;
  int nRate;              // of the pushed PCM and the encoded stream
  const char* szDecoded;  // the codec FFmpeg finds in the file
  bool bLossless;
  bool bSampleExact;  // the format carries the delay and the padding
};

const CodecCase kCodecCases[] = {
    {"mp3", "mp3", "mp3", 44100, "mp3", false, true},
    {"aac_in_m4a", "aac", "m4a", 44100, "aac", false, true},
    {"aac_in_adts", "aac", "aac", 44100, "aac", false, false},
    {"opus", "opus", "opus", 48000, "opus", false, true},
    {"opus_in_ogg", "opus", "ogg", 48000, "opus", false, true},
    {"vorbis", "vorbis", "ogg", 44100, "vorbis", false, true},
    {"flac", "flac", "flac", 44100, "flac", true, true},
    {"flac_in_ogg", "flac", "ogg", 48000, "flac", true, true},
    {"pcm_s16le", "pcm_s16le", "wav", 48000, "pcm_s16le", true, true},
    {"mp3_by_extension", "", "mp3", 48000, "mp3", false, true},
    {"aac_by_extension", "", "m4a", 48000, "aac", false, true},
    {"vorbis_by_extension", "", "ogg", 48000, "vorbis", false, true},
    {"opus_by_extension", "", "opus", 48000, "opus", false, true},
    {"flac_by_extension", "", "FLAC", 44100, "flac", true, true},
    {"pcm_by_extension", "", "wav", 44100, "pcm_s16le", true, true},
};

class CodecTest : public FolderTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(CodecTest, DecodesBackToThePushedSignal) {
  const CodecCase& c = GetParam();
  EncodeSettings settings;
  settings.codec = c.szCodec;
  settings.nSrcRate = c.nRate;
  // Twelve capture buffers of 100 ms and an odd tail, so the last codec frame is partial.
  const size_t nFrames = static_cast<size_t>(c.nRate) * 12 / 10 + 1237;
  const std::vector<int16_t> pcm = StereoTone(nFrames, c.nRate, kLeftHz, kRightHz, 0.5);
  const std::string path = PathOf(std::string("out.") + c.szExtension);
  ASSERT_EQ(EncodeToFile(settings, path, pcm, static_cast<size_t>(c.nRate / 10)), 1);

  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
  EXPECT_EQ(audio.codec, c.szDecoded);
  EXPECT_EQ(audio.nChannels, 2);
  EXPECT_EQ(audio.nSampleRate, c.nRate);
  if (c.bSampleExact) {
    EXPECT_EQ(audio.Frames(), nFrames);
  } else {
    // ADTS keeps the encoder's priming and the last frame's padding: at most two frames more.
    EXPECT_GT(audio.Frames(), nFrames);
    EXPECT_LE(audio.Frames(), nFrames + 2048);
  }
  if (c.bLossless) {
    EXPECT_TRUE(audio.samples == pcm) << "lossless samples differ";
    return;
  }
  const size_t nStart = static_cast<size_t>(c.nRate) / 4;
  const size_t nCount = 8192;
  ASSERT_GE(audio.Frames(), nStart + nCount);
  EXPECT_NEAR(DominantFrequency(audio.samples, 2, 0, c.nRate, nStart, nCount), kLeftHz, 10.0);
  EXPECT_NEAR(DominantFrequency(audio.samples, 2, 1, c.nRate, nStart, nCount), kRightHz, 10.0);
  // Each tone stays in its own channel.
  EXPECT_LT(ToneLevelDb(audio.samples, 2, 0, c.nRate, kRightHz, nStart, nCount), -40.0);
  EXPECT_LT(ToneLevelDb(audio.samples, 2, 1, c.nRate, kLeftHz, nStart, nCount), -40.0);
  if (c.bSampleExact) {
    // Exact counts mean nothing if the signal moved: it must line up with what was pushed.
    double fError = 0.0;
    double fSignal = 0.0;
    for (size_t i = nStart * 2; i < (nStart + nCount) * 2; ++i) {
      const double fDiff = static_cast<double>(audio.samples[i]) - pcm[i];
      fError += fDiff * fDiff;
      fSignal += static_cast<double>(pcm[i]) * pcm[i];
    }
    const double fResidualDb = 10.0 * std::log10(fError / fSignal);
    EXPECT_LT(fResidualDb, -20.0);
  }
}

// The encoder's padding lands in one packet or spreads over two, depending on the tail.
TEST_F(FolderTest, Mp3CountIsExactForEveryTailLength) {
  for (const size_t nTail : {0, 1, 575, 576, 577, 1000, 1151, 1152, 1153}) {
    SCOPED_TRACE(nTail);
    const size_t nFrames = 44100 + nTail;
    const std::string path = PathOf("tail" + std::to_string(nTail) + ".mp3");
    ASSERT_EQ(EncodeToFile({}, path, StereoTone(nFrames, 44100, kLeftHz, kRightHz, 0.5), 4410), 1);
    DecodedAudio audio;
    std::string error;
    ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
    EXPECT_EQ(audio.Frames(), nFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::ValuesIn(kCodecCases),
                         [](const ::testing::TestParamInfo<CodecCase>& param) {
                           return std::string(param.param.szName);
                         });

}  // namespace
}  // namespace tessaline_test
