// Port I/O, PCI configuration space, memory-mapped registers and index/data port pairs.
#include "ChipsetAccess.h"
#include "HwPrimitives.h"

namespace {

// PCI configuration mechanism 1: the address port takes enable (bit 31), bus (23..16),
// device (15..11), function (10..8) and the dword-aligned register; the data port at
// 0xCFC..0xCFF then reaches that dword.
constexpr UINT16 PciConfigAddressPort = 0xCF8;
// The data port reaches whichever dword the last write to the address port selected, so every
// routine below writes the address port first and then accesses this one.
constexpr UINT16 PciConfigDataPort = 0xCFC;
// Bit 31 of the address port value; configuration cycles happen only while it is set.
constexpr UINT32 PciConfigEnable = 0x80000000;
// The memory-mapped configuration window: 1 MiB per bus, 32 KiB per device, 4 KiB per
// function, the register at its offset within the function's block.
constexpr UINT32 PciExpressBase = 0xF8000000;
// Registers from this offset up are reachable only through the window.
constexpr UINT16 ExtendedConfigStart = 0x100;

// Bits 1..0 of offset are dropped here and the byte lane is chosen later at the data port; offset
// & 0xFC also discards bits above 7. For example, bus 0, device 31, function 0, offset 0x02 writes
// 0x8000F800.
void SelectConfigRegister(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset) {
  HwIoWrite32(PciConfigAddressPort, PciConfigEnable | UINT32(bus) << 16 | UINT32(device) << 11 |
                                        UINT32(function) << 8 | (offset & 0xFC));
}

// For example, bus 0, device 1, function 0, offset 0x100 gives 0xF8000000 + 0x8000 + 0x100 =
// 0xF8008100. With bus at most 127 the sum stays within 32 bits: 0xF8000000 + 0x07F00000 =
// 0xFFF00000.
UINTN ConfigWindowAddress(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset) {
  return UINTN(PciExpressBase + (UINT32(bus) << 20) + (UINT32(device) << 15) +
               (UINT32(function) << 12) + offset);
}

// The low 32 bits of a physical address: the phase runs in 32-bit flat mode.
UINTN Physical(UINT64 address) {
  // The high half is dropped, so an address of 0x1FED00000 reaches 0xFED00000.
  return UINTN(UINT32(address));
}

}  // namespace

// ---- Port I/O ----

UINT8 PortRead8(UINT16 port) {
  return HwIoRead8(port);
}
UINT16 PortRead16(UINT16 port) {
  return HwIoRead16(port);
}
UINT32 PortRead32(UINT16 port) {
  return HwIoRead32(port);
}

UINT8 PortWrite8(UINT16 port, UINT8 value) {
  HwIoWrite8(port, value);
  return value;
}

UINT16 PortWrite16(UINT16 port, UINT16 value) {
  HwIoWrite16(port, value);
  return value;
}

UINT32 PortWrite32(UINT16 port, UINT32 value) {
  HwIoWrite32(port, value);
  return value;
}

// ---- PCI configuration space ----

UINT8 PciCfgRead8(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset) {
  // The port path covers the 256-byte header and the window covers the rest of the 4 KiB block, so
  // these routines never touch the window for offsets below 0x100.
  if (offset < ExtendedConfigStart) {
    SelectConfigRegister(bus, device, function, offset);
    // offset & 3 picks the byte lane: offset 0x06 selects the dword at 0x04 and reads port 0xCFE.
    return HwIoRead8(UINT16(PciConfigDataPort + (offset & 3)));
  }
  return HwMemRead8(ConfigWindowAddress(bus, device, function, offset));
}

UINT16 PciCfgRead16(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset) {
  if (offset < ExtendedConfigStart) {
    SelectConfigRegister(bus, device, function, offset);
    // offset & 2 picks port 0xCFC for the dword's low word or port 0xCFE for its high word; bit 0
    // of offset plays no part.
    return HwIoRead16(UINT16(PciConfigDataPort + (offset & 2)));
  }
  return HwMemRead16(ConfigWindowAddress(bus, device, function, offset));
}

UINT32 PciCfgRead32(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset) {
  if (offset < ExtendedConfigStart) {
    SelectConfigRegister(bus, device, function, offset);
    // The low two bits of offset were already dropped by the selection, so the whole aligned dword
    // is read.
    return HwIoRead32(PciConfigDataPort);
  }
  return HwMemRead32(ConfigWindowAddress(bus, device, function, offset));
}

UINT8 PciCfgWrite8(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset, UINT8 value) {
  if (offset < ExtendedConfigStart) {
    SelectConfigRegister(bus, device, function, offset);
    HwIoWrite8(UINT16(PciConfigDataPort + (offset & 3)), value);
    // The port path returns the argument without reading it back, whereas the window path below
    // returns the register read after the store.
    return value;
  }
  const UINTN address = ConfigWindowAddress(bus, device, function, offset);
  HwMemWrite8(address, value);
  return HwMemRead8(address);
}

UINT16 PciCfgWrite16(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset, UINT16 value) {
  if (offset < ExtendedConfigStart) {
    SelectConfigRegister(bus, device, function, offset);
    HwIoWrite16(UINT16(PciConfigDataPort + (offset & 2)), value);
    return value;
  }
  const UINTN address = ConfigWindowAddress(bus, device, function, offset);
  HwMemWrite16(address, value);
  return HwMemRead16(address);
}

UINT32 PciCfgWrite32(UINT8 bus, UINT8 device, UINT8 function, UINT16 offset, UINT32 value) {
  if (offset < ExtendedConfigStart) {
    SelectConfigRegister(bus, device, function, offset);
    HwIoWrite32(PciConfigDataPort, value);
    return value;
  }
  const UINTN address = ConfigWindowAddress(bus, device, function, offset);
  HwMemWrite32(address, value);
  return HwMemRead32(address);
}

// ---- Memory-mapped registers ----

UINT8 MmioRead8(UINT64 address) {
  return HwMemRead8(Physical(address));
}
UINT16 MmioRead16(UINT64 address) {
  return HwMemRead16(Physical(address));
}
UINT32 MmioRead32(UINT64 address) {
  return HwMemRead32(Physical(address));
}

UINT8 MmioWrite8(UINT64 address, UINT8 value) {
  HwMemWrite8(Physical(address), value);
  return value;
}

UINT16 MmioWrite16(UINT64 address, UINT16 value) {
  HwMemWrite16(Physical(address), value);
  return value;
}

UINT32 MmioWrite32(UINT64 address, UINT32 value) {
  HwMemWrite32(Physical(address), value);
  return value;
}

// Unlike MmioWrite16, the result comes from a load after the store, so the caller sees what the
// register holds rather than the value passed.
UINT16 MmioStore16(UINT64 address, UINT16 value) {
  HwMemWrite16(Physical(address), value);
  return HwMemRead16(Physical(address));
}

UINT32 MmioStore32(UINT64 address, UINT32 value) {
  HwMemWrite32(Physical(address), value);
  return HwMemRead32(Physical(address));
}

UINT8 MmioSetClear8(UINT64 address, UINT8 setBits, UINT8 clearBits) {
  const UINTN a = Physical(address);
  // The clear is applied before the set. For example, old 0xF0 with setBits 0x03 and clearBits
  // 0x30 stores 0xC3, and the function returns a fresh load.
  HwMemWrite8(a, UINT8((HwMemRead8(a) & ~clearBits) | setBits));
  return HwMemRead8(a);
}

UINT16 MmioSetClear16(UINT64 address, UINT16 setBits, UINT16 clearBits) {
  const UINTN a = Physical(address);
  HwMemWrite16(a, UINT16((HwMemRead16(a) & ~clearBits) | setBits));
  return HwMemRead16(a);
}

UINT32 MmioSetClear32(UINT64 address, UINT32 setBits, UINT32 clearBits) {
  const UINTN a = Physical(address);
  HwMemWrite32(a, (HwMemRead32(a) & ~clearBits) | setBits);
  return HwMemRead32(a);
}

// ---- Index/data port pairs ----

UINT8 IndexedPortRead8(UINT16 indexPort, UINT8 index) {
  // The index write must come first, because the data port at indexPort + 1 reaches whichever
  // register the last index write selected; for example, 0x70 takes the index and 0x71 carries the
  // data.
  HwIoWrite8(indexPort, index);
  return HwIoRead8(UINT16(indexPort + 1));
}

void IndexedPortWrite8(UINT16 indexPort, UINT8 index, UINT8 value) {
  HwIoWrite8(indexPort, index);
  HwIoWrite8(UINT16(indexPort + 1), value);
}
