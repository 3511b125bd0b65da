// Service control, the part of the platform layer that starts and stops system services.
// Win32 drives the service control manager; POSIX keeps each service as a key of the registry
// store, "SYSTEM\CurrentControlSet\Services\<name>", whose values hold its state, so that a host
// (or a test) can watch a service being stopped and started.
//
// Every function returns 0 on success or an error code numbered as Windows numbers it. Callers
// are host threads; nothing here is meant for the capture thread.
#ifndef CORVEXA_SYSTEM_SERVICE_H
#define CORVEXA_SYSTEM_SERVICE_H

#include <cstdint>

namespace corvexa::platform {

// Error codes of service control.
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDependentServicesRunning = 1051;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorDatabaseDoesNotExist = 1065;

// Current states of a service, numbered as Windows numbers them. A query passes any other
// state the system reports through unchanged.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

class ServiceManager;  // the machine's service manager, opened with full access
class Service;         // one service, opened with full access

uint32_t OpenServiceManager(ServiceManager** ppManager);
void CloseServiceManager(ServiceManager* pManager);
// kErrorServiceDoesNotExist for a service the machine does not have.
uint32_t OpenNamedService(ServiceManager* pManager, const char* szName, Service** ppService);
void CloseService(Service* pService);

// Asks the service to stop; on success *pState is the state the service reported in reply.
uint32_t SendServiceStop(Service* pService, uint32_t* pState);
// Asks the service to start, without arguments. It may still be start-pending on return.
uint32_t SendServiceStart(Service* pService);
uint32_t QueryServiceState(Service* pService, uint32_t* pState);

// How long a caller waits for a pending service to settle before it gives up with
// kErrorServiceRequestTimeout; 30 s unless changed. Safe from any thread.
inline constexpr uint32_t kServiceWaitBoundDefaultMs = 30000;
uint32_t ServiceWaitBoundMs();
void SetServiceWaitBoundMs(uint32_t nMilliseconds);

#if !defined(_WIN32)
// ---- Test seams ----

// How a service of the store answers, in place of settling at once.
struct ServiceScriptForTesting {
  static constexpr uint32_t kForever = UINT32_MAX;
  uint32_t nStopError = 0;            // non-zero: the stop request is refused with this error
  uint32_t nStartError = 0;           // non-zero: the start request is refused with this error
  uint32_t nStopPendingQueries = 0;   // queries after a stop that still see it stop-pending
  uint32_t nStartPendingQueries = 0;  // queries after a start that still see it start-pending
  uint32_t nStateAfterStop = kServiceStopped;   // where a stop ends up
  uint32_t nStateAfterStart = kServiceRunning;  // where a start ends up
};

// Scripts the service of that name (matched without regard to case); null removes its script.
void SetServiceScriptForTesting(const char* szName, const ServiceScriptForTesting* pScript);
void ClearServiceScriptsForTesting();
#endif

}  // namespace corvexa::platform

#endif
