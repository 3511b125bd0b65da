// The sound server's sinks and sources, for a host that lets its user choose them.
//
// A main loop of its own, run on the caller's thread: the listing never touches a capture that
// runs. Everything the server says is gathered first and handed to the host's callback after the
// connection is closed, so the callback may take its time and call anything.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pelmora.h"

namespace {

constexpr pa_usec_t kListTimeoutUs = 5'000'000;  // for the server to connect and answer

struct Device {
  int32_t nKind = 0;
  std::string name, description;
  bool bMonitor = false;
};

struct Listing {
  pa_context* pContext = nullptr;
  bool bTimedOut = false;
  int nPending = 0;  // requests not yet answered in full
  bool bFailed = false;
  std::string defaultSink, defaultSource;
  std::vector<Device> devices;
};

void Add(Listing* pListing, int32_t nKind, const char* szName, const char* szDescription,
         bool bMonitor) {
  if (szName == nullptr) return;
  pListing->devices.push_back(
      {nKind, szName, szDescription != nullptr ? szDescription : "", bMonitor});
}

void OnSink(pa_context*, const pa_sink_info* pInfo, int nEol, void* pUser) {
  auto* pListing = static_cast<Listing*>(pUser);
  if (nEol < 0) pListing->bFailed = true;
  if (nEol != 0) {
    --pListing->nPending;
    return;
  }
  Add(pListing, PMC_DEVICE_SINK, pInfo->name, pInfo->description, false);
}

void OnSource(pa_context*, const pa_source_info* pInfo, int nEol, void* pUser) {
  auto* pListing = static_cast<Listing*>(pUser);
  if (nEol < 0) pListing->bFailed = true;
  if (nEol != 0) {
    --pListing->nPending;
    return;
  }
  Add(pListing, PMC_DEVICE_SOURCE, pInfo->name, pInfo->description,
      pInfo->monitor_of_sink != PA_INVALID_INDEX);
}

void OnServer(pa_context*, const pa_server_info* pInfo, void* pUser) {
  auto* pListing = static_cast<Listing*>(pUser);
  if (pInfo == nullptr) {
    pListing->bFailed = true;
  } else {
    if (pInfo->default_sink_name != nullptr) pListing->defaultSink = pInfo->default_sink_name;
    if (pInfo->default_source_name != nullptr) pListing->defaultSource = pInfo->default_source_name;
  }
  --pListing->nPending;
}

void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* pUser) {
  static_cast<Listing*>(pUser)->bTimedOut = true;
}

// Runs the loop until done() holds; false on time-out or a failed connection.
template <typename Done>
bool Run(pa_mainloop* pLoop, const Listing& listing, Done done) {
  while (!done()) {
    if (listing.bTimedOut || !PA_CONTEXT_IS_GOOD(pa_context_get_state(listing.pContext)))
      return false;
    if (pa_mainloop_iterate(pLoop, 1, nullptr) < 0) return false;
  }
  return true;
}

// Asks the server; false with a line on standard error when it cannot be reached or answers not.
bool Ask(Listing* pListing) {
  pa_mainloop* pLoop = pa_mainloop_new();
  if (pLoop == nullptr) {
    std::fprintf(stderr, "pelmora: cannot create the PulseAudio main loop\n");
    return false;
  }
  pa_mainloop_api* pApi = pa_mainloop_get_api(pLoop);
  pListing->pContext = pa_context_new(pApi, "Pelmora device list");
  bool bAnswered = false;
  if (pListing->pContext == nullptr) {
    std::fprintf(stderr, "pelmora: cannot create a PulseAudio context\n");
  } else {
    pa_time_event* pTimer = pa_context_rttime_new(
        pListing->pContext, pa_rtclock_now() + kListTimeoutUs, &OnTimeout, pListing);
    // The server named by PULSE_SERVER or the client configuration; never a spawned one.
    const bool bReady =
        pa_context_connect(pListing->pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        Run(pLoop, *pListing,
            [&] { return pa_context_get_state(pListing->pContext) == PA_CONTEXT_READY; });
    if (!bReady) {
      std::fprintf(
          stderr, "pelmora: cannot reach the PulseAudio server: %s\n",
          pListing->bTimedOut ? "no answer" : pa_strerror(pa_context_errno(pListing->pContext)));
    } else {
      pa_operation* pOperations[] = {
          pa_context_get_server_info(pListing->pContext, &OnServer, pListing),
          pa_context_get_sink_info_list(pListing->pContext, &OnSink, pListing),
          pa_context_get_source_info_list(pListing->pContext, &OnSource, pListing)};
      bool bSent = true;
      for (pa_operation* pOperation : pOperations) {
        if (pOperation == nullptr) {
          bSent = false;
        } else {
          ++pListing->nPending;
        }
      }
      bAnswered = bSent && Run(pLoop, *pListing, [&] { return pListing->nPending == 0; }) &&
                  !pListing->bFailed;
      for (pa_operation* pOperation : pOperations) {
        if (pOperation == nullptr) continue;
        pa_operation_cancel(pOperation);
        pa_operation_unref(pOperation);
      }
      if (!bAnswered) {
        std::fprintf(
            stderr, "pelmora: the PulseAudio server did not list its devices: %s\n",
            pListing->bTimedOut ? "no answer" : pa_strerror(pa_context_errno(pListing->pContext)));
      }
    }
    if (pTimer != nullptr) pApi->time_free(pTimer);
    pa_context_disconnect(pListing->pContext);
    pa_context_unref(pListing->pContext);
    pListing->pContext = nullptr;
  }
  pa_mainloop_free(pLoop);
  return bAnswered;
}

}  // namespace

extern "C" PELMORA_API int32_t pmcListDevices(PelmoraDeviceCallback pCallback, void* pContext) {
  if (pCallback == nullptr) {
    std::fprintf(stderr, "pelmora: pmcListDevices needs a callback\n");
    return 0;
  }
  Listing listing;
  if (!Ask(&listing)) return 0;
  for (const Device& device : listing.devices) {
    const std::string& defaultName =
        device.nKind == PMC_DEVICE_SINK ? listing.defaultSink : listing.defaultSource;
    PelmoraDevice described{};
    described.nKind = device.nKind;
    described.szName = device.name.c_str();
    described.szDescription = device.description.c_str();
    described.bDefault = device.name == defaultName ? 1 : 0;
    described.bMonitor = device.bMonitor ? 1 : 0;
    pCallback(&described, pContext);
  }
  return 1;
}
