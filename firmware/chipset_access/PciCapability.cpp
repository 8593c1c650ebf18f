// Walk of a PCI function's capability list through the memory-mapped configuration window.
#include "ChipsetAccess.h"

namespace {

// Configuration header registers of every PCI function.
constexpr UINT64 PciStatusLowOffset = 0x06;      // status register, low byte
constexpr UINT8 PciStatusCapabilityList = 0x10;  // bit 4: capability list present
constexpr UINT64 PciCapabilityPointerOffset = 0x34;
constexpr UINT8 NoFunction = 0xFF;  // what an absent function reads as
// Each capability is at least 4 bytes in the 192 bytes after the header, so a list that is
// still going after this many steps loops.
constexpr unsigned MaxCapabilities = 48;

}  // namespace

UINT8 FindPciCapability(UINT64 functionBase, UINT8 capabilityId) {
  const UINT8 status = MmioRead8(functionBase + PciStatusLowOffset);
  if (status == NoFunction || (status & PciStatusCapabilityList) == 0) return 0;
  UINT8 p = MmioRead8(functionBase + PciCapabilityPointerOffset);
  for (unsigned step = 0; p != 0 && step < MaxCapabilities; ++step) {
    if (MmioRead8(functionBase + p) == capabilityId) return p;
    p = MmioRead8(functionBase + p + 1);
  }
  return 0;
}
