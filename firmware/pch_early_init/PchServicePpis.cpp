// Service PPIs of PchEarlyInit: stall, reset, SMM control and the SATA controller's IDE
// channels. Every interface and descriptor is constant data of the image.
#include "PchServicePpis.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "HwPrimitives.h"
#include "PchRegisters.h"
#include "WatchdogTimerPpi.h"

namespace {

constexpr UINT16 PmBase = PchPmBase;
// General-purpose event enables (low and high halves).
constexpr UINT16 Gpe0EnablePort = PmBase + 0x28;
constexpr UINT16 Gpe0EnableHighPort = PmBase + 0x2C;
// SMI enable: bit 0 global SMI enable, bit 1 end of SMI, bit 5 APM SMI enable.
constexpr UINT16 SmiEnablePort = PmBase + 0x30;
constexpr UINT8 SmiEnableGlobal = 0x01;
constexpr UINT8 SmiEnableEndOfSmi = 0x02;
constexpr UINT8 SmiEnableApm = 0x20;
// SMI status: bit 5 APM status (write one to clear).
constexpr UINT16 SmiStatusPort = PmBase + 0x34;
constexpr UINT8 SmiStatusApm = 0x20;
constexpr UINT16 SmiStatusShutdownClear = 0x0100;

// Reset control register: bit 1 system reset, bit 2 reset CPU (the 0-to-1 edge resets).
constexpr UINT16 ResetControlPort = 0xCF9;
constexpr UINT8 ResetColdArm = 0x02;
constexpr UINT8 ResetColdGo = 0x06;
constexpr UINT8 ResetWarmArm = 0x00;
constexpr UINT8 ResetWarmGo = 0x04;

// APM control port: a write raises the software SMI with the byte as its command.
constexpr UINT16 ApmControlPort = 0xB2;
// Unused POST port, read and written around the SMI to let it land.
constexpr UINT16 IoDelayPort = 0xED;
constexpr UINT8 NoCommandByte = 0xFF;

// LPC bridge: ACPI control, bit 7 ACPI I/O decode enable.
constexpr UINT16 LpcAcpiControl = 0x44;
constexpr UINT8 LpcAcpiDecodeEnable = 0x80;

// SATA controller, bus 0 device 31 function 2.
constexpr UINT8 SataDevice = 31;
constexpr UINT8 SataFunction = 2;
constexpr UINT16 SataCommand = 0x04;  // 16-bit PCI command
constexpr UINT16 SataCommandIoEnable = 0x0001;
constexpr UINT16 SataProgInterface = 0x09;       // programming interface
constexpr UINT8 SataProgInterfaceLegacy = 0xFA;  // clears both channels' native-mode bits
constexpr UINT16 SataPrimaryTiming = 0x40;       // IDE timing, bit 15 decode enable
constexpr UINT16 SataSecondaryTiming = 0x42;
constexpr UINT16 SataTimingDecodeEnable = 0x8000;
constexpr UINT16 SataMap = 0x90;  // address map, bits 7..5 SATA mode select
constexpr UINT8 SataMapIdeMode = 0x1F;
constexpr UINT16 SataPortControl = 0x92;  // port control, bits 3..0 port enables
constexpr UINT16 SataPortsEnableAll = 0x000F;
constexpr UINT16 SataPortsEnableFirstTwo = 0x0003;
// RCBA + 0x3418, function disable: bit 25 disables the SATA controller.
constexpr UINTN RcbaFunctionDisable = PchRcba + 0x3418;
constexpr UINT32 FunctionDisableSata = 0x02000000;
constexpr UINT32 SataSettleMicroseconds = 1000;

// PmTimerStall counts ticks in 32 bits; a longer request is served in pieces that fit.
constexpr UINT32 MaxStallPiece = 1000000000;

// Opens or leaves the channel decode of every channel named in Mask.
void EnableChannelDecode(UINT8 Mask) {
  constexpr struct {
    UINT8 Bit;
    UINT16 Timing;
  } Channels[] = {{IdeChannelPrimary, SataPrimaryTiming},
                  {IdeChannelSecondary, SataSecondaryTiming}};
  for (const auto& c : Channels) {
    if ((Mask & c.Bit) == 0) continue;
    PciCfgWrite16(0, SataDevice, SataFunction, c.Timing,
                  PciCfgRead16(0, SataDevice, SataFunction, c.Timing) | SataTimingDecodeEnable);
  }
}

void SataOr16(UINT16 Offset, UINT16 Bits) {
  PciCfgWrite16(0, SataDevice, SataFunction, Offset,
                PciCfgRead16(0, SataDevice, SataFunction, Offset) | Bits);
}

// One 8-bit read-modify-write of the SMI enable register.
void SmiEnableUpdate(UINT8 Set, UINT8 ClearBits) {
  PortWrite8(SmiEnablePort, UINT8((PortRead8(SmiEnablePort) & ~ClearBits) | Set));
}

}  // namespace

constexpr EFI_PEI_STALL_PPI PchStallPpi = {1, Stall};
constexpr EFI_PEI_RESET_PPI PchResetPpi = {ResetSystem};
constexpr EFI_PEI_SMM_CONTROL_PPI PchSmmControlPpi = {Trigger, Clear};
constexpr IdeChannelEnablePpi PchIdeChannelEnablePpi = {EnableChannels};
constexpr IdeChannelAddressPpi PchIdeChannelAddressPpi = {0x1400, 0x1482, 0x1500, 0x1582};

namespace {

// SATA base address registers 0 to 3 and the channel addresses ORed into them.
constexpr struct {
  UINT16 Bar;
  UINT16 Address;
} SataBarAddresses[] = {
    {0x10, PchIdeChannelAddressPpi.PrimaryCommandBase},
    {0x14, PchIdeChannelAddressPpi.PrimaryControl},
    {0x18, PchIdeChannelAddressPpi.SecondaryCommandBase},
    {0x1C, PchIdeChannelAddressPpi.SecondaryControl},
};

}  // namespace

constexpr EFI_PEI_PPI_DESCRIPTOR StallPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &EFI_PEI_STALL_PPI_GUID,
    const_cast<EFI_PEI_STALL_PPI*>(&PchStallPpi)};
constexpr EFI_PEI_PPI_DESCRIPTOR IdeChannelAddressPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &IdeChannelAddressPpiGuid,
    const_cast<IdeChannelAddressPpi*>(&PchIdeChannelAddressPpi)};

// No board hooks on this board.
constexpr PchResetHook ResetHookList[] = {nullptr};

EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES**, const EFI_PEI_STALL_PPI*, UINTN Microseconds) {
  EFI_STATUS status = EFI_SUCCESS;
  do {
    const UINT32 piece = Microseconds > MaxStallPiece ? MaxStallPiece : UINT32(Microseconds);
    status = PmTimerStall(piece, PmBase);
    Microseconds -= piece;
  } while (Microseconds != 0 && !EFI_ERROR(status));  // a timer that does not run, once
  return status;
}

EFI_STATUS EFIAPI ResetSystem(const EFI_PEI_SERVICES** PeiServices) {
  // A watchdog PPI installed without an interface counts as absent.
  void* ppi = nullptr;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &WatchdogTimerPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr)
    static_cast<const WatchdogTimerPpi*>(ppi)->AnnounceReset();
  PchReset(EfiResetCold);
  HwDeadLoop();
}

void PchReset(EFI_RESET_TYPE Type) {
  PchResetWithHooks(ResetHookList, Type);
}

void PchResetWithHooks(const PchResetHook* Hooks, EFI_RESET_TYPE Type) {
  for (const PchResetHook* hook = Hooks; *hook != nullptr; ++hook) (*hook)(Type);

  switch (Type) {
    case EfiResetCold:
      PortWrite8(ResetControlPort, ResetColdArm);
      PortWrite8(ResetControlPort, ResetColdGo);
      HwDeadLoop();
    case EfiResetWarm:
      PortWrite8(ResetControlPort, ResetWarmArm);
      PortWrite8(ResetControlPort, ResetWarmGo);
      HwDeadLoop();
    case EfiResetShutdown: {
      PciCfgWrite8(
          0, PchLpcDevice, PchLpcFunction, LpcAcpiControl,
          PciCfgRead8(0, PchLpcDevice, PchLpcFunction, LpcAcpiControl) | LpcAcpiDecodeEnable);
      PortWrite32(Gpe0EnablePort, 0);
      PortWrite16(Gpe0EnableHighPort, 0);
      PortWrite16(SmiStatusPort, SmiStatusShutdownClear);
      // Sleep type S5 with sleep enable clear, then the same with sleep enable set.
      const UINT32 control =
          (PortRead32(PchPm1ControlPort) & ~PchPm1SleepEnable) | PchPm1SleepTypeS5;
      PortWrite32(PchPm1ControlPort, control);
      PortWrite32(PchPm1ControlPort, control | PchPm1SleepEnable);
      HwDeadLoop();
    }
    default:
      return;
  }
}

EFI_STATUS EFIAPI Trigger(const EFI_PEI_SERVICES**, const EFI_PEI_SMM_CONTROL_PPI*,
                          INT8* ArgumentBuffer, UINTN* ArgumentBufferSize, BOOLEAN Periodic,
                          UINTN) {
  if (Periodic) return EFI_INVALID_PARAMETER;
  UINT8 command = NoCommandByte;
  if (ArgumentBuffer != nullptr) {
    if (ArgumentBufferSize == nullptr || *ArgumentBufferSize != 1) return EFI_INVALID_PARAMETER;
    command = UINT8(ArgumentBuffer[0]);
  }
  SmiEnableUpdate(SmiEnableApm, 0);
  PortWrite8(ApmControlPort, command);
  PortRead8(IoDelayPort);
  PortWrite8(IoDelayPort, command);
  PortRead8(IoDelayPort);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Clear(const EFI_PEI_SERVICES**, const EFI_PEI_SMM_CONTROL_PPI*,
                        BOOLEAN Periodic) {
  if (Periodic) return EFI_INVALID_PARAMETER;
  PortWrite8(SmiStatusPort, SmiStatusApm);
  SmiEnableUpdate(SmiEnableEndOfSmi, 0);
  if (PortRead8(SmiEnablePort) & SmiEnableEndOfSmi) return EFI_SUCCESS;
  // End of SMI did not stick: toggle the global enable around it so that it takes.
  SmiEnableUpdate(0, SmiEnableGlobal);
  SmiEnableUpdate(SmiEnableEndOfSmi, 0);
  SmiEnableUpdate(SmiEnableGlobal, 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableChannels(const EFI_PEI_SERVICES** PeiServices, const IdeChannelEnablePpi*,
                                 UINT8 ChannelMask) {
  PciCfgWrite8(0, SataDevice, SataFunction, SataMap,
               PciCfgRead8(0, SataDevice, SataFunction, SataMap) & SataMapIdeMode);
  MmioSetClear32(RcbaFunctionDisable, 0, FunctionDisableSata);
  PciCfgWrite8(
      0, SataDevice, SataFunction, SataProgInterface,
      PciCfgRead8(0, SataDevice, SataFunction, SataProgInterface) & SataProgInterfaceLegacy);
  SataOr16(SataCommand, SataCommandIoEnable);
  EnableChannelDecode(ChannelMask);
  SataOr16(SataPortControl, SataPortsEnableAll);

  for (const auto& bar : SataBarAddresses) SataOr16(bar.Bar, bar.Address);

  SataOr16(SataCommand, SataCommandIoEnable);
  EnableChannelDecode(ChannelMask);
  SataOr16(SataPortControl, SataPortsEnableFirstTwo);
  PmTimerStall(SataSettleMicroseconds, PmBase);

  const EFI_STATUS status =
      (*PeiServices)->InstallPpi(PeiServices, &IdeChannelAddressPpiDescriptor);
  return EFI_ERROR(status) ? status : EFI_SUCCESS;
}
