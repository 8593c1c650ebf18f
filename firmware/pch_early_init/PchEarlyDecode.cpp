// PCH register programming of PchEarlyInit.
#include "PchEarlyDecode.h"

#include "ChipsetAccess.h"
#include "CommonTypes.h"
#include "Guids.h"
#include "PchEarlyInit.h"
#include "PchRegisters.h"
#include "PchServicePpis.h"
#include "PeiVariable.h"

namespace {

// ---- Configuration-space writes described as data ----

struct CfgWrite {
  UINT8 Device;
  UINT8 Function;
  UINT16 Offset;
  UINT8 Width;  // bytes
  UINT32 Value;
};

void Apply(const CfgWrite& w) {
  switch (w.Width) {
    case 1:
      PciCfgWrite8(0, w.Device, w.Function, w.Offset, static_cast<UINT8>(w.Value));
      break;
    case 2:
      PciCfgWrite16(0, w.Device, w.Function, w.Offset, static_cast<UINT16>(w.Value));
      break;
    default:
      PciCfgWrite32(0, w.Device, w.Function, w.Offset, w.Value);
      break;
  }
}

template <UINTN N>
void ApplyAll(const CfgWrite (&writes)[N]) {
  for (const CfgWrite& w : writes) Apply(w);
}

// ---- Port writes described as data ----

struct PortWriteStep {
  UINT16 Port;
  UINT8 Width;  // bytes
  UINT32 Value;
};

template <UINTN N>
void ApplyAll(const PortWriteStep (&writes)[N]) {
  for (const PortWriteStep& w : writes) {
    if (w.Width == 2)
      PortWrite16(w.Port, static_cast<UINT16>(w.Value));
    else
      PortWrite32(w.Port, w.Value);
  }
}

// ---- Fixed decode ranges ----

// ME interfaces: bus 0, device 22, functions 0 and 1, 16-byte memory BARs.
constexpr UINT8 MeDevice = 22;
constexpr UINT32 MeInterface1Bar = 0xFEDB0000;
constexpr UINT32 MeInterface2Bar = 0xFEDC0000;

// PCI header registers.
constexpr UINT16 PciCommandOffset = 0x04;
constexpr UINT16 PciBar0Offset = 0x10;
constexpr UINT16 PciMemoryAndBusMaster = 0x0006;  // command bits 1 (memory) and 2 (bus master)

// LPC bridge decode registers.
constexpr UINT16 LpcPmBaseOffset = 0x40;       // ACPI I/O base
constexpr UINT16 LpcAcpiControlOffset = 0x44;  // bit 7 ACPI I/O decode enable
constexpr UINT8 LpcAcpiDecodeEnable = 0x80;
constexpr UINT16 LpcGpioBaseOffset = 0x48;     // GPIO I/O base
constexpr UINT16 LpcGpioControlOffset = 0x4C;  // bit 4 GPIO I/O decode enable
constexpr UINT8 LpcGpioDecodeEnable = 0x10;
constexpr UINT16 LpcRcbaOffset = 0xF0;  // root complex base, bit 0 enable
constexpr UINT32 RcbaEnable = 0x00000001;

// RCBA, the two ME interfaces (BAR, then memory decode and bus mastering), PMBASE and
// GPIOBASE with their decode enables.
constexpr CfgWrite EarlyDecodeSequence[] = {
    {PchLpcDevice, PchLpcFunction, LpcRcbaOffset, 4, PchRcba | RcbaEnable},
    {MeDevice, 0, PciBar0Offset, 4, MeInterface1Bar},
    {MeDevice, 0, PciCommandOffset, 2, PciMemoryAndBusMaster},
    {MeDevice, 1, PciBar0Offset, 4, MeInterface2Bar},
    {MeDevice, 1, PciCommandOffset, 2, PciMemoryAndBusMaster},
    {PchLpcDevice, PchLpcFunction, LpcPmBaseOffset, 2, PchPmBase},
    {PchLpcDevice, PchLpcFunction, LpcAcpiControlOffset, 1, LpcAcpiDecodeEnable},
    {PchLpcDevice, PchLpcFunction, LpcGpioBaseOffset, 2, PchGpioBase},
    {PchLpcDevice, PchLpcFunction, LpcGpioControlOffset, 1, LpcGpioDecodeEnable},
};
static_assert(sizeof(EarlyDecodeSequence) / sizeof(EarlyDecodeSequence[0]) == 9);

// ---- Interrupt pins and routes in the RCBA block ----

enum class RcbaOp : UINT8 { Or, Store };

struct RcbaWrite {
  UINT16 Offset;  // from RCBA
  UINT8 Width;    // bytes
  RcbaOp Op;
  UINT32 Value;
  bool LptLpOnly;  // the low-power PCH has three more route registers
};

// 0x31FE other interrupt control (bits 8, 9), 0x3410 general control and status (bits 5, 6),
// 0x3428 function disable 2 (bit 0); 0x3100-0x3128 device interrupt pins; 0x3140-0x3168
// device interrupt routes.
constexpr RcbaWrite InterruptRouteSequence[] = {
    {0x31FE, 2, RcbaOp::Or, 0x0300, false},        {0x3410, 4, RcbaOp::Or, 0x00000060, false},
    {0x3428, 4, RcbaOp::Or, 0x00000001, false},    {0x3100, 4, RcbaOp::Store, 0x03243200, false},
    {0x3108, 4, RcbaOp::Store, 0x00014321, false}, {0x310C, 4, RcbaOp::Store, 0x43214321, false},
    {0x3110, 4, RcbaOp::Store, 0x00000001, false}, {0x3114, 4, RcbaOp::Store, 0x00004321, false},
    {0x3118, 4, RcbaOp::Store, 0x00000001, false}, {0x3124, 2, RcbaOp::Store, 0x2321, false},
    {0x3128, 4, RcbaOp::Store, 0x00000001, false}, {0x3140, 2, RcbaOp::Store, 0x0230, false},
    {0x3144, 2, RcbaOp::Store, 0x2037, false},     {0x3146, 2, RcbaOp::Store, 0x3210, false},
    {0x3148, 2, RcbaOp::Store, 0x3216, false},     {0x314C, 2, RcbaOp::Store, 0x3250, false},
    {0x3150, 2, RcbaOp::Store, 0x7654, false},     {0x3158, 2, RcbaOp::Store, 0x0006, true},
    {0x315C, 2, RcbaOp::Store, 0x1230, false},     {0x3164, 2, RcbaOp::Store, 0x5544, true},
    {0x3160, 2, RcbaOp::Store, 0x3210, false},     {0x3168, 2, RcbaOp::Store, 0x0007, true},
};
static_assert(sizeof(InterruptRouteSequence) / sizeof(InterruptRouteSequence[0]) == 22);

// ---- Power-management events ----

// PM1 enable: every PM1 event source off.
constexpr UINT16 Pm1EnablePort = PchPmBase + 0x02;

// LptLp: GPE0 enable (127..96), then the alternate-GPI SMI status in the GPIO block (write one
// to clear).
constexpr PortWriteStep LptLpEventCleanup[] = {
    {PchPmBase + 0x9C, 4, 0x00000000},
    {PchGpioBase + 0x50, 4, 0xFFFFFFFF},
};
// Other PCHs: GPE0 enables (31..0, 63..32), then the alternate-GPI SMI status in the ACPI
// block (write one to clear).
constexpr PortWriteStep LptHEventCleanup[] = {
    {PchPmBase + 0x28, 4, 0x00000000},
    {PchPmBase + 0x2C, 4, 0x00000000},
    {PchPmBase + 0x3A, 2, 0xFFFF},
};

// ---- Power-failure and RTC state in the LPC bridge ----

// General PM configuration 2: bits 4..0 are status bits, cleared by writing one (0 PWROK
// failure, 1 SYS_PWROK failure, 2 SLP_S4# assertion-width violation, 3 CPU thermal trip,
// 4 system reset status); bits 7..5 are settings.
constexpr UINT16 LpcGenPmCon2Offset = 0xA2;
constexpr UINT8 GenPmCon2StatusBits = 0x1F;
constexpr UINT8 GenPmCon2SysPwrOkFailure = 0x02;

// General PM configuration 3: bit 0 after-G3 state (1: stay off when power returns), bit 1
// power failure and bit 9 reset status (write one to clear), bit 2 RTC power status (set
// when the RTC battery was lost, cleared by writing zero).
constexpr UINT16 LpcGenPmCon3Offset = 0xA4;
constexpr UINT16 GenPmCon3AfterG3 = 0x0001;
constexpr UINT16 GenPmCon3PowerFailure = 0x0002;
constexpr UINT16 GenPmCon3RtcPowerStatus = 0x0004;
constexpr UINT16 GenPmCon3ResetStatus = 0x0200;
constexpr UINT16 GenPmCon3WriteOneToClear = GenPmCon3PowerFailure | GenPmCon3ResetStatus;

// PM1 status bit 10: the RTC alarm woke the system (write one to clear).
constexpr UINT16 Pm1StatusRtcWake = 0x0400;

// ---- Memory map of the system agent ----

// Host bridge 0:0.0: TSEG memory base (start of SMRAM) and top of low usable DRAM, both with
// the boundary in bits 31..20 and a lock bit in bit 0. TSEG, the graphics stolen memory and the
// GTT stolen memory lie between the two.
constexpr UINT8 HostBridgeDevice = 0;
constexpr UINT16 HostBridgeTsegBase = 0xB8;
constexpr UINT16 HostBridgeTolud = 0xBC;
constexpr UINT32 HostBridgeBoundaryMask = 0xFFF00000;
constexpr UINT32 AllOnes32 = 0xFFFFFFFF;

struct AddressRange {
  UINT32 Base;
  UINT32 Size;
};

// Ranges that the chipset decodes itself whatever the memory registers say: the legacy video
// window, where compatible SMRAM opens, and everything from the PCI Express configuration window
// to 4 GiB (configuration window, I/O APIC, HPET, RCBA, ME interfaces, flash).
constexpr AddressRange ChipsetFixedRanges[] = {
    {0x000A0000, 0x00020000},
    {0xF8000000, 0x08000000},
};
static_assert(ChipsetFixedRanges[1].Base + (ChipsetFixedRanges[1].Size - 1) == AllOnes32);

UINT16 ReadGenPmCon3() {
  return PciCfgRead16(0, PchLpcDevice, PchLpcFunction, LpcGenPmCon3Offset);
}

// Writes general PM configuration 3 without disturbing its write-one-to-clear status: those
// bits go out as zero, so a pending power-failure or reset status survives the write.
void WriteGenPmCon3Settings(UINT16 value) {
  PciCfgWrite16(0, PchLpcDevice, PchLpcFunction, LpcGenPmCon3Offset,
                static_cast<UINT16>(value & ~GenPmCon3WriteOneToClear));
}

// ---- RTC ----

// CMOS index port; bit 7 of every index keeps NMI disabled.
constexpr UINT16 CmosIndexPort = 0x70;
constexpr UINT8 RtcRegisterA = 0x8A;  // 7 update in progress, 6..4 divider, 3..0 rate select
constexpr UINT8 RtcRegisterB = 0x8B;  // 7 SET: updates halted
constexpr UINT8 RtcHours = 0x84;
constexpr UINT8 RtcDayOfMonth = 0x87;
constexpr UINT8 RtcUpdateInProgress = 0x80;
constexpr UINT8 RtcInvalidTime = 0xFF;

constexpr UINT32 RtcStuckPolls = 500;
constexpr UINT32 RtcPollMicroseconds = 3000;

// One register step of the divider restart: new value = (old AND Keep) OR Set; the register is
// read only when some of its bits are kept.
struct CmosStep {
  UINT8 Index;
  UINT8 Keep;
  UINT8 Set;
};

constexpr CmosStep RtcDividerRestart[] = {
    {RtcRegisterA, 0x00, 0x66},  // divider chain held in reset, rate select 0110b
    {RtcRegisterB, 0xFF, 0x80},  // halt updates
    {RtcRegisterA, 0x00, 0x26},  // divider running at 32.768 kHz, rate select 0110b
    {RtcRegisterB, 0x7F, 0x00},  // resume updates
};

// ---- USB host controllers ----

// xHCI: bus 0, device 20, function 0. In recovery its BAR is placed at a temporary address
// only long enough to switch the ports' power off.
constexpr UINT8 XhciDevice = 20;
constexpr UINT32 XhciTemporaryBar = 0xFE400000;
constexpr UINT16 XhciUsb2RoutingOffset = 0xD0;       // USB 2.0 port routing
constexpr UINT16 XhciSuperSpeedEnableOffset = 0xD8;  // USB 3.0 SuperSpeed enables
constexpr UINT32 XhciSettleMicroseconds = 500000;

constexpr CfgWrite XhciOpen[] = {
    {XhciDevice, 0, PciBar0Offset, 4, XhciTemporaryBar},
    {XhciDevice, 0, PciCommandOffset, 1, PciMemoryAndBusMaster},
    {XhciDevice, 0, XhciSuperSpeedEnableOffset, 1, 0x3F},  // SuperSpeed on ports 0..5
};
constexpr CfgWrite XhciClose[] = {
    {XhciDevice, 0, XhciUsb2RoutingOffset, 2, 0x0000},  // USB 2.0 ports back to EHCI
    {XhciDevice, 0, XhciSuperSpeedEnableOffset, 1, 0x00},
    {XhciDevice, 0, PciCommandOffset, 1, 0x00},
    {XhciDevice, 0, PciBar0Offset, 4, 0x00000000},
};

// xHCI memory-mapped registers.
constexpr UINT32 XhciCapLengthOffset = 0x00;  // capability length: operational registers
constexpr UINT32 XhciMaxPortsOffset = 0x07;   // top byte of structural parameters 1
constexpr UINT32 XhciPortFuseOffset = 0xE0;   // LptH: bits 4..3 port-count fuse
constexpr UINT8 XhciPortFuseShift = 3;
constexpr UINT8 XhciPortFuseMask = 0x03;
constexpr UINT8 LptHXhciPortsByFuse[4] = {21, 19, 17, 15};
constexpr UINT32 XhciPortRegistersOffset = 0x400;  // from the operational registers
constexpr UINT32 XhciPortRegisterStride = 0x10;
constexpr UINT32 XhciPortPower = 0x00000200;  // port status and control bit 9
// The capability registers take 0x20 bytes; the largest controller of the family (LptH with
// its port-count fuse at 00b) has 21 ports.
constexpr UINT8 XhciMinCapLength = 0x20;
constexpr UINT8 XhciMaxPorts = 21;
static_assert(LptHXhciPortsByFuse[0] == XhciMaxPorts);
constexpr UINT16 PciVendorIdOffset = 0x00;
constexpr UINT16 NoVendor = 0xFFFF;  // what an absent function reads

// EHCI legacy-support control and status: 31..29 SMI status (write one to clear), the SMI
// enables in the low bits. Device 29 on every PCH; LptH has a second EHCI at device 26.
constexpr UINT16 EhciLegacySupportOffset = 0x6C;
constexpr UINT32 EhciSmiStatusClearEnablesOff = 0xE0000000;
constexpr CfgWrite EhciSmiOff[] = {
    {29, 0, EhciLegacySupportOffset, 4, EhciSmiStatusClearEnablesOff},
    {26, 0, EhciLegacySupportOffset, 4, EhciSmiStatusClearEnablesOff},  // LptH only
};

// LPC bridge PM initialisation: bit 20 turns CF9 resets into global resets.
constexpr UINT16 LpcPmInitOffset = 0xAC;
constexpr UINT32 PmInitCf9GlobalReset = 0x00100000;

// 8254 counter 1: control word for counter 1, low byte only, mode 2, binary; count 18.
constexpr UINT16 Pit8254ControlPort = 0x43;
constexpr UINT16 Pit8254Counter1Port = 0x41;
constexpr UINT8 Pit8254Counter1Mode2LowByte = 0x54;
constexpr UINT8 Pit8254Counter1Count = 0x12;

void StallFor(const EFI_PEI_SERVICES** PeiServices, UINT32 Microseconds) {
  PchStallPpi.Stall(PeiServices, &PchStallPpi, Microseconds);
}

EFI_BOOT_MODE CurrentBootMode(const EFI_PEI_SERVICES** PeiServices) {
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &mode)))
    mode = BOOT_WITH_FULL_CONFIGURATION;
  return mode;
}

// Whether the byte at Address is plain system memory that the buffer shared with the ACPI code
// can live in: below the top of low memory and below TSEG (so neither SMRAM nor the graphics
// stolen memory above it), and outside the chipset's fixed ranges.
bool IsAslBufferAddress(UINT32 Address) {
  if (Address == 0 || Address == AllOnes32) return false;
  UINT32 limit = PciCfgRead32(0, HostBridgeDevice, 0, HostBridgeTolud) & HostBridgeBoundaryMask;
  const UINT32 tseg =
      PciCfgRead32(0, HostBridgeDevice, 0, HostBridgeTsegBase) & HostBridgeBoundaryMask;
  if (tseg < limit) limit = tseg;
  if (Address >= limit) return false;
  for (const AddressRange& r : ChipsetFixedRanges)
    if (Address >= r.Base && Address - r.Base < r.Size) return false;
  return true;
}

// Records in the buffer shared with the ACPI code whether the RTC alarm caused this S3 wake.
void RecordS3RtcWake(const EFI_PEI_SERVICES** PeiServices) {
  // A variable of any other size than the 4 bytes of an address holds no usable address. One
  // with runtime access may have been written by the operating system, which would then choose
  // where this read-modify-write lands: only a boot-time variable is trusted.
  UINT32 address = 0;
  UINT32 attributes = 0;
  UINTN size = sizeof(address);
  if (EFI_ERROR(ReadPeiVariableWithAttributes(PeiServices, SbAslBufferPtrVarName,
                                              &SbAslBufferPtrVarGuid, &attributes, &size,
                                              &address)) ||
      size != sizeof(address) || (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0)
    return;
  if (!IsAslBufferAddress(address)) return;

  MmioSetClear8(address, 0, AslBufferRtcWake);
  if (PortRead16(PchPm1StatusPort) & Pm1StatusRtcWake) MmioSetClear8(address, AslBufferRtcWake, 0);
}

void SwitchOffXhciPorts(const EFI_PEI_SERVICES** PeiServices) {
  // A controller that is absent or hidden by its function-disable bit answers nothing: there
  // are no ports to switch off, and its BAR must not be opened onto an undecoded range.
  if (PciCfgRead16(0, XhciDevice, 0, PciVendorIdOffset) == NoVendor) return;

  ApplyAll(XhciOpen);
  // Give the controller time to come up before its registers are read.
  StallFor(PeiServices, XhciSettleMicroseconds);

  const UINT8 capLength = MmioRead8(XhciTemporaryBar + XhciCapLengthOffset);
  UINT8 ports;
  if (GetPchGeneration() == LptH) {
    const UINT8 fuse = MmioRead8(XhciTemporaryBar + XhciPortFuseOffset);
    ports = LptHXhciPortsByFuse[(fuse >> XhciPortFuseShift) & XhciPortFuseMask];
  } else {
    ports = MmioRead8(XhciTemporaryBar + XhciMaxPortsOffset);
  }
  // The port registers are only where the capability registers say when those read sensibly:
  // a capability length that covers the capability registers and keeps the operational
  // registers dword aligned, and no more ports than this controller family has.
  const bool plausible = capLength >= XhciMinCapLength && (capLength & 0x3) == 0 && ports != 0 &&
                         ports <= XhciMaxPorts;
  if (plausible) {
    for (UINT32 i = 0; i < ports; ++i)
      MmioSetClear32(
          XhciTemporaryBar + capLength + XhciPortRegistersOffset + XhciPortRegisterStride * i, 0,
          XhciPortPower);
  }

  ApplyAll(XhciClose);
}

}  // namespace

EFI_STATUS PchEarlyDecodeInit(const EFI_PEI_SERVICES**) {
  ApplyAll(EarlyDecodeSequence);
  return EFI_SUCCESS;
}

void PchInterruptRouteInit(const EFI_PEI_SERVICES**) {
  const bool lowPower = GetPchGeneration() == LptLp;
  for (const RcbaWrite& w : InterruptRouteSequence) {
    if (w.LptLpOnly && !lowPower) continue;
    const UINT64 address = PchRcba + w.Offset;
    if (w.Op == RcbaOp::Or) {
      if (w.Width == 2)
        MmioSetClear16(address, static_cast<UINT16>(w.Value), 0);
      else
        MmioSetClear32(address, w.Value, 0);
    } else {
      if (w.Width == 2)
        MmioStore16(address, static_cast<UINT16>(w.Value));
      else
        MmioStore32(address, w.Value);
    }
  }
}

void PchPmEventInit(const EFI_PEI_SERVICES** PeiServices) {
  // On an S3 resume the PM1 enables are the ones the OS armed for the wake; they stay.
  if (CurrentBootMode(PeiServices) != BOOT_ON_S3_RESUME) PortWrite16(Pm1EnablePort, 0x0000);
  if (GetPchGeneration() == LptLp)
    ApplyAll(LptLpEventCleanup);
  else
    ApplyAll(LptHEventCleanup);
}

EFI_STATUS PchPowerFailureStatusClear(const EFI_PEI_SERVICES**) {
  const UINT16 g = ReadGenPmCon3();
  if ((g & GenPmCon3WriteOneToClear) ||
      (PortRead16(PchPm1StatusPort) & PchPm1StatusButtonOverride)) {
    // Writing back what was read clears exactly the status bits that were set.
    PciCfgWrite16(0, PchLpcDevice, PchLpcFunction, LpcGenPmCon3Offset, g);
    PortWrite16(PchPm1StatusPort, PchPm1StatusButtonOverride);
    PortWrite16(PchPm1StatusPort, PchPm1StatusWake);
    PortWrite16(PchPm1ControlPort,
                static_cast<UINT16>(PortRead16(PchPm1ControlPort) & ~PchPm1SleepTypeMask));
  }

  // SYS_PWROK failure: cleared by writing it as one. The other status bits go out as zero so
  // that they survive, and the settings in bits 7..5 as read.
  const UINT8 b = PciCfgRead8(0, PchLpcDevice, PchLpcFunction, LpcGenPmCon2Offset);
  if (b & GenPmCon2SysPwrOkFailure)
    PciCfgWrite8(0, PchLpcDevice, PchLpcFunction, LpcGenPmCon2Offset,
                 static_cast<UINT8>((b & ~GenPmCon2StatusBits) | GenPmCon2SysPwrOkFailure));
  return EFI_SUCCESS;
}

bool RtcIsStuck(const EFI_PEI_SERVICES** PeiServices) {
  for (UINT32 poll = 0; poll < RtcStuckPolls; ++poll) {
    if ((IndexedPortRead8(CmosIndexPort, RtcRegisterA) & RtcUpdateInProgress) == 0) return false;
    StallFor(PeiServices, RtcPollMicroseconds);
  }
  return true;
}

void RtcRecover(const EFI_PEI_SERVICES** PeiServices) {
  const UINT16 g = ReadGenPmCon3();
  const bool stuck = RtcIsStuck(PeiServices);
  const bool powerLost = (g & GenPmCon3RtcPowerStatus) != 0;
  if (!powerLost && !stuck) return;

  if (powerLost) {
    WriteGenPmCon3Settings(static_cast<UINT16>(g & ~GenPmCon3RtcPowerStatus));
    // An invalid time, so that later firmware asks for a valid one.
    IndexedPortWrite8(CmosIndexPort, RtcDayOfMonth, RtcInvalidTime);
    IndexedPortWrite8(CmosIndexPort, RtcHours, RtcInvalidTime);
  }

  for (const CmosStep& s : RtcDividerRestart) {
    const UINT8 old = s.Keep ? IndexedPortRead8(CmosIndexPort, s.Index) : 0;
    IndexedPortWrite8(CmosIndexPort, s.Index, static_cast<UINT8>((old & s.Keep) | s.Set));
  }
}

EFI_STATUS ApplyStateAfterG3(const EFI_PEI_SERVICES**, const PchPolicy* Policy) {
  UINT16 g = ReadGenPmCon3();
  if (Policy->StateAfterG3 == 0)
    g = static_cast<UINT16>(g | GenPmCon3AfterG3);  // stay off when power returns
  else
    g = static_cast<UINT16>(g & ~GenPmCon3AfterG3);  // power on when power returns
  WriteGenPmCon3Settings(g);
  return EFI_SUCCESS;
}

void UsbHostControllerSetup(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode) {
  if (BootMode == BOOT_IN_RECOVERY_MODE) SwitchOffXhciPorts(PeiServices);
  if (BootMode != BOOT_ON_S3_RESUME) {
    Apply(EhciSmiOff[0]);
    if (GetPchGeneration() == LptH) Apply(EhciSmiOff[1]);
  }
}

EFI_STATUS EFIAPI OnMemoryDiscovered(const EFI_PEI_SERVICES** PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  services->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, PchMemoryDiscoveredProgressCode, 0,
                             nullptr, nullptr);

  const EFI_BOOT_MODE mode = CurrentBootMode(PeiServices);
  UsbHostControllerSetup(PeiServices, mode);
  if (mode == BOOT_ON_S3_RESUME) RecordS3RtcWake(PeiServices);

  // CF9 resets stay plain resets on every boot path.
  PciCfgWrite32(
      0, PchLpcDevice, PchLpcFunction, LpcPmInitOffset,
      PciCfgRead32(0, PchLpcDevice, PchLpcFunction, LpcPmInitOffset) & ~PmInitCf9GlobalReset);

  // End of PEI is awaited only once memory exists.
  services->NotifyPpi(PeiServices, &EndOfPeiNotifyDescriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  PortWrite8(Pit8254ControlPort, Pit8254Counter1Mode2LowByte);
  PortWrite8(Pit8254Counter1Port, Pit8254Counter1Count);
  return EFI_SUCCESS;
}
