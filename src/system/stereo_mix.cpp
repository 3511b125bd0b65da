// The stereo-mix enabler and the two service operations under it.
#include "system/stereo_mix.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "corvexa.h"
#include "system/platform.h"
#include "system/service.h"

using namespace corvexa::platform;

namespace {

constexpr char kCaptureEndpoints[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
constexpr char kDeviceState[] = "DeviceState";
constexpr char kAudioService[] = "AudioSrv";
constexpr uint32_t kEndpointAccess = kRegAccessRead | kRegAccessWrite;

// An endpoint is re-enabled when its state carries both of these bits (28 and 0); the new
// state is the old one with its top four bits cleared.
constexpr uint32_t kDisabledMark = 0x10000001;
constexpr uint32_t kStateBits = 0x0FFFFFFF;

constexpr uint32_t kPollMs = 100;

struct KeyCloser {
  void operator()(RegKey* pKey) const { RegCloseKey(pKey); }
};
using OpenKey = std::unique_ptr<RegKey, KeyCloser>;

// Re-enables the endpoint at that path if it is marked. False when a step failed, which ends the
// walk over the endpoints. *pChanged is set before the write, so a failed write still counts.
bool EnableEndpoint(const std::string& path, bool* pChanged) {
  RegKey* pKey = nullptr;
  if (RegOpenKey(path.c_str(), kEndpointAccess, &pKey) != kErrorSuccess) return false;
  const OpenKey endpoint(pKey);
  uint32_t nType = 0;
  uint32_t nState = 0;
  uint32_t nSize = sizeof(nState);
  bool bOk = RegQueryValue(endpoint.get(), kDeviceState, &nType, &nState, &nSize) == kErrorSuccess;
  if (bOk && (nState & kDisabledMark) == kDisabledMark) {
    *pChanged = true;
    // Bit 28 lies in the fourth byte, so a marked value always came back 4 bytes long.
    const uint32_t nEnabled = nState & kStateBits;
    bOk = RegSetValue(endpoint.get(), kDeviceState, nType, &nEnabled, nSize) == kErrorSuccess;
  }
  return bOk;
}

// Queries the service every 100 ms while it reports nPending, for at most the wait bound.
// *pState keeps the last state received. Returns 0 once the service left the pending state,
// a failed query's error, or kErrorServiceRequestTimeout when the bound passed.
uint32_t WaitWhilePending(Service* pService, uint32_t nPending, uint32_t* pState) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ServiceWaitBoundMs());
  for (;;) {
    uint32_t nState = 0;
    const uint32_t nError = QueryServiceState(pService, &nState);
    if (nError != kErrorSuccess) return nError;
    *pState = nState;
    if (nState != nPending) return kErrorSuccess;
    // Rounded up, so the wait never ends before the bound has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kErrorServiceRequestTimeout;
    SleepMs(static_cast<uint32_t>(std::min<decltype(left)>(left, kPollMs)));
  }
}

uint32_t StopOpenService(Service* pService) {
  uint32_t nState = 0;
  const uint32_t nError = SendServiceStop(pService, &nState);
  if (nError != kErrorSuccess) return nError;
  const uint32_t nWait = WaitWhilePending(pService, kServiceStopPending, &nState);
  if (nState == kServiceStopped) return kErrorSuccess;
  // Settling in another state is a failure too, not a success without an error code.
  return nWait != kErrorSuccess ? nWait : kErrorServiceRequestTimeout;
}

uint32_t StartOpenService(Service* pService) {
  const uint32_t nError = SendServiceStart(pService);
  if (nError != kErrorSuccess) return nError;
  uint32_t nState = 0;
  WaitWhilePending(pService, kServiceStartPending, &nState);
  return nState == kServiceRunning ? kErrorSuccess : kErrorServiceRequestTimeout;
}

// Opens the manager and the named service, runs the operation on it and closes both.
uint32_t WithService(const char* szName, uint32_t (*pOperation)(Service*)) {
  if (szName == nullptr) return kErrorInvalidParameter;
  ServiceManager* pManager = nullptr;
  uint32_t nError = OpenServiceManager(&pManager);
  if (nError != kErrorSuccess) return nError;
  Service* pService = nullptr;
  nError = OpenNamedService(pManager, szName, &pService);
  if (nError == kErrorSuccess) {
    nError = pOperation(pService);
    CloseService(pService);
  }
  CloseServiceManager(pManager);
  return nError;
}

}  // namespace

uint32_t StopServiceByName(const char* szName) {
  return WithService(szName, &StopOpenService);
}

uint32_t StartServiceByName(const char* szName) {
  return WithService(szName, &StartOpenService);
}

namespace {

// Walks the endpoints in their order until a step fails; true when one was marked.
bool EnableEndpoints(RegKey* pEndpoints) {
  bool bChanged = false;
  std::string name;
  for (uint32_t nIndex = 0; RegEnumSubkey(pEndpoints, nIndex, &name) == kErrorSuccess; ++nIndex) {
    if (!EnableEndpoint(std::string(kCaptureEndpoints) + "\\" + name, &bChanged)) break;
  }
  return bChanged;
}

}  // namespace

extern "C" CORVEXA_API int32_t pmcEnableVistaStereo(void) {
  try {
    RegKey* pKey = nullptr;
    if (RegOpenKey(kCaptureEndpoints, kEndpointAccess, &pKey) != kErrorSuccess) return 0;
    bool bChanged = false;
    {
      const OpenKey endpoints(pKey);
      bChanged = EnableEndpoints(endpoints.get());
    }
    // The service reads the endpoint states as it starts; what the restart yields changes
    // nothing here.
    if (bChanged) {
      StopServiceByName(kAudioService);
      StartServiceByName(kAudioService);
    }
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;  // nothing is thrown across the interface
  }
}
