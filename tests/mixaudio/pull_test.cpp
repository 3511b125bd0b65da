// Pulling background audio: the FIFO between packets and requests, the end of the file, decode
// failures, a source that changes, rewinding, and the fetch step's loop.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "recorder/background_fetch.h"

namespace mixtest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int32_t kBlock44100 = 17640;  // 100 ms of stereo 16-bit at 44100 Hz
// A frame is two samples of two bytes, so 17640 bytes are 4410 frames.
constexpr int kBlockFrames = kBlock44100 / 4;

// A ramp WAV at 44100 Hz, passed through untouched.
DecoderPtr RampDecoder(const std::string& name, int nFrames) {
  const std::string path = FixturePath(name);
  WriteWav(path, StereoRamp(nFrames), 2, 44100, AV_CH_LAYOUT_STEREO);
  DecoderPtr decoder = Load(path);
  // A failed load is handed back as an empty pointer, for the calling test to assert on. The
  // output format equals that of the file, which lets the tests compare samples exactly.
  if (decoder != nullptr) {
    EXPECT_EQ(AudioSetOutFormat(decoder.get(), 2, 44100), 1);
  }
  return decoder;
}

// Checks that frames [nAt, nAt + nCount) of pcm are ramp frames nFirst, nFirst + 1, ...
void ExpectRamp(const std::vector<int16_t>& pcm, size_t nAt, size_t nCount, int nFirst,
                const std::string& what) {
  // Keeps the loop inside the vector. A failed ASSERT leaves only this helper, so the calling test
  // goes on after it.
  ASSERT_LE(2 * (nAt + nCount), pcm.size()) << what;
  for (size_t i = 0; i < nCount; ++i) {
    const int nFrame = nFirst + static_cast<int>(i);
    ASSERT_EQ(pcm[2 * (nAt + i)], RampLeft(nFrame)) << what << ", frame " << nAt + i;
    ASSERT_EQ(pcm[2 * (nAt + i) + 1], -RampLeft(nFrame)) << what << ", frame " << nAt + i;
  }
}

std::vector<int16_t> Fill(MixAudioDecoder* decoder, int32_t nBytes, int32_t* pLength,
                          int32_t* pResult) {
  // The filler shows which samples the decoder did not write. The block keeps its full size after
  // a short fill; *pLength tells how much of it counts.
  std::vector<int16_t> block(static_cast<size_t>(nBytes) / 2, 0x5555);
  *pLength = nBytes;
  *pResult = AudioGetData(decoder, reinterpret_cast<uint8_t*>(block.data()), pLength);
  return block;
}

// The same filler, but no length comes back: the fetch step is expected to fill the whole block,
// if need be with silence.
std::vector<int16_t> FetchBlock(MixAudioDecoder* decoder, int32_t nBytes) {
  std::vector<int16_t> block(static_cast<size_t>(nBytes) / 2, 0x5555);
  FillBackground(decoder, reinterpret_cast<uint8_t*>(block.data()), nBytes);
  return block;
}

// The 40 packets are more than the 30 failures after which the decoder gives up, so some are still
// unread at that moment.
std::string Ac3Noise() {
  // AC-3 packets without a sync word: every one fails to decode.
  const std::string path = FixturePath("ac3-noise.nut");
  WriteRawStreams(path, "nut",
                  {{AV_CODEC_ID_AC3, 48000, 2,
                    std::vector<std::vector<uint8_t>>(40, std::vector<uint8_t>(768, 0xAA)), 0}});
  return path;
}

// A request of 1000 bytes is 250 frames, less than one packet brings, so the second request can be
// met from what the first one left over.
TEST(AudioGetDataTest, ARequestTheFifoCoversReadsNoPacket) {
  DecoderPtr decoder = RampDecoder("ramp-fifo.wav", 20000);
  ASSERT_NE(decoder, nullptr);
  int32_t nLength = 0;
  int32_t nResult = 0;
  const std::vector<int16_t> first = Fill(decoder.get(), 1000, &nLength, &nResult);
  ASSERT_EQ(nResult, 1);
  ExpectRamp(first, 0, 250, 0, "first fill");

  const size_t nHeld = av_fifo_can_read(decoder->fifo);
  ASSERT_GE(nHeld, 1000u);
  // The read position of the input stands in for a count of packets: if it has not moved, nothing
  // was read from the file.
  const int64_t nPosition = avio_tell(decoder->fmt_ctx->pb);
  const std::vector<int16_t> second = Fill(decoder.get(), 1000, &nLength, &nResult);
  EXPECT_EQ(nResult, 1);
  EXPECT_EQ(nLength, 1000);
  EXPECT_EQ(avio_tell(decoder->fmt_ctx->pb), nPosition);
  EXPECT_EQ(av_fifo_can_read(decoder->fifo), nHeld - 1000);
  ExpectRamp(second, 0, 250, 250, "second fill");
}

// Of 10000 frames two blocks take 8820, which leaves 1180 frames, or 4720 bytes, for the third.
TEST(AudioGetDataTest, TheEndOfTheFileGivesWhatIsLeftAndAShorterLength) {
  DecoderPtr decoder = RampDecoder("ramp-end.wav", 10000);
  ASSERT_NE(decoder, nullptr);
  int32_t nLength = 0;
  int32_t nResult = 0;
  for (int nBlock = 0; nBlock < 2; ++nBlock) {
    const std::vector<int16_t> block = Fill(decoder.get(), kBlock44100, &nLength, &nResult);
    ASSERT_EQ(nLength, kBlock44100);
    ExpectRamp(block, 0, kBlockFrames, nBlock * kBlockFrames, "block");
  }
  std::vector<int16_t> last = Fill(decoder.get(), kBlock44100, &nLength, &nResult);
  EXPECT_EQ(nResult, 1);
  EXPECT_EQ(nLength, (10000 - 2 * kBlockFrames) * 4);
  ExpectRamp(last, 0, 10000 - 2 * kBlockFrames, 2 * kBlockFrames, "last block");
  // The first sample behind the delivered part must still hold the filler.
  EXPECT_EQ(last[2 * (10000 - 2 * kBlockFrames)], 0x5555) << "written past what was delivered";

  // Past the end a request still succeeds, with length 0; callers recognise the end by the length
  // and not by the result.
  last = Fill(decoder.get(), kBlock44100, &nLength, &nResult);
  EXPECT_EQ(nResult, 1);
  EXPECT_EQ(nLength, 0);
}

// Both calls report success without touching anything: the length stays 100 and no frame is
// allocated.
TEST(AudioGetDataTest, NullBufferOrLengthDoesNothing) {
  DecoderPtr decoder = RampDecoder("ramp-null.wav", 4000);
  ASSERT_NE(decoder, nullptr);
  int32_t nLength = 100;
  uint8_t byte = 0;
  EXPECT_EQ(AudioGetData(decoder.get(), nullptr, &nLength), 1);
  EXPECT_EQ(AudioGetData(decoder.get(), &byte, nullptr), 1);
  EXPECT_EQ(nLength, 100);
  EXPECT_EQ(decoder->frame, nullptr) << "nothing was decoded";
}

TEST(AudioGetDataTest, ThirtyUndecodablePacketsSwitchToSilenceForGood) {
  DecoderPtr decoder = Load(Ac3Noise());
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);

  LogCapture log;
  int32_t nLength = 0;
  int32_t nResult = 0;
  // All 30 failures happen within this one fill, which then returns its 4000 bytes as zeros rather
  // than as a short or failed block.
  std::vector<int16_t> block = Fill(decoder.get(), 4000, &nLength, &nResult);
  EXPECT_EQ(nResult, 1);
  EXPECT_EQ(nLength, 4000);
  EXPECT_EQ(block, std::vector<int16_t>(2000, 0));
  // The count in the line goes up by one per packet, and the comparison is exact, so a 31st
  // attempt would show as an extra line.
  std::vector<std::string> expected;
  for (int n = 1; n <= 30; ++n) {
    expected.push_back("AudioGetData ret:" + std::to_string(AVERROR_INVALIDDATA) +
                       " got_output:0 nDecodedFailedNum:" + std::to_string(n) + "!\r\n");
  }
  EXPECT_EQ(log.Lines(), expected);

  // Silent from now on, also where the file (40 packets) has long ended.
  log.Clear();
  // Fifty fills of 1000 frames make 50000, more than the 46080 frames the file's timestamps span,
  // and still each one must come back at full length.
  for (int nFill = 0; nFill < 50; ++nFill) {
    block = Fill(decoder.get(), 4000, &nLength, &nResult);
    ASSERT_EQ(nLength, 4000) << "fill " << nFill;
    ASSERT_EQ(block, std::vector<int16_t>(2000, 0)) << "fill " << nFill;
  }
  EXPECT_THAT(log.Lines(), IsEmpty());

  // A rewind starts the count again.
  EXPECT_EQ(AudioSeek(decoder.get()), 1);
  EXPECT_EQ(decoder->nDecodedFailedNum, 0);
}

TEST(AudioGetDataTest, AChainedFileThatChangesRateIsFollowedTowardTheSameTarget) {
  // 440 Hz at 44100 Hz, then 880 Hz at 48000 Hz, in one chained Ogg file.
  const std::string first = FfmpegFixture(
      "chain-part1.ogg", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
                          "-ac", "2", "-c:a", "libvorbis"});
  const std::string second = FfmpegFixture(
      "chain-part2.ogg", {"-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=1",
                          "-ac", "2", "-c:a", "libvorbis"});
  // Ogg files joined byte by byte form a valid chained file, whose second part brings its own
  // headers and with them the new rate.
  const std::string chained = FixturePath("chained.ogg");
  {
    // The scope closes the output, and so flushes it, before the decoder opens the file.
    std::ofstream out(chained, std::ios::binary);
    for (const std::string& part : {first, second}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
  }
  DecoderPtr decoder = Load(chained);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);

  LogCapture log;
  // Blocks of a tenth of a second; the limit of 4194304 bytes lies far above the roughly 384000
  // expected and only stops a decoder that never ends.
  const std::vector<int16_t> pcm = PullAll(decoder.get(), 19200, 1 << 22);
  // The change is noticed once and leads to one new setup, from the new source to the old target.
  // There must be no second set of these lines.
  EXPECT_THAT(log.Lines(),
              ElementsAre("AudioGetData attr change! channels:2 sample_rate:48000 sample_fmt:8\n",
                          "AudioSetOutFormat src ch:2 freq:48000 fmt:8 layout:3 \n",
                          "AudioSetOutFormat tag ch:2 freq:48000 fmt:1 layout:3 \n"));
  EXPECT_EQ(decoder->audio_tag_freq, 48000);
  EXPECT_EQ(decoder->audio_src_freq, 48000);

  // Two seconds at 48000 Hz, each part at its own pitch.
  const size_t nFrames = pcm.size() / 2;
  EXPECT_NEAR(static_cast<double>(nFrames), 96000, 2400);
  // Measures frames 4800 to 43200 and then 57600 to 91200, which stays clear of both ends and of
  // the join near 48000. One cycle more or less moves the results by about 1.3 and 1.4 Hz, well
  // within the tolerance.
  EXPECT_NEAR(Frequency(pcm.data() + 2 * 4800, 38400, 2, 0, 48000), 440, 5);
  EXPECT_NEAR(Frequency(pcm.data() + 2 * 57600, 33600, 2, 0, 48000), 880, 5);
}

TEST(AudioGetDataTest, PacketsOfAVideoStreamAreLeftAside) {
  const std::string path =
      FfmpegFixture("video-and-sine-1s.mkv",
                    {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-map", "0:v", "-map",
                     "1:a", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ac", "2"});
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(decoder->audio_stream, 1);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 44100), 1);
  const std::vector<int16_t> pcm = PullAll(decoder.get(), kBlock44100, 1 << 22);
  // One second of PCM at an unchanged rate must give exactly 44100 frames of two samples; bytes of
  // the video stream taken for audio would change the count or the pitch.
  EXPECT_EQ(pcm.size(), 2u * 44100);
  EXPECT_NEAR(Frequency(pcm.data(), pcm.size() / 2, 2, 0, 44100), 440, 2);
}

TEST(AudioGetDataTest, AShippedSoundDecodesToItsWholeLength) {
  const std::string path = "/usr/share/sounds/freedesktop/stereo/complete.oga";
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr) << "sound-theme-freedesktop is needed";
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
  // The container states its duration in units of AV_TIME_BASE, a millionth of a second.
  const double dbSeconds = static_cast<double>(decoder->fmt_ctx->duration) / AV_TIME_BASE;
  const std::vector<int16_t> pcm = PullAll(decoder.get(), 19200, 1 << 24);
  // The length may be off by 480 frames, a hundredth of a second. The level checks below rule out
  // a result that has the right length but is silent on one side.
  EXPECT_NEAR(static_cast<double>(pcm.size() / 2), dbSeconds * 48000, 0.01 * 48000);
  EXPECT_GT(Rms(pcm.data(), pcm.size() / 2, 2, 0), 100);
  EXPECT_GT(Rms(pcm.data(), pcm.size() / 2, 2, 1), 100);
}

struct SeekCase {
  const char* szName;
  std::vector<std::string> args;  // ffmpeg output options for 0.5 s of a stereo ramp
  // Start time of the file in microseconds, which the rewind must aim for instead of 0.
  int64_t nStart;
};

TEST(AudioSeekTest, RewindsToTheStartTimeAndDeliversTheBeginningAgain) {
  const std::string ramp = FixturePath("seek-ramp.wav");
  WriteWav(ramp, StereoRamp(24000), 2, 48000, AV_CH_LAYOUT_STEREO);
  const SeekCase cases[] = {
      {"offset.mkv", {"-c:a", "pcm_s16le", "-output_ts_offset", "2"}, 2000000},
      {"plain.wav", {"-c:a", "pcm_s16le"}, 0},
  };
  for (const SeekCase& test : cases) {
    std::vector<std::string> args = {"-i", ramp};
    args.insert(args.end(), test.args.begin(), test.args.end());
    DecoderPtr decoder = Load(FfmpegFixture(test.szName, args));
    ASSERT_NE(decoder, nullptr) << test.szName;
    ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
    int32_t nLength = 0;
    int32_t nResult = 0;
    const std::vector<int16_t> first = Fill(decoder.get(), 19200, &nLength, &nResult);
    ExpectRamp(first, 0, 4800, 0, test.szName);
    // Moves past the first block and leaves samples in the FIFO, so that the rewind has something
    // to drop; the next assertion makes sure of it.
    Fill(decoder.get(), 19200, &nLength, &nResult);
    ASSERT_GT(av_fifo_can_read(decoder->fifo), 0u) << "a rewind drops what the FIFO holds";

    LogCapture log;
    EXPECT_EQ(AudioSeek(decoder.get()), 1);
    // The line is compared whole, its line field included, so a change to that text in the decoder
    // has to be made here too.
    EXPECT_THAT(log.Lines(), ElementsAre("AudioSeek time_start:0 time_stamp:" +
                                         std::to_string(test.nStart) + " size_fifo:0 line:1254!\n"))
        << test.szName;
    EXPECT_EQ(av_fifo_can_read(decoder->fifo), 0u);
    // If old samples had stayed in the FIFO, they would come first and this block would differ
    // from the one at the start.
    EXPECT_EQ(Fill(decoder.get(), 19200, &nLength, &nResult), first) << test.szName;
  }
}

TEST(AudioSeekTest, AnInputThatCannotSeekIsLoggedAndLeftAtItsEnd) {
  // A pipe cannot go back; the file is far larger than what the input keeps buffered.
  const std::string path = FixturePath("pipe-ramp.wav");
  WriteWav(path, StereoRamp(100000), 2, 44100, AV_CH_LAYOUT_STEREO);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // FFmpeg's pipe protocol reads from the descriptor with this number and treats it as an input
  // without seeking, although a regular file lies behind it.
  DecoderPtr decoder = Load("pipe:" + std::to_string(fd));
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 44100), 1);
  // Drains all 100000 frames first, so the rewind starts from the end of the input.
  ASSERT_EQ(PullAll(decoder.get(), kBlock44100, 1 << 22).size(), 200000u);

  LogCapture log;
  // The result is 1 even though the rewind fails; only the two log lines show the failure.
  EXPECT_EQ(AudioSeek(decoder.get()), 1);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("AudioSeek failed  ret:-[0-9]+\n"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("AudioSeek failed ret:-[0-9]+ time_start:0 "
                                                "time_stamp:0 size_fifo:0 line:1245!\n"));

  // After a failed rewind the fetch step finds nothing more: silence, not the file's last bytes.
  EXPECT_EQ(FetchBlock(decoder.get(), kBlock44100), std::vector<int16_t>(kBlock44100 / 2, 0));
  // The decoder reads from the descriptor, so it goes first and the descriptor after it.
  decoder.reset();
  close(fd);
}

TEST(AudioSeekTest, ANullDecoderIsRefused) {
  EXPECT_LT(AudioSeek(nullptr), 0);
}

// Two blocks take 8820 of the 10000 frames. The third finds only 1180, drops them, rewinds and is
// filled from the start of the file.
TEST(FillBackgroundTest, AFileEndingMidBlockStartsOverAtTheBlockAndItsTailIsNotHeard) {
  DecoderPtr decoder = RampDecoder("ramp-loop.wav", 10000);
  ASSERT_NE(decoder, nullptr);
  LogCapture log;
  // Frames 8820 to 9999 never sound: after the rewind the block starts again at frame 0.
  const int firstFrames[] = {0, kBlockFrames, 0, kBlockFrames, 0};
  for (const int nFirst : firstFrames) {
    ExpectRamp(FetchBlock(decoder.get(), kBlock44100), 0, kBlockFrames, nFirst,
               "block from " + std::to_string(nFirst));
  }
  // One line for each rewind, so a block that rewound more than once would be noticed.
  EXPECT_EQ(log.Lines("AudioSeek ").size(), 2u);
}

// A block of 4410 frames holds the file once, 3000 frames, and then its first 1410. The 1590
// frames left of the second pass are not heard, as the next block begins at frame 0 again.
TEST(FillBackgroundTest, AFileShorterThanABlockRepeatsUntilTheBlockIsFull) {
  DecoderPtr decoder = RampDecoder("ramp-jingle.wav", 3000);
  ASSERT_NE(decoder, nullptr);
  for (int nBlock = 0; nBlock < 3; ++nBlock) {
    const std::vector<int16_t> block = FetchBlock(decoder.get(), kBlock44100);
    const std::string what = "block " + std::to_string(nBlock);
    ExpectRamp(block, 0, 3000, 0, what);
    ExpectRamp(block, 3000, kBlockFrames - 3000, 0, what + ", second time");
  }
}

TEST(FillBackgroundTest, AShippedJingleRepeatsBackToBackWithinABlock) {
  // A real sound of 60 ms against 100 ms blocks. Every block is made of the sound as it decodes
  // after a rewind (the decoder primes itself again there, so that pass can be shorter than the
  // first one from a freshly opened file).
  const std::string path = "/usr/share/sounds/freedesktop/stereo/dialog-information.oga";
  DecoderPtr once = Load(path);
  ASSERT_NE(once, nullptr) << "sound-theme-freedesktop is needed";
  ASSERT_EQ(AudioSetOutFormat(once.get(), 2, 44100), 1);
  // Runs the first pass to its end and discards it; the reference is taken from the pass after the
  // rewind.
  ASSERT_FALSE(PullAll(once.get(), kBlock44100, 1 << 20).empty());
  ASSERT_EQ(AudioSeek(once.get()), 1);
  const std::vector<int16_t> jingle = PullAll(once.get(), kBlock44100, 1 << 20);
  ASSERT_GT(jingle.size(), 0u);
  // The sound must be shorter than a block, or the repetition would not be tested.
  ASSERT_LT(jingle.size(), static_cast<size_t>(kBlock44100 / 2));

  DecoderPtr decoder = Load(path);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 44100), 1);
  std::vector<int16_t> expected(kBlock44100 / 2);
  // Lays copies of the sound end to end without a gap and cuts the last one off at the end of the
  // block.
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = jingle[i % jingle.size()];
  // Guards against a comparison of silence with silence.
  EXPECT_GT(Rms(expected.data(), expected.size() / 2, 2, 0), 100);
  for (int nBlock = 0; nBlock < 3; ++nBlock) {
    // This decoder is newly opened, yet its very first block too has to match the sound as it
    // decodes after a rewind.
    EXPECT_EQ(FetchBlock(decoder.get(), kBlock44100), expected) << "block " << nBlock;
  }
}

// Nine channels without a layout pass both the load and the format setup, and the failure shows
// only when a block is fetched.
TEST(FillBackgroundTest, AFailedFillLeavesSilence) {
  const std::string path = FixturePath("nine-silent-fill.wav");
  // The samples are 1000 and FetchBlock's filler is 0x5555, so the zeros expected below can come
  // neither from the file nor from an untouched buffer.
  WriteWav(path, std::vector<int16_t>(9 * 9600, 1000), 9, 48000, 0);
  DecoderPtr decoder = Load(path);
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(AudioSetOutFormat(decoder.get(), 2, 48000), 1);
  EXPECT_EQ(FetchBlock(decoder.get(), 19200), std::vector<int16_t>(9600, 0));
}

TEST(AudioCloseTest, ReleasesADecoderInEveryState) {
  // The leak check of the sanitizer build sees anything left behind.
  const std::string path = FfmpegFixture(
      "close-sine.ogg", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.3",
                         "-ac", "2", "-c:a", "libvorbis"});
  // Each state adds a step to the one before: 0 is only loaded, 1 has an output format, 2 has also
  // delivered audio and 3 has been rewound as well.
  for (int nState = 0; nState < 4; ++nState) {
    // A plain pointer, because DecoderPtr would throw away the result of AudioClose that is
    // checked below.
    MixAudioDecoder* decoder = AudioLoad2(path.c_str());
    ASSERT_NE(decoder, nullptr);
    // A step that the state does not reach yields 1, so the same checks hold for all four states.
    const int32_t nSetUp = nState >= 1 ? AudioSetOutFormat(decoder, 2, 48000) : 1;
    const size_t nPulled = nState >= 2 ? PullAll(decoder, 19200, 40000).size() : 1;
    const int32_t nSeek = nState >= 3 ? AudioSeek(decoder) : 1;
    // These are EXPECT and not ASSERT, since leaving the test here would skip AudioClose and leak
    // the decoder.
    EXPECT_EQ(nSetUp, 1);
    EXPECT_GT(nPulled, 0u);
    EXPECT_EQ(nSeek, 1);
    EXPECT_EQ(AudioClose(decoder), 1) << "state " << nState;
  }
}

}  // namespace
}  // namespace mixtest
