/* A host built against the installed tree: it records a short generated WAV from the file
 * source into another WAV through libcorvexa and checks that the result is there. */
#include <corvexa.h>
#include <pelmora.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static void put(FILE* file, unsigned value, int bytes) {
  for (int i = 0; i < bytes; ++i) fputc((int)((value >> (8 * i)) & 0xff), file);
}

/* Half a second of a 440 Hz square wave at 48000 Hz, stereo. */
static int write_input(const char* path) {
  FILE* file = fopen(path, "wb");
  if (file == NULL) return 0;
  const unsigned frames = 24000, data = frames * 4;
  fwrite("RIFF", 1, 4, file);
  put(file, 36 + data, 4);
  fwrite("WAVEfmt ", 1, 8, file);
  put(file, 16, 4);
  put(file, 1, 2);
  put(file, 2, 2);
  put(file, 48000, 4);
  put(file, 48000 * 4, 4);
  put(file, 4, 2);
  put(file, 16, 2);
  fwrite("data", 1, 4, file);
  put(file, data, 4);
  for (unsigned i = 0; i < frames; ++i) {
    const unsigned sample = (i / 55) % 2 ? 8000u : (unsigned)(uint16_t)-8000;
    put(file, sample, 2);
    put(file, sample, 2);
  }
  return fclose(file) == 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: host <folder>\n");
    return 2;
  }
  char input[512], output[512];
  snprintf(input, sizeof(input), "%s/input.wav", argv[1]);
  snprintf(output, sizeof(output), "%s/output.wav", argv[1]);
  if (!write_input(input)) return 1;
  setenv("PELMORA_BACKEND", "file", 1);
  setenv("PELMORA_FILE", input, 1);
  setenv("PELMORA_PACE", "fast", 1);

  HRECORDER recorder = apiCreateAudioReocrder2();
  if (recorder == NULL) return 1;
  AudioRecordParam param;
  memset(&param, 0, sizeof(param));
  param.nChannels = 2;
  param.fVolGain = 1.0;
  if (!apiAudioRecorderStart(recorder, output, &param)) {
    fprintf(stderr, "host: start failed\n");
    return 1;
  }
  for (int i = 0; i < 1000 && !pmcIsFinished(); ++i) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  const int finished = pmcIsFinished();
  apiAudioRecorderStop(recorder);
  apiCloseAudioReocrder(recorder);
  struct stat info;
  /* Half a second at 48000 Hz stereo 16-bit is 96000 bytes of samples. */
  if (!finished || stat(output, &info) != 0 || info.st_size < 96000) {
    fprintf(stderr, "host: the recording is missing or short\n");
    return 1;
  }
  printf("host: recorded %lld bytes\n", (long long)info.st_size);
  return 0;
}
