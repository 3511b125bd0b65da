/*
 * Runs one recording from parameters to closed handle. It starts the recorder, polls the file
 * source, then stops and closes on both the failing and the normal path, so the handle is spent
 * once it returns.
 */
#include "file_host.h"

#include <corvexa_ext.h>
#include <pelmora.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

int RecordWhole(HRECORDER hRecorder, const char* szOutput, const char* szCodec) {
  AudioRecordParam param;
  memset(&param, 0, sizeof(param));
  /* Without a codec the name stays the empty string the memset left. */
  if (szCodec != NULL) snprintf(param.szEncoder, sizeof(param.szEncoder), "%s", szCodec);
  param.nBitrate = 128000;
  param.nSamples = 48000;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  if (!apiAudioRecorderStart(hRecorder, szOutput, &param)) {
    char szReason[1024];
    apiAudioRecorderGetLastError(hRecorder, szReason, sizeof(szReason));
    printf("reason: %s\n", szReason);
    apiAudioRecorderStop(hRecorder);
    apiCloseAudioReocrder(hRecorder);
    return 1;
  }
  /* The file source says when it was read whole; a bound keeps a fault from hanging the test. */
  for (int i = 0; i < 3000 && !pmcIsFinished(); ++i) Sleep(10);
  /* Taken before the stop, so it tells whether the source ended within 3000 polls of 10 ms. */
  const int bFinished = pmcIsFinished();
  apiAudioRecorderStop(hRecorder);
  apiCloseAudioReocrder(hRecorder);
  if (!bFinished) {
    fprintf(stderr, "the file source did not finish within 30 s\n");
    return 1;
  }
  return 0;
}
