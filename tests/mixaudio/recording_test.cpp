// Recordings with a background file, through the capture double and the real encoder library:
// the file written holds each captured buffer plus the background, looped, at the capture rate.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa.h"
#include "doubles/fake_capture.h"
#include "doubles/journal.h"
#include "doubles/stalling_server.h"
#include "fixtures.h"
#include "recorder/corvexa_imp.h"
#include "system/platform.h"

namespace mixtest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// One buffer is 4410 stereo frames, so 8820 samples or 17640 bytes. The expected sizes below
// multiply by 2 for the channels, never by the sample width, because they count int16_t values.
constexpr int kBufferFrames = 4410;  // 100 ms at 44100 Hz

// The interleaved samples of a 16-bit WAV file.
std::vector<int16_t> ReadWav(const std::string& path) {
  std::vector<int16_t> samples;
  AVFormatContext* pFormat = nullptr;
  // When the open fails, the empty vector goes back to the caller, whose own size or content check
  // then fails as well.
  if (avformat_open_input(&pFormat, path.c_str(), nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return samples;
  }
  // These are EXPECT and not ASSERT because a fatal gtest assertion can only stand in a function
  // that returns void. A wrong format is therefore reported, but the samples are still read.
  EXPECT_EQ(pFormat->streams[0]->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(pFormat->streams[0]->codecpar->sample_rate, 44100);
  EXPECT_EQ(pFormat->streams[0]->codecpar->ch_layout.nb_channels, 2);
  AVPacket* pPacket = av_packet_alloc();
  while (av_read_frame(pFormat, pPacket) == 0) {
    const auto* pData = reinterpret_cast<const int16_t*>(pPacket->data);
    // The packet size is in bytes, hence the division by 2. Left and right stay interleaved, so
    // frame i of the result is at 2 * i and 2 * i + 1.
    samples.insert(samples.end(), pData, pData + pPacket->size / 2);
    // Each successful av_read_frame hands over a reference to the packet's data, which has to be
    // released before the packet is used for the next read.
    av_packet_unref(pPacket);
  }
  av_packet_free(&pPacket);
  avformat_close_input(&pFormat);
  return samples;
}

void IgnoreNotification(int64_t, const QuanPoint*) {}

// Captured buffer n: a constant pair, different for every buffer.
std::vector<int16_t> Captured(int n) {
  // Buffer 0 is 1000 left and -1000 right, buffer 4 is 1400 and -1400. The step of 100 shows a
  // lost, repeated or reordered buffer, and the opposite signs show swapped channels.
  return doubles::StereoBuffer(kBufferFrames, static_cast<int16_t>(1000 + 100 * n),
                               static_cast<int16_t>(-1000 - 100 * n));
}

// Runs every test against a new recorder handle. The environment, the OS version and the two
// doubles are process-wide, so they are put in place before the recorder is created, and the
// handle is closed before the capture double is reset.
class BackgroundRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FixturePath("registry"));
    setenv("CORVEXA_REGISTRY_ROOT", FixturePath("registry").c_str(), 1);
    corvexa::platform::SetOsMajorVersionForTesting(5);  // a capture at 44100 Hz
    doubles::FakeCapture::Reset();
    // Some tests search the journal's calls and traces, so entries from an earlier test must not
    // be there to match.
    doubles::JournalReset();
    m_hRecorder = apiCreateAudioReocrder(&IgnoreNotification);
    ASSERT_NE(m_hRecorder, nullptr);
  }
  void TearDown() override {
    apiCloseAudioReocrder(m_hRecorder);
    doubles::FakeCapture::Reset();
    corvexa::platform::SetOsMajorVersionForTesting(-1);
  }
  // Looks behind the handle of the C interface at members the tests check, such as the current
  // decoder and the recorded time. The cast holds only as long as the handle is the address of the
  // CCorvexaImp itself.
  CCorvexaImp& Recorder() const { return *reinterpret_cast<CCorvexaImp*>(m_hRecorder); }

  // Records the captured buffers 0 to nBuffers - 1 into a WAV file and returns what it holds.
  std::vector<int16_t> Record(const std::string& name, int nBuffers) {
    const std::string path = FixturePath(name);
    AudioRecordParam param{};
    // The struct is zeroed and at most size - 1 characters are copied, so the name always ends in
    // a null byte. PCM is lossless, which lets the tests compare samples exactly.
    std::strncpy(param.szEncoder, "pcm_s16le", sizeof(param.szEncoder) - 1);
    param.nBitrate = 128000;
    param.nSamples = 44100;
    param.nChannels = 2;
    // The tests expect the captured values unscaled in the sum, so the gain has to stay at 1.
    param.fVolGain = 1.0;
    EXPECT_EQ(apiAudioRecorderStart(m_hRecorder, path.c_str(), &param), 1);
    for (int n = 0; n < nBuffers; ++n) EXPECT_TRUE(doubles::FakeCapture::Deliver(Captured(n)));
    // Stop comes before ReadWav, so that the file is read only once the recording has ended.
    apiAudioRecorderStop(m_hRecorder);
    EXPECT_EQ(Recorder().m_pMixDecoder.load(), nullptr) << "Stop closes the background";
    return ReadWav(path);
  }

  HRECORDER m_hRecorder = nullptr;
};

TEST_F(BackgroundRecordingTest, EachBufferHoldsTheCaptureAndTheBackgroundLoopedAtBufferBounds) {
  // 10000 frames: two whole buffers and a tail of 1180 frames, which is never heard.
  const std::string background = FixturePath("background-ramp.wav");
  WriteWav(background, StereoRamp(10000), 2, 44100, AV_CH_LAYOUT_STEREO);
  // The background is chosen before Start, because Start is what opens it.
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, background.c_str()), 1);

  const std::vector<int16_t> recorded = Record("ramp-mix.wav", 5);
  ASSERT_EQ(recorded.size(), 5u * 2 * kBufferFrames);
  // A third block would need frames 8820 to 13229 of the 10000, so buffer 2 begins again at frame
  // 0 rather than joining the tail to the start.
  const int firstBackgroundFrame[] = {0, kBufferFrames, 0, kBufferFrames, 0};
  for (int n = 0; n < 5; ++n) {
    const std::vector<int16_t> captured = Captured(n);
    for (int i = 0; i < kBufferFrames; ++i) {
      const size_t nAt = 2 * (static_cast<size_t>(n) * kBufferFrames + i);
      const int16_t nBackground = RampLeft(firstBackgroundFrame[n] + i);
      // The ramp's right channel is the negative of its left, so the background is added here and
      // subtracted on the right. For buffer 1, frame 0, that is 1100 + RampLeft(4410) and -1100 -
      // RampLeft(4410).
      ASSERT_EQ(recorded[nAt], captured[2 * i] + nBackground) << "buffer " << n << " frame " << i;
      ASSERT_EQ(recorded[nAt + 1], captured[2 * i + 1] - nBackground)
          << "buffer " << n << " frame " << i;
    }
  }
}

// Played without resampling, the 48000 Hz samples would sound at 1000 * 44100 / 48000, about 919
// Hz, well outside the tolerance of 10 Hz. The tone lasts 2 s and the recording 1 s, so no loop
// point falls into the measurement.
TEST_F(BackgroundRecordingTest, ABackgroundAt48000IsHeardAtItsPitchInA44100Recording) {
  const std::string background =
      FfmpegFixture("background-1000hz.ogg",
                    {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=2", "-ac",
                     "2", "-c:a", "libvorbis"});
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, background.c_str()), 1);
  const std::vector<int16_t> recorded = Record("resampled-mix.wav", 10);
  ASSERT_EQ(recorded.size(), 10u * 2 * kBufferFrames);

  std::vector<int16_t> heard(recorded.size());
  for (int n = 0; n < 10; ++n) {
    const std::vector<int16_t> captured = Captured(n);
    for (size_t i = 0; i < captured.size(); ++i) {
      const size_t nAt = static_cast<size_t>(n) * captured.size() + i;
      // Taking away the known constant of each buffer leaves only the background.
      heard[nAt] = static_cast<int16_t>(recorded[nAt] - captured[i]);
    }
  }
  // Leave out the decoder's first block, which starts from silence.
  const size_t nFrames = heard.size() / 2 - kBufferFrames;
  EXPECT_NEAR(Frequency(heard.data() + 2 * kBufferFrames, nFrames, 2, 0, 44100), 1000, 10);
  EXPECT_NEAR(Frequency(heard.data() + 2 * kBufferFrames, nFrames, 2, 1, 44100), 1000, 10);
  // A level check beside the pitch, so that a barely audible background does not pass.
  EXPECT_GT(Rms(heard.data() + 2 * kBufferFrames, nFrames, 2, 0), 1000);
}

TEST_F(BackgroundRecordingTest, ABackgroundThatCannotBeOpenedLeavesTheRecordingAsCaptured) {
  // Setting the path succeeds even though the file is missing; the failed open shows only as a
  // recording without background.
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, FixturePath("missing.mp3").c_str()), 1);
  const std::vector<int16_t> recorded = Record("no-mix.wav", 3);
  std::vector<int16_t> captured;
  for (int n = 0; n < 3; ++n) {
    const std::vector<int16_t> buffer = Captured(n);
    captured.insert(captured.end(), buffer.begin(), buffer.end());
  }
  EXPECT_EQ(recorded, captured);
}

TEST_F(BackgroundRecordingTest, ASecondStartOpensTheBackgroundAnewFromItsBeginning) {
  const std::string background = FixturePath("background-restart.wav");
  // 20000 frames hold four whole buffers. A decoder carried over from the first recording would go
  // on at frame 8820, so a match from frame 0 proves a new beginning and not a loop.
  WriteWav(background, StereoRamp(20000), 2, 44100, AV_CH_LAYOUT_STEREO);
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, background.c_str()), 1);

  // A Start while recording: the first recording ends, its decoder is closed, a new one opened.
  AudioRecordParam param{};
  std::strncpy(param.szEncoder, "pcm_s16le", sizeof(param.szEncoder) - 1);
  param.nSamples = 44100;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  const std::string first = FixturePath("first-start.wav");
  ASSERT_EQ(apiAudioRecorderStart(m_hRecorder, first.c_str(), &param), 1);
  MixAudioDecoder* pFirstDecoder = Recorder().m_pMixDecoder.load();
  ASSERT_NE(pFirstDecoder, nullptr);
  ASSERT_TRUE(doubles::FakeCapture::Deliver(Captured(0)));
  ASSERT_TRUE(doubles::FakeCapture::Deliver(Captured(1)));

  // Record calls Start with no Stop before it, which is the case under test.
  const std::vector<int16_t> recorded = Record("second-start.wav", 1);
  ASSERT_EQ(recorded.size(), 2u * kBufferFrames);
  const std::vector<int16_t> captured = Captured(0);
  for (int i = 0; i < kBufferFrames; ++i) {
    ASSERT_EQ(recorded[2 * i], captured[2 * i] + RampLeft(i)) << "frame " << i;
  }
  // Two buffers of two channels: the first file is complete although only the second Start ended
  // it.
  EXPECT_EQ(ReadWav(first).size(), 4u * kBufferFrames);
}

TEST_F(BackgroundRecordingTest, AFifoBackgroundIsRefusedAndTheRecordingGoesOnWithout) {
  LateWriterFifo fifo("background.fifo");
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, fifo.Path().c_str()), 1);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<int16_t> recorded = Record("fifo-mix.wav", 2);
  // Opening a FIFO for reading normally blocks until a writer appears, so the time limit covers
  // the whole recording.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "Start waited for a writer";
  std::vector<int16_t> captured = Captured(0);
  const std::vector<int16_t> second = Captured(1);
  captured.insert(captured.end(), second.begin(), second.end());
  EXPECT_EQ(recorded, captured);
  EXPECT_THAT(doubles::Traces(),
              Contains("CCorvexaImp::Start background " + fifo.Path() +
                       " not opened: it is a FIFO, not a file or a URL; recording without it"));
}

TEST_F(BackgroundRecordingTest, AStopFromAnotherThreadEndsAStartThatWaitsForTheBackground) {
  // A server that never answers: the open would wait the whole time-out of 10 s.
  doubles::StallingServer server;
  ASSERT_TRUE(server.Listening());
  const std::string url = server.Url("bed.mp3");
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, url.c_str()), 1);
  const std::string path = FixturePath("stopped-while-starting.wav");
  AudioRecordParam param{};
  std::strncpy(param.szEncoder, "pcm_s16le", sizeof(param.szEncoder) - 1);
  param.nSamples = 44100;
  param.nChannels = 2;
  param.fVolGain = 1.0;

  // Neither result of Start is -1, so the final check for 0 also shows that the call returned.
  std::atomic<int32_t> nStarted{-1};
  const auto start = std::chrono::steady_clock::now();
  std::thread host(
      [&] { nStarted.store(apiAudioRecorderStart(m_hRecorder, path.c_str(), &param)); });
  // Stop must arrive while Start is inside the open, which the accepted connection shows. The 5 s
  // limit keeps the test from hanging if none comes.
  while (server.Accepted() == 0 && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  // Only non-fatal checks stand between the thread's creation and its join: an early return would
  // destroy a joinable thread and end the process.
  EXPECT_EQ(apiAudioRecorderStop(m_hRecorder), 1);
  host.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Stop waited out the time-out";
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(nStarted.load(), 0) << "a Start that was stopped did not record";
  EXPECT_THAT(doubles::Calls(), Not(Contains(HasSubstr("pmcBeginRecord"))));
  EXPECT_THAT(doubles::Traces(), Contains(HasSubstr("not opened: the wait for it was ended")));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Recorder().m_pMixDecoder.load(), nullptr);
}

TEST_F(BackgroundRecordingTest, AStopEndsABackgroundReadThatWaitsForAStalledStream) {
  // 1.5 s of the ramp, then nothing: the fetch for the 16th buffer waits for more, up to the
  // time-out of 10 s, and the Stop waits for that callback.
  doubles::StallingServer server(true, WavBytes("stalled-bed.wav", 15 * kBufferFrames));
  ASSERT_TRUE(server.Listening());
  ASSERT_EQ(apiAudioRecoderSetMixAudio(m_hRecorder, server.Url("bed.wav").c_str()), 1);
  AudioRecordParam param{};
  std::strncpy(param.szEncoder, "pcm_s16le", sizeof(param.szEncoder) - 1);
  param.nSamples = 44100;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  const std::string path = FixturePath("stalled-bed-mix.wav");
  ASSERT_EQ(apiAudioRecorderStart(m_hRecorder, path.c_str(), &param), 1);
  ASSERT_NE(Recorder().m_pMixDecoder.load(), nullptr);
  // Delivery is asynchronous because the 16th buffer blocks in its callback, and this thread must
  // remain free to call Stop.
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(doubles::FakeCapture::DeliverAsync(Captured(n)));
  const auto start = std::chrono::steady_clock::now();
  while (Recorder().m_nTimeRecorded.load() < 1500 &&
         std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  // Fifteen buffers of 100 ms make 1500. The 16th is not counted while its background fetch is
  // still waiting.
  ASSERT_EQ(Recorder().m_nTimeRecorded.load(), 1500);
  std::this_thread::sleep_for(200ms);  // the next fetch waits on the stream
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(apiAudioRecorderStop(m_hRecorder), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s) << "Stop waited out the time-out";
  // Every buffer before the stall kept its background.
  const std::vector<int16_t> recorded = ReadWav(path);
  // At least fifteen buffers, not exactly: the test leaves open whether the interrupted one is
  // still written.
  ASSERT_GE(recorded.size(), 15u * 2 * kBufferFrames);
  for (int n = 0; n < 15; ++n) {
    const size_t nAt = 2 * static_cast<size_t>(n) * kBufferFrames;
    // The first left sample of a buffer is enough to place it in the ramp: buffer 3 must give 1300
    // + RampLeft(13230).
    EXPECT_EQ(recorded[nAt], Captured(n)[0] + RampLeft(n * kBufferFrames)) << "buffer " << n;
  }
}

}  // namespace
}  // namespace mixtest
