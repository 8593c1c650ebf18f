/*
 * Runs PEI code as one phase that may end early. RunInPhase attaches the board and the unwinding
 * phase-end handler, calls the body, and turns a caught PhaseEnded into an outcome read from the
 * board. It restores the outer board and handler afterwards, so phases nest. RunPeim and RunNotify
 * pass an entry point or a callback to it through stack::CallFirmware.
 */
#include "PeiHarness.h"

#include "Backend.h"
#include "FirmwareStack.h"

namespace host::pei {

namespace stack = host::stack;

std::string ToString(const PhaseOutcome& outcome) {
  if (outcome.Returned()) return "returned " + StatusName(outcome.Status);
  std::string text = "ended by " + board::ToString(outcome.End);
  if (outcome.End == board::PhaseEnd::Sleep)
    text += " (sleep type " + std::to_string(outcome.SleepType) + ")";
  return text;
}

PhaseOutcome RunInPhase(board::Board& board, PeiFoundation& pei,
                        const std::function<EFI_STATUS()>& body) {
  board::Board* outerBoard = board::AttachedBoard();
  board::PhaseEndHandler outerHandler = board::GetPhaseEndHandler();
  // A phase end unwinds through the stack switches between here and the firmware.
  const stack::SwitchState switches = stack::SaveSwitchState();
  board::AttachBoard(&board);
  board::SetPhaseEndHandler(&board::UnwindPhase);

  bool ended = false;
  PhaseOutcome outcome;
  try {
    outcome.Status = body();
  } catch (const board::PhaseEnded&) {
    // Everything the phase built on its way down has been destroyed by now.
    ended = true;
  }
  if (ended) {
    // The unwind passed through the stack switches, so their state is put back as saved before
    // body ran.
    stack::RestoreSwitchState(switches);
    outcome.End = board.PendingEnd();
    // An ended phase with no recorded end counts as DeadLoop, so Returned() is false for every
    // unwound phase.
    if (outcome.End == board::PhaseEnd::None) outcome.End = board::PhaseEnd::DeadLoop;
    outcome.SleepType = board.PendingSleepType();
    outcome.Status = EFI_SUCCESS;
    pei.AbandonCallsInProgress();
  }

  // Restored in the reverse order of attaching.
  board::SetPhaseEndHandler(outerHandler);
  board::AttachBoard(outerBoard);
  return outcome;
}

PhaseOutcome RunPeim(board::Board& board, PeiFoundation& pei, EFI_PEIM_ENTRY_POINT2 entry,
                     EFI_PEI_FILE_HANDLE fileHandle) {
  return RunInPhase(board, pei, [&] {
    const EFI_STATUS status = stack::CallFirmware(nullptr, entry, fileHandle, pei.Services());
    // Only reached when the entry point returned, so a phase end skips the dispatch notifications.
    pei.RunDispatchNotifications();
    return status;
  });
}

PhaseOutcome RunNotify(board::Board& board, PeiFoundation& pei,
                       const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  return RunInPhase(board, pei, [&] {
    return stack::CallFirmware(nullptr, descriptor->Notify, pei.Services(),
                               const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(descriptor), ppi);
  });
}

}  // namespace host::pei
