// What plays now, by application: WASAPI records no single application's playback here (the
// app setting is refused at the start), so there are no names to offer that it would take. The
// call says so rather than answer an empty list, which would read as "nothing plays".
#include <cstdio>

#include "pelmora.h"
#include "report.h"

extern "C" PELMORA_API int32_t pmcListApps(PelmoraAppCallback pCallback, void*) {
  if (pCallback == nullptr) {
    pelmora::Report("pmcListApps needs a callback");
    return 0;
  }
  pelmora::Report(
      "the sound of one application is not available with WASAPI, so there are "
      "no applications to list");
  return 0;
}

extern "C" PELMORA_API int32_t pmcGetAppStreamCount(void) {
  return -1;  // never followed here
}
