/*
 * Implements the encoder's C interface in memory, so that a recorder can run against it while a
 * test scripts the answers and inspects what arrived. A journaled call on a context goes through
 * Answer, which records it, notes use after close and looks up the status; the function then
 * stores its own effect in the context. One non-recursive mutex guards the contexts, and Answer
 * takes and releases it itself, so a function may lock only once Answer has returned. Contexts
 * outlive their close and are destroyed by Reset.
 */
#include "doubles/fake_encoder.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "doubles/journal.h"
#include "outside/tessaline_contract.h"

// Defined at global scope because the extern "C" functions take it by pointer; the test sees only
// copies of data.
struct TessalineContext {
  doubles::FakeEncoderContext data;
};

namespace doubles {
namespace {

struct EncoderState {
  std::mutex mutex;
  EncoderScript script;
  // Held by pointer so that a handle given out earlier stays valid when the vector grows.
  std::vector<std::unique_ptr<TessalineContext>> contexts;  // kept after close, for inspection
  int nPushes = 0;
};

EncoderState& State() {
  static EncoderState state;
  return state;
}

// Puts a space before each value, so the result can be appended straight to a call's name: {2,
// 48000} gives " 2 48000".
std::string Args(std::initializer_list<int64_t> values) {
  std::string text;
  for (int64_t value : values) text.append(" ").append(std::to_string(value));
  return text;
}

// Records a call on a context and answers it by the script.
int32_t Answer(TessalineContext* hEncoder, const std::string& name, const std::string& args) {
  // Comes before the null check, so a call on a null handle is journaled too.
  JournalCall(name + args);
  EncoderState& s = State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr) return 0;
  // Close sets bClosed only after its own Answer, so a first close does not count as use after
  // close, but a second one does.
  if (hEncoder->data.bClosed) hEncoder->data.bUsedAfterClose = true;
  // Looked up by name alone: a scripted status applies to every context and whatever the
  // arguments.
  const auto it = s.script.results.find(name);
  return it == s.script.results.end() ? 1 : it->second;
}

}  // namespace

// Destroys the contexts, so no handle from before may be used afterwards. The script is assigned
// in place, which keeps a reference from Script() valid.
void FakeEncoder::Reset() {
  EncoderState& s = State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  s.script = EncoderScript();
  s.contexts.clear();
  s.nPushes = 0;
}

// The reference is handed out without the lock: change the script only while no other thread is
// calling the encoder.
EncoderScript& FakeEncoder::Script() {
  return State().script;
}

std::vector<FakeEncoderContext> FakeEncoder::Contexts() {
  EncoderState& s = State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<FakeEncoderContext> snapshot;
  for (const auto& context : s.contexts) snapshot.push_back(context->data);
  return snapshot;
}

// Counts on a snapshot, without the lock. A stopped context is still open until apiEncoderClose.
int FakeEncoder::OpenContexts() {
  int nOpen = 0;
  for (const FakeEncoderContext& context : Contexts()) nOpen += context.bClosed ? 0 : 1;
  return nOpen;
}

}  // namespace doubles

using doubles::Answer;
using doubles::Args;

extern "C" {

TessalineContext* apiEncoderCreate(void) {
  doubles::JournalCall("apiEncoderCreate");
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (s.script.bCreateFails) return nullptr;
  s.contexts.push_back(std::make_unique<TessalineContext>());
  // The size is taken after the insertion, so ids start at 1.
  s.contexts.back()->data.nId = static_cast<int>(s.contexts.size());
  return s.contexts.back().get();
}

int32_t apiEncoderSetAudioSrcContext2(TessalineContext* hEncoder, int32_t nChannels,
                                      int32_t nSampleRate, int32_t nSampleFormat) {
  return Answer(hEncoder, "apiEncoderSetAudioSrcContext2",
                Args({nChannels, nSampleRate, nSampleFormat}));
}

int32_t apiEncoderSetAudioBitrate(TessalineContext* hEncoder, int32_t nBitrate) {
  return Answer(hEncoder, "apiEncoderSetAudioBitrate", Args({nBitrate}));
}

int32_t apiEncoderSetAudioEncodeContext(TessalineContext* hEncoder, int32_t nChannels,
                                        int32_t nSampleRate) {
  return Answer(hEncoder, "apiEncoderSetAudioEncodeContext", Args({nChannels, nSampleRate}));
}

int32_t apiEncoderSetAudioCodec(TessalineContext* hEncoder, const char* szCodec) {
  const int32_t status = Answer(hEncoder, "apiEncoderSetAudioCodec", std::string(" ") + szCodec);
  // The codec is kept even when the script fails the call: it shows what was asked for, not what
  // was accepted.
  if (hEncoder != nullptr) {
    const std::lock_guard<std::mutex> lock(doubles::State().mutex);
    hEncoder->data.codec = szCodec;
  }
  return status;
}

int32_t apiEncoderEnableNs(TessalineContext* hEncoder) {
  return Answer(hEncoder, "apiEncoderEnableNs", "");
}

int32_t apiEncoderSetNsLevel(TessalineContext* hEncoder, int32_t nLevel) {
  return Answer(hEncoder, "apiEncoderSetNsLevel", Args({nLevel}));
}

int32_t apiEncoderMp3VbrQuality(TessalineContext* hEncoder, int32_t nQuality) {
  return Answer(hEncoder, "apiEncoderMp3VbrQuality", Args({nQuality}));
}

int32_t apiEncoderSetAgcDb(TessalineContext* hEncoder, int32_t nAgcDb) {
  return Answer(hEncoder, "apiEncoderSetAgcDb", Args({nAgcDb}));
}

int32_t apiEncoderSetOutputPath(TessalineContext* hEncoder, const char* szPath) {
  const int32_t status = Answer(hEncoder, "apiEncoderSetOutputPath", std::string(" ") + szPath);
  if (hEncoder != nullptr) {
    const std::lock_guard<std::mutex> lock(doubles::State().mutex);
    hEncoder->data.path = szPath;
  }
  return status;
}

int32_t apiEncoderEncode(TessalineContext* hEncoder) {
  const int32_t status = Answer(hEncoder, "apiEncoderEncode", "");
  // Only a successful start counts; after a failed one apiEncoderGetPath still answers with an
  // empty path.
  if (hEncoder != nullptr && status > 0) {
    const std::lock_guard<std::mutex> lock(doubles::State().mutex);
    hEncoder->data.bEncoding = true;
  }
  return status;
}

// A null record is journaled with size -1 and answered 0 without using up a push index. Otherwise
// the status scripted by name comes first, and nFailingPush can still turn it into a failure.
int32_t apiEncoderPushAudio(TessalineContext* hEncoder, const PushAudioRecord* pRecord) {
  int32_t status = Answer(hEncoder, "apiEncoderPushAudio",
                          Args({pRecord != nullptr ? static_cast<int64_t>(pRecord->nSize) : -1}));
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr || pRecord == nullptr) return 0;
  // Compares before counting: with nFailingPush 2, pushes 0 and 1 go by the script and the third
  // fails. The default -1 never matches, as the count starts at 0.
  if (s.nPushes++ == s.script.nFailingPush) status = 0;
  // Stays set when later pushes succeed, so apiEncoderGetLastError goes on giving the reason.
  if (status <= 0) hEncoder->data.bPushFailed = true;
  if (status > 0) {
    const auto* pSamples = static_cast<const int16_t*>(pRecord->pData);
    // nSize is in bytes: 19200 of them append 9600 samples. They are copied, so the caller may
    // reuse its buffer after the call.
    hEncoder->data.pcm.insert(hEncoder->data.pcm.end(), pSamples,
                              pSamples + pRecord->nSize / sizeof(int16_t));
  }
  return status;
}

int64_t apiEncoderGetFileSize(TessalineContext* hEncoder) {
  // Called for the journal and the use-after-close mark; its status is dropped, so an entry in
  // results does not change the size.
  Answer(hEncoder, "apiEncoderGetFileSize", "");
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr) return 0;
  // Zero is a scripted size as well, which lets a test report an empty file after pushes.
  if (s.script.nFileSize >= 0) return s.script.nFileSize;
  return static_cast<int64_t>(hEncoder->data.pcm.size() * sizeof(int16_t));
}

// The double writes what it is pushed at once: nothing waits, so the size to come is the size.
int64_t apiEncoderGetExpectedSize(TessalineContext* hEncoder) {
  Answer(hEncoder, "apiEncoderGetExpectedSize", "");
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr) return 0;
  if (s.script.nFileSize >= 0) return s.script.nFileSize;
  return static_cast<int64_t>(hEncoder->data.pcm.size() * sizeof(int16_t));
}

int32_t apiEncoderEnableNs2(TessalineContext* hEncoder, int32_t bEnable, int32_t nNsLevel,
                            int32_t nAgcDb) {
  return Answer(hEncoder, "apiEncoderEnableNs2", Args({bEnable, nNsLevel, nAgcDb}));
}

int32_t apiEncoderStop(TessalineContext* hEncoder) {
  const int32_t status = Answer(hEncoder, "apiEncoderStop", "");
  if (hEncoder != nullptr) {
    const std::lock_guard<std::mutex> lock(doubles::State().mutex);
    // Set whatever the status, and from here on apiEncoderGetPath and apiEncoderGetFilePlace give
    // their answers for a finished file.
    hEncoder->data.bStopped = true;
  }
  return status;
}

int32_t apiEncodeIsDone(TessalineContext* hEncoder) {
  Answer(hEncoder, "apiEncodeIsDone", "");
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  // Done, so that a loop waiting on a null handle ends.
  if (hEncoder == nullptr) return 1;
  // Each context counts its own queries: with nNotDoneAnswers 2 it answers 0, 0, then 1.
  return hEncoder->data.nDoneQueries++ < s.script.nNotDoneAnswers ? 0 : 1;
}

int32_t apiEncoderClose(TessalineContext* hEncoder) {
  const int32_t status = Answer(hEncoder, "apiEncoderClose", "");
  if (hEncoder != nullptr) {
    const std::lock_guard<std::mutex> lock(doubles::State().mutex);
    hEncoder->data.bClosed = true;
  }
  return status;
}

int32_t apiEncoderSetPushWait(TessalineContext* hEncoder, int32_t nWaitMs) {
  const int32_t status = Answer(hEncoder, "apiEncoderSetPushWait", Args({nWaitMs}));
  if (hEncoder != nullptr) {
    const std::lock_guard<std::mutex> lock(doubles::State().mutex);
    // Only kept for inspection; pushes here do not wait.
    hEncoder->data.nPushWaitMs = nWaitMs;
  }
  return status;
}

int32_t apiEncoderSetContainer(TessalineContext* hEncoder, const char* szContainer) {
  return Answer(hEncoder, "apiEncoderSetContainer", std::string(" ") + szContainer);
}

int32_t apiEncoderSetTag(TessalineContext* hEncoder, const char* szKey, const char* szValue) {
  // Journaled as one word pair: key "artist" and value "A" give "apiEncoderSetTag artist=A".
  return Answer(hEncoder, "apiEncoderSetTag", std::string(" ") + szKey + "=" + szValue);
}

// A query: not journaled, so that a failed push keeps the journal of its calls.
int32_t apiEncoderGetLastError(TessalineContext* hEncoder, char* szBuffer, int32_t nSize) {
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr) return -1;
  const bool bFailed = hEncoder->data.bPushFailed;
  if (szBuffer != nullptr && nSize > 0) {
    // Cuts the text to nSize - 1 characters and ends it with a null; without a failed push the
    // buffer gets an empty string.
    std::snprintf(szBuffer, static_cast<size_t>(nSize), "%s",
                  bFailed ? s.script.failure.c_str() : "");
  }
  return bFailed ? -5 : 0;
}

// Not journaled: the recorder calls it only off its default, and the journal of the calls stays
// the one a recording has always made.
int32_t apiEncoderSetReplace(TessalineContext* hEncoder, int32_t bReplace) {
  const std::lock_guard<std::mutex> lock(doubles::State().mutex);
  if (hEncoder == nullptr) return -1;
  hEncoder->data.bReplace = bReplace != 0;
  return 1;
}

// Queries, not journaled: a context being written is at "<path>.part", a stopped one where the
// script says.
int32_t apiEncoderGetPath(TessalineContext* hEncoder, int32_t nWhich, char* szBuffer,
                          int32_t nSize) {
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr) return -1;
  const doubles::FakeEncoderContext& data = hEncoder->data;
  std::string path;
  if (!data.bStopped) {
    // While encoding, nWhich 0 gives the ".part" name and other values the final one; before the
    // start there is no path yet.
    path = data.bEncoding ? (nWhich == 0 ? data.path + ".part" : data.path) : "";
  } else if (nWhich == 1) {
    path = s.script.finishedPath.empty() ? data.path : s.script.finishedPath;
  }
  if (szBuffer != nullptr && nSize > 0) {
    std::snprintf(szBuffer, static_cast<size_t>(nSize), "%s", path.c_str());
  }
  // The full length even when the buffer cut the path: "a.mp3" with nSize 4 writes "a.m" and
  // returns 5. A null buffer thus asks for the length alone.
  return static_cast<int32_t>(path.size());
}

int32_t apiEncoderGetFilePlace(TessalineContext* hEncoder, int64_t* pBytes) {
  auto& s = doubles::State();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (hEncoder == nullptr) return -1;
  if (pBytes != nullptr) *pBytes = static_cast<int64_t>(hEncoder->data.pcm.size() * 2);
  // The scripted place applies only after the stop; until then the answer is 0, whatever the
  // script says.
  return hEncoder->data.bStopped ? s.script.nFilePlace : 0;
}

}  // extern "C"
