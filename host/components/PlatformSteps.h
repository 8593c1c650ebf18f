// Two steps of the platform's own PEI code that stand beside the modules of this system:
//
// - The capsule code: when the operating system left a capsule for a flash update, it turns
//   the boot into a flash-update boot (BOOT_ON_FLASH_UPDATE) once the boot mode is decided. A
//   recovery boot stays one: a damaged flash is repaired before any update.
// - The PCI enumeration step: before the end of PEI it gives each PCI Express bridge of the
//   PCH and the system agent that has a card present (slot status, presence detect) a
//   secondary bus of its own (1, 2, ... in bus, device, function order), so that code that
//   looks behind a port at the end of PEI finds the card there. It goes through configuration
//   cycles on the attached board, as the platform's code does.
#pragma once

#include <cstdint>
#include <vector>

#include "Base.h"
#include "PiPei.h"

namespace host::components {

// Sets the flash-update boot mode through the PEI services unless the boot is a recovery boot.
// Returns the status of SetBootMode (EFI_SUCCESS when it left a recovery boot alone).
EFI_STATUS RunCapsuleUpdate(const EFI_PEI_SERVICES** PeiServices);

struct BusAssignment {
  uint8_t Device, Function, Bus;
};

// Assigns the bus numbers; returns what it assigned, in order.
std::vector<BusAssignment> AssignBridgeBusNumbers();

}  // namespace host::components
