// The PEI phase as the simulator runs it, for the programs that replay it on their own (the
// fault-injection sweep, the whole-phase fuzz harnesses): both modules, the PCH silicon code and
// the storage driver, the warm-reset check, the memory code (which installs memory), SA init
// done and the end of PEI.
#pragma once

#include <functional>

#include "Board.h"
#include "Guids.h"
#include "MemoryInit.h"
#include "PchEarlyInit.h"
#include "PchSilicon.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PeiServicePpis.h"
#include "SaEarlyInit.h"

namespace simulator_pei {

inline const UINT32 PointMarker = 0;
constexpr EFI_PEI_PPI_DESCRIPTOR Point(const EFI_GUID& guid) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid,
          const_cast<UINT32*>(&PointMarker)};
}
inline const EFI_PEI_PPI_DESCRIPTOR kWarmResetCheck = Point(WarmResetCheckPpiGuid);
inline const EFI_PEI_PPI_DESCRIPTOR kSaInitDone = Point(SaInitDonePpiGuid);
inline const EFI_PEI_PPI_DESCRIPTOR kEndOfPei = Point(EFI_PEI_END_OF_PEI_PHASE_PPI_GUID);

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

// Runs the steps in order and stops at the first that ends the phase. inspect (when given) runs
// at the end, while the components' PPIs are still alive.
inline host::pei::PhaseOutcome RunSteps(host::board::Board& b, host::pei::PeiFoundation& p,
                                        const std::function<void()>& inspect = {}) {
  namespace pei = host::pei;
  host::components::PchSilicon silicon;
  host::components::MemoryInit memory(b.Machine().components.memoryErrors, b.Machine().DramTop());
  const auto in = [&](const std::function<EFI_STATUS()>& body) {
    return pei::RunInPhase(b, p, body);
  };
  const std::function<pei::PhaseOutcome()> steps[] = {
      [&] { return pei::RunPeim(b, p, PchEarlyInitEntry); },
      [&] { return pei::RunPeim(b, p, SaEarlyInitEntry); },
      [&] { return in([&] { return silicon.Run(p.Services()); }); },
      [&] { return in([&] { return RunStorageDriver(p.Services()); }); },
      [&] { return in([&] { return p.InstallPpi(&kWarmResetCheck); }); },
      [&] { return in([&] { return memory.Run(p.Services()); }); },
      [&] { return in([&] { return p.InstallPpi(&kSaInitDone); }); },
      [&] { return in([&] { return p.InstallPpi(&kEndOfPei); }); },
  };
  pei::PhaseOutcome last;
  for (const auto& step : steps) {
    last = step();
    if (!last.Returned()) break;
  }
  if (inspect) inspect();
  return last;
}

}  // namespace simulator_pei
