// The target format: when the decoder passes audio through, when it builds the resampler, and
// what the converted audio sounds like.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace mixtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// nChannels channels at nRate; channel c holds a sine of frequencies[c] (0: silence).
std::vector<int16_t> Sines(const std::vector<double>& frequencies, int nRate, int nFrames) {
  const size_t nChannels = frequencies.size();
  std::vector<int16_t> samples(nChannels * static_cast<size_t>(nFrames), 0);
  for (int i = 0; i < nFrames; ++i) {
    for (size_t c = 0; c < nChannels; ++c) {
      if (frequencies[c] == 0) continue;
      samples[static_cast<size_t>(i) * nChannels + c] =
          static_cast<int16_t>(12000 * std::sin(2 * M_PI * frequencies[c] * i / nRate));
    }
  }
  return samples;
}

std::string VorbisSine44100() {
  return FfmpegFixture("sine-44100.ogg",
                       {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
                        "-ac", "2", "-c:a", "libvorbis"});
}

TEST(AudioSetOutFormatTest, SixteenBitStereoAtTheCaptureRatePassesThrough) {
  // The layouts are not compared: a downmix pair passes like front left and right.
  for (const uint64_t nMask : {AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_STEREO_DOWNMIX}) {
    const std::string path = FixturePath("ramp-" + std::to_string(nMask) + ".wav");
    const std::vector<int16_t> ramp = StereoRamp(6000);
    WriteWav(path, ramp, 2, 48000, nMask);
    DecoderPtr decoder = Load(path);
    ASSERT_NE(decoder, nullptr);

    LogCapture log;
    EXPECT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_EQ(decoder->swr_ctx, nullptr);
    EXPECT_EQ(decoder->audio_buf, nullptr);
    EXPECT_EQ(decoder->audio_tag_fmt, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(decoder->audio_tag_layout.u.mask, AV_CH_LAYOUT_STEREO);
    EXPECT_EQ(PullAll(decoder.get(), 4000, 1 << 20), ramp) << nMask;
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

TEST(AudioSetOutFormatTest, PlanarFloatAt44100IsResampledTo48000) {
  DecoderPtr decoder = Load(VorbisSine44100());
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(decoder->audio_src_fmt, AV_SAMPLE_FMT_FLTP);

  LogCapture log;
  EXPECT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
  EXPECT_THAT(log.Lines(), ElementsAre("AudioSetOutFormat src ch:2 freq:44100 fmt:8 layout:3 \n",
                                       "AudioSetOutFormat tag ch:2 freq:48000 fmt:1 layout:3 \n"));
  ASSERT_NE(decoder->swr_ctx, nullptr);
  EXPECT_TRUE(swr_is_initialized(decoder->swr_ctx));
  EXPECT_EQ(decoder->audio_buf_samples, 44100);
  ASSERT_NE(decoder->audio_buf, nullptr);
  // One plane of 44100 stereo 16-bit frames; AddressSanitizer catches a shorter one.
  std::memset(decoder->audio_buf[0], 0, 176400);

  // One second of 440 Hz at 44100, heard as one second of 440 Hz at 48000.
  const std::vector<int16_t> pcm = PullAll(decoder.get(), 19200, 1 << 22);
  const size_t nFrames = pcm.size() / 2;
  EXPECT_NEAR(static_cast<double>(nFrames), 48000, 1200);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 0, 48000), 440, 5);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 1, 48000), 440, 5);
}

TEST(AudioSetOutFormatTest, APacketThatConvertsToMoreThanTheBufferIsDeliveredWhole) {
  // 1024 frames at 1 kHz make 49152 at 48 kHz, more than one call of the resampler writes: what
  // it holds back must still come out in order, not pile up inside it until the file ends.
  const std::string path = FixturePath("sine-1000.wav");
  WriteWav(path, Sines({50}, 1000, 4000), 1, 1000, AV_CH_LAYOUT_MONO);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);

  const std::vector<int16_t> pcm = PullAll(decoder.get(), 19200, 1 << 23);
  const size_t nFrames = pcm.size() / 2;
  EXPECT_NEAR(static_cast<double>(nFrames), 4 * 48000, 1200);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 0, 48000), 50, 1);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 1, 48000), 50, 1);
  // Continuous across the packets: a 50 Hz sine of 12000 moves at most 79 per sample at 48 kHz,
  // a flushed resampler would restart from silence.
  int nLargestStep = 0;
  for (size_t i = 1; i + 2000 < nFrames; ++i) {
    nLargestStep = std::max(nLargestStep, std::abs(pcm[2 * i] - pcm[2 * (i - 1)]));
  }
  EXPECT_LE(nLargestStep, 100);
}

TEST(AudioSetOutFormatTest, AFrameReportingARateOutOfRangeFailsTheSetUp) {
  // A frame can change the rate mid-stream; the set-up refuses what the open would have refused.
  const std::string path = FixturePath("sine-8000.wav");
  WriteWav(path, Sines({440}, 8000, 800), 1, 8000, AV_CH_LAYOUT_MONO);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  for (const int nRate : {500, 200000000}) {
    decoder->audio_src_freq = nRate;
    LogCapture log;
    EXPECT_LT(AudioSetOutFormat(decoder.get(), 2, 48000), 0) << nRate;
    EXPECT_EQ(decoder->swr_ctx, nullptr) << nRate;
    EXPECT_THAT(log.Lines("AudioSetOutFormat sample_rate out of range"), testing::SizeIs(1));
  }
}

TEST(AudioSetOutFormatTest, ASecondSetUpKeepsTheConversionBuffer) {
  DecoderPtr decoder = Load(VorbisSine44100());
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
  uint8_t** pBuffer = decoder->audio_buf;
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
  EXPECT_EQ(decoder->audio_buf, pBuffer);
  ASSERT_NE(decoder->swr_ctx, nullptr);
  EXPECT_TRUE(swr_is_initialized(decoder->swr_ctx));
  EXPECT_EQ(decoder->audio_buf_samples, 44100);
}

TEST(AudioSetOutFormatTest, MonoIsSpreadOverBothChannels) {
  const std::string path = FixturePath("mono-440.wav");
  WriteWav(path, Sines({440}, 44100, 22050), 1, 44100, AV_CH_LAYOUT_MONO);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);

  LogCapture log;
  EXPECT_EQ(AudioSetOutFormat(decoder.get(), 2, 44100), 1);
  EXPECT_THAT(log.Lines(), ElementsAre("AudioSetOutFormat src ch:1 freq:44100 fmt:1 layout:4 \n",
                                       "AudioSetOutFormat tag ch:2 freq:44100 fmt:1 layout:3 \n"));
  const std::vector<int16_t> pcm = PullAll(decoder.get(), 17640, 1 << 20);
  const size_t nFrames = pcm.size() / 2;
  ASSERT_EQ(nFrames, 22050u);
  for (size_t i = 0; i < nFrames; ++i) ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]) << "frame " << i;
  EXPECT_GT(Rms(pcm.data(), nFrames, 2, 0), 5000);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 0, 44100), 440, 3);
}

TEST(AudioSetOutFormatTest, EightChannelsAreConvertedFromTheirTrueLayoutOnTheFirstFrame) {
  // Front left 440 Hz, front right 1000 Hz, the other six silent.
  const std::string path = FixturePath("eight-channels.wav");
  WriteWav(path, Sines({440, 1000, 0, 0, 0, 0, 0, 0}, 48000, 24000), 8, 48000,
           AV_CH_LAYOUT_7POINT1);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);

  LogCapture log;
  // Entered as stereo at open, so there is nothing to convert yet.
  EXPECT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
  EXPECT_EQ(decoder->swr_ctx, nullptr);
  EXPECT_THAT(log.Lines(), IsEmpty());

  const std::vector<int16_t> pcm = PullAll(decoder.get(), 19200, 1 << 20);
  EXPECT_THAT(log.Lines(),
              ElementsAre("AudioGetData attr change! channels:8 sample_rate:48000 sample_fmt:1\n",
                          "AudioSetOutFormat src ch:8 freq:48000 fmt:1 layout:1599 \n",
                          "AudioSetOutFormat tag ch:2 freq:48000 fmt:1 layout:3 \n"));
  EXPECT_EQ(decoder->audio_src_ch, 8);
  EXPECT_EQ(decoder->audio_tag_ch, 2);
  ASSERT_NE(decoder->swr_ctx, nullptr);
  const size_t nFrames = pcm.size() / 2;
  ASSERT_EQ(nFrames, 24000u);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 0, 48000), 440, 3);
  EXPECT_NEAR(Frequency(pcm.data(), nFrames, 2, 1, 48000), 1000, 3);
}

TEST(AudioSetOutFormatTest, AFailedSetUpKeepsTheTargetAndFailsEveryFillThatConverts) {
  // Nine channels without a layout: no default layout to mix them down from.
  const std::string path = FixturePath("nine-channels.wav");
  WriteWav(path, Sines({440, 0, 0, 0, 0, 0, 0, 0, 0}, 48000, 9600), 9, 48000, 0);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);

  for (int nFill = 0; nFill < 3; ++nFill) {
    std::vector<uint8_t> block(4000, 0x55);
    int32_t nLength = 4000;
    EXPECT_LT(AudioGetData(decoder.get(), block.data(), &nLength), 0) << "fill " << nFill;
    EXPECT_EQ(nLength, 4000);
    EXPECT_EQ(block, std::vector<uint8_t>(4000, 0x55));
  }
  EXPECT_EQ(decoder->audio_src_ch, 9);
  EXPECT_EQ(decoder->audio_tag_ch, 2);
  EXPECT_EQ(decoder->audio_tag_freq, 48000);
  EXPECT_EQ(decoder->audio_tag_fmt, AV_SAMPLE_FMT_S16);
}

}  // namespace
}  // namespace mixtest
