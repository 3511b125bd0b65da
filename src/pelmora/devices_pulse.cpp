// The sound server's sinks and sources, for a host that lets its user choose them.
//
// Everything the server says is gathered first and handed to the host's callback after the
// connection is closed, so the callback may take its time and call anything.
#include <cstdio>
#include <string>
#include <vector>

#include "pelmora.h"
#include "pulse_query.h"
#include "report.h"

namespace {

// One sink or source, copied into owned strings because the server's info structs are valid only
// while their callback runs.
struct Device {
  int32_t nKind = 0;
  std::string name, description;
  bool bMonitor = false;
};

struct Listing : pelmora::PulseQuery {
  std::string defaultSink, defaultSource;
  std::vector<Device> devices;

  void Add(int32_t nKind, const char* szName, const char* szDescription, bool bMonitor) {
    // A std::string cannot be built from a null pointer, so an entry without a name is dropped,
    // while a missing description becomes empty text.
    if (szName == nullptr) return;
    devices.push_back({nKind, szName, szDescription != nullptr ? szDescription : "", bMonitor});
  }

  static void OnSink(pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
    // The requests pass a PulseQuery pointer as user data, so the void pointer goes back to that
    // type first and only then down to Listing.
    auto* pListing = static_cast<Listing*>(static_cast<PulseQuery*>(pUser));
    // This check comes before any use of pInfo, which is null in the call that ends a list.
    if (pListing->ListEnded(nEol)) return;
    pListing->Add(PMC_DEVICE_SINK, pInfo->name, pInfo->description, false);
  }

  static void OnSource(pa_context*, const pa_source_info* pInfo, int nEol, void* pUser) {
    auto* pListing = static_cast<Listing*>(static_cast<PulseQuery*>(pUser));
    if (pListing->ListEnded(nEol)) return;
    pListing->Add(PMC_DEVICE_SOURCE, pInfo->name, pInfo->description,
                  pInfo->monitor_of_sink != PA_INVALID_INDEX);
  }

  // Server info arrives in a single call with no end marker, so this reports Answered itself
  // instead of going through ListEnded; a null pInfo is passed on as true.
  static void OnServer(pa_context*, const pa_server_info* pInfo, void* pUser) {
    auto* pListing = static_cast<Listing*>(static_cast<PulseQuery*>(pUser));
    if (pInfo != nullptr) {
      if (pInfo->default_sink_name != nullptr) pListing->defaultSink = pInfo->default_sink_name;
      if (pInfo->default_source_name != nullptr)
        pListing->defaultSource = pInfo->default_source_name;
    }
    pListing->Answered(pInfo == nullptr);
  }

  bool Ask() {
    return PulseQuery::Ask("Pelmora device list", "its devices",
                           {[](pa_context* pContext, PulseQuery* pQuery) {
                              return pa_context_get_server_info(pContext, &OnServer, pQuery);
                            },
                            [](pa_context* pContext, PulseQuery* pQuery) {
                              return pa_context_get_sink_info_list(pContext, &OnSink, pQuery);
                            },
                            [](pa_context* pContext, PulseQuery* pQuery) {
                              return pa_context_get_source_info_list(pContext, &OnSource, pQuery);
                            }});
  }
};

}  // namespace

extern "C" PELMORA_API int32_t pmcListDevices(PelmoraDeviceCallback pCallback, void* pContext) {
  if (pCallback == nullptr) {
    pelmora::Report("pmcListDevices needs a callback");
    return 0;
  }
  Listing listing;
  if (!listing.Ask()) return 0;
  for (const Device& device : listing.devices) {
    // Defaults are matched by name within their own kind. With default sink "a" and default source
    // "a.monitor", both entries get bDefault 1, and the second also has bMonitor 1.
    const std::string& defaultName =
        device.nKind == PMC_DEVICE_SINK ? listing.defaultSink : listing.defaultSource;
    PelmoraDevice described{};
    described.nKind = device.nKind;
    // The pointers borrow from listing, which is destroyed on return, so a host must copy any text
    // it keeps.
    described.szName = device.name.c_str();
    described.szDescription = device.description.c_str();
    described.bDefault = device.name == defaultName ? 1 : 0;
    described.bMonitor = device.bMonitor ? 1 : 0;
    pCallback(&described, pContext);
  }
  // An empty list also answers 1, without a single callback.
  return 1;
}
