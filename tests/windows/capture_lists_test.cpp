// The capture library's lists on WASAPI, with or without the sound server behind Wine's audio
// driver: the device list leaves the caller's COM apartment as it was, and the application list
// says that it has nothing to offer here.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first.
#include <gtest/gtest.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "pelmora.h"

namespace {

struct Listed {
  int32_t nKind;
  std::string name;
  bool bDefault;
};

void AddDevice(const PelmoraDevice* pDevice, void* pContext) {
  static_cast<std::vector<Listed>*>(pContext)->push_back(
      {pDevice->nKind, pDevice->szName, pDevice->bDefault != 0});
}

TEST(DeviceListTest, ACallerInASingleThreadedApartmentKeepsIt) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  std::vector<Listed> devices;
  EXPECT_EQ(pmcListDevices(&AddDevice, &devices), 1);
  // Joining the same apartment again answers S_FALSE; a call that had changed it would make
  // this RPC_E_CHANGED_MODE.
  const HRESULT hrAgain = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_EQ(hrAgain, S_FALSE);
  if (SUCCEEDED(hrAgain)) CoUninitialize();
  CoUninitialize();
  // The sinks first, then the sources, each named, and at most one default of each.
  int nDefaults[3] = {};
  bool bSource = false;
  for (const Listed& device : devices) {
    SCOPED_TRACE(device.name);
    ASSERT_TRUE(device.nKind == PMC_DEVICE_SINK || device.nKind == PMC_DEVICE_SOURCE);
    EXPECT_FALSE(device.name.empty());
    if (device.nKind == PMC_DEVICE_SOURCE) bSource = true;
    EXPECT_FALSE(bSource && device.nKind == PMC_DEVICE_SINK) << "a sink after the sources";
    if (device.bDefault) ++nDefaults[device.nKind];
  }
  EXPECT_LE(nDefaults[PMC_DEVICE_SINK], 1);
  EXPECT_LE(nDefaults[PMC_DEVICE_SOURCE], 1);
}

TEST(DeviceListTest, WithoutACallbackItFailsAndSaysWhy) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(pmcListDevices(nullptr, nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("needs a callback"), std::string::npos);
}

TEST(AppListTest, FailsSayingThatWasapiRecordsNoSingleApplication) {
  int nCalls = 0;
  testing::internal::CaptureStderr();
  const int32_t nResult = pmcListApps(
      [](const PelmoraApp*, void* pContext) { ++*static_cast<int*>(pContext); }, &nCalls);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nResult, 0);
  EXPECT_EQ(nCalls, 0);
  EXPECT_NE(said.find("not available with WASAPI"), std::string::npos) << said;
}

}  // namespace
