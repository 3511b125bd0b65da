// pmcEnableVistaStereo over registry stores of capture endpoints and an audio service.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvexa.h"
#include "doubles/journal.h"
#include "store_fixture.h"
#include "system/platform.h"
#include "system/service.h"
#include "system/stereo_mix.h"

namespace stereomix {
namespace {

using namespace corvexa::platform;
namespace fs = std::filesystem;

constexpr char kAudioService[] = "AudioSrv";

struct Endpoint {
  const char* szName;
  const char* szBefore;        // "DeviceState" as stored; null: the endpoint has none
  const char* szAfter;         // what it holds afterwards; null: still none
  bool bWriteBlocked = false;  // the value cannot be replaced
};

struct EnablerCase {
  const char* szName;
  std::vector<Endpoint> endpoints;  // in the order the walk visits them
  bool bRestart;                    // the service is stopped and started again, once
};

// An endpoint counts as marked when its state holds both 0x10000000 and 0x00000001; it is then
// expected to lose its top four bits, so f000ffff becomes 0000ffff. A state such as e0000001 or
// 10000002 has just one of the two bits and stays. Where a step fails, the endpoints listed after
// it are still marked in szAfter, which shows that the walk stopped there. The restart follows
// from having met a marked endpoint, even when its write failed.
const EnablerCase kEnablerCases[] = {
    {"NoEndpointCarriesBothBits",
     {{"{0.0.1.00000000}.{01}", "dword:00000001", "dword:00000001"},
      {"{0.0.1.00000000}.{02}", "dword:10000000", "dword:10000000"},
      {"{0.0.1.00000000}.{03}", "dword:10000004", "dword:10000004"},
      {"{0.0.1.00000000}.{04}", "dword:e0000001", "dword:e0000001"},
      {"{0.0.1.00000000}.{05}", "dword:00000000", "dword:00000000"}},
     false},
    {"TwoMarkedOneNot",
     {{"{0.0.1.00000000}.{01}", "dword:10000001", "dword:00000001"},
      {"{0.0.1.00000000}.{02}", "dword:10000001", "dword:00000001"},
      {"{0.0.1.00000000}.{03}", "dword:10000004", "dword:10000004"}},
     true},
    {"TopFourBitsClearedTheRestKept",
     {{"{0.0.1.00000000}.{01}", "dword:10000003", "dword:00000003"},
      {"{0.0.1.00000000}.{02}", "dword:10000002", "dword:10000002"},
      {"{0.0.1.00000000}.{03}", "dword:f000ffff", "dword:0000ffff"},
      {"{0.0.1.00000000}.{04}", "dword:1fffffff", "dword:0fffffff"}},
     true},
    {"EndpointWithoutDeviceStateEndsTheWalk",
     {{"{0.0.1.00000000}.{01}", "dword:10000001", "dword:00000001"},
      {"{0.0.1.00000000}.{02}", nullptr, nullptr},
      {"{0.0.1.00000000}.{03}", "dword:10000001", "dword:10000001"}},
     true},
    {"DeviceStateLongerThanFourBytesEndsTheWalk",
     {{"{0.0.1.00000000}.{01}", "sz:disabled", "sz:disabled"},
      {"{0.0.1.00000000}.{02}", "dword:10000001", "dword:10000001"}},
     false},
    {"FailedWriteEndsTheWalkAndStillRestarts",
     {{"{0.0.1.00000000}.{01}", "dword:10000001", "dword:10000001", true},
      {"{0.0.1.00000000}.{02}", "dword:10000001", "dword:10000001"}},
     true},
    {"NoEndpoints", {}, false},
};

std::string EndpointKey(const Endpoint& endpoint) {
  return std::string(kCaptureKey) + "\\" + endpoint.szName;
}

class EnablerTest : public StoreTest {
 protected:
  // Lays the endpoints out in the store as folders with value files. It has to run before
  // OpenToEveryone and MakeReadOnly, which work on folders that already exist.
  void AddEndpoints(const std::vector<Endpoint>& endpoints) {
    // Creates the capture key even for an empty list, so that the case without endpoints differs
    // from a store that lacks the key, where the result is 0.
    Key(kCaptureKey);
    for (const Endpoint& endpoint : endpoints) {
      const std::string key = EndpointKey(endpoint);
      // This value also creates the endpoint's key, so an endpoint with a null szBefore is still
      // there to be visited.
      Write(key, "FriendlyName", "sz:Stereo Mix");
      if (endpoint.szBefore != nullptr) Write(key, "DeviceState", endpoint.szBefore);
      // The store writes a new value beside the old one first; a folder in that place (left
      // there by someone else) makes the write fail after the key opened for writing.
      if (endpoint.bWriteBlocked) fs::create_directory(Key(key) / ".tmp.DeviceState");
    }
  }

  void ExpectEndpoints(const std::vector<Endpoint>& endpoints) {
    for (const Endpoint& endpoint : endpoints) {
      // The values are read back from disk, so changes made by a forked child are seen here too.
      const std::optional<std::string> after = Read(EndpointKey(endpoint), "DeviceState");
      if (endpoint.szAfter == nullptr) {
        EXPECT_FALSE(after.has_value()) << endpoint.szName;
      } else {
        EXPECT_EQ(after, endpoint.szAfter) << endpoint.szName;
      }
    }
  }

  // A count that was never written reads as 0, so ExpectRestarts(0) also holds for a service no
  // one has touched. The state must be running in either case, which catches a stop without a
  // start.
  void ExpectRestarts(uint32_t nRestarts) {
    EXPECT_EQ(ServiceValue(kAudioService, "StopCount"), nRestarts);
    EXPECT_EQ(ServiceValue(kAudioService, "StartCount"), nRestarts);
    EXPECT_EQ(ServiceValue(kAudioService, "State"), kServiceRunning);
  }
};

class EnablerStoreTest : public EnablerTest, public ::testing::WithParamInterface<EnablerCase> {};

TEST_P(EnablerStoreTest, ReenablesMarkedEndpointsUntilAStepFails) {
  const EnablerCase& store = GetParam();
  AddEndpoints(store.endpoints);
  AddService(kAudioService, kServiceRunning);

  // The result is 1 in each of these cases, including those where the walk ends early; what went
  // wrong shows only in the endpoints and the restart counts.
  EXPECT_EQ(pmcEnableVistaStereo(), 1);

  ExpectEndpoints(store.endpoints);
  ExpectRestarts(store.bRestart ? 1 : 0);
  // SetUp resets the journal, so a trace found here would come from this test.
  EXPECT_EQ(doubles::Traces(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stores, EnablerStoreTest, ::testing::ValuesIn(kEnablerCases),
                         [](const auto& test) { return std::string(test.param.szName); });

// The marked endpoint lies under Render, and the capture key is never created. The call must give
// 0, leave the Render value as it was and not touch the service.
TEST_F(EnablerTest, WithoutTheEndpointKeyTheResultIsZero) {
  Write("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\{01}",
        "DeviceState", "dword:10000001");
  AddService(kAudioService, kServiceRunning);

  EXPECT_EQ(pmcEnableVistaStereo(), 0);

  EXPECT_EQ(Read("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\{01}",
                 "DeviceState"),
            "dword:10000001");
  ExpectRestarts(0);
}

TEST_F(EnablerTest, KeyNamesMatchInAnyCase) {
  Write("software\\MICROSOFT\\windows\\currentversion\\mmdevices\\AUDIO\\capture\\{01}",
        "DeviceState", "dword:10000001");
  AddService("audiosrv", kServiceRunning);

  EXPECT_EQ(pmcEnableVistaStereo(), 1);

  // Read must use the same spelling as Write. Key turns the path into folder names letter for
  // letter, so on a file system that tells case apart another spelling would make a second, empty
  // key.
  EXPECT_EQ(Read("software\\MICROSOFT\\windows\\currentversion\\mmdevices\\AUDIO\\capture\\{01}",
                 "DeviceState"),
            "dword:00000001");
  EXPECT_EQ(ServiceValue("audiosrv", "StopCount"), 1U);
  EXPECT_EQ(ServiceValue("audiosrv", "StartCount"), 1U);
}

TEST_F(EnablerTest, AMissingServiceYieldsItsErrorAndTheResultIsStillOne) {
  const std::vector<Endpoint> endpoints = {
      {"{0.0.1.00000000}.{01}", "dword:10000001", "dword:00000001"}};
  AddEndpoints(endpoints);
  // Creates the service database without the service in it. Without this line the two calls at the
  // end would meet a missing database, which is a different error.
  Key(kServicesKey);

  EXPECT_EQ(pmcEnableVistaStereo(), 1);

  ExpectEndpoints(endpoints);
  // The enabler's result does not show the service error, so the two calls are made directly to
  // prove that this store does produce it.
  EXPECT_EQ(StopServiceByName(kAudioService), kErrorServiceDoesNotExist);
  EXPECT_EQ(StartServiceByName(kAudioService), kErrorServiceDoesNotExist);
}

TEST_F(EnablerTest, AServiceThatNeverStartsDoesNotHoldTheCallerPastTheBound) {
  AddEndpoints({{"{0.0.1.00000000}.{01}", "dword:10000001", "dword:00000001"}});
  AddService(kAudioService, kServiceRunning);
  ServiceScriptForTesting script;
  // The service accepts the start but stays in start pending at each query, so the wait can end
  // only through the bound set below. TearDown puts the default bound back.
  script.nStartPendingQueries = ServiceScriptForTesting::kForever;
  SetServiceScriptForTesting(kAudioService, &script);
  SetServiceWaitBoundMs(300);

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pmcEnableVistaStereo(), 1);
  // Far above the 300 ms bound on purpose, so that a slow machine does not fail the test while a
  // wait without end still would.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));

  EXPECT_EQ(ServiceValue(kAudioService, "State"), kServiceStartPending);
  EXPECT_EQ(ServiceValue(kAudioService, "StartCount"), 1U);
}

// ---- Rights ----

// The endpoint key is readable, so a refusal can only come from the missing write right.
int EnableIfReadable() {
  RegKey* pKey = nullptr;
  // 100 differs from the 0 and 1 the tests expect and from kCouldNotDropRoot (101), so the exit
  // code of the child tells a store that cannot be read from a refused write.
  if (RegOpenKey(kCaptureKey, kRegAccessRead, &pKey) != kErrorSuccess) return 100;
  RegCloseKey(pKey);
  return pmcEnableVistaStereo();
}

TEST_F(EnablerTest, EndpointKeyWithoutWriteRightsGivesZeroAndChangesNothing) {
  const std::vector<Endpoint> endpoints = {
      {"{0.0.1.00000000}.{01}", "dword:10000001", "dword:10000001"},
      {"{0.0.1.00000000}.{02}", "dword:10000003", "dword:10000003"}};
  AddEndpoints(endpoints);
  AddService(kAudioService, kServiceRunning);
  // Everything but the endpoint key itself stays writable, so nothing may be written at all.
  OpenToEveryone();
  // Must come after OpenToEveryone, which would give the write bits back. The endpoint folders
  // below keep theirs, because only this one folder changes.
  MakeReadOnly(kCaptureKey);

  EXPECT_EQ(RunWithoutRootRights(&EnableIfReadable), 0) << "100: the store was not readable";

  ExpectEndpoints(endpoints);
  ExpectRestarts(0);
}

TEST_F(EnablerTest, EndpointWithoutWriteRightsEndsTheWalk) {
  // The second endpoint needs no change, yet it must open for writing before it is read.
  const std::vector<Endpoint> endpoints = {
      {"{0.0.1.00000000}.{01}", "dword:10000001", "dword:00000001"},
      {"{0.0.1.00000000}.{02}", "dword:00000001", "dword:00000001"},
      {"{0.0.1.00000000}.{03}", "dword:10000001", "dword:10000001"}};
  AddEndpoints(endpoints);
  AddService(kAudioService, kServiceRunning);
  OpenToEveryone();
  // The first endpoint can still be changed, the walk ends at this one, and the third keeps its
  // mark although its own key is writable.
  MakeReadOnly(EndpointKey(endpoints[1]));

  EXPECT_EQ(RunWithoutRootRights(&EnableIfReadable), 1) << "100: the store was not readable";

  ExpectEndpoints(endpoints);
  // One endpoint was changed before the walk ended, so the service is still restarted once and the
  // result above is 1.
  ExpectRestarts(1);
}

}  // namespace
}  // namespace stereomix
