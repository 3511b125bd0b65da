#!/usr/bin/env bash
# The shared library exports exactly the engine's interface, under undecorated names.
set -euo pipefail
library=$1
expected="apiAudioRecoderDetect apiAudioRecoderGetQuanPoint apiAudioRecoderSetMixAudio
apiAudioRecorderContinue apiAudioRecorderDoNewWhenSlience apiAudioRecorderDoPauseWhenSlience
apiAudioRecorderDoStopWhenSlience apiAudioRecorderEnableNs apiAudioRecorderEnableNs2
apiAudioRecorderPause apiAudioRecorderSetAgcDb apiAudioRecorderSetCBFilePath
apiAudioRecorderSetLimitSize apiAudioRecorderSetLimitTime apiAudioRecorderSetMicphoneVolGain
apiAudioRecorderSetMixSteroMicphone apiAudioRecorderSetMp3VbrQuality apiAudioRecorderSetNsLevel
apiAudioRecorderSetRecordingOpt apiAudioRecorderSetSteroVolGain apiAudioRecorderSetUserSlienceDB
apiAudioRecorderStart apiAudioRecorderStop apiCloseAudioReocrder apiCreateAudioReocrder
apiCreateAudioReocrder2 pmcEnableVistaStereo"
# Our documented extensions (corvexa_ext.h), beside the interface and never in place of it.
extensions="apiAudioRecorderGetStopReason apiAudioRecorderGetLevels apiAudioRecorderSetTag apiAudioRecorderSetContainer apiAudioRecorderSetReplaceExisting apiAudioRecorderGetPath apiAudioRecorderGetFileCount apiAudioRecorderGetFile"
# The capture's set-up from the host, and why a start failed.
extensions+=" apiAudioRecorderSetCaptureSetting apiAudioRecorderGetLastError"
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TW]$/ {print $3}' | sort)
wanted=$(echo $expected $extensions | tr ' ' '\n' | sort)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols differ from the interface:"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols exported, as the interface and its extensions list them"
