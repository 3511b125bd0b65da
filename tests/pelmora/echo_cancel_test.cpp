// The echo canceller on speech made at run time: the far end's echo through a synthetic room
// is removed from the microphone, and the near-end talker is kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "echo_canceller.h"
#include "echo_signal.h"
#include "test_audio.h"

namespace {

constexpr int kRate = 48000;
constexpr size_t kBufferFrames = kRate / 10;

using Factory = std::unique_ptr<pelmora::EchoCanceller> (*)(int, size_t);

// Runs a canceller over the whole signal in capture buffers of 100 ms.
std::vector<int16_t> Cancel(const pelmora_test::EchoSignal& sig, Factory create) {
  std::vector<int16_t> out = sig.mic;
  auto canceller = create(kRate, kBufferFrames);
  if (!canceller) return {};
  for (size_t at = 0; at + kBufferFrames <= out.size(); at += kBufferFrames) {
    canceller->Process(sig.far.data() + at, out.data() + at, kBufferFrames);
  }
  return out;
}

class EchoCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = pelmora_test::MakeTempFolder();
    ASSERT_FALSE(m_folder.empty());
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }
  std::string m_folder;
};

TEST_F(EchoCancelTest, RemovesTheEchoAndKeepsTheNearTalker) {
  struct Case {
    int nDelayMs, nTailMs;
  };
  // Delays and room tails at both ends of what a desk with speakers gives.
  const Case cases[] = {{5, 200}, {30, 200}, {150, 400}};
  // The platform's canceller is held to 30 dB; speexdsp's, Windows' own, to 25 dB.
  const struct {
    const char* szName;
    Factory create;
    double dbGoal;
  } cancellers[] = {{"the platform's", &pelmora::EchoCanceller::Create, 30.0},
                    {"speexdsp's", &pelmora::EchoCanceller::CreateSpeex, 25.0}};
  for (const auto& canceller : cancellers)
    for (const Case& c : cases) {
      const uint32_t nSeed = 20260 + static_cast<uint32_t>(c.nDelayMs);
      SCOPED_TRACE(std::string(canceller.szName) + ", delay " + std::to_string(c.nDelayMs) +
                   " ms, tail " + std::to_string(c.nTailMs) + " ms, seed " + std::to_string(nSeed));
      const pelmora_test::EchoSignal sig =
          pelmora_test::MakeEchoSignal(m_folder, kRate, c.nDelayMs, c.nTailMs, nSeed);
      ASSERT_TRUE(sig.error.empty()) << sig.error;
      const std::vector<int16_t> out = Cancel(sig, canceller.create);
      ASSERT_EQ(out.size(), sig.mic.size());
      const pelmora_test::EchoFigures figures = pelmora_test::MeasureEcho(sig, out, 2.0);
      std::printf("%s: delay %d ms, tail %d ms: ERLE %.1f dB, near end %+.2f dB\n",
                  canceller.szName, c.nDelayMs, c.nTailMs, figures.erleDb, figures.nearLevelDb);
      // The goal for these rooms; the signals are made from fixed seeds, so the figures are the
      // same on every run.
      EXPECT_GE(figures.erleDb, canceller.dbGoal);
      // The talker is not cancelled with the echo.
      EXPECT_NEAR(figures.nearLevelDb, 0.0, 3.0);
    }
}

TEST_F(EchoCancelTest, BuffersOfPartBlocksAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(pelmora::EchoCanceller::Create(kRate, kBufferFrames + 1), nullptr);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("whole number of 10 ms blocks"), std::string::npos) << errors;
  EXPECT_NE(pelmora::EchoCanceller::Create(44100, 4410), nullptr);
}

}  // namespace
