// Opening background files: which stream is chosen, what is recorded of its format, what is
// refused and what is logged.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"

namespace mixtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Rebuilds the line with the decoder's address, which ties the logged handle to the pointer that
// the load returned.
std::string SuccessLine(const std::string& path, const MixAudioDecoder* decoder) {
  char line[1024];
  std::snprintf(line, sizeof(line), "AudioLoad2 suc! %s handle:%p\n", path.c_str(),
                static_cast<const void*>(decoder));
  return line;
}

// The video is mapped first, so the audio stream gets index 1 and a decoder that simply took
// stream 0 would be found out.
std::string SineWithVideo() {
  return FfmpegFixture("video-and-sine.mp4",
                       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-f",
                        "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.5", "-map",
                        "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac"});
}

// The mask is a member of a union and has a meaning only in native order; other orders are
// reported as 0.
uint64_t Mask(const AVChannelLayout& layout) {
  return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

TEST(AudioLoad2Test, RefusesPathsOfThreeCharactersEvenWhenTheFileExists) {
  // Both files exist in the working folder; only the longer name is opened.
  const std::filesystem::path before = std::filesystem::current_path();
  // The path has to be relative to be as short as three characters, so the test moves into the
  // fixture folder for the two loads.
  std::filesystem::current_path(FixtureDir());
  const std::vector<int16_t> samples = StereoRamp(4410);
  WriteWav("a.b", samples, 2, 44100, AV_CH_LAYOUT_STEREO);
  WriteWav("a.mp3", samples, 2, 44100, AV_CH_LAYOUT_STEREO);

  LogCapture log;
  EXPECT_EQ(AudioLoad2("a.b"), nullptr);
  EXPECT_THAT(log.Lines(), ElementsAre("AudioLoad2 err! Path:a.b \n"));

  log.Clear();
  DecoderPtr decoder = Load("a.mp3");
  // Goes back before the assertion, because a failed ASSERT leaves the test at once and later
  // tests would run in the wrong folder.
  std::filesystem::current_path(before);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(log.Lines().back(), SuccessLine("a.mp3", decoder.get()));
}

// Tells three refusals apart: null logs nothing at all, a missing file logs the failure line
// alone, and a file of the wrong kind must end with that line.
TEST(AudioLoad2Test, NullAndMissingInputs) {
  LogCapture log;
  EXPECT_EQ(AudioLoad2(nullptr), nullptr);
  EXPECT_THAT(log.Lines(), IsEmpty());

  EXPECT_EQ(Load(FixturePath("no-such-file.wav")), nullptr);
  EXPECT_THAT(log.Lines(), ElementsAre("AudioLoad2 failed!\n"));

  // Text is no media file: FFmpeg refuses it, nothing is left open (the leak check sees it).
  const std::string text = FixturePath("notes.txt");
  std::ofstream(text) << "a shopping list, not a song\n";
  log.Clear();
  EXPECT_EQ(Load(text), nullptr);
  // Only the last line is compared, which leaves open how far the load got before it gave up.
  EXPECT_EQ(log.Lines().back(), "AudioLoad2 failed!\n");
}

TEST(AudioLoad2Test, OpensAVideoFileOnItsAudioStream) {
  const std::string path = SineWithVideo();
  LogCapture log;
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->fmt_ctx->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(decoder->audio_stream, 1);
  EXPECT_EQ(decoder->audio_src_freq, 44100);
  EXPECT_EQ(decoder->audio_src_ch, 1);
  EXPECT_EQ(decoder->audio_src_fmt, AV_SAMPLE_FMT_FLTP);
  // The whole log is compared in order. The duration is 1024 * 1000000 / 44100 = 23219.95
  // microseconds, cut to 23219, and format 8 is AV_SAMPLE_FMT_FLTP.
  EXPECT_THAT(log.Lines(),
              ElementsAre("AudioLoad2  avformat_find_stream_info start probesize:5000000\n",
                          "AudioLoad2  avformat_find_stream_info end ret:0\n",
                          "AudioLoad2 frame_gop_time:23219 sample_rate:44100 frame_size:1024\n",
                          "AudioLoad2 audio_src_fmt:8\n", SuccessLine(path, decoder.get())));
  // What the rest of the decoder relies on after a successful open.
  EXPECT_NE(decoder->codec_ctx, nullptr);
  EXPECT_TRUE(avcodec_is_open(decoder->codec_ctx));
  ASSERT_NE(decoder->fifo, nullptr);
  EXPECT_EQ(av_fifo_can_read(decoder->fifo), 0u);
  // The resampler, the output buffer and the frame do not exist yet after a load; tests of pulling
  // rely on this, taking a null frame as proof that nothing was decoded.
  EXPECT_EQ(decoder->swr_ctx, nullptr);
  EXPECT_EQ(decoder->audio_buf, nullptr);
  EXPECT_EQ(decoder->frame, nullptr);
  EXPECT_EQ(decoder->nDecodedFailedNum, 0);
}

// The log must stop after the stream search: having no audio stream is a refusal of its own,
// without the failure line that the other errors end with.
TEST(AudioLoad2Test, AFileWithoutAudioIsRefusedWithoutTheFailedLine) {
  const std::string path = FfmpegFixture(
      "video-only.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "mpeg4"});
  LogCapture log;
  EXPECT_EQ(Load(path), nullptr);
  EXPECT_THAT(log.Lines(),
              ElementsAre("AudioLoad2  avformat_find_stream_info start probesize:5000000\n",
                          "AudioLoad2  avformat_find_stream_info end ret:0\n"));
}

// The choice falls on the first audio stream and is not revised when that stream has no decoder,
// although the second one is plain PCM.
TEST(AudioLoad2Test, AFirstAudioStreamWithoutDecoderFailsThoughALaterOneWouldDecode) {
  // A codec this FFmpeg does not know, then plain PCM.
  const std::string path = FixturePath("unknown-then-pcm.nut");
  // At 4 bytes per stereo frame, 4608 bytes are 1152 frames, the sample count WriteRawStreams
  // assumes for each packet.
  const std::vector<std::vector<uint8_t>> packets(4, std::vector<uint8_t>(4608, 0));
  WriteRawStreams(path, "nut",
                  {{AV_CODEC_ID_CELT, 48000, 2, packets, MKTAG('Z', 'Q', 'X', 'J')},
                   {AV_CODEC_ID_PCM_S16LE, 48000, 2, packets, 0}});
  LogCapture log;
  EXPECT_EQ(Load(path), nullptr);
  EXPECT_EQ(log.Lines().back(), "AudioLoad2 failed!\n");
}

// The first three fields describe the file that is written, the last two what the decoder must
// record about it.
struct ChannelCase {
  const char* szName;
  int nChannels;
  uint64_t nFileMask;
  // Can differ from nChannels: eight channels are recorded as 2, while the recorded layout keeps
  // all eight.
  int nRecordedChannels;
  uint64_t nRecordedMask;
};

class AudioLoad2ChannelTest : public ::testing::TestWithParam<ChannelCase> {};

// The recorded count and the recorded layout are checked apart, since the eight-channel case
// expects 2 in one and 8 in the other.
TEST_P(AudioLoad2ChannelTest, RecordsTheChannelCountAndTheTrueLayout) {
  const ChannelCase& test = GetParam();
  const std::string path = FixturePath(std::string(test.szName) + ".wav");
  // Silence is enough, as only the header's channel data matters here: 4800 frames, a tenth of a
  // second at 48000 Hz.
  WriteWav(path, std::vector<int16_t>(static_cast<size_t>(test.nChannels) * 4800, 0),
           test.nChannels, 48000, test.nFileMask);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->audio_src_ch, test.nRecordedChannels);
  EXPECT_EQ(decoder->audio_src_layout.nb_channels, test.nChannels);
  EXPECT_EQ(Mask(decoder->audio_src_layout), test.nRecordedMask);
}

// szName serves both as the file name and as the test name, so it must be unique and, by the rules
// of GoogleTest, made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Counts, AudioLoad2ChannelTest,
    ::testing::Values(ChannelCase{"eight", 8, AV_CH_LAYOUT_7POINT1, 2, AV_CH_LAYOUT_7POINT1},
                      ChannelCase{"six", 6, AV_CH_LAYOUT_5POINT1, 6, AV_CH_LAYOUT_5POINT1},
                      ChannelCase{"mono", 1, AV_CH_LAYOUT_MONO, 1, AV_CH_LAYOUT_MONO}),
    [](const ::testing::TestParamInfo<ChannelCase>& param) { return param.param.szName; });

// A layout as a stream might report it, and the mask that must come out. The count is always kept;
// only the mask may be replaced.
struct LayoutCase {
  AVChannelOrder order;
  int nChannels;
  uint64_t nReportedMask;
  uint64_t nExpectedMask;
};

TEST(AudioSourceLayoutTest, KeepsAConsistentLayoutAndOtherwiseTakesTheDefaultOfTheCount) {
  const LayoutCase cases[] = {
      // A stereo stream that reports 5.1, or no layout, is stereo.
      {AV_CHANNEL_ORDER_NATIVE, 2, AV_CH_LAYOUT_5POINT1, AV_CH_LAYOUT_STEREO},
      {AV_CHANNEL_ORDER_UNSPEC, 2, 0, AV_CH_LAYOUT_STEREO},
      {AV_CHANNEL_ORDER_NATIVE, 2, 0, AV_CH_LAYOUT_STEREO},
      // A consistent layout stands, also when it is not the default of its count.
      {AV_CHANNEL_ORDER_NATIVE, 2, AV_CH_LAYOUT_STEREO_DOWNMIX, AV_CH_LAYOUT_STEREO_DOWNMIX},
      {AV_CHANNEL_ORDER_NATIVE, 8, AV_CH_LAYOUT_7POINT1_WIDE, AV_CH_LAYOUT_7POINT1_WIDE},
      {AV_CHANNEL_ORDER_UNSPEC, 1, 0, AV_CH_LAYOUT_MONO},
  };
  for (const LayoutCase& test : cases) {
    AVChannelLayout reported{};
    // The fields are set by hand because some cases need a contradiction that the libav helpers
    // would not build, such as two channels with the six bits of 5.1.
    reported.order = test.order;
    reported.nb_channels = test.nChannels;
    reported.u.mask = test.nReportedMask;
    AVChannelLayout layout{};
    AudioSourceLayout(reported, &layout);
    EXPECT_EQ(layout.nb_channels, test.nChannels) << test.nReportedMask;
    EXPECT_EQ(Mask(layout), test.nExpectedMask) << test.nChannels << " " << test.nReportedMask;
    av_channel_layout_uninit(&layout);
  }
}

// Each result is size * 1000000 / rate, cut to whole microseconds. Without a positive frame size
// AAC counts as 1024 samples and MP3 as 1152, so MP3 at 44100 Hz gives 26122. A given size wins:
// 2048 samples at 48000 Hz give 42666. Vorbis has no such default and gives 0, and a rate of 0
// gives 0 too, where a division would fail.
TEST(AudioFrameDurationTest, MicrosecondsOfOneCodedFrame) {
  struct Case {
    AVCodecID codec_id;
    int nRate;
    int nFrameSize;
    int64_t nExpected;
  };
  const Case cases[] = {
      {AV_CODEC_ID_AAC, 44100, 0, 23219},    {AV_CODEC_ID_MP3, 48000, 0, 24000},
      {AV_CODEC_ID_MP3, 44100, -1, 26122},   {AV_CODEC_ID_FLAC, 44100, 4608, 104489},
      {AV_CODEC_ID_AAC, 48000, 2048, 42666}, {AV_CODEC_ID_VORBIS, 44100, 0, 0},
      {AV_CODEC_ID_AAC, 0, 1024, 0},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(AudioFrameDuration(test.codec_id, test.nRate, test.nFrameSize), test.nExpected)
        << avcodec_get_name(test.codec_id) << " " << test.nRate << " " << test.nFrameSize;
  }
}

TEST(AudioLoad2Test, LogsTheFrameDurationOfRealFiles) {
  struct Case {
    std::string path;
    std::string line;
  };
  // All files are made while this array is built, before the first capture starts.
  const Case cases[] = {
      {FfmpegFixture("sine-48000.mp3",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5",
                      "-c:a", "libmp3lame"}),
       "AudioLoad2 frame_gop_time:24000 sample_rate:48000 frame_size:1152\n"},
      {FfmpegFixture("sine-44100.flac",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.5",
                      "-c:a", "flac"}),
       "AudioLoad2 frame_gop_time:0 sample_rate:44100 frame_size:0\n"},
  };
  for (const Case& test : cases) {
    // A new capture for each file, so the lines of the previous load are gone and exactly one
    // duration line must be found.
    LogCapture log;
    DecoderPtr decoder = Load(test.path);
    ASSERT_NE(decoder, nullptr) << test.path;
    EXPECT_THAT(log.Lines("AudioLoad2 frame_gop_time"), ElementsAre(test.line));
  }
}

TEST(AudioLoad2Test, AStreamOfRateZeroOpensWithoutAFrameDuration) {
  // MP3 in a transport stream carries its rate only in the frames; these frames are noise, so
  // the stream keeps the rate 0.
  const std::string path = FixturePath("rate-zero.ts");
  // The 44100 given here only spaces the packet timestamps.
  WriteRawStreams(path, "mpegts",
                  {{AV_CODEC_ID_MP3, 44100, 2,
                    std::vector<std::vector<uint8_t>>(8, std::vector<uint8_t>(417, 0xAA)), 0}});
  LogCapture log;
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->audio_src_freq, 0);
  EXPECT_EQ(decoder->frame_gop_time, 0);
  // A rate of 0 leaves out the duration line entirely, unlike an unknown frame size, which logs a
  // 0. The load still has to succeed.
  EXPECT_THAT(log.Lines("AudioLoad2 frame_gop_time"), IsEmpty());
  EXPECT_THAT(log.Lines().back(), StartsWith("AudioLoad2 suc! "));
}

}  // namespace
// Checks both edges of the accepted range from each side: 1000 and 768000 open, 999 and 768001 do
// not.
TEST(AudioLoad2Test, ARateNoRealAudioHasIsRefused) {
  // A damaged header can claim any rate; converting from hundreds of megahertz would build a
  // resampler filter of gigabytes, and one from a few hertz would turn each packet into minutes.
  struct Case {
    int nRate;
    bool bOpens;
  };
  const Case cases[] = {{999, false},   {1000, true},    {8000, true},
                        {768000, true}, {768001, false}, {200000000, false}};
  for (const Case& test : cases) {
    // The rate is part of the name, so no case reads the file of another.
    const std::string path = FixturePath("rate-" + std::to_string(test.nRate) + ".wav");
    WriteWav(path, std::vector<int16_t>(2000, 100), 1, test.nRate, AV_CH_LAYOUT_MONO);
    LogCapture log;
    DecoderPtr decoder = Load(path);
    EXPECT_EQ(decoder != nullptr, test.bOpens) << test.nRate;
    // The pointer alone would not show why a load failed; the single range line proves that the
    // rate was the reason.
    if (!test.bOpens) {
      EXPECT_THAT(log.Lines("AudioLoad2 sample_rate out of range"), testing::SizeIs(1))
          << test.nRate;
    }
  }
}

}  // namespace mixtest
