// Microsecond delay on the ACPI power-management timer.
#include "ChipsetAccess.h"

namespace {

// PM timer: a 24-bit up-counter at 3.579545 MHz in the 32-bit register at PMBASE + 8; it
// wraps from 0xFFFFFF to 0 about every 4.69 s.
constexpr UINT16 PmTimerOffset = 0x08;
constexpr UINT32 PmTimerMask = 0xFFFFFF;
constexpr unsigned PmTimerBits = 24;

}  // namespace

EFI_STATUS PmTimerStall(UINT32 microseconds, UINT16 pmBase) {
  const UINT16 timer = UINT16(pmBase + PmTimerOffset);
  // 3.58 ticks per microsecond (3 + 1/2 + 2/25), 0.013 % long; 32-bit arithmetic.
  const UINT32 ticks = 3 * microseconds + microseconds / 2 + (2 * microseconds) / 25;
  UINT32 wraps = ticks >> PmTimerBits;
  const UINT32 rest = ticks & PmTimerMask;

  const UINT32 start = PortRead32(timer);
  UINT32 target = start + rest;
  wraps += target >> PmTimerBits;
  target &= PmTimerMask;

  // Whole turns of the counter first: a wrap shows as a reading below the one before.
  UINT32 last = start;
  while (wraps != 0) {
    const UINT32 v = PortRead32(timer);
    if (v < last) --wraps;
    last = v;
  }
  // Then up to the target, or past it when the counter wraps again meanwhile.
  while (target > last) {
    const UINT32 v = PortRead32(timer);
    if (v < last) break;
    last = v;
  }
  return EFI_SUCCESS;
}
