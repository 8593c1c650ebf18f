// FindPciCapability against any capability list: every configuration read of the walk is
// answered from the input, and the walk must end within its read budget. The routine touches no
// PEI record, so it is fuzzed in the 64-bit world, natively, at full speed.
#include <cstdint>

#include "Board.h"
#include "ChipsetAccess.h"
#include "FuzzInput.h"
#include "FuzzReads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One board for every run: the routine only reads, and every read is answered from the input.
  // Its trace is emptied every run, or it would grow by every read of millions of runs.
  static host::board::Board* const board = new host::board::Board();
  board->GetTrace().Clear();
  fuzz::FuzzInput in(data, size);
  const uint8_t id = in.Byte();
  fuzz::FuzzReads reads(&in, 1000);  // 48 steps of a few reads each at most
  fuzz::ReadSourceScope scope(&reads);
  host::board::AttachBoard(board);
  FindPciCapability(0xF80E0000ull, id);  // 0:28.0 through the configuration window
  host::board::AttachBoard(nullptr);
  return 0;
}
