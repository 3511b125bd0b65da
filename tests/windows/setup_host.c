/* A C host of Corvexa.dll that sets the capture up as a Windows program does: through
 * SetEnvironmentVariableW, as a .NET or MFC host sets its variables, or through the engine's
 * setting call. It records the input through the file source into the output, with the background
 * when one is given, and prints why when the recording does not start. The paths come in the
 * process's ANSI code page (UTF-8 in the build whose manifest says so).
 * Usage: setup_host variables|calls <input> <output> [background]
 * With SETUP_HOST_TEMP set, the temporary folder (TMP and TEMP) is that folder. */
#include <corvexa.h>
#include <corvexa_ext.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "file_host.h"

static void SetVariable(const wchar_t* szName, const char* szAnsiValue) {
  wchar_t value[1024];
  MultiByteToWideChar(CP_ACP, 0, szAnsiValue, -1, value, 1024);
  SetEnvironmentVariableW(szName, value);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: setup_host variables|calls <input> <output> [background]\n");
    return 2;
  }
  wchar_t temp[1024];
  if (GetEnvironmentVariableW(L"SETUP_HOST_TEMP", temp, 1024) > 0) {
    SetEnvironmentVariableW(L"TMP", temp);
    SetEnvironmentVariableW(L"TEMP", temp);
  }
  HRECORDER hRecorder = apiCreateAudioReocrder(NULL);
  if (hRecorder == NULL) return 1;
  if (strcmp(argv[1], "variables") == 0) {
    SetVariable(L"PELMORA_BACKEND", "file");
    SetVariable(L"PELMORA_FILE", argv[2]);
    SetVariable(L"PELMORA_PACE", "fast");
  } else if (!apiAudioRecorderSetCaptureSetting(hRecorder, "backend", "file") ||
             !apiAudioRecorderSetCaptureSetting(hRecorder, "file", argv[2]) ||
             !apiAudioRecorderSetCaptureSetting(hRecorder, "pace", "fast")) {
    fprintf(stderr, "setup_host: a capture setting was refused\n");
    return 1;
  }
  if (argc > 4) apiAudioRecoderSetMixAudio(hRecorder, argv[4]);
  return RecordWhole(hRecorder, argv[3], NULL);
}
