// A double of the encoder library: it records every call, answers as a test scripts it and
// keeps the PCM pushed into each context.
#ifndef CORVEXA_TESTS_DOUBLES_FAKE_ENCODER_H
#define CORVEXA_TESTS_DOUBLES_FAKE_ENCODER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace doubles {

struct EncoderScript {
  bool bCreateFails = false;
  // Status of an operation by name ("apiEncoderSetAudioCodec"); 1 when not named.
  std::map<std::string, int32_t> results;
  // apiEncodeIsDone answers 0 this many times per context before it answers 1.
  int nNotDoneAnswers = 0;
  // The push with this index (0 first, counted over all contexts) fails; -1: none.
  int nFailingPush = -1;
  // What apiEncoderGetFileSize and apiEncoderGetExpectedSize answer; -1: the bytes pushed into
  // the context so far.
  int64_t nFileSize = -1;
  // The reason apiEncoderGetLastError gives once a push failed.
  std::string failure = "writing: No space left on device";
  // Where a stopped context says its file is (apiEncoderGetFilePlace, apiEncoderGetPath); an
  // empty path: the context's own.
  int32_t nFilePlace = 1;
  std::string finishedPath;
};

struct FakeEncoderContext {
  int nId = 0;
  std::string path;
  std::string codec;
  std::vector<int16_t> pcm;  // every accepted push, in order
  int nDoneQueries = 0;
  bool bEncoding = false;
  bool bStopped = false;
  bool bClosed = false;
  bool bUsedAfterClose = false;
  int32_t nPushWaitMs = 0;  // of apiEncoderSetPushWait
  bool bPushFailed = false;
  bool bReplace = true;  // of apiEncoderSetReplace
};

class FakeEncoder {
 public:
  static void Reset();
  static EncoderScript& Script();
  // Snapshot of every context created since the reset, closed ones included, in creation order.
  static std::vector<FakeEncoderContext> Contexts();
  static int OpenContexts();
};

}  // namespace doubles

#endif
