// The encoder library writing to standard output that is an anonymous pipe, as a parent process
// hands it over: a reader that keeps the pipe and never reads fails the encoding after the
// output's wait, one that reads slowly is waited for, one that closes its end fails it at once.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <tessaline.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;

// An anonymous pipe whose write end becomes standard output (the C runtime's descriptor 1) from
// Redirect to Restore, which the encoder copies at apiEncoderEncode; the read end is the test's.
// Nothing else may print in between: a failure's message would wait on the pipe too.
class StandardOutputPipe {
 public:
  StandardOutputPipe() { m_bReady = CreatePipe(&m_hRead, &m_hWrite, nullptr, 0) != 0; }
  ~StandardOutputPipe() {
    Restore();
    CloseRead();
    if (m_hWrite != nullptr) CloseHandle(m_hWrite);
  }
  bool Ready() const { return m_bReady; }
  HANDLE Read() const { return m_hRead; }
  void CloseRead() {
    if (m_hRead != nullptr) CloseHandle(m_hRead);
    m_hRead = nullptr;
  }
  // The descriptor takes over the write end: once restored, the encoder's copy is the pipe's
  // only writer.
  bool Redirect() {
    fflush(stdout);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(m_hWrite), _O_BINARY | _O_WRONLY);
    if (fd < 0) return false;
    m_hWrite = nullptr;
    m_saved = _dup(1);
    const bool bDone = m_saved >= 0 && _dup2(fd, 1) == 0;
    _close(fd);
    return bDone;
  }
  void Restore() {
    if (m_saved < 0) return;
    _dup2(m_saved, 1);
    _close(m_saved);
    m_saved = -1;
  }

 private:
  HANDLE m_hRead = nullptr;
  HANDLE m_hWrite = nullptr;
  int m_saved = -1;
  bool m_bReady = false;
};

struct Outcome {
  bool bFinished = false;  // within the bound
  int32_t nCode = 0;
  std::string reason;
  Clock::duration took{};
  int64_t nBytes = 0;  // apiEncoderGetFileSize at the end
};

// Encodes nSeconds of a tone as WAV to standard output with the given wait, then stops; gives up
// waiting for the end after bound (the context is then left as it is, since closing it would
// wait as long as the write does).
Outcome EncodeToStandardOutput(StandardOutputPipe* pPipe, const char* szWait, int nSeconds,
                               Clock::duration bound) {
  Outcome outcome;
  if (!pPipe->Redirect()) return outcome;
  _putenv_s("TESSALINE_OUTPUT_TIMEOUT", szWait);
  TessalineContext* hEncoder = apiEncoderCreate();
  if (hEncoder == nullptr) {
    _putenv_s("TESSALINE_OUTPUT_TIMEOUT", "");
    pPipe->Restore();
    return outcome;
  }
  const auto start = Clock::now();
  apiEncoderSetOutputPath(hEncoder, "-");
  apiEncoderSetContainer(hEncoder, "wav");
  apiEncoderSetPushWait(hEncoder, 5000);
  const bool bEncoding = apiEncoderEncode(hEncoder) == 1;
  _putenv_s("TESSALINE_OUTPUT_TIMEOUT", "");
  pPipe->Restore();
  if (bEncoding) {
    std::vector<int16_t> block(kRate / 10 * 2);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>((i % 200) * 100);
    const PushAudioRecord record = {block.data(), static_cast<uint32_t>(block.size() * 2), 0};
    for (int i = 0; i < nSeconds * 10 && apiEncoderPushAudio(hEncoder, &record) == 1; ++i) {
    }
    apiEncoderStop(hEncoder);
    while (!apiEncodeIsDone(hEncoder) && Clock::now() - start < bound) Sleep(10);
  }
  outcome.bFinished = apiEncodeIsDone(hEncoder) != 0;
  outcome.took = Clock::now() - start;
  char szReason[512] = "";
  outcome.nCode = apiEncoderGetLastError(hEncoder, szReason, sizeof(szReason));
  outcome.reason = szReason;
  outcome.nBytes = apiEncoderGetFileSize(hEncoder);
  if (outcome.bFinished) apiEncoderClose(hEncoder);
  return outcome;
}

TEST(StandardOutputPipe, AReaderThatNeverReadsFailsTheEncodingAfterTheWait) {
  StandardOutputPipe pipe;
  ASSERT_TRUE(pipe.Ready());
  // Three seconds of PCM are far more than the pipe holds.
  const Outcome outcome = EncodeToStandardOutput(&pipe, "0.5", 3, std::chrono::seconds(10));
  ASSERT_TRUE(outcome.bFinished) << "the write waited for the reader past the output's wait ("
                                 << outcome.nCode << " " << outcome.reason << ")";
  EXPECT_EQ(outcome.nCode, TESSALINE_E_IO);
  EXPECT_NE(outcome.reason.find("writing \"standard output\": the output has taken nothing for "
                                "0.5 s"),
            std::string::npos)
      << outcome.reason;
  // The wait once, then the later writes (the trailer) fail at once.
  EXPECT_LT(outcome.took, std::chrono::seconds(5));
}

TEST(StandardOutputPipe, AReaderThatPausesShorterThanTheWaitGetsEveryByte) {
  StandardOutputPipe pipe;
  ASSERT_TRUE(pipe.Ready());
  std::atomic<int64_t> nRead{0};
  std::thread reader([&] {
    std::vector<char> buffer(16384);
    DWORD nGot = 0;
    for (;;) {
      Sleep(150);
      if (!ReadFile(pipe.Read(), buffer.data(), static_cast<DWORD>(buffer.size()), &nGot,
                    nullptr)) {
        break;
      }
      nRead += nGot;
    }
  });
  const Outcome outcome = EncodeToStandardOutput(&pipe, "1", 1, std::chrono::seconds(30));
  reader.join();
  ASSERT_TRUE(outcome.bFinished);
  EXPECT_EQ(outcome.nCode, 0) << outcome.reason;
  EXPECT_GE(outcome.nBytes, kRate * 4);
  EXPECT_EQ(nRead.load(), outcome.nBytes);
}

TEST(StandardOutputPipe, AReaderThatLeavesFailsTheEncodingAtOnce) {
  StandardOutputPipe pipe;
  ASSERT_TRUE(pipe.Ready());
  pipe.CloseRead();
  const Outcome outcome = EncodeToStandardOutput(&pipe, "10", 1, std::chrono::seconds(20));
  ASSERT_TRUE(outcome.bFinished) << outcome.reason;
  EXPECT_EQ(outcome.nCode, TESSALINE_E_IO);
  EXPECT_NE(outcome.reason.find("\"standard output\": Broken pipe"), std::string::npos)
      << outcome.reason;
  EXPECT_LT(outcome.took, std::chrono::seconds(5));
}

}  // namespace
