// Microsecond delay on the ACPI power-management timer.
#include "ChipsetAccess.h"

namespace {

// PM timer: a 24-bit up-counter at 3.579545 MHz in the 32-bit register at PMBASE + 8; it
// wraps from 0xFFFFFF to 0 about every 4.69 s. Some chipsets count all 32 bits (the ACPI
// table's 32-bit timer flag): every reading is masked to the 24 bits that every timer has.
constexpr UINT16 PmTimerOffset = 0x08;
constexpr UINT32 PmTimerMask = 0xFFFFFF;
constexpr unsigned PmTimerBits = 24;
// What a read of a port that nothing decodes returns.
constexpr UINT32 NothingDecoded = 0xFFFFFFFF;
// The counter moves 3.58 times a microsecond and a port read takes longer than a tick, so a
// counter that reads the same this many times in a row has stopped: the loops below would wait
// for it forever.
constexpr unsigned StoppedTimerReads = 1000;

// Counts readings that equal the one before; true once the counter has stopped.
bool Stopped(UINT32 reading, UINT32 last, unsigned* same) {
  *same = reading == last ? *same + 1 : 0;
  return *same >= StoppedTimerReads;
}

}  // namespace

EFI_STATUS PmTimerStall(UINT32 microseconds, UINT16 pmBase) {
  const UINT16 timer = UINT16(pmBase + PmTimerOffset);
  // 3.58 ticks per microsecond (3 + 1/2 + 2/25), 0.013 % long; 32-bit arithmetic.
  const UINT32 ticks = 3 * microseconds + microseconds / 2 + (2 * microseconds) / 25;
  UINT32 wraps = ticks >> PmTimerBits;
  const UINT32 rest = ticks & PmTimerMask;

  const UINT32 first = PortRead32(timer);
  // All ones is what a port reads when nothing answers (the ACPI I/O range is not decoded):
  // there is no timer to wait on. A 24-bit timer never reads so.
  if (first == NothingDecoded) return EFI_DEVICE_ERROR;
  const UINT32 start = first & PmTimerMask;
  UINT32 target = start + rest;
  wraps += target >> PmTimerBits;
  target &= PmTimerMask;

  // Whole turns of the counter first: a wrap shows as a reading below the one before.
  UINT32 last = start;
  unsigned same = 0;
  while (wraps != 0) {
    const UINT32 v = PortRead32(timer) & PmTimerMask;
    if (Stopped(v, last, &same)) return EFI_DEVICE_ERROR;
    if (v < last) --wraps;
    last = v;
  }
  // Then up to the target, or past it when the counter wraps again meanwhile.
  while (target > last) {
    const UINT32 v = PortRead32(timer) & PmTimerMask;
    if (Stopped(v, last, &same)) return EFI_DEVICE_ERROR;
    if (v < last) break;
    last = v;
  }
  return EFI_SUCCESS;
}
