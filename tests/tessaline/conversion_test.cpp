// Conversion to the encoded stream's layout and rate, and the bit-rate and quality settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_file.h"
#include "encoder_session.h"
#include "tessaline_fixture.h"

namespace tessaline_test {
namespace {

constexpr double kLeftHz = 440.0;
constexpr double kRightHz = 1250.0;

struct ConversionCase {
  const char* szName;
  const char* szCodec;
  const char* szExtension;
  int nSrcRate;
  int nChannels;     // asked for; 0: as the input
  int nRate;         // asked for; 0: as the input
  int nOutChannels;  // what the file holds
  int nOutRate;
};

const ConversionCase kConversionCases[] = {
    {"downmix_and_48000_to_44100", "flac", "flac", 48000, 1, 44100, 1, 44100},
    {"44100_to_48000", "flac", "flac", 44100, 2, 48000, 2, 48000},
    {"mp3_at_22050", "mp3", "mp3", 44100, 2, 22050, 2, 22050},
    {"mono_mp3", "mp3", "mp3", 48000, 1, 0, 1, 48000},
    // 0 for both means as the input.
    {"zero_means_as_input", "mp3", "mp3", 48000, 0, 0, 2, 48000},
    // Opus has no 44100 Hz: the nearest higher rate it has.
    {"opus_takes_48000", "opus", "opus", 44100, 0, 0, 2, 48000},
    {"opus_16000", "opus", "opus", 48000, 2, 16000, 2, 48000},
};

class ConversionTest : public FolderTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, ConvertsLayoutAndRate) {
  const ConversionCase& c = GetParam();
  EncodeSettings settings;
  settings.codec = c.szCodec;
  settings.nSrcRate = c.nSrcRate;
  settings.nChannels = c.nChannels;
  settings.nRate = c.nRate;
  // The extra 3001 frames leave a short last block: 48000 Hz gives 51001 frames, pushed as ten
  // blocks of 4800 and one of 3001, so losing the tail shows in the length check.
  const size_t nFrames = static_cast<size_t>(c.nSrcRate) + 3001;
  const std::string path = PathOf(std::string("out.") + c.szExtension);
  ASSERT_EQ(EncodeToFile(settings, path, StereoTone(nFrames, c.nSrcRate, kLeftHz, kRightHz, 0.5),
                         static_cast<size_t>(c.nSrcRate / 10)),
            1);

  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
  EXPECT_EQ(audio.nChannels, c.nOutChannels);
  EXPECT_EQ(audio.nSampleRate, c.nOutRate);
  // The decoder plays at 48000 Hz whatever rate opus encoded at.
  const int nEncodedRate = c.nRate > 0 && std::string(c.szCodec) != "opus" ? c.nRate : c.nOutRate;
  // Resampling keeps the duration, so the frame count scales with the rates: 51001 frames taken
  // from 48000 to 44100 Hz give about 46857.2, and the decoded whole number must lie within one
  // frame of it.
  const double fExpected = static_cast<double>(nFrames) * nEncodedRate / c.nSrcRate;
  EXPECT_NEAR(static_cast<double>(audio.Frames()), fExpected, 1.0);

  // Measuring starts a quarter of a second in, past any start-up effects of filters and codecs; at
  // 22050 Hz that is frame 5512, and the window ends at 13704 of about 23550.
  const size_t nStart = static_cast<size_t>(c.nOutRate) / 4;
  const size_t nCount = 8192;
  ASSERT_GE(audio.Frames(), nStart + nCount);
  if (c.nOutChannels == 1) {
    // Both tones, each at half its level.
    const double fLeft = ToneLevelDb(audio.samples, 1, 0, c.nOutRate, kLeftHz, nStart, nCount);
    const double fRight = ToneLevelDb(audio.samples, 1, 0, c.nOutRate, kRightHz, nStart, nCount);
    // Averaging a tone of amplitude 0.5 with a channel that lacks it leaves 0.25, and 20 *
    // log10(0.25) is about -12 dB. Taking just one channel would leave its tone near -6 dB and the
    // other almost absent.
    EXPECT_NEAR(fLeft, -12.0, 1.5);
    EXPECT_NEAR(fRight, -12.0, 1.5);
  } else {
    EXPECT_NEAR(DominantFrequency(audio.samples, 2, 0, c.nOutRate, nStart, nCount), kLeftHz, 10.0);
    EXPECT_NEAR(DominantFrequency(audio.samples, 2, 1, c.nOutRate, nStart, nCount), kRightHz, 10.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, ConversionTest, ::testing::ValuesIn(kConversionCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& param) {
                           // GoogleTest accepts only letters, digits and underscores here, and
                           // each name must be unique in the suite.
                           return std::string(param.param.szName);
                         });

TEST_F(FolderTest, MonoInputEncodesBitExact) {
  EncodeSettings settings;
  settings.nSrcChannels = 1;
  std::vector<int16_t> pcm(44100 + 77);
  // 7919 is odd, so the sequence repeats no value within 65536 samples, and these 44177 all
  // differ; they start at -32768, -24849 and span nearly the full 16-bit range.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
  const std::string path = PathOf("mono.flac");
  ASSERT_EQ(EncodeToFile(settings, path, pcm, 4410), 1);
  DecodedAudio audio;
  std::string error;
  ASSERT_TRUE(DecodeFile(path, &audio, &error)) << error;
  EXPECT_EQ(audio.nChannels, 1);
  // Vector equality compares the lengths too, so padding or a lost last block of 77 frames fails
  // as well.
  EXPECT_TRUE(audio.samples == pcm);
}

// Tones with noise, so that every bit rate has work to do.
std::vector<int16_t> BusySignal(size_t nFrames, int nRate) {
  std::vector<int16_t> pcm = StereoTone(nFrames, nRate, kLeftHz, kRightHz, 0.3);
  uint32_t nSeed = 12345;
  for (int16_t& sample : pcm) {
    nSeed = nSeed * 1664525u + 1013904223u;
    // The noise spans -2000 to 2000, drawn from the high bits because the low bits of such a
    // generator repeat quickly. On a tone peaking near 9830 the sum stays below 11900, so the cast
    // cannot wrap.
    sample = static_cast<int16_t>(sample + static_cast<int16_t>((nSeed >> 16) % 4001) - 2000);
  }
  return pcm;
}

struct SizeCase {
  const char* szName;
  const char* szExtension;
  EncodeSettings smaller;
  EncodeSettings larger;
};

// nVbrQuality stays at -1, so Open makes no quality call and the bit rate alone sets the two sides
// apart.
EncodeSettings WithBitrate(const char* szCodec, int32_t nBitrate) {
  EncodeSettings settings;
  settings.codec = szCodec;
  settings.nBitrate = nBitrate;
  return settings;
}

// A lower number asks for more bits: the table puts 9 on the smaller side and 0 on the larger.
// Both sides share one bit rate, so it cannot account for a difference in size.
EncodeSettings WithQuality(const char* szCodec, int32_t nQuality) {
  EncodeSettings settings;
  settings.codec = szCodec;
  settings.nBitrate = 128000;  // ignored once a quality is set
  settings.nVbrQuality = nQuality;
  return settings;
}

const SizeCase kSizeCases[] = {
    {"mp3_bit_rate", "mp3", WithBitrate("mp3", 64000), WithBitrate("mp3", 192000)},
    {"aac_bit_rate", "m4a", WithBitrate("aac", 64000), WithBitrate("aac", 192000)},
    {"opus_bit_rate", "opus", WithBitrate("opus", 32000), WithBitrate("opus", 128000)},
    {"vorbis_bit_rate", "ogg", WithBitrate("vorbis", 64000), WithBitrate("vorbis", 192000)},
    {"mp3_quality", "mp3", WithQuality("mp3", 9), WithQuality("mp3", 0)},
    {"vorbis_quality", "ogg", WithQuality("vorbis", 9), WithQuality("vorbis", 0)},
};

class SizeTest : public FolderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, HigherSettingMakesTheLargerFile) {
  const SizeCase& c = GetParam();
  const std::vector<int16_t> pcm = BusySignal(44100 * 2, 44100);
  const std::string smaller = PathOf(std::string("smaller.") + c.szExtension);
  const std::string larger = PathOf(std::string("larger.") + c.szExtension);
  ASSERT_EQ(EncodeToFile(c.smaller, smaller, pcm, 4410), 1);
  ASSERT_EQ(EncodeToFile(c.larger, larger, pcm, 4410), 1);
  const auto nSmaller = std::filesystem::file_size(smaller);
  const auto nLarger = std::filesystem::file_size(larger);
  // The larger file must be more than half as big again, so a chance difference is not enough. Two
  // seconds at 64000 and 192000 bit/s come to about 16000 and 48000 bytes, well past the limit of
  // 24000.
  EXPECT_GT(nLarger, nSmaller + nSmaller / 2) << nSmaller << " vs " << nLarger;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& param) {
                           return std::string(param.param.szName);
                         });

}  // namespace
}  // namespace tessaline_test
