#include "PlatformSteps.h"

#include "HwPrimitives.h"

namespace host::components {

namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;

// The bridges the enumeration looks at: the graphics-port functions 0:1.0-2 and the PCH root
// ports 0:28.0-7 (absent functions read all ones).
struct Bridge {
  uint8_t Device, FunctionCount;
};
constexpr Bridge kBridges[] = {{1, 3}, {28, 8}};

constexpr uint8_t kHeaderType = 0x0E;
constexpr uint8_t kBusNumbers = 0x18;  // primary, secondary, subordinate, latency timer
constexpr uint8_t kCapabilitiesPointer = 0x34;
constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kSlotStatus = 0x1A;  // in the PCI Express capability
constexpr uint16_t kPresenceDetect = 0x0040;
constexpr unsigned kMostCapabilities = 48;  // a list longer than config space is broken

uint32_t Address(uint8_t device, uint8_t function, uint8_t offset) {
  return 0x80000000u | uint32_t(device) << 11 | uint32_t(function) << 8 | (offset & 0xFCu);
}

uint32_t Read32(uint8_t device, uint8_t function, uint8_t offset) {
  HwIoWrite32(kConfigAddressPort, Address(device, function, offset));
  return HwIoRead32(kConfigDataPort);
}

uint8_t Read8(uint8_t device, uint8_t function, uint8_t offset) {
  return uint8_t(Read32(device, function, offset) >> (8 * (offset & 3)));
}

uint16_t Read16(uint8_t device, uint8_t function, uint8_t offset) {
  return uint16_t(Read32(device, function, offset) >> (8 * (offset & 2)));
}

// The offset of the PCI Express capability, or 0.
uint8_t FindPciExpress(uint8_t device, uint8_t function) {
  uint8_t at = Read8(device, function, kCapabilitiesPointer) & 0xFC;
  for (unsigned n = 0; at != 0 && n < kMostCapabilities; ++n) {
    if (Read8(device, function, at) == kCapPciExpress) return at;
    at = Read8(device, function, uint8_t(at + 1)) & 0xFC;
  }
  return 0;
}

}  // namespace

EFI_STATUS RunCapsuleUpdate(const EFI_PEI_SERVICES** PeiServices) {
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  if (!EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &mode)) &&
      mode == BOOT_IN_RECOVERY_MODE)
    return EFI_SUCCESS;
  return (*PeiServices)->SetBootMode(PeiServices, BOOT_ON_FLASH_UPDATE);
}

std::vector<BusAssignment> AssignBridgeBusNumbers() {
  std::vector<BusAssignment> assigned;
  uint8_t next = 1;
  for (const Bridge& b : kBridges) {
    for (uint8_t f = 0; f < b.FunctionCount; ++f) {
      if ((Read32(b.Device, f, 0) & 0xFFFF) == 0xFFFF) continue;
      if ((Read8(b.Device, f, kHeaderType) & 0x7F) != 1) continue;
      const uint8_t express = FindPciExpress(b.Device, f);
      if (express == 0) continue;
      if ((Read16(b.Device, f, uint8_t(express + kSlotStatus)) & kPresenceDetect) == 0) continue;
      // Primary bus 0, secondary and subordinate the new bus; the latency timer as it was.
      const uint32_t old = Read32(b.Device, f, kBusNumbers);
      HwIoWrite32(kConfigAddressPort, Address(b.Device, f, kBusNumbers));
      HwIoWrite32(kConfigDataPort, (old & 0xFF000000u) | uint32_t(next) << 16 | uint32_t(next) << 8);
      assigned.push_back({b.Device, f, next});
      ++next;
    }
  }
  return assigned;
}

}  // namespace host::components
