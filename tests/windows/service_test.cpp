// Service control and the stereo-mix enabler's restart against Wine's service control manager,
// with the stand-in audio service (audiosrv_standin.exe) installed as "AudioSrv": the answers to
// stop and start requests, the waits through pending states and their bound, and a restart of
// the service exactly when the enabler changed an endpoint.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "corvexa.h"
#include "registry_values.h"
#include "system/service.h"
#include "system/stereo_mix.h"

namespace {

namespace platform = corvexa::platform;

constexpr const char* kServiceName = "AudioSrv";
constexpr const char* kStateKey = "SOFTWARE\\CorvexaTest\\AudioSrv";
constexpr const char* kCaptureKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";

std::string StandInPath() {
  char path[MAX_PATH];
  const DWORD nLength = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, nLength);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + "audiosrv_standin.exe";
}

class StandInServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kStateKey);
    m_hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_hManager, nullptr) << GetLastError();
    // A stand-in left over by an interrupted run goes first.
    if (SC_HANDLE hOld = OpenServiceA(m_hManager, kServiceName, SERVICE_ALL_ACCESS)) {
      m_hService = hOld;
      StopAndWait();
      DeleteService(hOld);
      CloseServiceHandle(hOld);
      m_hService = nullptr;
    }
    const std::string binary = "\"" + StandInPath() + "\"";
    m_hService =
        CreateServiceA(m_hManager, kServiceName, "Stand-in audio service", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(m_hService, nullptr) << GetLastError();
  }
  void TearDown() override {
    platform::SetServiceWaitBoundMs(platform::kServiceWaitBoundDefaultMs);
    if (m_hService != nullptr) {
      StopAndWait();
      DeleteService(m_hService);
      CloseServiceHandle(m_hService);
    }
    if (m_hManager != nullptr) CloseServiceHandle(m_hManager);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kStateKey);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kCaptureKey);
  }

  DWORD State() {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(m_hService, &status)) return 0;
    return status.dwCurrentState;
  }
  // Waits, at most ten seconds, until the service is in nState.
  bool WaitFor(DWORD nState) {
    const ULONGLONG nStart = GetTickCount64();
    while (State() != nState) {
      if (GetTickCount64() - nStart > 10000) return false;
      Sleep(20);
    }
    return true;
  }
  void StartAndWait() {
    ASSERT_TRUE(StartServiceA(m_hService, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor(SERVICE_RUNNING));
  }
  void StopAndWait() {
    if (State() == SERVICE_START_PENDING) WaitFor(SERVICE_RUNNING);  // it takes no stop yet
    if (State() == SERVICE_STOPPED) return;
    SERVICE_STATUS status = {};
    ControlService(m_hService, SERVICE_CONTROL_STOP, &status);
    WaitFor(SERVICE_STOPPED);
  }
  // A count the stand-in never wrote is 0.
  static int64_t Starts() { return std::max<int64_t>(0, GetDword(kStateKey, "Starts")); }
  static int64_t Stops() { return std::max<int64_t>(0, GetDword(kStateKey, "Stops")); }

  SC_HANDLE m_hManager = nullptr;
  SC_HANDLE m_hService = nullptr;
};

enum class Request { kStop, kStart };
struct ServiceCase {
  const char* szName;
  bool bRunningBefore;
  DWORD nPendingMs;  // how long the stand-in stays pending after the request
  uint32_t nBoundMs;
  Request request;
  uint32_t nExpected;
  DWORD nStateAfter;  // once the service settled
};

TEST_F(StandInServiceTest, RequestsAnswerAsTheServiceManagerDoes) {
  const ServiceCase cases[] = {
      {"stop", true, 0, 30000, Request::kStop, 0, SERVICE_STOPPED},
      {"stop through a pending stop", true, 400, 30000, Request::kStop, 0, SERVICE_STOPPED},
      {"a stop that outlasts the bound", true, 3000, 300, Request::kStop,
       platform::kErrorServiceRequestTimeout, SERVICE_STOPPED},
      {"stop a stopped service", false, 0, 30000, Request::kStop, platform::kErrorServiceNotActive,
       SERVICE_STOPPED},
      {"start", false, 0, 30000, Request::kStart, 0, SERVICE_RUNNING},
      {"start through a pending start", false, 400, 30000, Request::kStart, 0, SERVICE_RUNNING},
      {"a start that outlasts the bound", false, 3000, 300, Request::kStart,
       platform::kErrorServiceRequestTimeout, SERVICE_RUNNING},
      {"start a running service", true, 0, 30000, Request::kStart,
       platform::kErrorServiceAlreadyRunning, SERVICE_RUNNING},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SetDword(kStateKey, "StartPendingMs", 0);
    SetDword(kStateKey, "StopPendingMs", 0);
    if (c.bRunningBefore) StartAndWait();
    const char* szPending = c.request == Request::kStop ? "StopPendingMs" : "StartPendingMs";
    SetDword(kStateKey, szPending, c.nPendingMs);
    platform::SetServiceWaitBoundMs(c.nBoundMs);
    const uint32_t nResult = c.request == Request::kStop ? StopServiceByName(kServiceName)
                                                         : StartServiceByName(kServiceName);
    EXPECT_EQ(nResult, c.nExpected);
    EXPECT_TRUE(WaitFor(c.nStateAfter)) << "state " << State();
    StopAndWait();
    ASSERT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
  }
}

TEST_F(StandInServiceTest, AServiceTheMachineLacksAnswers1060) {
  EXPECT_EQ(StopServiceByName("CorvexaNoSuchService"), platform::kErrorServiceDoesNotExist);
  EXPECT_EQ(StartServiceByName("CorvexaNoSuchService"), platform::kErrorServiceDoesNotExist);
}

// The enabler restarts the service only when it re-enabled an endpoint; a service that was not
// running refuses the stop and is started all the same.
struct RestartCase {
  const char* szName;
  DWORD nDeviceState;
  bool bRunningBefore;
  int64_t nStops;   // stop requests the service received
  int64_t nStarts;  // starts, the one before the call included
};

TEST_F(StandInServiceTest, TheEnablerRestartsTheServiceWhenItChangedAnEndpoint) {
  const RestartCase cases[] = {
      {"an endpoint re-enabled", 0x10000001, true, 1, 2},
      {"nothing to re-enable", 0x00000001, true, 0, 1},
      {"re-enabled while the service was stopped", 0x10000001, false, 0, 1},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.szName);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kStateKey);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kCaptureKey);
    SetDword((std::string(kCaptureKey) + "\\{a}").c_str(), "DeviceState", c.nDeviceState);
    if (c.bRunningBefore) StartAndWait();
    EXPECT_EQ(pmcEnableVistaStereo(), 1);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(Stops(), c.nStops);
    EXPECT_EQ(Starts(), c.nStarts);
    StopAndWait();
  }
}

}  // namespace
