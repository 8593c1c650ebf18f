// Platform-information PPIs of PchEarlyInit: the SMBus policy, and the PchPlatformInfo record
// that tells the PCH silicon code about the fixed bases, the root ports, the USB ports and the
// board's embedded controller.
#include "PchPlatformInfo.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "PchRegisters.h"
#include "PeiVariable.h"

namespace {

// ---- SMBus ----

// SMBus controller: I/O base and its PCI address (bus 0, device 31, function 3).
constexpr UINT32 SmbusIoBase = 0x0580;
constexpr UINT32 SmbusPciAddress = (0u << 24) | (31u << 16) | (3u << 8) | 0u;
static_assert(SmbusPciAddress == 0x001F0300);

// ---- Fixed contents of the record ----

constexpr UINT8 PlatformInfoRevision = 4;
constexpr UINT8 HpetEnabled = 0x01;
constexpr UINT32 HpetBase = 0xFED00000;
constexpr UINT8 FlagsTripleByte1 = 0x07;
constexpr UINT8 FlagsTripleByte2 = 0x03;
constexpr ConstantTriple ConstantTripleContent = {{0x02, 0x00, 0x01}};
constexpr UINT32 PlatformDataBase = 0xFEFF0000;

// The six setting bytes and the three places in FixedSettingsBlock that hold them.
constexpr UINT8 FixedSettingsContent[] = {0x04, 0x01, 0x03, 0x01, 0x09, 0x01};
constexpr UINT8 FixedSettingsOffsets[] = {0x1C, 0x28, 0x2E};

constexpr bool FixedSettingsFit() {
  for (UINT8 offset : FixedSettingsOffsets)
    if (offset + sizeof(FixedSettingsContent) > sizeof(FixedSettingsBlock)) return false;
  return true;
}
static_assert(FixedSettingsFit());

// ---- Flash descriptor: PCH soft-strap dword 9 ----

// SPI hardware-sequencing flash status (RCBA + 0x3804), 16-bit: bit 14 descriptor valid.
constexpr UINT64 SpiHsfsAddress = PchRcba + 0x3804;
constexpr UINT16 SpiHsfsDescriptorValid = 1u << 14;
// Flash descriptor observability control (RCBA + 0x38B0): bits 14..12 section, 11..2 dword.
constexpr UINT64 SpiFdocAddress = PchRcba + 0x38B0;
constexpr UINT32 SpiFdocSelectMask = 0x00007FFC;
constexpr UINT32 SpiFdocPchStrap9 = (4u << 12) | (9u << 2);  // section 4: PCH soft straps
static_assert(SpiFdocPchStrap9 == 0x00004024);
// Flash descriptor observability data (RCBA + 0x38B4): the selected dword.
constexpr UINT64 SpiFdodAddress = PchRcba + 0x38B4;
// PCH soft-strap dword 9, bit 11: when clear, the strap-gated feature is off.
constexpr UINT32 PchStrap9Bit11 = 1u << 11;

// ---- PCI Express root ports (bus 0, device 28, function = port) ----

constexpr UINT8 RootPortDevice = 28;
constexpr UINT16 RootPortBusNumbers = 0x18;  // primary, secondary, subordinate, latency
constexpr UINT16 RootPortSecondaryBus = 0x19;
constexpr UINT16 RootPortSubordinateBus = 0x1A;
constexpr UINT16 RootPortLinkControl = 0x50;  // PCI Express capability at 0x40
constexpr UINT16 RootPortLinkControl2 = 0x70;
constexpr UINT8 LinkControlDisable = 0x10;  // bit 4 link disable
constexpr UINT8 LinkControlRetrain = 0x20;  // bit 5 retrain link
// Target link speed is bits 3..0; the speed limit clears bit 1 only and sets bit 0, which
// gives 2.5 GT/s from the field's 1, 2 or 3 (5.0 and 8.0 GT/s) and leaves bits 3..2 as read.
constexpr UINT8 LinkControl2KeepMask = 0xFD;
constexpr UINT8 LinkControl2TargetGen1 = 0x01;  // 2.5 GT/s
constexpr UINT32 RootPortBusNumbersCleared = 0xFF000000;
// The bus the probe opens behind a port; the device there is device 0, function 0.
constexpr UINT8 ProbeBus = 1;
constexpr UINT32 ProbeScratch = 0x12345678;  // written to the device's read-only identifier
constexpr UINT16 NoDevice = 0xFFFF;
constexpr UINT32 RootPortGen1Only = 1;  // RootPortTable: the device answers only at 2.5 GT/s

constexpr UINT32 LinkDisableMicroseconds = 500;
constexpr UINT32 RetrainMicroseconds = 400000;
constexpr UINT32 SpeedLimitMicroseconds = 200000;

// ---- LPC bridge ----

constexpr UINT16 LpcDeviceId = 0x02;
// LPC I/O enables: bit 11 decodes ports 0x62 and 0x66 (embedded controller) to LPC.
constexpr UINT16 LpcIoEnables = 0x82;
constexpr UINT16 LpcMicrocontrollerDecode = 1u << 11;
constexpr UINT16 EcCommandPort = 0x66;  // reads the EC status; all ones without an EC
constexpr UINT8 EcAbsent = 0xFF;
constexpr UINT8 PlatformDataEcPresent = 0x01;
constexpr UINT8 PlatformDataBit1 = 0x02;

// Device-id groups that select the USB tuning and the embedded-controller probe.
constexpr UINT16 LpcGroupA[] = {0x8C42, 0x8C44, 0x8C46, 0x8C4A, 0x8C4C, 0x8C4E, 0x8C50, 0x8C5C};
constexpr UINT16 LpcGroupB[] = {0x8C41, 0x8C49, 0x8C4B, 0x8C4F, 0x9C41, 0x9C42,
                                0x9C43, 0x9C44, 0x9C45, 0x9C46, 0x9C47};

template <UINTN N>
constexpr bool InGroup(const UINT16 (&group)[N], UINT16 id) {
  for (UINT16 member : group)
    if (member == id) return true;
  return false;
}

// ---- USB ----

// The board's USB 2.0 ports: cable length, location class and over-current pin (8: none).
struct Usb2BoardPort {
  UINT16 PortLength;
  UINT8 PortLocation;
  UINT8 OverCurrentPin;
};
constexpr Usb2BoardPort Usb2BoardPorts[UsbBlockUsb2Ports] = {
    {320, 1, 0}, {260, 1, 0}, {96, 1, 1},  {84, 2, 8}, {83, 1, 8}, {100, 1, 2}, {57, 1, 3},
    {53, 1, 3},  {258, 1, 4}, {128, 0, 4}, {52, 1, 5}, {51, 1, 5}, {307, 1, 6}, {305, 1, 6},
};
constexpr UINT8 Usb3OverCurrentPins[UsbBlockUsb3Ports] = {0, 0, 1, 1, 2, 2};

// UsbBlock flags: bit 0 per-port control, bits 1 and 2 the ME BIOS extension choice.
constexpr UINT8 UsbFlagPerPortControl = 0x01;
constexpr UINT8 UsbFlagsMeBits = 0x06;
// UsbModeByte bits.
constexpr UINT8 UsbModeMask = 0x03;
constexpr UINT8 UsbModeByteBit0 = 0x01;
constexpr UINT8 UsbModeByteBit1 = 0x02;
constexpr UINT8 UsbModeByteBit2 = 0x04;
constexpr UINT8 UsbModeByteBit4 = 0x10;
constexpr UINT8 UsbModeByteBit5Shift = 5;
constexpr UINT8 UsbModeByteBit6Shift = 6;
// Policy values.
constexpr UINT8 UsbConfigureOnlyOnFullBoot = 1;  // off on S4 resume and recovery
constexpr UINT8 UsbModeValue1 = 1;
constexpr UINT8 UsbModeValue3 = 3;
constexpr UINT8 UsbModeValue4 = 4;
constexpr UINT8 PortByteAllZero = 1;
constexpr UINT8 PortByteAllOne = 2;

// "MeBiosExtensionSetup": 26 bytes, bit 0 of byte 14 is the USB choice.
constexpr UINTN MeBiosExtensionSetupSize = 26;
constexpr UINTN MeBiosExtensionUsbByte = 14;

struct Tuning {
  UINT8 A;
  UINT8 B;
};

enum class TuningCase : UINT8 { LptHGroupA, LptHGroupB, LptLp, None };

constexpr TuningCase TuningCaseFor(PchGeneration generation, UINT16 lpcId) {
  if (generation == LptLp) return TuningCase::LptLp;
  if (generation != LptH) return TuningCase::None;
  if (InGroup(LpcGroupA, lpcId)) return TuningCase::LptHGroupA;
  if (InGroup(LpcGroupB, lpcId)) return TuningCase::LptHGroupB;
  return TuningCase::None;
}

// The two tuning bytes of a USB 2.0 port from its location class and cable length.
constexpr Tuning UsbTuning(TuningCase c, UINT8 loc, UINT16 len) {
  switch (c) {
    case TuningCase::LptHGroupA:
      if (loc != 0) return {3, 2};
      return {4, UINT8(len < 128 ? 2 : len < 304 ? 3 : 4)};
    case TuningCase::LptHGroupB:
      if (loc == 5) return {5, 2};
      if (loc == 2) return {4, UINT8(len < 80 ? 1 : 2)};
      return {UINT8(len < 112 ? 5 : 6), UINT8(len < 256 ? 2 : 3)};
    case TuningCase::LptLp:
      if (loc == 0 || loc == 3) return {UINT8(len < 112 ? 5 : 6), UINT8(len < 256 ? 2 : 3)};
      if (loc == 2) return {4, UINT8(len < 80 ? 1 : 2)};
      return {5, 2};
    case TuningCase::None:
      break;
  }
  return {0, 0};
}

// What the rules give with this board's table, per port.
constexpr bool TuningIs(TuningCase c, UINTN port, Tuning expected) {
  const Tuning t = UsbTuning(c, Usb2BoardPorts[port].PortLocation, Usb2BoardPorts[port].PortLength);
  return t.A == expected.A && t.B == expected.B;
}
constexpr bool BoardTuningSummaryHolds() {
  for (UINTN j = 0; j < UsbBlockUsb2Ports; ++j) {
    if (!TuningIs(TuningCase::LptHGroupA, j, j == 9 ? Tuning{4, 3} : Tuning{3, 2})) return false;
    const bool long6 = j == 0 || j == 1 || j == 8 || j == 12 || j == 13;
    const Tuning b = long6    ? Tuning{6, 3}
                     : j == 3 ? Tuning{4, 2}
                     : j == 9 ? Tuning{6, 2}
                              : Tuning{5, 2};
    if (!TuningIs(TuningCase::LptHGroupB, j, b)) return false;
    // LptLp has eight USB 2.0 ports.
    if (j < 8 && !TuningIs(TuningCase::LptLp, j, j == 3 ? Tuning{4, 2} : Tuning{5, 2}))
      return false;
  }
  return true;
}
static_assert(BoardTuningSummaryHolds());

// ---- Pool records ----

// Every record of the build, each its own zero-filled pool allocation, in allocation order.
enum PoolRecord : UINTN {
  InfoDescriptor,
  Info,
  Hpet,
  Indirect,
  Constants,
  Flags,
  Generation,
  FixedSettings,
  StrapGated,
  RootPorts,
  PlatformData,
  Usb,
  AltInfoDescriptor,
  PoolRecordCount,
};

constexpr UINTN PoolRecordSize[PoolRecordCount] = {
    sizeof(EFI_PEI_PPI_DESCRIPTOR), sizeof(PchPlatformInfo),    sizeof(HpetBlock),
    sizeof(IndirectFlags),          sizeof(ConstantTriple),     sizeof(FlagsTriple),
    sizeof(GenerationBlock),        sizeof(FixedSettingsBlock), 1,
    sizeof(RootPortTable),          sizeof(PlatformDataBlock),  sizeof(UsbBlock),
    sizeof(EFI_PEI_PPI_DESCRIPTOR),
};

// Allocates and clears every record. False when the pool cannot supply one.
bool AllocateRecords(const EFI_PEI_SERVICES** PeiServices, void* (&records)[PoolRecordCount]) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  for (UINTN r = 0; r < PoolRecordCount; ++r) {
    records[r] = nullptr;
    if (EFI_ERROR(services->AllocatePool(PeiServices, PoolRecordSize[r], &records[r])) ||
        records[r] == nullptr)
      return false;
    services->SetMem(records[r], PoolRecordSize[r], 0);
  }
  return true;
}

// The boot mode as it stands; a failed read counts as a full-configuration boot.
EFI_BOOT_MODE CurrentBootMode(const EFI_PEI_SERVICES** PeiServices) {
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &mode)))
    return BOOT_WITH_FULL_CONFIGURATION;
  return mode;
}

// Bit 0 of the policy's strap-gated flag, off when the flash descriptor is valid and PCH
// soft-strap dword 9 has bit 11 clear.
UINT8 StrapGatedFlagValue(const PchPolicy* Policy) {
  UINT8 flag = Policy->StrapGatedFlag & 1;
  if (MmioRead16(SpiHsfsAddress) & SpiHsfsDescriptorValid) {
    MmioSetClear32(SpiFdocAddress, 0, SpiFdocSelectMask);
    MmioSetClear32(SpiFdocAddress, SpiFdocPchStrap9, 0);
    if ((MmioRead32(SpiFdodAddress) & PchStrap9Bit11) == 0) flag = 0;
  }
  return flag;
}

// Bit 0 of byte 14 of "MeBiosExtensionSetup", or 0 when the variable cannot be read whole
// enough to hold that byte.
UINT8 MeBiosExtensionUsbBit(const EFI_PEI_SERVICES** PeiServices) {
  UINT8 buffer[MeBiosExtensionSetupSize] = {};
  UINTN size = sizeof(buffer);
  if (EFI_ERROR(ReadPeiVariable(PeiServices, MeBiosExtensionSetupName, &MeBiosExtensionSetupGuid,
                                &size, buffer)))
    return 0;
  if (size <= MeBiosExtensionUsbByte) return 0;  // too short to hold the byte
  return buffer[MeBiosExtensionUsbByte] & 1;
}

UINT8 PortByte(UINT8 mode, UINT8 policyByte) {
  if (mode == PortByteAllZero) return 0;
  if (mode == PortByteAllOne) return 1;
  return policyByte;
}

void FillUsbBlock(const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy,
                  PchGeneration generation, UINT16 lpcId, UsbBlock* usb) {
  usb->Flags &= ~UsbFlagsMeBits;
  if (MeBiosExtensionUsbBit(PeiServices)) usb->Flags |= UsbFlagsMeBits;

  // At least one of the two controllers stays enabled.
  usb->UsbEnableA = Policy->UsbEnableA & 1;
  usb->UsbEnableB = generation == LptLp ? 0 : (Policy->UsbEnableB & 1);
  if ((usb->UsbEnableA & 1) == 0 && (usb->UsbEnableB & 1) == 0) {
    usb->UsbEnableA |= 1;
    if (generation == LptLp) usb->UsbEnableB |= 1;
  }

  usb->Flags = (usb->Flags & ~UsbFlagPerPortControl) | (Policy->UsbPerPortControl & 1);
  const TuningCase tuning = TuningCaseFor(generation, lpcId);
  const UINT8 usb2Ports = PchUsb2PortCount();
  for (UINTN j = 0; j < usb2Ports; ++j) {
    Usb2PortEntry& port = usb->Usb2Ports[j];
    const Usb2BoardPort& board = Usb2BoardPorts[j];
    port.Enabled = Policy->UsbPerPortControl != 0 ? (Policy->Usb2PortEnable[j] & 1) : 1;
    usb->Usb2OverCurrentPin[j] = board.OverCurrentPin;
    port.PortLength = board.PortLength;
    port.PortLocation = board.PortLocation;
    const Tuning t = UsbTuning(tuning, board.PortLocation, board.PortLength);
    port.TuningA = t.A;
    port.TuningB = t.B;
  }

  UINT8 mode = (usb->UsbModeByte & ~UsbModeMask) | (Policy->UsbMode & UsbModeMask);
  if ((mode & UsbModeMask) == UsbModeValue1) {
    usb->UsbEnableA &= ~1;
    if (generation == LptH) usb->UsbEnableB &= ~1;
  }
  if (Policy->UsbMode == UsbModeValue3 || (Policy->UsbModeBit2 & 1))
    mode |= UsbModeByteBit2;
  else
    mode &= ~UsbModeByteBit2;
  if (Policy->UsbMode == UsbModeValue4)
    mode = (mode & ~UsbModeByteBit0) | UsbModeByteBit1 | UsbModeByteBit4;
  else
    mode &= ~UsbModeByteBit4;
  mode =
      (mode & ~(1u << UsbModeByteBit5Shift)) | ((Policy->UsbModeBit5 & 1) << UsbModeByteBit5Shift);
  mode =
      (mode & ~(1u << UsbModeByteBit6Shift)) | ((Policy->UsbModeBit6 & 1) << UsbModeByteBit6Shift);
  usb->UsbModeByte = mode;

  for (UINTN j = 0; j < usb2Ports; ++j)
    usb->Usb2PortByte[j] = PortByte(Policy->Usb2PortByteMode, Policy->Usb2PortByte[j]);
  const UINT8 usb3Ports = PchUsb3PortCount();
  for (UINTN j = 0; j < usb3Ports; ++j) {
    usb->Usb3PortByte[j] = PortByte(Policy->Usb3PortByteMode, Policy->Usb3PortByte[j]);
    usb->Usb3OverCurrentPin[j] = Usb3OverCurrentPins[j];
  }
}

// On the PCHs whose board may carry an embedded controller: whether one answers at port 0x66.
// The LPC I/O enables are left as they were.
bool EmbeddedControllerPresent(UINT16 lpcId) {
  if (!InGroup(LpcGroupB, lpcId)) return false;
  const UINT16 enables = PciCfgRead16(0, PchLpcDevice, PchLpcFunction, LpcIoEnables);
  if ((enables & LpcMicrocontrollerDecode) == 0)
    PciCfgWrite16(0, PchLpcDevice, PchLpcFunction, LpcIoEnables,
                  enables | LpcMicrocontrollerDecode);
  const bool present = PortRead8(EcCommandPort) != EcAbsent;
  PciCfgWrite16(0, PchLpcDevice, PchLpcFunction, LpcIoEnables, enables);
  return present;
}

bool ProbeDeviceAnswers() {
  return PciCfgRead16(ProbeBus, 0, 0, 0x00) != NoDevice;
}

// Link disable, then retrain with the disable off, and time for the link to come up.
void RetrainLink(UINT8 port) {
  PciCfgWrite8(0, RootPortDevice, port, RootPortLinkControl, LinkControlDisable);
  PmTimerStall(LinkDisableMicroseconds, PchPmBase);
  PciCfgWrite8(0, RootPortDevice, port, RootPortLinkControl, LinkControlRetrain);
  PmTimerStall(RetrainMicroseconds, PchPmBase);
}

}  // namespace

constexpr UINT8 SmbusReservedAddresses[] = {0xA0, 0xA2, 0xA4, 0xA6};  // memory-module SPD

constexpr PchSmbusPolicy PchSmbusPolicyPpi = {
    SmbusIoBase,
    SmbusPciAddress,
    sizeof(SmbusReservedAddresses),
    SmbusReservedAddresses,
};

constexpr EFI_PEI_PPI_DESCRIPTOR PchSmbusPolicyPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PchSmbusPolicyPpiGuid,
    const_cast<PchSmbusPolicy*>(&PchSmbusPolicyPpi)};

void ProbePcieRootPort(const EFI_PEI_SERVICES** /*PeiServices*/, UINT8 Port, RootPortTable* Table,
                       const PchPolicy* Policy) {
  // Only the ports this PCH has: a larger number would index past the table and the policy, and
  // its configuration address would land on another device of the PCH.
  if (Port >= PchPcieRootPortCount()) return;
  if (Table->Entry[Port] != 0 || Policy->RootPortEnable[Port] == 0) return;

  PciCfgWrite8(0, RootPortDevice, Port, RootPortSecondaryBus, ProbeBus);
  PciCfgWrite8(0, RootPortDevice, Port, RootPortSubordinateBus, ProbeBus);
  PciCfgWrite32(ProbeBus, 0, 0, 0x00, ProbeScratch);

  // A device that answers at once, or after a plain retrain, needs no speed limit.
  if (!ProbeDeviceAnswers()) {
    RetrainLink(Port);
    if (!ProbeDeviceAnswers()) {
      const UINT8 control2 = PciCfgRead8(0, RootPortDevice, Port, RootPortLinkControl2);
      PciCfgWrite8(0, RootPortDevice, Port, RootPortLinkControl2,
                   (control2 & LinkControl2KeepMask) | LinkControl2TargetGen1);
      PmTimerStall(SpeedLimitMicroseconds, PchPmBase);
      if (ProbeDeviceAnswers()) {
        Table->Entry[Port] = RootPortGen1Only;
      } else {
        RetrainLink(Port);
        if (ProbeDeviceAnswers()) Table->Entry[Port] = RootPortGen1Only;
      }
    }
  }

  PciCfgWrite32(0, RootPortDevice, Port, RootPortBusNumbers, RootPortBusNumbersCleared);
}

EFI_STATUS BuildPchPlatformInfo(const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  const UINT16 lpcId = PciCfgRead16(0, PchLpcDevice, PchLpcFunction, LpcDeviceId);
  const PchGeneration generation = GetPchGeneration();

  services->InstallPpi(PeiServices, &PchSmbusPolicyPpiDescriptor);

  void* records[PoolRecordCount];
  if (!AllocateRecords(PeiServices, records)) return EFI_OUT_OF_RESOURCES;
  auto* info = static_cast<PchPlatformInfo*>(records[Info]);
  auto* hpet = static_cast<HpetBlock*>(records[Hpet]);
  auto* indirect = static_cast<IndirectFlags*>(records[Indirect]);
  auto* constants = static_cast<ConstantTriple*>(records[Constants]);
  auto* flags = static_cast<FlagsTriple*>(records[Flags]);
  auto* generationBlock = static_cast<GenerationBlock*>(records[Generation]);
  auto* fixed = static_cast<FixedSettingsBlock*>(records[FixedSettings]);
  auto* strapGated = static_cast<UINT8*>(records[StrapGated]);
  auto* rootPorts = static_cast<RootPortTable*>(records[RootPorts]);
  auto* platformData = static_cast<PlatformDataBlock*>(records[PlatformData]);
  auto* usb = static_cast<UsbBlock*>(records[Usb]);

  info->Revision = PlatformInfoRevision;
  info->Rcba = PchRcba;
  info->PmBase = PchPmBase;
  info->GpioBase = PchGpioBase;
  info->StrapGatedFlag = strapGated;
  info->IndirectFlags = indirect;
  info->HpetBlock = hpet;
  info->GenerationBlock = generationBlock;
  info->RootPortTable = rootPorts;
  info->ConstantTriple = constants;
  info->PlatformDataBlock = platformData;
  info->UsbBlock = usb;
  indirect->FlagsTriple = flags;
  generationBlock->FixedSettingsBlock = fixed;
  hpet->Enabled = HpetEnabled;
  hpet->Base = HpetBase;
  for (UINTN k = 0; k < sizeof(ConstantTriple); ++k)
    constants->Bytes[k] = ConstantTripleContent.Bytes[k];

  *strapGated = StrapGatedFlagValue(Policy);
  info->InfoSelector = Policy->InfoSelector;
  generationBlock->GenerationValue = Policy->GenerationValue;

  const UINT8 rootPortCount = PchPcieRootPortCount();
  for (UINT8 i = 0; i < rootPortCount; ++i) {
    rootPorts->Entry[i] = Policy->RootPortSpeed[i];
    // Probes are gated by root port 0's enable byte; the probe checks the port's own.
    if (Policy->RootPortProbe[i] == 1 && Policy->RootPortEnable[0] != 0)
      ProbePcieRootPort(PeiServices, i, rootPorts, Policy);
  }

  if (CurrentBootMode(PeiServices) == BOOT_IN_RECOVERY_MODE) generationBlock->GenerationValue = 0;

  flags->SoftStrapFlag = (flags->SoftStrapFlag & ~1) | (Policy->SoftStrapFlag & 1);
  flags->Byte1 = FlagsTripleByte1;
  flags->Byte2 = FlagsTripleByte2;
  for (UINT8 offset : FixedSettingsOffsets)
    for (UINTN k = 0; k < sizeof(FixedSettingsContent); ++k)
      fixed->Bytes[offset + k] = FixedSettingsContent[k];

  UINT8 usbConfigure = Policy->UsbConfigure;
  if (usbConfigure == UsbConfigureOnlyOnFullBoot) {
    const EFI_BOOT_MODE mode = CurrentBootMode(PeiServices);
    if (mode == BOOT_ON_S4_RESUME || mode == BOOT_IN_RECOVERY_MODE) usbConfigure = 0;
  }
  usb->UsbConfigure = usbConfigure;
  if (usbConfigure != 0) FillUsbBlock(PeiServices, Policy, generation, lpcId, usb);

  if (EmbeddedControllerPresent(lpcId)) platformData->Flags |= PlatformDataEcPresent;
  platformData->Flags &= ~PlatformDataBit1;
  platformData->Base = PlatformDataBase;

  // One descriptor per GUID: the PPI database keeps descriptors by pointer.
  auto* descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(records[InfoDescriptor]);
  auto* altDescriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(records[AltInfoDescriptor]);
  *descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 &PchPlatformInfoPpiGuid, info};
  *altDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                    &PchPlatformInfoAltPpiGuid, info};
  services->InstallPpi(PeiServices, descriptor);
  services->InstallPpi(PeiServices, altDescriptor);
  return EFI_SUCCESS;
}
