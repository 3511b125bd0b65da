// The capture library as the recorder calls it. One capture runs in the process at a time: the
// interface carries no stream handle. Results are 0 for failure and non-zero for success.
#ifndef CORVEXA_OUTSIDE_PELMORA_CONTRACT_H
#define CORVEXA_OUTSIDE_PELMORA_CONTRACT_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called once per captured buffer on the library's own thread. The first three arguments are
// not read by the recorder; pPcm holds nSize bytes of signed 16-bit interleaved samples (left
// first), writable and valid for the duration of the call; pContext is the pointer given to
// pmcBeginRecord. The recorder always returns 1.
typedef int32_t (*PelmoraCallback)(void* pReserved1, void* pReserved2, void* pReserved3, void* pPcm,
                                   uint32_t nSize, void* pContext);

// Reads the settings file at szPath (wide characters).
int32_t pmcInitSetting(const wchar_t* szPath);
// Sets the format of the buffers that follow: 2 channels, 44100 or 48000 Hz, 16 bits.
int32_t pmcSetFormat(uint16_t nChannels, int32_t nSampleRate, int32_t nBitsPerSample);
// Which sources the stream carries: 1 system sound, 2 microphone, 3 both (system sound left,
// microphone right).
int32_t pmcGetOption(void);
// Begins capture; nBufferMs is the duration of each buffer in milliseconds.
int32_t pmcBeginRecord(int32_t nBufferMs, PelmoraCallback pCallback, void* pContext);
// Ends capture. Outside the callback it returns once no callback runs or will start; inside the
// callback it only stops further deliveries. Safe when no capture runs.
int32_t pmcEndRecord(void);

// Extension of our capture library: 1 when the capture that pmcBeginRecord would begin is live
// (a blocked callback loses audio), 0 when its source waits for the callback (a file).
int32_t pmcIsLive(void);

// Extensions of our capture library: one setting from the host, over the settings file and the
// environment; the latest reason it gave (its length, 0 for none); and a callback that receives
// every reason as it is given, on the thread that gave it.
int32_t pmcSetSetting(const char* szKey, const char* szValue);
int32_t pmcGetLastError(char* szBuffer, int32_t nSize);
typedef void (*PelmoraReportCallback)(const char* szLine, void* pContext);
int32_t pmcSetReportCallback(PelmoraReportCallback pCallback, void* pContext);

#ifdef __cplusplus
}
#endif

#endif
