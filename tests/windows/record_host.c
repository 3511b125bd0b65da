/* A C host of Corvexa.dll, linked the way a Windows program links it (the import libraries): it
 * records the input file through the built-in file source of Pelmora.dll into the output path,
 * whose extension chooses the format. The file source is set up through the C runtime's
 * environment. Usage: record_host <input> <output> [codec] */
#include <corvexa.h>
#include <stdio.h>
#include <stdlib.h>

#include "file_host.h"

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
  return RecordWhole(hRecorder, argv[2], argc > 3 ? argv[3] : NULL);
}
