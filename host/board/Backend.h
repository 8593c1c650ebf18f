// The virtual-board backend of the hardware primitives (firmware/include/HwPrimitives.h):
// every Hw* call of firmware code built for a host world goes to the attached board.
#pragma once

#include "Board.h"

namespace host::board {

// Attaches the board that the Hw* primitives reach (nullptr detaches). A primitive called
// with no board attached aborts with a message.
void AttachBoard(Board* board);

// Hardware that answers anything: while a read source is set, every I/O and memory read
// (configuration reads included) still reaches the board, which keeps its state and its clock,
// but the firmware receives what the source answers. Writes are unchanged. nullptr removes it.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  virtual uint64_t Answer(uint64_t boardValue, unsigned width) = 0;
};
void SetReadSource(ReadSource* source);
Board* AttachedBoard();

// Called right after the write that resets, sleeps or powers off the board, and by
// HwDeadLoop: the harness ends the phase there. The board's PendingEnd() tells what happened.
using PhaseEndHandler = void (*)(PhaseEnd end);
void SetPhaseEndHandler(PhaseEndHandler handler);
PhaseEndHandler GetPhaseEndHandler();

// What UnwindPhase throws. The harness that ran the phase catches it; on the way there every
// host object that the phase's frames built (a foundation's call records, a trace record under
// construction, a test's locals) is destroyed. Firmware frames hold nothing to destroy, and host
// builds compile firmware with unwind tables so the exception can pass through them.
struct PhaseEnded {
  PhaseEnd End = PhaseEnd::None;
};

// The phase-end handler of every harness: throws PhaseEnded. A harness runs the phase's code
// inside a try block that catches PhaseEnded (and nothing else).
[[noreturn]] void UnwindPhase(PhaseEnd end);

}  // namespace host::board
