#include "PeiHarness.h"

#include <csetjmp>

#include "Backend.h"

namespace host::pei {

namespace {

std::jmp_buf* g_phase = nullptr;

[[noreturn]] void EndPhase(board::PhaseEnd) {
  std::longjmp(*g_phase, 1);
}

}  // namespace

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
  std::jmp_buf* outerPhase = g_phase;
  std::jmp_buf here;
  g_phase = &here;
  board::AttachBoard(&board);
  board::SetPhaseEndHandler(&EndPhase);

  // Volatile: read after the longjmp.
  volatile bool ended = false;
  PhaseOutcome outcome;
  if (setjmp(here) == 0) {
    outcome.Status = body();
  } else {
    ended = true;
  }
  if (ended) {
    outcome.End = board.PendingEnd();
    if (outcome.End == board::PhaseEnd::None) outcome.End = board::PhaseEnd::DeadLoop;
    outcome.SleepType = board.PendingSleepType();
    outcome.Status = EFI_SUCCESS;
    pei.AbandonCallsInProgress();
  }

  g_phase = outerPhase;
  board::SetPhaseEndHandler(outerHandler);
  board::AttachBoard(outerBoard);
  return outcome;
}

PhaseOutcome RunPeim(board::Board& board, PeiFoundation& pei, EFI_PEIM_ENTRY_POINT2 entry,
                     EFI_PEI_FILE_HANDLE fileHandle) {
  return RunInPhase(board, pei, [&] {
    const EFI_STATUS status = entry(fileHandle, pei.Services());
    pei.RunDispatchNotifications();
    return status;
  });
}

PhaseOutcome RunNotify(board::Board& board, PeiFoundation& pei,
                       const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  return RunInPhase(board, pei, [&] {
    return descriptor->Notify(pei.Services(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(descriptor),
                              ppi);
  });
}

}  // namespace host::pei
