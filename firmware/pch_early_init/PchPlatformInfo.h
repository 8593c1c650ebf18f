// The platform-information PPIs that the PCH silicon code reads: the SMBus policy and the
// PchPlatformInfo record with its sub-blocks.
//
// Every record here is read by code outside this module: byte-packed, little-endian, pointers
// are 32-bit physical addresses (this module runs only in the 32-bit PEI phase). Bytes that no
// field names are 0.
#pragma once

#include "Base.h"
#include "PchPolicy.h"
#include "PiPei.h"

static_assert(sizeof(void*) == 4, "platform-information records carry 32-bit pointers");

#pragma pack(push, 1)

// The SMBus controller and the addresses on its bus that the silicon code must leave alone.
struct PchSmbusPolicy {
  UINT32 SmbusIoBase;
  UINT32 SmbusPciAddress;  // PI PEI configuration address: bus 31..24, device, function, register
  UINT32 ReservedAddressCount;
  const UINT8* ReservedAddresses;  // 8-bit SMBus addresses
};

struct FlagsTriple {
  UINT8 SoftStrapFlag;  // bit 0
  UINT8 Byte1;
  UINT8 Byte2;
};

struct IndirectFlags {
  struct FlagsTriple* FlagsTriple;
};

struct HpetBlock {
  UINT8 Enabled;
  UINT8 Reserved[3];
  UINT32 Base;
};

// Three runs of the same six setting bytes; every other byte is 0.
struct FixedSettingsBlock {
  UINT8 Bytes[52];
};

struct GenerationBlock {
  UINT32 GenerationValue;
  struct FixedSettingsBlock* FixedSettingsBlock;
};

// One entry per PCI Express root port (device 28, function = port number).
inline constexpr UINTN RootPortTableEntries = 8;
struct RootPortTable {
  UINT32 Entry[RootPortTableEntries];
};

struct ConstantTriple {
  UINT8 Bytes[3];
};

struct PlatformDataBlock {
  UINT8 Flags;  // bit 0 embedded controller present; bit 1 always 0
  UINT8 Reserved[3];
  UINT32 Base;
};

struct Usb2PortEntry {
  UINT8 Enabled;  // bit 0
  UINT8 PortLocation;
  UINT16 PortLength;
  UINT8 TuningA;
  UINT8 TuningB;
};

inline constexpr UINTN UsbBlockUsb2Ports = 14;
inline constexpr UINTN UsbBlockUsb3Ports = 6;

struct UsbBlock {
  UINT8 Flags;  // bit 0 per-port control; bits 1 and 2 from "MeBiosExtensionSetup"
  UINT8 Reserved1;
  Usb2PortEntry Usb2Ports[UsbBlockUsb2Ports];
  UINT8 UsbEnableA;   // bit 0
  UINT8 UsbEnableB;   // bit 0
  UINT8 UsbModeByte;  // bits 1..0 mode, bits 2, 4, 5, 6
  UINT8 Usb2PortByte[UsbBlockUsb2Ports];
  UINT8 Usb3PortByte[UsbBlockUsb3Ports];
  UINT8 Reserved2[3];
  UINT32 Usb2OverCurrentPin[UsbBlockUsb2Ports];
  UINT32 Usb3OverCurrentPin[UsbBlockUsb3Ports];
  UINT8 UsbConfigure;
  UINT8 Reserved3[7];
};

struct PchPlatformInfo {
  UINT8 Revision;
  UINT8 Reserved1;
  UINT16 Reserved2;
  UINT32 Rcba;
  UINT16 PmBase;
  UINT16 GpioBase;
  UINT8* StrapGatedFlag;  // bit 0
  struct IndirectFlags* IndirectFlags;
  struct HpetBlock* HpetBlock;
  UINT32 InfoSelector;
  struct GenerationBlock* GenerationBlock;
  struct RootPortTable* RootPortTable;
  struct ConstantTriple* ConstantTriple;
  struct PlatformDataBlock* PlatformDataBlock;
  struct UsbBlock* UsbBlock;
};

#pragma pack(pop)

static_assert(sizeof(PchSmbusPolicy) == 16);
static_assert(offsetof(PchSmbusPolicy, SmbusPciAddress) == 4);
static_assert(offsetof(PchSmbusPolicy, ReservedAddressCount) == 8);
static_assert(offsetof(PchSmbusPolicy, ReservedAddresses) == 12);

static_assert(sizeof(FlagsTriple) == 3);
static_assert(offsetof(FlagsTriple, Byte1) == 1);
static_assert(offsetof(FlagsTriple, Byte2) == 2);
static_assert(sizeof(IndirectFlags) == 4);
static_assert(sizeof(HpetBlock) == 8);
static_assert(offsetof(HpetBlock, Base) == 4);
static_assert(sizeof(FixedSettingsBlock) == 52);
static_assert(sizeof(GenerationBlock) == 8);
static_assert(offsetof(GenerationBlock, FixedSettingsBlock) == 4);
static_assert(sizeof(RootPortTable) == 32);
static_assert(sizeof(ConstantTriple) == 3);
static_assert(sizeof(PlatformDataBlock) == 8);
static_assert(offsetof(PlatformDataBlock, Base) == 4);

static_assert(sizeof(Usb2PortEntry) == 6);
static_assert(offsetof(Usb2PortEntry, PortLocation) == 1);
static_assert(offsetof(Usb2PortEntry, PortLength) == 2);
static_assert(offsetof(Usb2PortEntry, TuningA) == 4);
static_assert(offsetof(Usb2PortEntry, TuningB) == 5);

static_assert(sizeof(UsbBlock) == 200);
static_assert(offsetof(UsbBlock, Usb2Ports) == 0x02);
static_assert(offsetof(UsbBlock, UsbEnableA) == 0x56);
static_assert(offsetof(UsbBlock, UsbEnableB) == 0x57);
static_assert(offsetof(UsbBlock, UsbModeByte) == 0x58);
static_assert(offsetof(UsbBlock, Usb2PortByte) == 0x59);
static_assert(offsetof(UsbBlock, Usb3PortByte) == 0x67);
static_assert(offsetof(UsbBlock, Usb2OverCurrentPin) == 0x70);
static_assert(offsetof(UsbBlock, Usb3OverCurrentPin) == 0xA8);
static_assert(offsetof(UsbBlock, UsbConfigure) == 0xC0);

static_assert(sizeof(PchPlatformInfo) == 48);
static_assert(offsetof(PchPlatformInfo, Reserved1) == 0x01);
static_assert(offsetof(PchPlatformInfo, Reserved2) == 0x02);
static_assert(offsetof(PchPlatformInfo, Rcba) == 0x04);
static_assert(offsetof(PchPlatformInfo, PmBase) == 0x08);
static_assert(offsetof(PchPlatformInfo, GpioBase) == 0x0A);
static_assert(offsetof(PchPlatformInfo, StrapGatedFlag) == 0x0C);
static_assert(offsetof(PchPlatformInfo, IndirectFlags) == 0x10);
static_assert(offsetof(PchPlatformInfo, HpetBlock) == 0x14);
static_assert(offsetof(PchPlatformInfo, InfoSelector) == 0x18);
static_assert(offsetof(PchPlatformInfo, GenerationBlock) == 0x1C);
static_assert(offsetof(PchPlatformInfo, RootPortTable) == 0x20);
static_assert(offsetof(PchPlatformInfo, ConstantTriple) == 0x24);
static_assert(offsetof(PchPlatformInfo, PlatformDataBlock) == 0x28);
static_assert(offsetof(PchPlatformInfo, UsbBlock) == 0x2C);

// The ME BIOS extension's settings, written by firmware outside this module; bit 0 of byte 14
// is read here.
inline constexpr CHAR16 MeBiosExtensionSetupName[] = u"MeBiosExtensionSetup";

// The SMBus policy and its descriptor, constant data of the image.
extern const PchSmbusPolicy PchSmbusPolicyPpi;
extern const EFI_PEI_PPI_DESCRIPTOR PchSmbusPolicyPpiDescriptor;

// Installs the SMBus policy PPI, then builds the PchPlatformInfo record from Policy, the boot
// mode and the board (root-port probes, embedded-controller probe) and installs it under
// PchPlatformInfoPpiGuid and PchPlatformInfoAltPpiGuid. Returns EFI_SUCCESS, or
// EFI_OUT_OF_RESOURCES when a record cannot be allocated: nothing past the SMBus policy is
// then probed or installed.
EFI_STATUS BuildPchPlatformInfo(const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy);

// For a root port whose Table entry is 0 and whose own enable byte is set: opens bus 1 behind
// the port and, when no device answers there, retrains the link, then limits it to 2.5 GT/s
// (and retrains once more); the entry becomes 1 when the device answers only at that speed.
// Waits up to about one second; leaves the port's bus numbers at 0. A port at or above the PCH
// generation's root-port count is refused without any access.
void ProbePcieRootPort(const EFI_PEI_SERVICES** PeiServices, UINT8 Port, RootPortTable* Table,
                       const PchPolicy* Policy);
