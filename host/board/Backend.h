// The virtual-board backend of the hardware primitives (firmware/include/HwPrimitives.h):
// every Hw* call of firmware code built for a host world goes to the attached board.
#pragma once

#include "Board.h"

namespace host::board {

// Attaches the board that the Hw* primitives reach (nullptr detaches). A primitive called
// with no board attached aborts with a message.
void AttachBoard(Board* board);
Board* AttachedBoard();

// Called right after the write that resets, sleeps or powers off the board, and by
// HwDeadLoop: the harness ends the phase there (typically with a longjmp back to itself).
// The board's PendingEnd() tells what happened. Firmware is built without exceptions:
// the handler must not throw.
using PhaseEndHandler = void (*)(PhaseEnd end);
void SetPhaseEndHandler(PhaseEndHandler handler);
PhaseEndHandler GetPhaseEndHandler();

}  // namespace host::board
