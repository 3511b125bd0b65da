// The stereo-mix enabler: re-enables the capture endpoints that the audio stack's registry
// marks as disabled in a particular way, and restarts the audio service when it changed any.
// The export itself, pmcEnableVistaStereo, is declared in corvexa.h.
#ifndef CORVEXA_SYSTEM_STEREO_MIX_H
#define CORVEXA_SYSTEM_STEREO_MIX_H

#include <cstdint>

// Stops the named service and waits, in 100 ms steps and at most the service wait bound, until
// it has stopped. Returns 0 once it has, otherwise the error code of the step that failed
// (kErrorServiceRequestTimeout when it stays stop-pending or settles in another state).
uint32_t StopServiceByName(const char* szName);
// Starts the named service and waits likewise until it runs. Returns 0 once it does, the error
// code when the manager, the service or the start request fails, and
// kErrorServiceRequestTimeout when it does not end up running within the bound.
uint32_t StartServiceByName(const char* szName);

#endif
