// StopServiceByName and StartServiceByName over services kept in the registry store.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "store_fixture.h"
#include "system/platform.h"
#include "system/service.h"
#include "system/stereo_mix.h"

namespace stereomix {
namespace {

using namespace corvexa::platform;
using Operation = uint32_t (*)(const char*);

constexpr char kService[] = "AudioSrv";

// Lets a table row build its script in place: the lambda sets the fields that matter and the
// others keep their defaults. It takes a plain function pointer, so the lambda cannot capture
// anything.
ServiceScriptForTesting Script(void (*pEdit)(ServiceScriptForTesting&)) {
  ServiceScriptForTesting script;
  pEdit(script);
  return script;
}

// Says how much of the store exists. A missing service and a missing database lead to different
// errors, so they need separate layouts.
enum class Store { kWithService, kWithoutService, kWithoutDatabase };

// One call and what it must leave behind. nStateAfter and nRequests are checked only for
// kWithService; in the other rows their zeros are fillers.
struct ServiceCase {
  const char* szName;
  Operation pOperation;
  uint32_t nStateBefore;
  std::optional<ServiceScriptForTesting> script;
  uint32_t nResult;
  uint32_t nStateAfter;
  uint32_t nRequests;  // requests the service accepted, as its key counts them
  Store store = Store::kWithService;
  const char* szCalled = kService;  // the name the operation is given
};

// nRequests separates a refusal from a request that went wrong later. A service in the wrong
// state, a scripted error or a bad name leaves it at 0, while a request that was accepted but
// ended in another state gives a timeout error and still counts 1.
const ServiceCase kServiceCases[] = {
    {"StopRunning", &StopServiceByName, kServiceRunning, std::nullopt, kErrorSuccess,
     kServiceStopped, 1},
    {"StopMatchesTheNameInAnyCase", &StopServiceByName, kServiceRunning, std::nullopt,
     kErrorSuccess, kServiceStopped, 1, Store::kWithService, "AUDIOSRV"},
    {"StopWaitsOutStopPending", &StopServiceByName, kServiceRunning,
     Script([](ServiceScriptForTesting& s) { s.nStopPendingQueries = 3; }), kErrorSuccess,
     kServiceStopped, 1},
    {"StopStopped", &StopServiceByName, kServiceStopped, std::nullopt, kErrorServiceNotActive,
     kServiceStopped, 0},
    {"StopWhileStartPending", &StopServiceByName, kServiceStartPending, std::nullopt,
     kErrorServiceCannotAcceptControl, kServiceStartPending, 0},
    {"StopRefused", &StopServiceByName, kServiceRunning,
     Script([](ServiceScriptForTesting& s) { s.nStopError = kErrorDependentServicesRunning; }),
     kErrorDependentServicesRunning, kServiceRunning, 0},
    {"StopThatEndsRunningIsNoSuccess", &StopServiceByName, kServiceRunning,
     Script([](ServiceScriptForTesting& s) {
       // After two pending queries the service is running again. The stop was accepted, so it
       // counts, but the call must not report success.
       s.nStopPendingQueries = 2;
       s.nStateAfterStop = kServiceRunning;
     }),
     kErrorServiceRequestTimeout, kServiceRunning, 1},
    {"StopMissing", &StopServiceByName, 0, std::nullopt, kErrorServiceDoesNotExist, 0, 0,
     Store::kWithoutService},
    {"StopWithoutServiceDatabase", &StopServiceByName, 0, std::nullopt, kErrorDatabaseDoesNotExist,
     0, 0, Store::kWithoutDatabase},
    {"StopNameWithSeparator", &StopServiceByName, kServiceRunning, std::nullopt, kErrorInvalidName,
     kServiceRunning, 0, Store::kWithService, "..\\Services\\AudioSrv"},
    {"StartStopped", &StartServiceByName, kServiceStopped, std::nullopt, kErrorSuccess,
     kServiceRunning, 1},
    {"StartWaitsOutStartPending", &StartServiceByName, kServiceStopped,
     Script([](ServiceScriptForTesting& s) { s.nStartPendingQueries = 3; }), kErrorSuccess,
     kServiceRunning, 1},
    {"StartRunning", &StartServiceByName, kServiceRunning, std::nullopt,
     kErrorServiceAlreadyRunning, kServiceRunning, 0},
    {"StartWhileStopPending", &StartServiceByName, kServiceStopPending, std::nullopt,
     kErrorServiceCannotAcceptControl, kServiceStopPending, 0},
    {"StartRefused", &StartServiceByName, kServiceStopped,
     Script([](ServiceScriptForTesting& s) { s.nStartError = kErrorServiceDisabled; }),
     kErrorServiceDisabled, kServiceStopped, 0},
    {"StartThatEndsStopped", &StartServiceByName, kServiceStopped,
     Script([](ServiceScriptForTesting& s) {
       // The mirror case for a start: one pending query, then the service is stopped again.
       s.nStartPendingQueries = 1;
       s.nStateAfterStart = kServiceStopped;
     }),
     kErrorServiceRequestTimeout, kServiceStopped, 1},
    {"StartMissing", &StartServiceByName, 0, std::nullopt, kErrorServiceDoesNotExist, 0, 0,
     Store::kWithoutService},
    {"StartNull", &StartServiceByName, kServiceStopped, std::nullopt, kErrorInvalidParameter,
     kServiceStopped, 0, Store::kWithService, nullptr},
};

class ServiceTest : public StoreTest {
 protected:
  // Adds both counters, so a request of the wrong kind would show up as well. A counter that is
  // not in the store reads as 0.
  uint32_t Requests() {
    return ServiceValue(kService, "StopCount") + ServiceValue(kService, "StartCount");
  }
};

class ServiceCaseTest : public ServiceTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceCaseTest, EndsWithTheServiceInItsStateOrAnError) {
  const ServiceCase& c = GetParam();
  // Needed for kWithoutService, where the database must exist even though AudioSrv does not.
  if (c.store != Store::kWithoutDatabase) Key(kServicesKey);
  if (c.store == Store::kWithService) AddService(kService, c.nStateBefore);
  AddService("Other", kServiceRunning);  // a service beside it that nothing touches
  if (c.store == Store::kWithoutDatabase) {
    // Has to follow the AddService calls, because writing a service creates the database folder
    // again. Key creates the folder too, but it returns before the removal starts.
    std::filesystem::remove_all(Key(kServicesKey));
  }
  if (c.script) SetServiceScriptForTesting(kService, &*c.script);

  // szCalled may differ from kService in case, hold a path or be null, while the checks below keep
  // looking at the service under its real name.
  EXPECT_EQ(c.pOperation(c.szCalled), c.nResult);

  if (c.store == Store::kWithService) {
    EXPECT_EQ(ServiceValue(kService, "State"), c.nStateAfter);
    EXPECT_EQ(Requests(), c.nRequests);
  }
  // Skipped without a database: Other was removed along with it, so its state would read as 0.
  if (c.store != Store::kWithoutDatabase) {
    EXPECT_EQ(ServiceValue("Other", "State"), kServiceRunning);
    EXPECT_EQ(ServiceValue("Other", "StopCount"), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Services, ServiceCaseTest, ::testing::ValuesIn(kServiceCases),
                         [](const auto& test) { return std::string(test.param.szName); });

// ---- The wait bound ----

struct PendingCase {
  const char* szName;
  Operation pOperation;
  uint32_t nStateBefore;
  // The state the service is left in when the wait gives up; the timeout does not put the earlier
  // state back.
  uint32_t nPendingState;
};

// Each service starts in the state from which its operation is accepted, so the call gets as far
// as waiting instead of failing at once.
const PendingCase kPendingCases[] = {
    {"StopPendingForever", &StopServiceByName, kServiceRunning, kServiceStopPending},
    {"StartPendingForever", &StartServiceByName, kServiceStopped, kServiceStartPending},
};

class PendingTest : public ServiceTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(PendingTest, TimesOutWithinTheBound) {
  const PendingCase& c = GetParam();
  AddService(kService, c.nStateBefore);
  ServiceScriptForTesting script;
  // Both directions are set to pend forever, so one test body serves the stop and the start; each
  // row uses the one that fits its operation.
  script.nStopPendingQueries = ServiceScriptForTesting::kForever;
  script.nStartPendingQueries = ServiceScriptForTesting::kForever;
  SetServiceScriptForTesting(kService, &script);
  constexpr auto kBound = std::chrono::milliseconds(300);
  SetServiceWaitBoundMs(static_cast<uint32_t>(kBound.count()));

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(c.pOperation(kService), kErrorServiceRequestTimeout);
  const auto elapsed = std::chrono::steady_clock::now() - begin;

  // The lower limit proves that the error comes from waiting and not from an early refusal. The
  // upper one is loose, to leave room for a slow machine.
  EXPECT_GE(elapsed, kBound);  // it did wait for the service
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(ServiceValue(kService, "State"), c.nPendingState);
}

INSTANTIATE_TEST_SUITE_P(Services, PendingTest, ::testing::ValuesIn(kPendingCases),
                         [](const auto& test) { return std::string(test.param.szName); });

// ---- Rights ----

TEST_F(ServiceTest, WithoutWriteRightsTheServiceCannotBeControlled) {
  // Locks one folder per pass, first the whole database and then the service's own key. Either one
  // alone must be enough to deny control.
  for (const std::string& key : {std::string(kServicesKey), ServiceKey(kService)}) {
    SCOPED_TRACE(key);
    // Writes the running state again in each pass, so the second does not depend on what the first
    // left.
    AddService(kService, kServiceRunning);
    OpenToEveryone();
    MakeReadOnly(key);

    // The error code travels as the child's exit code, which keeps only the low eight bits, so
    // this way of checking works for codes below 256.
    EXPECT_EQ(RunWithoutRootRights([] { return static_cast<int>(StopServiceByName(kService)); }),
              static_cast<int>(kErrorAccessDenied));

    // State and counters live in files, so the parent can see here whether the child changed them.
    EXPECT_EQ(ServiceValue(kService, "State"), kServiceRunning);
    EXPECT_EQ(Requests(), 0U);
    // Gives the write bits back before the next pass writes to the store and locks the other key.
    OpenToEveryone();
  }
}

}  // namespace
}  // namespace stereomix
