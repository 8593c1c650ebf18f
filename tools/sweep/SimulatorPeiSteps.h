// The PEI phase as the simulator runs it, for the programs that replay it on their own (the
// fault-injection sweep, the whole-phase fuzz harnesses): the parts of the boot description
// (host/boot), dispatched by the PEI foundation. This file only says how each part runs on the
// host build; the order and the conditions are the description's.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "Board.h"
#include "BootDescription.h"
#include "Guids.h"
#include "MemoryInit.h"
#include "PchEarlyInit.h"
#include "PchSilicon.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PeiServicePpis.h"
#include "PlatformSteps.h"
#include "Watchdog.h"
#include "SaEarlyInit.h"

namespace simulator_pei {

// The platform's PEI storage driver: opens both legacy channels through IdeChannelEnablePpi.
inline EFI_STATUS RunStorageDriver(const EFI_PEI_SERVICES** PeiServices) {
  void* ppi = nullptr;
  if (EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &IdeChannelEnablePpiGuid, 0, nullptr, &ppi)) ||
      ppi == nullptr)
    return EFI_NOT_FOUND;
  const auto* ide = static_cast<const IdeChannelEnablePpi*>(ppi);
  return ide->EnableChannels(PeiServices, ide, 0x03);
}

// Installs the platform parts of the board's PEI phase (those the description lists): the
// variable PPI (for a foundation made with InstallVariablePpi false) and the watchdog.
inline void InstallPlatformParts(const host::board::Board& b, host::pei::PeiFoundation& p,
                                 const host::components::Watchdog& watchdog) {
  for (const host::boot::Part& part : host::boot::PeiPhase(host::boot::ChangesOf(b.Machine()))) {
    if (part.Kind != host::boot::PartKind::Platform) continue;
    if (part.Name == "VariablePpi") p.InstallVariablePpi();
    if (part.Name == "Watchdog") watchdog.Install(p.Services());
  }
}

// Dispatches the board's parts of the phase and stops at the first that ends the phase.
// inspect (when given) runs at the end, while the components' PPIs are still alive. The
// platform parts are the caller's to install first (InstallPlatformParts).
inline host::pei::PhaseOutcome RunSteps(host::board::Board& b, host::pei::PeiFoundation& p,
                                        const std::function<void()>& inspect = {}) {
  namespace pei = host::pei;
  host::components::PchSilicon silicon;
  host::components::MemoryInit memory(b.Machine().components.memoryErrors, b.Machine().DramTop());
  const auto in = [&](const std::function<EFI_STATUS()>& body) {
    return pei::RunInPhase(b, p, body);
  };
  const std::map<std::string, std::function<pei::PhaseOutcome()>> run = {
      {"PchEarlyInit", [&] { return pei::RunPeim(b, p, PchEarlyInitEntry); }},
      {"SaEarlyInit", [&] { return pei::RunPeim(b, p, SaEarlyInitEntry); }},
      {"PchSilicon", [&] { return in([&] { return silicon.Run(p.Services()); }); }},
      {"StorageDriver", [&] { return in([&] { return RunStorageDriver(p.Services()); }); }},
      {"MemoryInit", [&] { return in([&] { return memory.Run(p.Services()); }); }},
      {"CapsuleUpdate",
       [&] { return in([&] { return host::components::RunCapsuleUpdate(p.Services()); }); }},
      {"PciBusNumbers", [&] {
         return in([&] {
           host::components::AssignBridgeBusNumbers();
           return EFI_SUCCESS;
         });
       }},
  };
  // What the board changes in the boot (modules left out, volumes added, platform parts) was
  // checked when it was read.
  const std::vector<host::boot::Part> parts =
      host::boot::PeiPhase(host::boot::ChangesOf(b.Machine()));
  const host::boot::Dispatchable d = host::boot::DispatchEntries(parts);
  pei::PhaseOutcome last;
  p.Dispatch(d.Entries, [&](size_t i, const formats::fv::DispatchReason&) {
    const host::boot::Part& part = parts[d.PartOf[i]];
    last = part.Installs != nullptr ? in([&] { return p.InstallPpi(part.Installs); })
                                    : run.at(part.Name)();
    return last.Returned();
  });
  if (inspect) inspect();
  return last;
}

}  // namespace simulator_pei
