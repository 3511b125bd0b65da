// Win32 implementation of service control: the local service control manager, with full
// access to the manager and to each service.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>

#include "system/service.h"

namespace corvexa::platform {

class ServiceManager {
 public:
  SC_HANDLE handle;
};

class Service {
 public:
  SC_HANDLE handle;
};

namespace {
// Atomic because any thread may change it. WaitWhilePending reads it once to set its deadline, so
// a change affects only waits that begin later.
std::atomic<uint32_t> g_waitBoundMs{kServiceWaitBoundDefaultMs};
}  // namespace

uint32_t OpenServiceManager(ServiceManager** ppManager) {
  if (ppManager == nullptr) return ERROR_INVALID_PARAMETER;
  // The two nulls select the local machine and its active service database.
  const SC_HANDLE handle = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // GetLastError must come straight after the failed call, before another API call can overwrite
  // the code.
  if (handle == nullptr) return GetLastError();
  *ppManager = new ServiceManager{handle};
  return ERROR_SUCCESS;
}

void CloseServiceManager(ServiceManager* pManager) {
  if (pManager == nullptr) return;
  CloseServiceHandle(pManager->handle);
  delete pManager;
}

uint32_t OpenNamedService(ServiceManager* pManager, const char* szName, Service** ppService) {
  if (pManager == nullptr || szName == nullptr || ppService == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const SC_HANDLE handle = OpenServiceA(pManager->handle, szName, SERVICE_ALL_ACCESS);
  if (handle == nullptr) return GetLastError();
  *ppService = new Service{handle};
  return ERROR_SUCCESS;
}

void CloseService(Service* pService) {
  if (pService == nullptr) return;
  // Closing the handle ends only this access; the service keeps its state.
  CloseServiceHandle(pService->handle);
  delete pService;
}

uint32_t SendServiceStop(Service* pService, uint32_t* pState) {
  if (pService == nullptr) return ERROR_INVALID_PARAMETER;
  SERVICE_STATUS status = {};
  // On success the status holds the state given in reply, often still stop-pending, so
  // StopOpenService goes on to poll. A service that is not running fails here with 1062,
  // kErrorServiceNotActive.
  if (!ControlService(pService->handle, SERVICE_CONTROL_STOP, &status)) return GetLastError();
  if (pState != nullptr) *pState = status.dwCurrentState;
  return ERROR_SUCCESS;
}

uint32_t SendServiceStart(Service* pService) {
  if (pService == nullptr) return ERROR_INVALID_PARAMETER;
  // Returns without waiting for the service to finish starting; StartOpenService polls until it
  // leaves start-pending.
  if (!StartServiceA(pService->handle, 0, nullptr)) return GetLastError();
  return ERROR_SUCCESS;
}

uint32_t QueryServiceState(Service* pService, uint32_t* pState) {
  if (pService == nullptr || pState == nullptr) return ERROR_INVALID_PARAMETER;
  SERVICE_STATUS status = {};
  // Reads the state the service last reported to the manager and sends the service nothing, so
  // repeated polling does not disturb it.
  if (!QueryServiceStatus(pService->handle, &status)) return GetLastError();
  *pState = status.dwCurrentState;
  return ERROR_SUCCESS;
}

uint32_t ServiceWaitBoundMs() {
  return g_waitBoundMs.load();
}

void SetServiceWaitBoundMs(uint32_t nMilliseconds) {
  g_waitBoundMs.store(nMilliseconds);
}

}  // namespace corvexa::platform
