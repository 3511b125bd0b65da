// The exported functions: argument and phase tests, then the context does the work. The engine's
// own declaration of these functions comes first, so the compiler proves that both agree.
#include "outside/tessaline_contract.h"
// Must stay between the two includes: tessaline.h sees this macro, while the contract header,
// already read, does not.
#define TESSALINE_PUSH_AUDIO_RECORD_DEFINED 1
#include "tessaline.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "context.h"
#include "failure.h"
#include "ffmpeg_log.h"
#include "formats.h"
#include "system/utf8.h"

// The size at 8 leaves exactly eight bytes for the address. A target that moves a field stops here
// instead of reading a caller's record at wrong offsets.
static_assert(offsetof(PushAudioRecord, pData) == 0 && offsetof(PushAudioRecord, nSize) == 8 &&
                  offsetof(PushAudioRecord, nReserved) == 12,
              "PushAudioRecord keeps its layout");

using tessaline::Fail;
using tessaline::Phase;

// Returns from the function that uses it, so it fits only those whose result is a status code.
// With no context there is no record to store in: the reason reaches the trace alone.
#define TESSALINE_NULL_GUARD(hEncoder) \
  if ((hEncoder) == nullptr) return Fail(nullptr, __func__, TESSALINE_E_ARGUMENT, "null context")

namespace {

constexpr int32_t kSampleFormatS16 = 1;
// Both limits are inclusive, for the input and the encoded rate alike: 8000 passes, 7999 does not.
constexpr int32_t kMinRate = 8000;
constexpr int32_t kMaxRate = 192000;

// Set-up functions change nothing once the context encodes.
int32_t FailUnlessSetup(TessalineContext* hEncoder, const char* szFunction) {
  if (hEncoder->CurrentPhase() == Phase::kSetup) return 1;
  // Callers hand on any status of zero or below as their own result, so the code returned here
  // must not be positive.
  return Fail(&hEncoder->failures, szFunction, TESSALINE_E_STATE,
              "only before apiEncoderEncode; the context is already encoding");
}

}  // namespace

extern "C" {

TessalineContext* apiEncoderCreate(void) {
  tessaline::InstallFfmpegLog();
  // A failed allocation gives the host a null handle instead of an exception, which must not cross
  // the C interface.
  return new (std::nothrow) TessalineContext;
}

int32_t apiEncoderSetAudioSrcContext2(TessalineContext* hEncoder, int32_t nChannels,
                                      int32_t nSampleRate, int32_t nSampleFormat) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  // All three values are tested before one is stored, so a refused call leaves the earlier input
  // settings whole. The format itself is not kept, since just one value passes.
  if (nChannels < 1 || nChannels > 2 || nSampleRate < kMinRate || nSampleRate > kMaxRate ||
      nSampleFormat != kSampleFormatS16) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "%d channels, %d Hz, format %d: 1 or 2 channels, %d to %d Hz and format 1 "
                "(signed 16-bit) are supported",
                nChannels, nSampleRate, nSampleFormat, kMinRate, kMaxRate);
  }
  hEncoder->settings.nSrcChannels = nChannels;
  hEncoder->settings.nSrcRate = nSampleRate;
  return 1;
}

int32_t apiEncoderSetAudioBitrate(TessalineContext* hEncoder, int32_t nBitrate) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  // Zero and negative rates become the same stored 0; a positive rate is not checked against any
  // limit here.
  hEncoder->settings.nBitrate = nBitrate > 0 ? nBitrate : 0;
  return 1;
}

int32_t apiEncoderSetAudioEncodeContext(TessalineContext* hEncoder, int32_t nChannels,
                                        int32_t nSampleRate) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  // Zero or less is no error for either value, so only the upper channel limit is tested, and the
  // rate range only for positive rates. With 0 channels and 48000 Hz the call passes; 4000 Hz is
  // refused.
  if (nChannels > 2 || (nSampleRate > 0 && (nSampleRate < kMinRate || nSampleRate > kMaxRate))) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "%d channels, %d Hz: 1 or 2 channels and %d to %d Hz (0: as the input) are "
                "supported",
                nChannels, nSampleRate, kMinRate, kMaxRate);
  }
  // Negative values are folded into 0, the one mark for "as the input": -5 channels is stored as
  // 0.
  hEncoder->settings.nChannels = nChannels > 0 ? nChannels : 0;
  hEncoder->settings.nRate = nSampleRate > 0 ? nSampleRate : 0;
  return 1;
}

int32_t apiEncoderSetAudioCodec(TessalineContext* hEncoder, const char* szCodec) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  if (szCodec == nullptr) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT, "null codec name");
  }
  // Matches the codec's own name or its FFmpeg encoder name in any ASCII case, so "MP3" and
  // "libmp3lame" give the same entry. The entry lives in a static table, so the settings can hold
  // the pointer without owning it.
  const tessaline::CodecEntry* pCodec = tessaline::FindCodec(szCodec);
  if (pCodec == nullptr) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_CODEC,
                "unknown codec \"%.64s\" (mp3, aac, opus, vorbis, flac, pcm_s16le)", szCodec);
  }
  // The table lists what the library knows, but an FFmpeg build may leave an encoder out. Asking
  // now reports that during set-up, before any audio arrives.
  if (avcodec_find_encoder_by_name(pCodec->szEncoder) == nullptr) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_CODEC,
                "this FFmpeg has no encoder %s for %s", pCodec->szEncoder, pCodec->szName);
  }
  // Whether the container can hold this codec is not tested here, because the host may set the two
  // in either order.
  hEncoder->settings.pCodec = pCodec;
  return 1;
}

int32_t apiEncoderEnableNs(TessalineContext* hEncoder) {
  TESSALINE_NULL_GUARD(hEncoder);
  // Voice settings have no set-up test; ChangeVoice applies the edit in whatever phase the context
  // is. Only the switch changes, so a level or gain target given earlier stays.
  hEncoder->ChangeVoice([](tessaline::VoiceSettings& voice) { voice.bSuppress = true; });
  return 1;
}

int32_t apiEncoderSetNsLevel(TessalineContext* hEncoder, int32_t nLevel) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (nLevel < 0 || nLevel > 3) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "level %d: 0 (low) to 3 (very high)", nLevel);
  }
  // Sets the level alone: suppression stays off until one of the enabling functions turns it on.
  hEncoder->ChangeVoice([nLevel](tessaline::VoiceSettings& voice) { voice.nLevel = nLevel; });
  return 1;
}

int32_t apiEncoderMp3VbrQuality(TessalineContext* hEncoder, int32_t nQuality) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  if (nQuality > 9) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "quality %d: 0 (best) to 9, or negative for a constant bit rate", nQuality);
  }
  // Every negative quality is stored as -1, so -7 and -1 mean the same, while 0 stays a real
  // quality, the best one.
  hEncoder->settings.nVbrQuality = nQuality >= 0 ? nQuality : -1;
  return 1;
}

int32_t apiEncoderSetAgcDb(TessalineContext* hEncoder, int32_t nAgcDb) {
  TESSALINE_NULL_GUARD(hEncoder);
  // The range includes 0, which is not a target but turns gain control off.
  if (nAgcDb < 0 || nAgcDb > 31) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "target %d dB: 1 to 31 dB below full scale, or 0 for no gain control", nAgcDb);
  }
  hEncoder->ChangeVoice([nAgcDb](tessaline::VoiceSettings& voice) { voice.nAgcDb = nAgcDb; });
  return 1;
}

int32_t apiEncoderSetOutputPath(TessalineContext* hEncoder, const char* szPath) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  if (szPath == nullptr || szPath[0] == '\0') {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT, "empty output path");
  }
  const bool bStandardOutput =
      std::strcmp(szPath, tessaline::EncoderSettings::kStandardOutput) == 0;
  // Only the last path component counts: "takes.mp3/one" has no extension, and neither has a file
  // named just ".mp3".
  const tessaline::ContainerEntry* pContainer = tessaline::FindContainer(szPath);
  // The standard output name needs no extension, so this call can succeed with a null container.
  if (pContainer == nullptr && !bStandardOutput) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_FORMAT,
                "\"%.200s\": the extension names no audio format (.mp3, .m4a, .aac, .ogg, .opus, "
                ".flac, .wav)",
                szPath);
  }
  // The assignment may throw, and a C host cannot catch it. The container is set only afterwards,
  // so a failed assignment never pairs the old path with a new container.
  try {
    hEncoder->settings.path = szPath;
  } catch (const std::bad_alloc&) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_MEMORY, "no memory for the path");
  }
  hEncoder->settings.pContainer = pContainer;
  return 1;
}

int32_t apiEncoderSetReplace(TessalineContext* hEncoder, int32_t bReplace) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  hEncoder->settings.bReplace = bReplace != 0;
  return 1;
}

int32_t apiEncoderSetContainer(TessalineContext* hEncoder, const char* szContainer) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  if (szContainer == nullptr) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT, "null container name");
  }
  // Looks up the extension names, not FFmpeg's muxer names: "M4A" is found, "ipod" is not.
  const tessaline::ContainerEntry* pContainer = tessaline::FindContainerByName(szContainer);
  if (pContainer == nullptr) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_FORMAT,
                "unknown container \"%.64s\" (mp3, m4a, aac, ogg, opus, flac, wav)", szContainer);
  }
  // Kept apart from the container found by the path's extension, so a later
  // apiEncoderSetOutputPath does not overwrite the host's explicit choice.
  hEncoder->settings.pNamedContainer = pContainer;
  return 1;
}

int32_t apiEncoderSetTag(TessalineContext* hEncoder, const char* szKey, const char* szValue) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (const int32_t nStatus = FailUnlessSetup(hEncoder, __func__); nStatus <= 0) return nStatus;
  // A null key becomes -1 without reaching FindTagKey, which would read through it, and then
  // shares the refusal of unknown keys.
  const int nTag = szKey != nullptr ? tessaline::FindTagKey(szKey) : -1;
  if (nTag < 0) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "unknown tag \"%.64s\" (title, artist, album, comment, date)",
                szKey != nullptr ? szKey : "(null)");
  }
  if (szValue != nullptr && !corvexa::platform::IsUtf8(szValue)) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "the value of tag %s is not UTF-8 text", tessaline::kTagKeys[nTag]);
  }
  try {
    // The index from FindTagKey is also the tag's slot, so "Title" and "title" both write slot 0
    // and the later call wins. A null value skips the UTF-8 test and replaces what was there.
    hEncoder->settings.tags[nTag] = szValue != nullptr ? szValue : "";
  } catch (const std::bad_alloc&) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_MEMORY, "no memory for the tag");
  }
  return 1;
}

int32_t apiEncoderEncode(TessalineContext* hEncoder) {
  TESSALINE_NULL_GUARD(hEncoder);
  try {
    return hEncoder->Encode();
  } catch (const std::bad_alloc&) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_MEMORY, "out of memory");
  }
}

int32_t apiEncoderPushAudio(TessalineContext* hEncoder, const PushAudioRecord* pRecord) {
  TESSALINE_NULL_GUARD(hEncoder);
  // Only the addresses are tested here; the size and the phase are left to Push, which gets the
  // two fields and not the record.
  if (pRecord == nullptr || pRecord->pData == nullptr) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                pRecord == nullptr ? "null record" : "null data address");
  }
  return hEncoder->Push(pRecord->pData, pRecord->nSize);
}

int32_t apiEncoderSetPushWait(TessalineContext* hEncoder, int32_t nWaitMs) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (nWaitMs < 0) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "a wait of %d ms: 0 (refuse at once) or more", nWaitMs);
  }
  hEncoder->SetPushWait(nWaitMs);
  return 1;
}

int64_t apiEncoderGetFileSize(TessalineContext* hEncoder) {
  // The null guard macro would return its error code as if it were a size, so the test is written
  // out and the failure is -1.
  if (hEncoder == nullptr) {
    Fail(nullptr, __func__, TESSALINE_E_ARGUMENT, "null context");
    return -1;
  }
  return hEncoder->FileSize();
}

int64_t apiEncoderGetExpectedSize(TessalineContext* hEncoder) {
  if (hEncoder == nullptr) {
    Fail(nullptr, __func__, TESSALINE_E_ARGUMENT, "null context");
    return -1;
  }
  return hEncoder->ExpectedSize();
}

int32_t apiEncoderEnableNs2(TessalineContext* hEncoder, int32_t bEnable, int32_t nNsLevel,
                            int32_t nAgcDb) {
  TESSALINE_NULL_GUARD(hEncoder);
  // Only upper limits are tested, because a negative value is a request to keep the current one.
  if (nNsLevel > 3 || nAgcDb > 31) {
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "level %d, target %d dB: the level is 0 to 3 and the target 0 to 31 (negative "
                "keeps the value)",
                nNsLevel, nAgcDb);
  }
  // One ChangeVoice call carries all three edits. With (1, -1, 9) suppression goes on, the level
  // stays and the target becomes 9; a target of 0 is stored, not skipped.
  hEncoder->ChangeVoice([=](tessaline::VoiceSettings& voice) {
    voice.bSuppress = bEnable != 0;
    if (nNsLevel >= 0) voice.nLevel = nNsLevel;
    if (nAgcDb >= 0) voice.nAgcDb = nAgcDb;
  });
  return 1;
}

int32_t apiEncoderStop(TessalineContext* hEncoder) {
  TESSALINE_NULL_GUARD(hEncoder);
  // The result rests on RequestStop alone; the phase is read after a refusal just to choose the
  // text.
  if (hEncoder->RequestStop()) return 1;
  return Fail(&hEncoder->failures, __func__, TESSALINE_E_STATE,
              hEncoder->CurrentPhase() == Phase::kSetup ? "the context never encoded"
                                                        : "the context was stopped already");
}

int32_t apiEncodeIsDone(TessalineContext* hEncoder) {
  // A poll loop on a null handle must end: nothing is left to wait for.
  if (hEncoder == nullptr) {
    // The code from Fail is dropped, so that the answer is 1 and not an error.
    Fail(nullptr, __func__, TESSALINE_E_ARGUMENT, "null context");
    return 1;
  }
  return hEncoder->Done() ? 1 : 0;
}

int32_t apiEncoderClose(TessalineContext* hEncoder) {
  TESSALINE_NULL_GUARD(hEncoder);
  // The host's copy of the handle is not cleared, and the null guard cannot recognise a closed
  // one: no call may use it afterwards.
  delete hEncoder;
  return 1;
}

int32_t apiEncoderGetLastError(TessalineContext* hEncoder, char* szBuffer, int32_t nSize) {
  // Empties the buffer even without a context, so a host that ignores the code does not print old
  // bytes.
  if (hEncoder == nullptr) {
    if (szBuffer != nullptr && nSize > 0) szBuffer[0] = '\0';
    return Fail(nullptr, __func__, TESSALINE_E_ARGUMENT, "null context");
  }
  // Returns the stored code, not a status of this call: 0 if nothing was stored. Loading clears
  // nothing, so an old failure can still be read after later calls succeed.
  return hEncoder->failures.Load(szBuffer, nSize);
}

int32_t apiEncoderGetPath(TessalineContext* hEncoder, int32_t nWhich, char* szBuffer,
                          int32_t nSize) {
  TESSALINE_NULL_GUARD(hEncoder);
  if (nWhich != TESSALINE_PATH_WRITING && nWhich != TESSALINE_PATH_FINAL) {
    if (szBuffer != nullptr && nSize > 0) szBuffer[0] = '\0';
    return Fail(&hEncoder->failures, __func__, TESSALINE_E_ARGUMENT,
                "path %d: TESSALINE_PATH_WRITING (0) or TESSALINE_PATH_FINAL (1)", nWhich);
  }
  return hEncoder->file.Copy(nWhich, szBuffer, nSize);
}

int32_t apiEncoderGetFilePlace(TessalineContext* hEncoder, int64_t* pBytes) {
  TESSALINE_NULL_GUARD(hEncoder);
  // The place first: once it is final, so is the size.
  const int32_t nPlace = hEncoder->file.Place();
  // Read in the other order, the size of a file still growing could be returned together with a
  // final place.
  if (pBytes != nullptr) *pBytes = hEncoder->FileSize();
  return nPlace;
}

}  // extern "C"
