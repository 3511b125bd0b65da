// The drift correction live, through the sound server: the microphone is a pipe source that we
// feed 2000 parts per million faster (or slower) than the wall clock, the system sound a null
// sink's monitor that plays at the wall clock; both click at the same wall-clock instants.
// Option 3 records them side by side. The two paths reach the capture with latencies of their
// own, so the clicks keep a distance of some ms; with the correction on, that distance must stay
// within 2 ms once the first 10 s are over, and no click may be lost or come twice. With it off
// the distance grows at the clocks' difference, which shows the test sees drift. PulseAudio
// only: PipeWire's pipe source keeps to the graph's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "counter_signal.h"
#include "drift_fixture.h"
#include "pelmora.h"
#include "sound_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr size_t kBufferFrames = kRate / 10;
constexpr double kSeconds = 20;
constexpr double kSettleSeconds = 10;
constexpr double kPpm = 2000;

std::vector<int16_t> Channel(const std::vector<int16_t>& samples, int c) {
  std::vector<int16_t> out(samples.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = samples[i * 2 + static_cast<size_t>(c)];
  return out;
}

// Writes the clicks' stereo frames nFirst.. of a device of fRate frames a second; a descriptor
// that cannot take them within a second, or bStop, ends the writing.
bool WriteFrames(int nFd, uint64_t nFirst, uint64_t nCount, double fRate,
                 const std::atomic<bool>& bStop) {
  std::vector<int16_t> frames(nCount * 2);
  for (uint64_t i = 0; i < nCount; ++i) {
    frames[i * 2] = frames[i * 2 + 1] =
        drift_test::SignalAt(static_cast<double>(nFirst + i) / fRate);
  }
  const char* p = reinterpret_cast<const char*>(frames.data());
  size_t nLeft = frames.size() * sizeof(int16_t);
  while (nLeft > 0 && !bStop) {
    const ssize_t n = write(nFd, p, nLeft);
    if (n < 0 && errno == EAGAIN) {
      pollfd ready{nFd, POLLOUT, 0};
      if (poll(&ready, 1, 1000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    nLeft -= static_cast<size_t>(n);
  }
  return nLeft == 0;
}

struct LiveCase {
  const char* szName;
  bool bCorrection;
};

class DriftLiveTest : public ::testing::TestWithParam<LiveCase> {
 protected:
  void SetUp() override {
    REQUIRE_SOUND_SERVER();
    if (pelmora_test::EnvOr("CORVEXA_SOUND_SERVER_KIND", "") == "pipewire") {
      // Its pipe source takes the frames at the graph's clock, however fast they are written:
      // it cannot stand for a device on a clock of its own.
      GTEST_SKIP() << "PipeWire's pipe source runs on the graph's clock";
    }
    char szFolder[] = "/tmp/corvexa-drift.XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    m_folder = szFolder;
    m_fifo = m_folder + "/microphone";
    m_module = pelmora_test::Shell("pactl load-module module-pipe-source source_name=" + m_source +
                                   " file=" + m_fifo + " format=s16le rate=48000 channels=2 2>&1");
    ASSERT_FALSE(m_module.empty());
    ASSERT_TRUE(std::all_of(m_module.begin(), m_module.end(), ::isdigit))
        << "the server has no pipe source: " << m_module;
  }
  void TearDown() override {
    m_bStop = true;
    for (std::thread* t : {&m_microphone, &m_system}) {
      if (t->joinable()) t->join();
    }
    if (!m_module.empty() && std::all_of(m_module.begin(), m_module.end(), ::isdigit)) {
      pelmora_test::Shell("pactl unload-module " + m_module);
    }
    if (!m_folder.empty()) {
      std::remove(m_fifo.c_str());
      rmdir(m_folder.c_str());
    }
  }

  // Both devices from now on: the microphone's frames into the pipe as its fast clock makes
  // them, the system sound's to a player that the null sink takes at the wall clock.
  void StartDevices() {
    const Clock::time_point start = Clock::now();
    m_microphone = std::thread([this, start] {
      const int nFd = open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (nFd < 0) return;
      const double fRate = kRate * (1 + kPpm * 1e-6);
      uint64_t nWritten = 0;
      while (!m_bStop) {
        const double fElapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto nDue = static_cast<uint64_t>(fElapsed * fRate);
        if (nDue > nWritten && !WriteFrames(nFd, nWritten, nDue - nWritten, fRate, m_bStop)) break;
        nWritten = std::max(nWritten, nDue);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      close(nFd);
    });
    m_system = std::thread([this] {
      const std::string command = "pacat --playback --device=" + pelmora_test::SystemSink() +
                                  " --format=s16le --rate=48000 --channels=2 --latency-msec=40";
      FILE* pPlayer = popen(command.c_str(), "w");
      if (pPlayer == nullptr) return;
      // Written as fast as the player takes it; the sink plays it at the wall clock.
      for (uint64_t nAt = 0; !m_bStop && nAt < static_cast<uint64_t>((kSeconds + 5) * kRate);
           nAt += kBufferFrames / 10) {
        if (!WriteFrames(fileno(pPlayer), nAt, kBufferFrames / 10, kRate, m_bStop)) break;
      }
      pclose(pPlayer);
    });
  }

  const std::string m_source = "corvexa_drift_mic";
  std::string m_folder, m_fifo, m_module;
  std::atomic<bool> m_bStop{false};
  std::thread m_microphone, m_system;
};

TEST_P(DriftLiveTest, ClicksKeepTheirDistance) {
  const LiveCase& c = GetParam();
  setenv("PELMORA_BACKEND", "pulse", 1);
  setenv("PELMORA_OPTION", "3", 1);
  setenv("PELMORA_SINK", pelmora_test::SystemSink().c_str(), 1);
  setenv("PELMORA_SOURCE", m_source.c_str(), 1);
  setenv("PELMORA_DRIFT_CORRECTION", c.bCorrection ? "on" : "off", 1);
  ASSERT_NE(pmcInitSetting(L"/nonexistent/Pelmora.ini"), 0);
  ASSERT_NE(pmcSetFormat(2, kRate, 16), 0);

  StartDevices();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pelmora_test::Recording recording((static_cast<size_t>(kSeconds * 10) + 20) * kBufferFrames);
  ASSERT_NE(pmcBeginRecord(100, &pelmora_test::Record, &recording), 0);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  pmcEndRecord();
  const std::vector<int16_t> samples = recording.Copy();
  ASSERT_GE(samples.size() / 2, (static_cast<size_t>(kSeconds * 10) - 5) * kBufferFrames);

  const auto left = drift_test::FindClicks(Channel(samples, 0), kRate);
  const auto right = drift_test::FindClicks(Channel(samples, 1), kRate);
  const double fEnd = static_cast<double>(samples.size() / 2);
  ASSERT_GT(left.size(), static_cast<size_t>(kSeconds * 2) - 4);
  ASSERT_FALSE(right.empty());
  // The two paths' latencies put the channels apart by up to a few hundred ms, for the whole
  // recording. The clicks' uneven spacing tells which click of the right channel is which of
  // the left: the pairing by index whose distances vary least; its median distance is the
  // offset. Around it, each click of one channel, the edges aside (a player's stream may take a
  // second to start), has exactly one partner in the other within 100 ms (the clicks are more
  // than 400 ms apart).
  double fOffset = 0, fLeastSpread = 1e300;
  for (int nShift = -4; nShift <= 4; ++nShift) {
    std::vector<double> d;
    for (size_t i = 0; i < left.size(); ++i) {
      const auto j = static_cast<ptrdiff_t>(i) + nShift;
      if (j >= 0 && j < static_cast<ptrdiff_t>(right.size())) {
        d.push_back(right[static_cast<size_t>(j)] - left[i]);
      }
    }
    if (d.size() < left.size() / 2) continue;
    std::sort(d.begin(), d.end());
    // One pair in seven is 77 ms off when the pairing is wrong.
    const double fSpread = d.back() - d.front();
    if (fSpread < fLeastSpread) {
      fLeastSpread = fSpread;
      fOffset = d[d.size() / 2];
    }
  }
  auto partners = [&](const std::vector<double>& from, const std::vector<double>& to,
                      double fFromOffset) {
    std::vector<double> distances;
    for (const double fAt : from) {
      if (fAt < kRate * 2.0 || fAt > fEnd - kRate * 0.5) continue;
      size_t nNear = 0;
      double fDistance = 0;
      for (const double fOther : to) {
        if (std::fabs(fOther - fAt - fFromOffset) < kRate / 10.0) {
          ++nNear;
          fDistance = fOther - fAt;
        }
      }
      EXPECT_EQ(nNear, 1u) << "click at " << fAt / kRate << " s";
      if (nNear == 1 && fAt >= kSettleSeconds * kRate) distances.push_back(fDistance);
    }
    return distances;
  };
  const std::vector<double> distances = partners(left, right, fOffset);
  partners(right, left, -fOffset);
  ASSERT_GT(distances.size(), 10u);
  const auto [fMin, fMax] = std::minmax_element(distances.begin(), distances.end());
  const double fSpreadMs = (*fMax - *fMin) * 1000.0 / kRate;
  RecordProperty("spread_us", static_cast<int>(fSpreadMs * 1000));
  if (c.bCorrection) {
    EXPECT_LE(fSpreadMs, 2.0) << "the clicks drifted apart";
  } else {
    EXPECT_GE(fSpreadMs, 10.0) << "uncorrected, the microphone should drift";
  }
}

INSTANTIATE_TEST_SUITE_P(Pipe, DriftLiveTest,
                         ::testing::Values(LiveCase{"Corrected", true},
                                           LiveCase{"Uncorrected", false}),
                         [](const ::testing::TestParamInfo<LiveCase>& param) {
                           return param.param.szName;
                         });

}  // namespace
