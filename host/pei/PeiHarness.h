// Runs PEI code (an entry point, a notification callback, or any host action that leads into
// firmware, such as installing a PPI that modules wait for) on a virtual board, and reports
// how the phase ended: the code returned with a status, or it reset, slept or powered off the
// board (or stopped the processor), which ends the phase at once.
//
//   host::board::Board board;
//   host::nvram::VariableStore nvram;
//   host::pei::PeiFoundation pei(&nvram);
//   PhaseOutcome o = RunPeim(board, pei, PchEarlyInitEntry);
//   if (o.Returned()) ... o.Status ...; else ... o.End (ColdReset, PowerOff, ...) ...
//   o = RunInPhase(board, pei, [&] { return pei.InstallPpi(memoryDiscovered); });
#pragma once

#include <functional>
#include <string>

#include "Board.h"
#include "PeiFoundation.h"

namespace host::pei {

struct PhaseOutcome {
  board::PhaseEnd End = board::PhaseEnd::None;  // None: the code returned
  EFI_STATUS Status = EFI_SUCCESS;              // what it returned (when End is None)
  unsigned SleepType = 0;                       // for a Sleep end

  bool Returned() const { return End == board::PhaseEnd::None; }
};

std::string ToString(const PhaseOutcome& outcome);

// Runs body with board attached to the Hw* primitives and the foundation's services current.
// A reset, sleep, power-off or dead loop ends the phase there: body's frames are unwound (what
// they built is destroyed; firmware frames hold nothing), the calls in progress stay in the
// foundation's log as not returned, and the board keeps its pending end for the caller to act on. The
// previously attached board and phase-end handler are restored afterwards; calls may nest.
PhaseOutcome RunInPhase(board::Board& board, PeiFoundation& pei,
                        const std::function<EFI_STATUS()>& body);

// Runs a PEIM's entry point with the foundation's services, then (when it returned) the
// dispatch notifications due after a PEIM, as the PEI dispatcher does.
PhaseOutcome RunPeim(board::Board& board, PeiFoundation& pei, EFI_PEIM_ENTRY_POINT2 entry,
                     EFI_PEI_FILE_HANDLE fileHandle = nullptr);

// Runs a notification callback directly, as the foundation would for an installed PPI.
PhaseOutcome RunNotify(board::Board& board, PeiFoundation& pei,
                       const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi);

}  // namespace host::pei
