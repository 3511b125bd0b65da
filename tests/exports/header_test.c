/* The exported header and its extensions compile as C, their records have their fixed layout,
 * and a C host can create, configure and close a recorder. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "corvexa.h"
#include "corvexa_ext.h"

/* Checks the recorder's C interface in two stages: a layout that moved stops the build, and main
   then takes one fresh recorder through its setters and getters, exiting with 0 only if each call
   gave the expected result. */
_Static_assert(offsetof(AudioRecordParam, szEncoder) == 0, "szEncoder at 0");
_Static_assert(offsetof(AudioRecordParam, nBitrate) == 32, "nBitrate at 32");
_Static_assert(offsetof(AudioRecordParam, nSamples) == 36, "nSamples at 36");
_Static_assert(offsetof(AudioRecordParam, nChannels) == 40, "nChannels at 40");
_Static_assert(offsetof(AudioRecordParam, bPauseSlience) == 44, "bPauseSlience at 44");
_Static_assert(offsetof(AudioRecordParam, fVolGain) == 48, "fVolGain at 48");
_Static_assert(offsetof(QuanPoint, nMin2) == 12, "nMin2 at 12");
_Static_assert(sizeof(HRECORDER) == sizeof(void*), "a handle is pointer-sized");
/* The size is pinned along with the offset, since a field added after nPlace would leave that
   offset at 16. */
_Static_assert(sizeof(CorvexaFileInfo) == 24 && offsetof(CorvexaFileInfo, nPlace) == 16,
               "CorvexaFileInfo keeps its layout");

/* Passing this to the create call makes the compiler check the callback's signature as C. */
static void on_notify(int64_t nTimeMs, const QuanPoint* pPoint) {
  (void)nTimeMs;
  (void)pPoint;
}

int main(void) {
  HRECORDER h = apiCreateAudioReocrder(on_notify);
  QuanPoint point;
  /* Non-zero filling, so that the zeros expected below must have been written by the getter. */
  memset(&point, 0x55, sizeof(point));
  char szPath[8] = "x";
  /* The null check comes first, as || stops there before h is used; szPath starts as "x", so an
     empty result shows that the call wrote the terminator. With no files, index 0 is already out
     of range and gives -1. */
  if (h == NULL || apiAudioRecorderSetRecordingOpt(h, 1) != 1 ||
      apiAudioRecoderGetQuanPoint(h, &point) != 1 || point.nMax1 != 0 || point.nMin2 != 0 ||
      apiAudioRecorderGetPath(h, CVX_PATH_WRITING, szPath, sizeof(szPath)) != 0 ||
      szPath[0] != '\0' || apiAudioRecorderGetFileCount(h) != 0 ||
      apiAudioRecorderGetFile(h, 0, NULL, NULL, 0) != -1) {
    fprintf(stderr, "a C host could not use the recorder\n");
    return 1;
  }
  /* Closing reports success as 1, which becomes exit status 0. */
  return apiCloseAudioReocrder(h) == 1 ? 0 : 1;
}
