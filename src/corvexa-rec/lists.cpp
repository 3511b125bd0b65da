/*
 * Asks the capture library for the sound server's devices and playing streams, and prints them or
 * boils them down for the caller. Each function passes a captureless callback and hands its own
 * local result through the void* context, so no state is shared between calls. The listings
 * collect first and print only once the call has succeeded, so a failure leaves no half list on
 * standard output.
 */
#include "lists.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "options.h"
#include "pelmora.h"
#include "report.h"

namespace corvexa_rec {

int ListApps() {
  struct Entry {
    uint32_t nIndex;
    std::string name, binary, sink;
  };
  std::vector<Entry> entries;
  // Zero means the listing failed; a server with nothing playing gives a nonzero result and no
  // entries, which prints "(nothing)" and still exits with kExitDone.
  const int32_t nListed = pmcListApps(
      [](const PelmoraApp* pApp, void* pContext) {
        static_cast<std::vector<Entry>*>(pContext)->push_back(
            {pApp->nIndex, pApp->szName, pApp->szBinary, pApp->szSink});
      },
      &entries);
  if (nListed == 0) {
    return Fail(kExitNotStarted,
                "cannot list what plays on the sound server (the line above says why)");
  }
  std::printf("Playing now (--app takes the name or the binary):\n");
  for (const Entry& entry : entries) {
    std::printf("  --app %s  binary %s  into %s  (stream %u)\n",
                entry.name.empty() ? "(no name)" : entry.name.c_str(),
                entry.binary.empty() ? "(none)" : entry.binary.c_str(),
                entry.sink.empty() ? "(gone)" : entry.sink.c_str(), entry.nIndex);
  }
  if (entries.empty()) std::printf("  (nothing)\n");
  std::fflush(stdout);
  return kExitDone;
}

// Keeps 0 (asked, nothing matches) apart from -1 (could not ask): the caller announces a count of
// 0 but says nothing for -1.
int CountPlaying(const std::string& app) {
  struct Count {
    const std::string& app;
    int nStreams = 0;
  } count{app};
  const int32_t nListed = pmcListApps(
      [](const PelmoraApp* pApp, void* pContext) {
        auto& c = *static_cast<Count*>(pContext);
        // The comparison adds 0 or 1, so a stream whose name and binary both match counts once.
        c.nStreams += c.app == pApp->szName || c.app == pApp->szBinary;
      },
      &count);
  return nListed == 0 ? -1 : count.nStreams;
}

int ListDevices() {
  struct Entry {
    int32_t nKind;
    std::string name, description;
    bool bDefault, bMonitor;
  };
  std::vector<Entry> entries;
  const int32_t nListed = pmcListDevices(
      [](const PelmoraDevice* pDevice, void* pContext) {
        static_cast<std::vector<Entry>*>(pContext)->push_back(
            {pDevice->nKind, pDevice->szName, pDevice->szDescription, pDevice->bDefault != 0,
             pDevice->bMonitor != 0});
      },
      &entries);
  if (nListed == 0) {
    return Fail(kExitNotStarted,
                "cannot list the sound server's devices (the line above says why)");
  }
  // The widest name of both kinds, in bytes, so that descriptions line up across the two sections:
  // names of 5 and 12 bytes are both padded to 12.
  size_t nWidth = 0;
  for (const Entry& entry : entries) nWidth = std::max(nWidth, entry.name.size());
  for (const int32_t nKind : {PMC_DEVICE_SINK, PMC_DEVICE_SOURCE}) {
    std::printf("%s\n", nKind == PMC_DEVICE_SINK
                            ? "System sound: sinks, whose monitor is recorded"
                            : "Microphones: sources (a sink's monitor records what it plays)");
    bool bAny = false;
    for (const Entry& entry : entries) {
      if (entry.nKind != nKind) continue;
      bAny = true;
      // A default that is also a monitor ends in " [default, monitor]", a plain monitor in "
      // [monitor]", any other device in nothing.
      std::string marks = entry.bDefault ? "default" : "";
      if (entry.bMonitor) marks += marks.empty() ? "monitor" : ", monitor";
      std::printf("  %s %-*s  %s%s\n", nKind == PMC_DEVICE_SINK ? "--sink" : "--mic ",
                  static_cast<int>(nWidth), entry.name.c_str(), entry.description.c_str(),
                  marks.empty() ? "" : (" [" + marks + "]").c_str());
    }
    if (!bAny) std::printf("  (none)\n");
  }
  std::fflush(stdout);
  return kExitDone;
}

// The result of the listing is not checked: after a failure, or without a default of a kind, that
// name stays empty.
std::pair<std::string, std::string> DefaultDevices() {
  std::pair<std::string, std::string> defaults;
  pmcListDevices(
      [](const PelmoraDevice* pDevice, void* pContext) {
        auto& names = *static_cast<std::pair<std::string, std::string>*>(pContext);
        if (pDevice->bDefault == 0) return;
        (pDevice->nKind == PMC_DEVICE_SINK ? names.first : names.second) = pDevice->szName;
      },
      &defaults);
  return defaults;
}

}  // namespace corvexa_rec
