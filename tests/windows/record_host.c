/* A C host of Corvexa.dll, linked the way a Windows program links it (the import libraries): it
 * records the input file through the built-in file source of Pelmora.dll into the output path,
 * whose extension chooses the format. Usage: record_host <input> <output> [codec] */
#include <corvexa.h>
#include <pelmora.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: record_host <input> <output> [codec]\n");
    return 2;
  }
  _putenv_s("PELMORA_BACKEND", "file");
  _putenv_s("PELMORA_FILE", argv[1]);
  _putenv_s("PELMORA_PACE", "fast");
  HRECORDER hRecorder = apiCreateAudioReocrder(NULL);
  if (hRecorder == NULL) return 1;
  AudioRecordParam param;
  memset(&param, 0, sizeof(param));
  if (argc > 3) snprintf(param.szEncoder, sizeof(param.szEncoder), "%s", argv[3]);
  param.nBitrate = 128000;
  param.nSamples = 48000;
  param.nChannels = 2;
  param.fVolGain = 1.0;
  if (!apiAudioRecorderStart(hRecorder, argv[2], &param)) {
    fprintf(stderr, "record_host: the recording did not start\n");
    return 1;
  }
  /* The file source says when it was read whole; a bound keeps a fault from hanging the test. */
  for (int i = 0; i < 3000 && !pmcIsFinished(); ++i) Sleep(10);
  const int bFinished = pmcIsFinished();
  apiAudioRecorderStop(hRecorder);
  apiCloseAudioReocrder(hRecorder);
  if (!bFinished) {
    fprintf(stderr, "record_host: the file source did not finish within 30 s\n");
    return 1;
  }
  return 0;
}
