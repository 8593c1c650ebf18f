// The PEI modules' only road to the hardware: port I/O, PCI configuration space, memory-mapped
// registers, index/data port pairs, a microsecond delay on the ACPI PM timer, identification of
// the PCH generation with its port counts, and the arithmetic and memory helpers that 32-bit
// code without a runtime library needs.
//
// Every routine stands alone: no state, no allocation, stack only, no error detection (an
// absent device reads as all ones). All hardware access goes through the Hw* primitives.
#pragma once

#include "Base.h"

// ---- Port I/O: one I/O instruction each. Writes return the value written. ----

UINT8 PortRead8(UINT16 port);
UINT16 PortRead16(UINT16 port);
UINT32 PortRead32(UINT16 port);
UINT8 PortWrite8(UINT16 port, UINT8 value);
UINT16 PortWrite16(UINT16 port, UINT16 value);
UINT32 PortWrite32(UINT16 port, UINT32 value);

// ---- PCI configuration space ----
// Offsets below 0x100 go through the address/data ports 0xCF8/0xCFC, offsets from 0x100 up
// through the memory-mapped window at 0xF8000000 (which must already be decoded). The caller
// keeps bus in 0-127 on the memory path, device in 0-31, function in 0-7 and offset below
// 0x1000; the fields are combined unmasked. A port write returns the value written; a memory
// write returns the register read back right after it.

UINT8 PciCfgRead8(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset);
UINT16 PciCfgRead16(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset);
UINT32 PciCfgRead32(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset);
UINT8 PciCfgWrite8(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset, UINT8 value);
UINT16 PciCfgWrite16(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset, UINT16 value);
UINT32 PciCfgWrite32(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset, UINT32 value);

// ---- Memory-mapped registers and physical memory ----
// Addresses are physical; the phase runs in 32-bit flat mode, so only the low 32 bits count.

UINT8 MmioRead8(UINT64 address);
UINT16 MmioRead16(UINT64 address);
UINT32 MmioRead32(UINT64 address);
// One store; returns the value stored.
UINT8 MmioWrite8(UINT64 address, UINT8 value);
UINT16 MmioWrite16(UINT64 address, UINT16 value);
UINT32 MmioWrite32(UINT64 address, UINT32 value);
// One store, then one load from the same address; returns the load.
UINT16 MmioStore16(UINT64 address, UINT16 value);
UINT32 MmioStore32(UINT64 address, UINT32 value);
// One load, store of (old AND NOT clearBits) OR setBits, one load; returns the last load.
// A bit in both masks ends up set.
UINT8 MmioSetClear8(UINT64 address, UINT8 setBits, UINT8 clearBits);
UINT16 MmioSetClear16(UINT64 address, UINT16 setBits, UINT16 clearBits);
UINT32 MmioSetClear32(UINT64 address, UINT32 setBits, UINT32 clearBits);

// ---- Index/data port pairs (the CMOS pair at 0x70/0x71) ----
// The index byte goes out unchanged: bit 7 of a CMOS index is the caller's NMI choice.

UINT8 IndexedPortRead8(UINT16 indexPort, UINT8 index);
void IndexedPortWrite8(UINT16 indexPort, UINT8 index, UINT8 value);

// ---- Delay ----
// Busy-waits the given microseconds on the ACPI PM timer at pmBase + 8 (24-bit counter at
// 3.579545 MHz). Reads the timer at least once. Requests up to 1,199,711,535 microseconds.
// EFI_SUCCESS once the time has passed; EFI_DEVICE_ERROR, without waiting on, for a timer that
// does not run: one whose first reading has bits above the counter set (nothing decodes the
// port) or that reads the same 1000 times in a row.
EFI_STATUS PmTimerStall(UINT32 microseconds, UINT16 pmBase);

// ---- PCH identification: read from the LPC bridge's device id on every call ----

enum PchGeneration : UINT8 {
  LptH = 1,      // Lynx Point, two-chip form
  LptLp = 2,     // Lynx Point, low-power form
  OtherPch = 3,  // any other device id
};

PchGeneration GetPchGeneration();
UINT8 PchPcieRootPortCount();
UINT8 PchUsb2PortCount();
UINT8 PchUsb3PortCount();

// ---- Arithmetic and memory ----

// Quotient of dividend / divisor; the remainder goes to *remainder when it is not null. A
// divisor of 0 does not fault: the quotient has all bits set and the remainder is the low 32
// bits of the dividend.
UINT64 U64DivideBy32(UINT64 dividend, UINT32 divisor, UINT32* remainder);
// The low 64 bits of multiplicand * multiplier.
UINT64 U64MultiplyBy32(UINT64 multiplicand, UINT32 multiplier);
// Sets count bytes at buffer to value.
void FillBytes(void* buffer, UINT32 count, UINT8 value);
// Offset of the first capability with this id in the list of the function whose 4 KiB
// configuration block starts at functionBase in the memory-mapped window; 0 when the function
// is absent, has no capability list, or has no such capability. A list that loops ends in 0.
UINT8 FindPciCapability(UINT64 functionBase, UINT8 capabilityId);
