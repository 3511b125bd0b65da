/*
 * Applies the parsed options in two places: the capture library gets its source settings through
 * environment variables, and the recorder gets the rest through its setters. Both steps belong
 * before Start, and neither starts anything. Options left unset are mostly passed over, so
 * existing settings stay in force. Configure can fail only on a metadata tag.
 */
#include "set_up.h"

#include <utility>

#include "console.h"
#include "corvexa_ext.h"
#include "progress.h"

namespace corvexa_rec {
namespace {

// An empty value is skipped rather than written, so a variable the user exported keeps its effect
// when the matching option is absent.
void SetVariable(const char* szName, const std::string& value) {
  if (!value.empty()) SetEnvironment(szName, value, true);
}

}  // namespace

void SteerCapture(const Options& options) {
  // The backend and the file are set together: a file name alone would leave the choice of backend
  // to the existing settings.
  if (!options.inputFile.empty()) {
    SetVariable("PELMORA_BACKEND", "file");
    SetVariable("PELMORA_FILE", options.inputFile);
  }
  SetVariable("PELMORA_PACE", options.pace);
  if (options.captureOpt) SetVariable("PELMORA_OPTION", std::to_string(*options.captureOpt));
  SetVariable("PELMORA_SINK", options.sink);
  SetVariable("PELMORA_SOURCE", options.microphone);
  SetVariable("PELMORA_APP", options.app);
  // The option can only switch this on; leaving it out does not override a variable that is
  // already set.
  if (options.bEchoCancel) SetVariable("PELMORA_ECHO_CANCEL", "on");
}

std::string Configure(HRECORDER hRecorder, const Options& options) {
  apiAudioRecorderSetSteroVolGain(hRecorder, options.fSystemGain);
  apiAudioRecorderSetMicphoneVolGain(hRecorder, options.fMicrophoneGain);
  apiAudioRecorderSetMixSteroMicphone(hRecorder, options.bMix ? 1 : 0);
  apiAudioRecorderSetRecordingOpt(hRecorder, options.nRecordingOpt);
  if (!options.background.empty())
    apiAudioRecoderSetMixAudio(hRecorder, options.background.c_str());
  // The option is in dBFS but the engine compares on its own scale, about 87.3 higher: -40 dBFS
  // becomes roughly 47.3.
  if (options.silenceDbfs)
    apiAudioRecorderSetUserSlienceDB(hRecorder, EngineSilenceLevel(*options.silenceDbfs));
  // The pause and new-file rules replace each other; the stop rule is added after them.
  if (options.pauseWhenSilentMs)
    apiAudioRecorderDoPauseWhenSlience(hRecorder, *options.pauseWhenSilentMs);
  if (options.newWhenSilentMs)
    apiAudioRecorderDoNewWhenSlience(hRecorder, *options.newWhenSilentMs);
  if (options.stopWhenSilentMs)
    apiAudioRecorderDoStopWhenSlience(hRecorder, *options.stopWhenSilentMs);
  // One flag serves both limits: 1 continues in a new file, 0 stops. OnNotify later sets the time
  // limit again with 0 when a duration is about to complete.
  const int32_t nAgain = options.bRollOver ? 1 : 0;
  if (options.limitTimeMs) apiAudioRecorderSetLimitTime(hRecorder, *options.limitTimeMs, nAgain);
  if (options.limitBytes) apiAudioRecorderSetLimitSize(hRecorder, *options.limitBytes, nAgain);
  if (options.nsLevel) {
    apiAudioRecorderEnableNs(hRecorder);
    apiAudioRecorderSetNsLevel(hRecorder, *options.nsLevel);
  }
  if (options.vbrQuality) apiAudioRecorderSetMp3VbrQuality(hRecorder, *options.vbrQuality);
  if (options.agcDb) apiAudioRecorderSetAgcDb(hRecorder, *options.agcDb);
  // OnFilePath works from the rules and file list that SetProgressRules fills, so that call must
  // come before the first roll-over.
  apiAudioRecorderSetCBFilePath(hRecorder, &OnFilePath);
  if (!options.format.empty()) apiAudioRecorderSetContainer(hRecorder, options.format.c_str());
  const std::pair<const char*, const std::string*> tags[] = {{"title", &options.title},
                                                             {"artist", &options.artist},
                                                             {"album", &options.album},
                                                             {"comment", &options.comment},
                                                             {"date", &options.date}};
  // Stops at the first refused tag and names its option, for example "--artist: not UTF-8 text".
  // The settings made above stay on the recorder, so the caller should give up on it rather than
  // start it.
  for (const auto& [szKey, pValue] : tags) {
    if (!pValue->empty() && apiAudioRecorderSetTag(hRecorder, szKey, pValue->c_str()) == 0) {
      // Its length is checked with the options: what is left is text that is not UTF-8.
      return std::string("--").append(szKey).append(": not UTF-8 text");
    }
  }
  return {};
}

}  // namespace corvexa_rec
