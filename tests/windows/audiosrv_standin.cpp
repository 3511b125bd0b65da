// A stand-in for the audio service, for the service tests under Wine, which has none: a real
// service of the service control manager, installed by the test as "AudioSrv". It counts its
// starts and stops under HKLM\SOFTWARE\CorvexaTest\AudioSrv ("Starts", "Stops") and stays
// start-pending and stop-pending for the milliseconds that "StartPendingMs" and
// "StopPendingMs" there hold when it is started or asked to stop.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

namespace {

constexpr const char* kServiceName = "AudioSrv";
constexpr const char* kStateKey = "SOFTWARE\\CorvexaTest\\AudioSrv";

SERVICE_STATUS_HANDLE g_hStatus = nullptr;
HANDLE g_hStop = nullptr;

DWORD ReadValue(const char* szName) {
  DWORD nValue = 0, nSize = sizeof(nValue);
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kStateKey, szName, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                   nullptr, &nValue, &nSize) != ERROR_SUCCESS) {
    return 0;
  }
  return nValue;
}

void Count(const char* szName) {
  HKEY hKey = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kStateKey, 0, nullptr, 0,
                      KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, &hKey,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD nValue = ReadValue(szName) + 1;
  RegSetValueExA(hKey, szName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&nValue),
                 sizeof(nValue));
  RegCloseKey(hKey);
}

void Report(DWORD nState, DWORD nWaitHintMs) {
  static DWORD nCheckPoint = 0;
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = nState;
  status.dwControlsAccepted = nState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  const bool bPending = nState == SERVICE_START_PENDING || nState == SERVICE_STOP_PENDING;
  status.dwCheckPoint = bPending ? ++nCheckPoint : 0;
  status.dwWaitHint = nWaitHintMs;
  SetServiceStatus(g_hStatus, &status);
}

DWORD WINAPI OnControl(DWORD nControl, DWORD, void*, void*) {
  if (nControl == SERVICE_CONTROL_STOP) {
    Count("Stops");
    const DWORD nPendingMs = ReadValue("StopPendingMs");
    Report(SERVICE_STOP_PENDING, nPendingMs + 1000);
    SetEvent(g_hStop);
    return NO_ERROR;
  }
  return nControl == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char**) {
  g_hStatus = RegisterServiceCtrlHandlerExA(kServiceName, &OnControl, nullptr);
  if (g_hStatus == nullptr) return;
  g_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Count("Starts");
  const DWORD nStartPendingMs = ReadValue("StartPendingMs");
  Report(SERVICE_START_PENDING, nStartPendingMs + 1000);
  Sleep(nStartPendingMs);
  Report(SERVICE_RUNNING, 0);
  WaitForSingleObject(g_hStop, INFINITE);
  Sleep(ReadValue("StopPendingMs"));
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
  char name[] = "AudioSrv";
  const SERVICE_TABLE_ENTRYA table[] = {{name, &ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
