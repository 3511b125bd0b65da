// The capture library through its exported interface: the file source, the end of a capture
// from every thread, and failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pelmora.h"
#include "test_audio.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

using namespace std::chrono_literals;
using pelmora_test::Pcm;

// What the callback saw. Read by the test only after pmcEndRecord, which waits for the thread.
struct Collector {
  std::vector<int16_t> samples;
  std::vector<uint32_t> sizes;
  std::atomic<int> nCalls{0};
  std::atomic<int> nFinishedSeen{0};  // calls during which pmcIsFinished answered 1
  int nEndAt = -1;                    // the call that ends the capture from inside
  std::atomic<int32_t> nEndResult{-1};
  std::atomic<int32_t> nBeginInside{-1};  // what pmcBeginRecord answered there
};

int32_t Collect(void* p1, void* p2, void* p3, void* pPcm, uint32_t nSize, void* pContext) {
  auto& collector = *static_cast<Collector*>(pContext);
  EXPECT_EQ(p1, nullptr);
  EXPECT_EQ(p2, nullptr);
  EXPECT_EQ(p3, nullptr);
  const auto* pSamples = static_cast<const int16_t*>(pPcm);
  collector.samples.insert(collector.samples.end(), pSamples, pSamples + nSize / 2);
  collector.sizes.push_back(nSize);
  if (pmcIsFinished() != 0) collector.nFinishedSeen.fetch_add(1);
  // The buffer is the host's to rewrite: the next one must not show it.
  std::memset(pPcm, 0x55, nSize);
  const int nCall = collector.nCalls.fetch_add(1) + 1;
  if (nCall == collector.nEndAt) {
    // The control functions that wait for the capture refuse on its thread.
    collector.nBeginInside.store(pmcBeginRecord(100, &Collect, pContext) +
                                 pmcSetFormat(2, 48000, 16) + pmcInitSetting(L"/x/Pelmora.ini"));
    collector.nEndResult.store(pmcEndRecord());
  }
  return 1;
}

// Polls until cond() holds or the time is up.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A signal whose every frame differs from its neighbours.
Pcm Pattern(int nRate, int nChannels, size_t nFrames) {
  Pcm pcm{nRate, nChannels, {}};
  for (size_t i = 0; i < nFrames; ++i) {
    pcm.samples.push_back(static_cast<int16_t>(static_cast<int>(i % 30011) - 15000));
    if (nChannels == 2) {
      pcm.samples.push_back(static_cast<int16_t>(static_cast<int>((i * 7) % 29989) - 14000));
    }
  }
  return pcm;
}

// The samples as a 32-bit float WAV file, each at its 16-bit value over 32768 (exact in float).
void WriteFloatWav(const std::string& path, const Pcm& pcm) {
  std::ofstream file(path, std::ios::binary);
  auto put = [&](uint32_t n, int nBytes) {
    for (int i = 0; i < nBytes; ++i) file.put(static_cast<char>((n >> (8 * i)) & 0xff));
  };
  const auto nChannels = static_cast<uint32_t>(pcm.nChannels);
  const auto nData = static_cast<uint32_t>(pcm.samples.size() * 4);
  file << "RIFF";
  put(36 + nData, 4);
  file << "WAVEfmt ";
  put(16, 4);
  put(3, 2);  // IEEE float
  put(nChannels, 2);
  put(static_cast<uint32_t>(pcm.nRate), 4);
  put(static_cast<uint32_t>(pcm.nRate) * nChannels * 4, 4);
  put(nChannels * 4, 2);
  put(32, 2);
  file << "data";
  put(nData, 4);
  for (const int16_t sample : pcm.samples) {
    const float f = static_cast<float>(sample) / 32768.0f;
    uint32_t bits = 0;
    std::memcpy(&bits, &f, 4);
    put(bits, 4);
  }
}

// Stereo 16-bit input at nRate converted in one call to stereo 16-bit at nCaptureRate, with
// the converter's defaults: what a capture at that rate must deliver, frame for frame.
std::vector<int16_t> ConvertedAtOnce(const Pcm& stereo, int nCaptureRate) {
  SwrContext* swr = nullptr;
  AVChannelLayout layout = AV_CHANNEL_LAYOUT_STEREO;
  std::vector<int16_t> out;
  if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, nCaptureRate, &layout,
                          AV_SAMPLE_FMT_S16, stereo.nRate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    swr_free(&swr);
    return out;
  }
  const int nIn = static_cast<int>(stereo.Frames());
  out.resize(static_cast<size_t>(swr_get_out_samples(swr, nIn) + 4096) * 2);
  auto* pOut = reinterpret_cast<uint8_t*>(out.data());
  const auto* pIn = reinterpret_cast<const uint8_t*>(stereo.samples.data());
  int nGot = swr_convert(swr, &pOut, static_cast<int>(out.size() / 2), &pIn, nIn);
  if (nGot >= 0) {
    pOut += static_cast<size_t>(nGot) * 4;
    const int nTail = swr_convert(swr, &pOut, static_cast<int>(out.size() / 2) - nGot, nullptr, 0);
    nGot = nTail < 0 ? -1 : nGot + nTail;
  }
  swr_free(&swr);
  out.resize(nGot < 0 ? 0 : static_cast<size_t>(nGot) * 2);
  return out;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
    for (const char* szName : {"PELMORA_BACKEND", "PELMORA_OPTION", "PELMORA_SINK",
                               "PELMORA_SOURCE", "PELMORA_FILE", "PELMORA_PACE"}) {
      unsetenv(szName);
    }
  }
  void TearDown() override {
    pmcEndRecord();
    std::filesystem::remove_all(m_folder);
  }
  // Settings from the environment alone: the file named does not exist.
  void UseEnvironment() {
    const std::wstring path = std::filesystem::path(m_folder + "/none/Pelmora.ini").wstring();
    ASSERT_EQ(pmcInitSetting(path.c_str()), 1);
  }
  void UseFile(const std::string& path, const char* szPace = "fast") {
    setenv("PELMORA_BACKEND", "file", 1);
    setenv("PELMORA_FILE", path.c_str(), 1);
    setenv("PELMORA_PACE", szPace, 1);
    UseEnvironment();
  }
  std::string WriteInput(const Pcm& pcm, const char* szName = "input.wav") {
    const std::string path = m_folder + "/" + szName;
    pelmora_test::WriteWav(path, pcm);
    return path;
  }
  std::string m_folder;
};

enum class Stored { kInt16, kFloat };

struct ExactCase {
  const char* szName;
  int nRate;         // of the file
  int nChannels;     // of the file
  size_t nFrames;    // of the file
  Stored stored;     // the file's sample format
  int nCaptureRate;  // 0: the file's rate
};

TEST_F(CaptureTest, FileSourceDeliversEverySampleOnceInWholeBuffers) {
  // 16-bit stereo at the capture rate is copied as it is; every other input goes through the
  // converter. Both must hand out the same frames, in order, across buffer boundaries.
  const ExactCase cases[] = {
      {"stereo at 48000, last buffer partial", 48000, 2, 48000 + 1234, Stored::kInt16, 0},
      {"stereo at 44100, whole buffers", 44100, 2, 4410 * 7, Stored::kInt16, 0},
      {"mono at 48000 goes to both channels", 48000, 1, 4800 * 3 + 1, Stored::kInt16, 0},
      {"shorter than one buffer", 48000, 2, 10, Stored::kInt16, 0},
      {"float stereo at 48000", 48000, 2, 48000 + 1234, Stored::kFloat, 0},
      {"float mono at 44100 goes to both channels", 44100, 1, 4410 * 5 + 17, Stored::kFloat, 0},
      {"stereo at 44100 captured at 48000", 44100, 2, 44100 + 999, Stored::kInt16, 48000},
      {"stereo at 48000 captured at 44100", 48000, 2, 48000 + 31, Stored::kInt16, 44100},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.szName);
    const Pcm input = Pattern(c.nRate, c.nChannels, c.nFrames);
    const int nCaptureRate = c.nCaptureRate != 0 ? c.nCaptureRate : c.nRate;
    // What must arrive: the input spread over two channels, or converted to the capture rate.
    std::vector<int16_t> expected;
    if (nCaptureRate == c.nRate) {
      for (size_t i = 0; i < c.nFrames; ++i) {
        expected.push_back(input.samples[i * c.nChannels]);
        expected.push_back(input.samples[i * c.nChannels + (c.nChannels - 1)]);
      }
    } else {
      expected = ConvertedAtOnce(input, nCaptureRate);
      ASSERT_FALSE(expected.empty());
    }
    const std::string path = m_folder + "/input.wav";
    if (c.stored == Stored::kFloat) {
      WriteFloatWav(path, input);
    } else {
      pelmora_test::WriteWav(path, input);
    }
    UseFile(path);
    ASSERT_EQ(pmcSetFormat(2, nCaptureRate, 16), 1);
    Collector collector;
    ASSERT_EQ(pmcBeginRecord(100, &Collect, &collector), 1);
    ASSERT_TRUE(WaitFor([] { return pmcIsFinished() == 1; }));
    const int nCallsAtFinish = collector.nCalls.load();
    std::this_thread::sleep_for(50ms);
    pmcEndRecord();

    const size_t nBufferFrames = static_cast<size_t>(nCaptureRate) / 10;
    const size_t nExpectedFrames = expected.size() / 2;
    const size_t nBuffers = (nExpectedFrames + nBufferFrames - 1) / nBufferFrames;
    EXPECT_EQ(collector.nCalls.load(), nCallsAtFinish) << "a call after the last buffer";
    EXPECT_EQ(collector.nFinishedSeen.load(), 0) << "finished while buffers were delivered";
    ASSERT_EQ(collector.sizes.size(), nBuffers);
    for (const uint32_t nSize : collector.sizes) EXPECT_EQ(nSize, nBufferFrames * 4);
    ASSERT_EQ(collector.samples.size(), nBuffers * nBufferFrames * 2);
    size_t nWrong = 0;
    size_t nFirstWrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (collector.samples[i] != expected[i] && nWrong++ == 0) nFirstWrong = i;
    }
    EXPECT_EQ(nWrong, 0u) << "first at frame " << nFirstWrong / 2;
    size_t nLoudPadding = 0;
    for (size_t i = expected.size(); i < collector.samples.size(); ++i) {
      if (collector.samples[i] != 0) ++nLoudPadding;
    }
    EXPECT_EQ(nLoudPadding, 0u) << "the last buffer is padded with silence";
  }
}

TEST_F(CaptureTest, FileAtAnotherRateIsConvertedToTheCaptureRate) {
  // One second at 44100 Hz captured at 48000 Hz: one second of buffers, within one buffer.
  UseFile(WriteInput(Pattern(44100, 2, 44100)));
  ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  Collector collector;
  ASSERT_EQ(pmcBeginRecord(100, &Collect, &collector), 1);
  ASSERT_TRUE(WaitFor([] { return pmcIsFinished() == 1; }));
  pmcEndRecord();
  EXPECT_GE(collector.sizes.size(), 10u);
  EXPECT_LE(collector.sizes.size(), 11u);
  for (const uint32_t nSize : collector.sizes) EXPECT_EQ(nSize, 19200u);
}

TEST_F(CaptureTest, RealtimePaceFollowsTheClock) {
  UseFile(WriteInput(Pattern(48000, 2, 24000)), "realtime");
  ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  Collector collector;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(pmcBeginRecord(100, &Collect, &collector), 1);
  ASSERT_TRUE(WaitFor([] { return pmcIsFinished() == 1; }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  pmcEndRecord();
  EXPECT_EQ(collector.sizes.size(), 5u);
  // Five buffers of 100 ms: the last is due half a second after the start, never earlier.
  EXPECT_GE(elapsed, 490ms);
}

TEST_F(CaptureTest, EndRecordInsideTheCallbackStopsFurtherDeliveries) {
  UseFile(WriteInput(Pattern(48000, 2, 48000 * 2)));
  ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  Collector collector;
  collector.nEndAt = 3;
  ASSERT_EQ(pmcBeginRecord(100, &Collect, &collector), 1);
  ASSERT_TRUE(WaitFor([&] { return collector.nEndResult.load() != -1; }));
  EXPECT_EQ(collector.nEndResult.load(), 1);
  EXPECT_EQ(collector.nBeginInside.load(), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector.nCalls.load(), 3);
  EXPECT_EQ(pmcIsFinished(), 0) << "the file was not delivered whole";
  EXPECT_EQ(pmcEndRecord(), 1);
  EXPECT_EQ(pmcEndRecord(), 1);

  // The library is ready for the next capture.
  Collector next;
  ASSERT_EQ(pmcBeginRecord(100, &Collect, &next), 1);
  ASSERT_TRUE(WaitFor([] { return pmcIsFinished() == 1; }));
  pmcEndRecord();
  EXPECT_EQ(next.sizes.size(), 20u);
}

// Holds the first callback until told, so that the host ends the capture while it runs.
struct Holder {
  std::atomic<int> nCalls{0};
  std::atomic<bool> bInside{false};
  std::atomic<bool> bReturned{false};
};

int32_t Hold(void*, void*, void*, void*, uint32_t, void* pContext) {
  auto& holder = *static_cast<Holder*>(pContext);
  if (holder.nCalls.fetch_add(1) == 0) {
    holder.bInside.store(true);
    std::this_thread::sleep_for(300ms);
    holder.bReturned.store(true);
  }
  return 1;
}

TEST_F(CaptureTest, EndRecordFromAnotherThreadWaitsForTheCallbackInProgress) {
  UseFile(WriteInput(Pattern(48000, 2, 48000)));
  ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  Holder holder;
  ASSERT_EQ(pmcBeginRecord(100, &Hold, &holder), 1);
  ASSERT_TRUE(WaitFor([&] { return holder.bInside.load(); }));
  std::thread host([] { pmcEndRecord(); });
  host.join();
  EXPECT_TRUE(holder.bReturned.load()) << "pmcEndRecord returned while the callback ran";
  const int nCalls = holder.nCalls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(holder.nCalls.load(), nCalls) << "a callback after pmcEndRecord";
  EXPECT_EQ(nCalls, 1);
}

TEST_F(CaptureTest, EndRecordWithoutCaptureIsHarmless) {
  EXPECT_EQ(pmcEndRecord(), 1);
  EXPECT_EQ(pmcEndRecord(), 1);
  EXPECT_EQ(pmcIsFinished(), 0);
}

// Ends captures at scattered moments, from the host and from the callback, so that the sanitizers
// see the host and the capture thread meet everywhere.
struct Racer {
  std::atomic<int> nCalls{0};
  int nEndAt = 0;
};
int32_t Race(void*, void*, void*, void* pPcm, uint32_t nSize, void* pContext) {
  auto& racer = *static_cast<Racer*>(pContext);
  std::memset(pPcm, 0, nSize);
  if (racer.nCalls.fetch_add(1) + 1 == racer.nEndAt) pmcEndRecord();
  return 1;
}

TEST_F(CaptureTest, HostAndCaptureThreadEndingAtOnce) {
  UseFile(WriteInput(Pattern(48000, 2, 48000 * 3)));
  ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  const unsigned nSeed = 20261222;
  std::mt19937 random(nSeed);
  SCOPED_TRACE("seed " + std::to_string(nSeed));
  for (int i = 0; i < 40; ++i) {
    Racer racer;
    racer.nEndAt = static_cast<int>(random() % 8);
    ASSERT_EQ(pmcBeginRecord(100, &Race, &racer), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    pmcEndRecord();
    const int nCalls = racer.nCalls.load();
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(racer.nCalls.load(), nCalls) << "a callback after pmcEndRecord, round " << i;
  }
}

TEST_F(CaptureTest, OptionComesFromTheSettings) {
  setenv("PELMORA_OPTION", "2", 1);
  UseEnvironment();
  EXPECT_EQ(pmcGetOption(), 2);
  const std::string path = m_folder + "/Pelmora.ini";
  std::ofstream(path) << "[capture]\noption = 1\n";
  unsetenv("PELMORA_OPTION");
  ASSERT_EQ(pmcInitSetting(std::filesystem::path(path).wstring().c_str()), 1);
  EXPECT_EQ(pmcGetOption(), 1);
  // A bad file keeps what held before.
  std::ofstream(path) << "[capture]\noption = 9\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(pmcInitSetting(std::filesystem::path(path).wstring().c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("line 2: option \"9\""), std::string::npos);
  EXPECT_EQ(pmcGetOption(), 1);
}

TEST_F(CaptureTest, FormatsOtherThanStereo16At44100Or48000AreRefused) {
  struct Format {
    uint16_t nChannels;
    int32_t nRate;
    int32_t nBits;
  };
  for (const Format f : {Format{1, 48000, 16}, Format{2, 22050, 16}, Format{2, 48000, 24},
                         Format{0, 0, 0}, Format{6, 44100, 16}}) {
    SCOPED_TRACE(std::to_string(f.nChannels) + "/" + std::to_string(f.nRate) + "/" +
                 std::to_string(f.nBits));
    testing::internal::CaptureStderr();
    EXPECT_EQ(pmcSetFormat(f.nChannels, f.nRate, f.nBits), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  }
  EXPECT_EQ(pmcSetFormat(2, 44100, 16), 1);
  EXPECT_EQ(pmcSetFormat(2, 48000, 16), 1);
}

struct BeginFailure {
  const char* szName;
  std::vector<std::pair<const char*, std::string>> env;  // the folder replaces "@"
  int32_t nBufferMs;
  bool bCallback;
  const char* szMessage;
};

TEST_F(CaptureTest, FailedBeginsSayWhy) {
  std::ofstream(m_folder + "/text.wav") << "not audio at all\n";
  // A damaged header's rate: converting from it would build a resampler of gigabytes.
  WriteInput(Pattern(200000000, 2, 1000), "fast.wav");
  const BeginFailure cases[] = {
      {"missing input file",
       {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", "@/absent.wav"}},
       100,
       true,
       "cannot open the input file"},
      {"input that is not audio",
       {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", "@/text.wav"}},
       100,
       true,
       "text.wav"},
      {"input at a rate no audio has",
       {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", "@/fast.wav"}},
       100,
       true,
       "sample rate of 200000000 Hz"},
      {"file backend without a file", {{"PELMORA_BACKEND", "file"}}, 100, true, "no input file"},
      {"absent sound server",
       {{"PELMORA_BACKEND", "pulse"}, {"PULSE_SERVER", "unix:@/no-server"}},
       100,
       true,
       "cannot reach the PulseAudio server"},
      {"no callback",
       {{"PELMORA_BACKEND", "file"}, {"PELMORA_FILE", "@/absent.wav"}},
       100,
       false,
       "no callback"},
      {"buffer of 0 ms", {{"PELMORA_BACKEND", "file"}}, 0, true, "buffer duration of 0 ms"},
  };
  ASSERT_EQ(pmcSetFormat(2, 48000, 16), 1);
  for (const BeginFailure& c : cases) {
    SCOPED_TRACE(c.szName);
    for (const auto& [szName, value] : c.env) {
      std::string resolved = value;
      if (const size_t at = resolved.find('@'); at != std::string::npos) {
        resolved.replace(at, 1, m_folder);
      }
      setenv(szName, resolved.c_str(), 1);
    }
    UseEnvironment();
    Collector collector;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pmcBeginRecord(c.nBufferMs, c.bCallback ? &Collect : nullptr, &collector), 0);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(c.szMessage), std::string::npos) << errors;
    EXPECT_EQ(pmcIsFinished(), 0);
    EXPECT_EQ(pmcEndRecord(), 1);
    EXPECT_EQ(collector.nCalls.load(), 0);
    for (const auto& [szName, value] : c.env) unsetenv(szName);
  }
}

}  // namespace
