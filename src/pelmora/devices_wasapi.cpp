// The audio endpoints, for a host that lets its user choose them: render endpoints as sinks
// (their loopback is the system sound), capture endpoints as sources, each by the friendly name
// that the settings' sink and source keys take.
//
// The endpoints are read on a thread of its own, which owns its COM apartment: the caller's
// thread keeps whatever apartment it has, and a capture that runs is not touched. Everything is
// gathered first and handed to the host's callback on the caller's thread afterwards, so the
// callback may take its time and call anything.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: these need its types.
#include <mmdeviceapi.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pelmora.h"
#include "report.h"
#include "wasapi_endpoint.h"

namespace pelmora {
namespace {

struct Device {
  int32_t nKind = 0;
  std::string name, description;
  bool bDefault = false;
};

// The id of the default console endpoint of one direction; empty when there is none.
std::string DefaultId(IMMDeviceEnumerator* pEnumerator, EDataFlow flow) {
  IMMDevice* pDefault = nullptr;
  if (FAILED(pEnumerator->GetDefaultAudioEndpoint(flow, eConsole, &pDefault))) return {};
  std::string id = EndpointId(pDefault);
  Release(pDefault);
  return id;
}

// Appends the active endpoints of one direction in the system's order; false with a line on
// standard error when they cannot be listed.
bool AddEndpoints(IMMDeviceEnumerator* pEnumerator, EDataFlow flow, std::vector<Device>* pDevices) {
  const char* szKind = flow == eRender ? "render" : "capture";
  IMMDeviceCollection* pCollection = nullptr;
  HRESULT hr = pEnumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &pCollection);
  UINT nCount = 0;
  if (SUCCEEDED(hr)) hr = pCollection->GetCount(&nCount);
  if (FAILED(hr)) {
    Report("cannot list the %s endpoints (0x%08lx)", szKind, static_cast<unsigned long>(hr));
    Release(pCollection);
    return false;
  }
  const std::string defaultId = DefaultId(pEnumerator, flow);
  for (UINT i = 0; i < nCount; ++i) {
    IMMDevice* pDevice = nullptr;
    if (FAILED(pCollection->Item(i, &pDevice))) continue;
    Device device;
    device.nKind = flow == eRender ? PMC_DEVICE_SINK : PMC_DEVICE_SOURCE;
    const std::string id = EndpointId(pDevice);
    device.name = EndpointText(pDevice, kFriendlyName);
    // An endpoint without a friendly name is still reachable by its id.
    if (device.name.empty()) device.name = id;
    device.description = EndpointText(pDevice, kDeviceDescription);
    // Wine describes an endpoint by its name again: said once is enough.
    if (device.description == device.name) device.description.clear();
    device.bDefault = !id.empty() && id == defaultId;
    Release(pDevice);
    if (!device.name.empty()) pDevices->push_back(std::move(device));
  }
  Release(pCollection);
  return true;
}

// Runs on the listing's own thread.
bool ReadEndpoints(std::vector<Device>* pDevices) {
  const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hrCom)) {
    Report("COM does not start (0x%08lx)", static_cast<unsigned long>(hrCom));
    return false;
  }
  IMMDeviceEnumerator* pEnumerator = nullptr;
  const HRESULT hr =
      CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                       __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&pEnumerator));
  bool bListed = false;
  if (FAILED(hr)) {
    Report("the Windows audio endpoints cannot be listed (0x%08lx)",
           static_cast<unsigned long>(hr));
  } else {
    bListed = AddEndpoints(pEnumerator, eRender, pDevices) &&
              AddEndpoints(pEnumerator, eCapture, pDevices);
  }
  Release(pEnumerator);
  CoUninitialize();
  return bListed;
}

}  // namespace
}  // namespace pelmora

extern "C" PELMORA_API int32_t pmcListDevices(PelmoraDeviceCallback pCallback, void* pContext) {
  if (pCallback == nullptr) {
    pelmora::Report("pmcListDevices needs a callback");
    return 0;
  }
  std::vector<pelmora::Device> devices;
  bool bListed = false;
  std::thread reader([&] { bListed = pelmora::ReadEndpoints(&devices); });
  reader.join();
  if (!bListed) return 0;
  for (const pelmora::Device& device : devices) {
    PelmoraDevice described{};
    described.nKind = device.nKind;
    described.szName = device.name.c_str();
    described.szDescription = device.description.c_str();
    described.bDefault = device.bDefault ? 1 : 0;
    // A loopback of a render endpoint is no endpoint of its own: no source is a monitor here.
    described.bMonitor = 0;
    pCallback(&described, pContext);
  }
  return 1;
}
