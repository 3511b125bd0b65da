// Peak measurement: by channel without a notify callback, by halves of the left channel with
// one, and the fallback for a buffer without a positive sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "recorder/peak_meter.h"
#include "stages_fixture.h"

namespace stages {
namespace {

// Runs small hand-made buffers of interleaved 16-bit stereo through MeasurePeaks and checks both
// the reading it returns and the copy it leaves in the recorder's m_QuanPoint. Host does nothing:
// a non-null callback is enough to switch the second pair of peaks from the right channel to the
// second half of the left one. The table covers the choice between these modes and the fallback
// over both channels, and a longer buffer is compared with a plain scan written out in the test.
void Host(int64_t, const QuanPoint*) {}

struct PeakCase {
  const char* szName;
  bool bNotify;
  std::vector<int16_t> pcm;
  // In the order nMax1, nMin1, nMax2, nMin2, and after the fallback where that applies.
  QuanPoint expected;
  int32_t nScanMax1;  // the first pair before the fallback
  int32_t nScanMin1;
};

// nFrames must be at least 2, since the divisor is nFrames - 1. From -300 over 11 frames the left
// channel climbs by 30 a frame and ends at exactly 0, so no sample is positive.
std::vector<int16_t> LeftAndRightRamps(int nLeftLow, int nRightLow, size_t nFrames) {
  // Left from nLeftLow up to 0, right from nRightLow up to 0.
  std::vector<int16_t> pcm;
  for (size_t i = 0; i < nFrames; ++i) {
    pcm.push_back(static_cast<int16_t>(nLeftLow - nLeftLow * static_cast<int>(i) /
                                                      static_cast<int>(nFrames - 1)));
    pcm.push_back(static_cast<int16_t>(nRightLow - nRightLow * static_cast<int>(i) /
                                                       static_cast<int>(nFrames - 1)));
  }
  return pcm;
}

TEST(PeakMeterTest, MeasuresEachTableCase) {
  // With a callback the first half takes the odd frame: of 5, -9, 2 it holds 5 and -9. Peaks start
  // at 0, so the second half's minimum stays 0. The left samples -3, -4, 7 show that one positive
  // half is enough to prevent the fallback, which would have given 7, -4 twice.
  const std::vector<PeakCase> cases = {
      {"zeros", false, Stereo(8, 0, 0), {0, 0, 0, 0}, 0, 0},
      {"zeros, callback", true, Stereo(8, 0, 0), {0, 0, 0, 0}, 0, 0},
      {"never positive", false, LeftAndRightRamps(-300, -5000, 11), {0, -5000, 0, -5000}, 0, -300},
      {"by channel", false, Frames({{5, -7}, {-9, 3}, {2, 11}}), {5, -9, 11, -7}, 5, -9},
      {"halves of three frames",
       true,
       Frames({{5, 900}, {-9, 900}, {2, -900}}),
       {5, -9, 2, 0},
       5,
       -9},
      {"halves of four frames",
       true,
       Frames({{-1, 0}, {4, 0}, {-6, 0}, {8, 0}}),
       {4, -1, 8, -6},
       4,
       -1},
      {"right channel only through the fallback",
       true,
       Stereo(6, -40, 2000),
       {2000, -40, 2000, -40},
       0,
       -40},
      {"positive left in the second half only",
       true,
       Frames({{-3, 0}, {-4, 0}, {7, 0}}),
       {0, -4, 7, 0},
       0,
       -4},
      {"full scale",
       false,
       Frames({{32767, -32768}, {-32768, 32767}}),
       {32767, -32768, 32767, -32768},
       32767,
       -32768},
      {"one frame, callback", true, Frames({{-5, 9}}), {9, -5, 9, -5}, 0, -5},
      {"empty", true, {}, {0, 0, 0, 0}, 0, 0},
  };
  for (const PeakCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CCorvexaImp recorder(c.bNotify ? &Host : nullptr);
    const PeakReading reading = MeasurePeaks(recorder, c.pcm.data(), Bytes(c.pcm));
    EXPECT_EQ(reading.peaks.nMax1, c.expected.nMax1);
    EXPECT_EQ(reading.peaks.nMin1, c.expected.nMin1);
    EXPECT_EQ(reading.peaks.nMax2, c.expected.nMax2);
    EXPECT_EQ(reading.peaks.nMin2, c.expected.nMin2);
    EXPECT_EQ(reading.nScanMax1, c.nScanMax1);
    EXPECT_EQ(reading.nScanMin1, c.nScanMin1);
    // The recorder must hold the peaks after the fallback, not the first scan.
    const QuanPoint stored = recorder.m_QuanPoint.Load();
    EXPECT_EQ(stored.nMax1, c.expected.nMax1);
    EXPECT_EQ(stored.nMin1, c.expected.nMin1);
    EXPECT_EQ(stored.nMax2, c.expected.nMax2);
    EXPECT_EQ(stored.nMin2, c.expected.nMin2);
  }
}

TEST(PeakMeterTest, FallbackCountsALoneSampleAfterTheLastFrame) {
  // Two whole frames and one more sample: the scan stops at the frames, the fallback does not.
  const std::vector<int16_t> pcm = {-1, -2, -3, -4, 600};
  CCorvexaImp recorder(nullptr);
  // The four samples in whole frames leave every maximum at 0, so the fallback runs; over all five
  // samples it finds 600 and -4 and puts them in both pairs.
  const PeakReading reading = MeasurePeaks(recorder, pcm.data(), Bytes(pcm));
  EXPECT_EQ(reading.peaks.nMax1, 600);
  EXPECT_EQ(reading.peaks.nMin1, -4);
  EXPECT_EQ(reading.peaks.nMax2, 600);
  EXPECT_EQ(reading.peaks.nMin2, -4);
}

TEST(PeakMeterTest, LongBufferHalvesMatchAPlainScan) {
  // A buffer long enough for the vector loop: the halves are split at ceil(k/2) exactly.
  const std::vector<int16_t> pcm = Ramp(4411, 3);
  // ceil(4411 / 2): frames 0 to 2205 form the first half, and the second is one frame shorter.
  const size_t nFirst = 2206;
  QuanPoint expected{0, 0, 0, 0};
  for (size_t i = 0; i < 4411; ++i) {
    const int32_t nLeft = pcm[2 * i];
    int32_t& nMax = i < nFirst ? expected.nMax1 : expected.nMax2;
    int32_t& nMin = i < nFirst ? expected.nMin1 : expected.nMin2;
    nMax = std::max(nMax, nLeft);
    nMin = std::min(nMin, nLeft);
  }
  CCorvexaImp recorder(&Host);
  const QuanPoint peaks = MeasurePeaks(recorder, pcm.data(), Bytes(pcm)).peaks;
  EXPECT_EQ(peaks.nMax1, expected.nMax1);
  EXPECT_EQ(peaks.nMin1, expected.nMin1);
  EXPECT_EQ(peaks.nMax2, expected.nMax2);
  EXPECT_EQ(peaks.nMin2, expected.nMin2);
}

}  // namespace
}  // namespace stages
