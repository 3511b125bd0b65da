// Services on POSIX: each is a key of the registry store below
// "SYSTEM\CurrentControlSet\Services", holding its current state as "State" (a DWORD numbered
// as kServiceStopped and the rest; a key without it is a stopped service) and how often it was
// asked to stop and to start as "StopCount" and "StartCount". A service settles at once unless
// a test script makes it linger in a pending state, refuse a request or settle elsewhere.
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

#include "system/platform.h"
#include "system/service.h"

namespace corvexa::platform {

class ServiceManager {};

class Service {
 public:
  RegKey* key;
  std::string scriptName;  // the name as scripts are filed
};

namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kStateValue[] = "State";
constexpr char kStopCountValue[] = "StopCount";
constexpr char kStartCountValue[] = "StartCount";

std::atomic<uint32_t> g_waitBoundMs{kServiceWaitBoundDefaultMs};

// A scripted service and where its last request left it.
struct Scripted {
  ServiceScriptForTesting script;
  bool bSettling = false;     // a request of ours left it pending
  uint32_t nPendingLeft = 0;  // queries still to report the pending state
  uint32_t nSettleTo = 0;     // the state it reaches after them
};

std::mutex g_scriptMutex;
std::map<std::string, Scripted> g_scripts;

std::string ScriptName(const char* szName) {
  std::string name = szName;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

uint32_t ReadDword(RegKey* pKey, const char* szValue, uint32_t nMissing) {
  uint32_t nType = 0;
  uint32_t nValue = 0;
  uint32_t nSize = sizeof(nValue);
  if (RegQueryValue(pKey, szValue, &nType, &nValue, &nSize) != kErrorSuccess ||
      nType != kRegDword) {
    return nMissing;
  }
  return nValue;
}

uint32_t WriteDword(RegKey* pKey, const char* szValue, uint32_t nValue) {
  return RegSetValue(pKey, szValue, kRegDword, &nValue, sizeof(nValue));
}

uint32_t ReadState(Service* pService) {
  return ReadDword(pService->key, kStateValue, kServiceStopped);
}

// Moves the service into the state a request leads to, counting the request. Called with the
// script lock held when the service is scripted.
uint32_t Enter(Service* pService, Scripted* pScripted, uint32_t nPending, uint32_t nPendingQueries,
               uint32_t nSettleTo, const char* szCountValue, uint32_t* pState) {
  uint32_t nState = nSettleTo;
  if (pScripted != nullptr && nPendingQueries > 0) {
    pScripted->bSettling = true;
    pScripted->nPendingLeft = nPendingQueries;
    pScripted->nSettleTo = nSettleTo;
    nState = nPending;
  }
  uint32_t nError = WriteDword(pService->key, kStateValue, nState);
  if (nError != kErrorSuccess) return nError;
  nError = WriteDword(pService->key, szCountValue, ReadDword(pService->key, szCountValue, 0) + 1);
  if (nError != kErrorSuccess) return nError;
  if (pState != nullptr) *pState = nState;
  return kErrorSuccess;
}

Scripted* FindScript(const Service* pService) {
  const auto found = g_scripts.find(pService->scriptName);
  return found != g_scripts.end() ? &found->second : nullptr;
}

}  // namespace

uint32_t OpenServiceManager(ServiceManager** ppManager) {
  if (ppManager == nullptr) return kErrorInvalidParameter;
  RegKey* pKey = nullptr;
  const uint32_t nError = RegOpenKey(kServicesKey, kRegAccessRead | kRegAccessWrite, &pKey);
  if (nError == kErrorFileNotFound) return kErrorDatabaseDoesNotExist;
  if (nError != kErrorSuccess) return nError;
  RegCloseKey(pKey);
  *ppManager = new ServiceManager;
  return kErrorSuccess;
}

void CloseServiceManager(ServiceManager* pManager) {
  delete pManager;
}

uint32_t OpenNamedService(ServiceManager* pManager, const char* szName, Service** ppService) {
  if (pManager == nullptr || szName == nullptr || ppService == nullptr) {
    return kErrorInvalidParameter;
  }
  // A service name is one key name: no separators, so it cannot reach outside the services.
  const std::string name = szName;
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return kErrorInvalidName;
  RegKey* pKey = nullptr;
  const uint32_t nError = RegOpenKey((std::string(kServicesKey) + "\\" + name).c_str(),
                                     kRegAccessRead | kRegAccessWrite, &pKey);
  if (nError == kErrorFileNotFound) return kErrorServiceDoesNotExist;
  if (nError != kErrorSuccess) return nError;
  *ppService = new Service{pKey, ScriptName(szName)};
  return kErrorSuccess;
}

void CloseService(Service* pService) {
  if (pService == nullptr) return;
  RegCloseKey(pService->key);
  delete pService;
}

uint32_t SendServiceStop(Service* pService, uint32_t* pState) {
  if (pService == nullptr) return kErrorInvalidParameter;
  const std::lock_guard<std::mutex> lock(g_scriptMutex);
  const uint32_t nState = ReadState(pService);
  if (nState == kServiceStopped) return kErrorServiceNotActive;
  if (nState == kServiceStartPending || nState == kServiceStopPending) {
    return kErrorServiceCannotAcceptControl;
  }
  Scripted* pScripted = FindScript(pService);
  if (pScripted == nullptr) {
    return Enter(pService, nullptr, kServiceStopPending, 0, kServiceStopped, kStopCountValue,
                 pState);
  }
  const ServiceScriptForTesting& script = pScripted->script;
  if (script.nStopError != kErrorSuccess) return script.nStopError;
  return Enter(pService, pScripted, kServiceStopPending, script.nStopPendingQueries,
               script.nStateAfterStop, kStopCountValue, pState);
}

uint32_t SendServiceStart(Service* pService) {
  if (pService == nullptr) return kErrorInvalidParameter;
  const std::lock_guard<std::mutex> lock(g_scriptMutex);
  const uint32_t nState = ReadState(pService);
  if (nState == kServiceStopPending) return kErrorServiceCannotAcceptControl;
  if (nState != kServiceStopped) return kErrorServiceAlreadyRunning;
  Scripted* pScripted = FindScript(pService);
  if (pScripted == nullptr) {
    return Enter(pService, nullptr, kServiceStartPending, 0, kServiceRunning, kStartCountValue,
                 nullptr);
  }
  const ServiceScriptForTesting& script = pScripted->script;
  if (script.nStartError != kErrorSuccess) return script.nStartError;
  return Enter(pService, pScripted, kServiceStartPending, script.nStartPendingQueries,
               script.nStateAfterStart, kStartCountValue, nullptr);
}

uint32_t QueryServiceState(Service* pService, uint32_t* pState) {
  if (pService == nullptr || pState == nullptr) return kErrorInvalidParameter;
  const std::lock_guard<std::mutex> lock(g_scriptMutex);
  uint32_t nState = ReadState(pService);
  Scripted* pScripted = FindScript(pService);
  // A pending state that none of our requests left is for whoever set it to settle.
  if (pScripted != nullptr && pScripted->bSettling) {
    if (pScripted->nPendingLeft == 0) {
      pScripted->bSettling = false;
      nState = pScripted->nSettleTo;
      const uint32_t nError = WriteDword(pService->key, kStateValue, nState);
      if (nError != kErrorSuccess) return nError;
    } else if (pScripted->nPendingLeft != ServiceScriptForTesting::kForever) {
      --pScripted->nPendingLeft;
    }
  }
  *pState = nState;
  return kErrorSuccess;
}

uint32_t ServiceWaitBoundMs() {
  return g_waitBoundMs.load();
}

void SetServiceWaitBoundMs(uint32_t nMilliseconds) {
  g_waitBoundMs.store(nMilliseconds);
}

void SetServiceScriptForTesting(const char* szName, const ServiceScriptForTesting* pScript) {
  if (szName == nullptr) return;
  const std::lock_guard<std::mutex> lock(g_scriptMutex);
  if (pScript == nullptr) {
    g_scripts.erase(ScriptName(szName));
  } else {
    g_scripts[ScriptName(szName)] = Scripted{*pScript};
  }
}

void ClearServiceScriptsForTesting() {
  const std::lock_guard<std::mutex> lock(g_scriptMutex);
  g_scripts.clear();
}

}  // namespace corvexa::platform
