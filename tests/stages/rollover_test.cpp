// Roll-overs into real files of the encoder library: every file decoded back with FFmpeg, and
// the files joined in the order they were written hold the captured input sample for sample.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvexa.h"
#include "doubles/fake_capture.h"
#include "doubles/journal.h"
#include "outside/tessaline_contract.h"
#include "recorder/corvexa_imp.h"
#include "system/platform.h"

namespace stages {
namespace {

constexpr size_t kFrames100Ms = 4410;

// The interleaved 16-bit samples of an audio file; fails the test when it cannot be decoded.
std::vector<int16_t> DecodeS16(const std::string& path) {
  std::vector<int16_t> samples;
  AVFormatContext* pFormat = nullptr;
  if (avformat_open_input(&pFormat, path.c_str(), nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return samples;
  }
  const AVCodec* pCodec = nullptr;
  const int nStream = avformat_find_stream_info(pFormat, nullptr) >= 0
                          ? av_find_best_stream(pFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &pCodec, 0)
                          : -1;
  AVCodecContext* pContext = nStream >= 0 ? avcodec_alloc_context3(pCodec) : nullptr;
  AVPacket* pPacket = av_packet_alloc();
  AVFrame* pFrame = av_frame_alloc();
  if (pContext == nullptr ||
      avcodec_parameters_to_context(pContext, pFormat->streams[nStream]->codecpar) < 0 ||
      avcodec_open2(pContext, pCodec, nullptr) < 0) {
    ADD_FAILURE() << "no decoder for " << path;
  } else {
    auto drain = [&] {
      while (avcodec_receive_frame(pContext, pFrame) == 0) {
        EXPECT_EQ(pFrame->format, AV_SAMPLE_FMT_S16) << path;
        EXPECT_EQ(pFrame->ch_layout.nb_channels, 2) << path;
        const auto* pData = reinterpret_cast<const int16_t*>(pFrame->data[0]);
        samples.insert(samples.end(), pData, pData + pFrame->nb_samples * 2);
        av_frame_unref(pFrame);
      }
    };
    while (av_read_frame(pFormat, pPacket) == 0) {
      if (pPacket->stream_index == nStream && avcodec_send_packet(pContext, pPacket) == 0) drain();
      av_packet_unref(pPacket);
    }
    avcodec_send_packet(pContext, nullptr);
    drain();
  }
  av_frame_free(&pFrame);
  av_packet_free(&pPacket);
  avcodec_free_context(&pContext);
  avformat_close_input(&pFormat);
  return samples;
}

// Distinct, speech-loud samples for buffer nIndex.
std::vector<int16_t> Buffer(int nIndex) {
  std::vector<int16_t> pcm(kFrames100Ms * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>((nIndex * 7919 + static_cast<int>(i) * 131) % 24000 - 12000);
  }
  return pcm;
}

void IgnoreNotification(int64_t, const QuanPoint*) {}

AudioRecordParam Param(const char* szCodec) {
  AudioRecordParam param{};
  std::strncpy(param.szEncoder, szCodec, sizeof(param.szEncoder) - 1);
  param.nBitrate = 128000;
  param.nSamples = 44100;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  return param;
}

// The real encoder library beside the capture double: a folder of the test's own for the files,
// the registry and the temporary folder, and a capture at 44100 Hz.
class RollOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvexa-roll-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_folder = pattern.c_str();
    std::filesystem::create_directories(m_folder / "registry");
    setenv("CORVEXA_REGISTRY_ROOT", (m_folder / "registry").c_str(), 1);
    corvexa::platform::SetOsMajorVersionForTesting(5);
    doubles::FakeCapture::Reset();
  }
  void TearDown() override {
    doubles::FakeCapture::Reset();
    corvexa::platform::SetOsMajorVersionForTesting(-1);
    corvexa::platform::SetDebugOutputSinkForTesting(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
  }
  // The output paths in the order the recorder opened them: InitEncoder traces each.
  std::vector<std::string> OpenedPaths() const {
    std::vector<std::string> paths;
    const std::string folder = m_folder.string();
    for (const std::string& line : doubles::Traces()) {
      if (line.rfind(folder, 0) == 0) paths.push_back(line);
    }
    return paths;
  }

  std::filesystem::path m_folder;
};

TEST_F(RollOverTest, FilesJoinedHoldEverySampleCaptured) {
  struct Case {
    const char* szCodec;
    const char* szExtension;
    bool bBySize;
  };
  for (const Case& c : {Case{"pcm_s16le", ".wav", false}, Case{"flac", ".flac", false},
                        Case{"pcm_s16le", ".wav", true}}) {
    SCOPED_TRACE(std::string(c.szCodec) + (c.bBySize ? " by size" : " by time"));
    doubles::FakeCapture::Reset();
    doubles::JournalReset();
    HRECORDER hRecorder = apiCreateAudioReocrder(&IgnoreNotification);
    if (c.bBySize) {
      apiAudioRecorderSetLimitSize(hRecorder, 40000, 1);
    } else {
      apiAudioRecorderSetLimitTime(hRecorder, 250, 1);
    }
    const std::string first = (m_folder / (std::string(c.szCodec) + c.szExtension)).string();
    const AudioRecordParam param = Param(c.szCodec);
    ASSERT_EQ(apiAudioRecorderStart(hRecorder, first.c_str(), &param), 1);

    std::vector<int16_t> captured;
    const auto& recorder = *reinterpret_cast<CCorvexaImp*>(hRecorder);
    // A roll-over is told by the path: a new context may reuse the old one's address.
    std::string lastPath = recorder.m_szOutputPath;
    int64_t nPushedIntoLast = 0;
    for (int i = 0; i < 10; ++i) {
      const std::vector<int16_t> pcm = Buffer(i);
      captured.insert(captured.end(), pcm.begin(), pcm.end());
      ASSERT_TRUE(doubles::FakeCapture::Deliver(pcm));
      // The encoder writes on a thread of its own and through a 32 KiB output buffer, so the size
      // it reports trails the pushes; the size limit is only deterministic once the file has
      // caught up with all that was pushed but what that buffer may still hold.
      constexpr int64_t kOutputBuffer = 32768;
      TessalineContext* hCurrent = recorder.m_hEncoder.load();
      const std::string currentPath = recorder.m_szOutputPath;
      nPushedIntoLast =
          currentPath == lastPath ? nPushedIntoLast + static_cast<int64_t>(pcm.size() * 2) : 0;
      lastPath = currentPath;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (c.bBySize && apiEncoderGetFileSize(hCurrent) < nPushedIntoLast - kOutputBuffer &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    apiAudioRecorderStop(hRecorder);

    const std::vector<std::string> paths = OpenedPaths();
    if (c.bBySize) {
      EXPECT_GE(paths.size(), 2u);
    } else {
      EXPECT_EQ(paths.size(), 4u);  // buffers 1-3, 4-6, 7-9 and 10
    }
    std::vector<int16_t> joined;
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      EXPECT_EQ(path.substr(path.size() - std::string(c.szExtension).size()), c.szExtension);
      // The size the encoder reports trails its writes, so the size limit may fall on the last
      // buffer: the file that roll-over opens then is stopped before any buffer reaches it, and
      // a file without audio is not left behind.
      if (c.bBySize && i + 1 == paths.size() && !std::filesystem::exists(path)) continue;
      const std::vector<int16_t> decoded = DecodeS16(path);
      EXPECT_FALSE(decoded.empty()) << path;
      joined.insert(joined.end(), decoded.begin(), decoded.end());
    }
    ASSERT_EQ(joined.size(), captured.size());
    EXPECT_TRUE(joined == captured);
    apiCloseAudioReocrder(hRecorder);
  }
}

}  // namespace
}  // namespace stages
