// Graphics-port probing after silicon initialisation, and the end-of-PEI tidy-up on S3 resume.
#include "SaPegPorts.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "WatchdogTimerPpi.h"

namespace {

// PCH LPC bridge, bus 0 device 31 function 0: general PM configuration 2. Bits 4..0 are status
// bits cleared by writing one, so they go out as zero to survive; bit 7 is the DRAM
// initialisation bit.
constexpr UINT8 LpcDevice = 31;
constexpr UINT8 LpcFunction = 0;
constexpr UINT16 LpcGenPmCon2 = 0xA2;
constexpr UINT8 GenPmCon2StatusBits = 0x1F;
constexpr UINT8 GenPmCon2DramInit = 0x80;

// Host bridge, bus 0 device 0 function 0: device enable, one bit per system-agent function.
constexpr UINT16 HostBridgeDeviceEnable = 0x54;

// Integrated graphics, bus 0 device 2 function 0.
constexpr UINT8 IgdDevice = 2;

constexpr UINT16 PciVendorDevice = 0x00;
constexpr UINT16 PciBaseClass = 0x0B;
constexpr UINT32 NoDevice32 = 0xFFFFFFFF;
constexpr UINT16 NoDevice16 = 0xFFFF;
constexpr UINT8 NetworkControllerClass = 0x02;

// Graphics-port function (PCI-to-PCI bridge with a PCI Express capability at 0xA0).
constexpr UINT16 PegBusNumbers = 0x18;  // primary, secondary, subordinate, latency
constexpr UINT16 PegSecondaryBus = 0x19;
constexpr UINT16 PegSubordinateBus = 0x1A;
constexpr UINT16 PegBridgeControl = 0x3E;  // bit 3 VGA enable
constexpr UINT8 BridgeControlVgaEnable = 0x08;
constexpr UINT16 PegLinkControl = 0xB0;  // bit 4 link disable
constexpr UINT8 LinkControlLinkDisable = 0x10;
constexpr UINT16 PegSlotStatus = 0xBA;  // bit 6 presence detect state
constexpr UINT8 SlotStatusPresenceDetect = 0x40;
constexpr UINT16 PegRegisterC2 = 0xC2;  // bit 1 set on ports with a card after S3 resume
constexpr UINT8 PegRegisterC2Bit = 0x02;
constexpr UINT16 PegLinkControl2 = 0xD0;  // 0x01: target link speed 2.5 GT/s, retrains
constexpr UINT8 LinkControl2Gen1 = 0x01;
constexpr UINT16 PegRegisterD10 = 0xD10;  // bit 0 set with link disable on an empty function
constexpr UINT8 PegRegisterD10Bit = 0x01;

// While a port is probed it lends its link bus 1: primary 0, secondary 1, subordinate 1.
constexpr UINT8 ProbeBus = 1;
constexpr UINT32 ProbeBusNumbers = 0x00010100;
// Time for a link to train and the card behind it to answer.
constexpr UINT32 ProbeSettleMicroseconds = 4000;
constexpr UINT16 PmBase = 0x1800;

// The memory-mapped configuration window at 0xF8000000, 1 MiB per bus. How many buses it
// reaches is what the host bridge decodes (PCIEXBAR, 0:0.0 offset 0x60: bit 0 enable, bits 2..1
// length 256/128/64 MiB, the base in the bits above the length): the addresses past its end
// belong to the I/O APIC, HPET, local APIC and flash. The base is aligned to the length, so a
// window at this base is at most 128 MiB and ends at 4 GiB at the latest (bus 127).
constexpr UINT32 ConfigWindowBase = 0xF8000000;
constexpr UINT16 HostBridgePciExpressBarLow = 0x60;
constexpr UINT16 HostBridgePciExpressBarHigh = 0x64;
constexpr UINT32 PciExpressBarEnable = 0x1;
constexpr unsigned PciExpressBarLengthShift = 1;
constexpr UINT32 PciExpressBarLengthMask = 0x3;
constexpr UINT32 PciExpressBarBytes[4] = {0x10000000, 0x08000000, 0x04000000, 0};
constexpr UINT32 ConfigBusStride = 0x100000;
constexpr UINT32 ConfigDeviceStride = 0x8000;
constexpr UINT32 ConfigFunctionStride = 0x1000;

// PCI power management: capability id 1; control and status at +4, bit 15 PME status
// (cleared by writing one).
constexpr UINT8 PowerManagementCapability = 0x01;
constexpr UINT8 PmControlStatus = 0x04;
constexpr UINT16 PmControlStatusPme = 0x8000;

// Reported for each port whose probe could not wait (the PM timer does not run): a minor error
// of the chipset, the instance numbering the port's function from 1.
constexpr EFI_STATUS_CODE_TYPE PegProbeNotWaitedType = EFI_ERROR_CODE | EFI_ERROR_MINOR;
constexpr EFI_STATUS_CODE_VALUE PegProbeNotWaitedCode =
    EFI_COMPUTING_UNIT_CHIPSET | EFI_CU_EC_NON_SPECIFIC;

constexpr UINT8 PegPortModeDisableNone = 1;
constexpr UINT8 PegPortModeDisableAll = 2;
constexpr UINT8 DisplayModeDualGraphics = 4;

// The number of buses the decoded window reaches at ConfigWindowBase: 0 when the window is off,
// of a reserved length or placed elsewhere.
UINT32 DecodedConfigBuses() {
  const UINT32 low = PciCfgRead32(0, 0, 0, HostBridgePciExpressBarLow);
  if (!(low & PciExpressBarEnable)) return 0;
  const UINT32 bytes =
      PciExpressBarBytes[(low >> PciExpressBarLengthShift) & PciExpressBarLengthMask];
  if (bytes == 0 || (low & ~(bytes - 1)) != ConfigWindowBase ||
      PciCfgRead32(0, 0, 0, HostBridgePciExpressBarHigh) != 0)
    return 0;
  return bytes / ConfigBusStride;
}

UINT32 ConfigBlock(UINT32 bus, UINT32 device, UINT32 function) {
  return ConfigWindowBase + bus * ConfigBusStride + device * ConfigDeviceStride +
         function * ConfigFunctionStride;
}

bool Answers(const SaPegPort& port) {
  return PciCfgRead32(port.Bus, port.Device, port.Function, PciVendorDevice) != NoDevice32;
}

bool PresenceDetected(const SaPegPort& port) {
  return PciCfgRead8(port.Bus, port.Device, port.Function, PegSlotStatus) &
         SlotStatusPresenceDetect;
}

// The port's presence detect is set and the card on its link answers on the probe bus.
bool CardAnswers(const SaPegPort& port) {
  return PresenceDetected(port) && PciCfgRead16(ProbeBus, 0, 0, PciVendorDevice) != NoDevice16;
}

// Gives the port the probe bus and makes the device behind it take its bus number: a
// configuration write is what tells a PCI Express device its bus.
void LendProbeBus(const SaPegPort& port) {
  PciCfgWrite32(port.Bus, port.Device, port.Function, PegBusNumbers, ProbeBusNumbers);
  PciCfgWrite16(ProbeBus, 0, 0, PciVendorDevice, 0);
}

void ReturnProbeBus(const SaPegPort& port) {
  PciCfgWrite32(port.Bus, port.Device, port.Function, PegBusNumbers, 0);
}

}  // namespace

EFI_STATUS EFIAPI OnSaInitDone(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                               void*) {
  const EFI_PEI_SERVICES* services = *PeiServices;

  // A fresh policy, independent of the entry point's. Without pool it is built on this stack:
  // nothing keeps it beyond the callback.
  SaPolicy fallback;
  void* pool = nullptr;
  SaPolicy* policy =
      EFI_ERROR(services->AllocatePool(PeiServices, sizeof(SaPolicy), &pool)) || pool == nullptr
          ? &fallback
          : static_cast<SaPolicy*>(pool);
  services->SetMem(policy, sizeof(SaPolicy), 0);
  BuildSaPolicy(PeiServices, policy, SaPolicyBuiltInPei);

  if (!(PciCfgRead8(0, LpcDevice, LpcFunction, LpcGenPmCon2) & GenPmCon2DramInit))
    PciCfgWrite8(0, LpcDevice, LpcFunction, LpcGenPmCon2,
                 static_cast<UINT8>(
                     (PciCfgRead8(0, LpcDevice, LpcFunction, LpcGenPmCon2) & ~GenPmCon2StatusBits) |
                     GenPmCon2DramInit));

  // A watchdog installed without an interface stops nothing and counts as not found.
  void* ppi = nullptr;
  EFI_STATUS located = services->LocatePpi(PeiServices, &WatchdogTimerPpiGuid, 0, nullptr, &ppi);
  if (!EFI_ERROR(located) && ppi == nullptr) located = EFI_NOT_FOUND;
  if (!EFI_ERROR(located)) static_cast<const WatchdogTimerPpi*>(ppi)->StopWatchdog();

  if (policy->PegCardDetect != 0 && policy->PegPortMode != PegPortModeDisableAll)
    DetectPegCards(PeiServices, policy);

  if (PciCfgRead32(0, IgdDevice, 0, PciVendorDevice) != NoDevice32 &&
      policy->DisplayMode == DisplayModeDualGraphics)
    ClearPegVgaRouting(PeiServices, policy);

  return located;
}

void DetectPegCards(const EFI_PEI_SERVICES** PeiServices, const SaPolicy* Policy) {
  // found: a card answered. kept: no card answered, but only because a wait did not happen;
  // such a port is left as it was.
  bool found[SaPegPortSlots] = {};
  bool kept[SaPegPortSlots] = {};
  UINT16 mask = 0;

  void* created = nullptr;
  if (EFI_ERROR((*PeiServices)
                    ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(PegPortStateHob),
                                &created)) ||
      created == nullptr)
    return;
  auto* hob = static_cast<PegPortStateHob*>(created);
  hob->Header.Name = PegPortStateHobGuid;

  // First pass: which functions carry a card.
  for (UINT32 i = 0; i < SaPegPortTable.Count; ++i) {
    const SaPegPort& port = SaPegPortTable.Ports[i];
    if (IsSaPegPortPlaceholder(port)) continue;
    hob->PortState[port.Function] = Policy->PegPortSetting[port.Function];
    if (!Answers(port)) continue;

    LendProbeBus(port);
    // A card that answers is there however long the wait was; one that does not is absent
    // only if the wait for it happened.
    const bool waited = !EFI_ERROR(PmTimerStall(ProbeSettleMicroseconds, PmBase));
    if (CardAnswers(port)) {
      found[i] = true;
    } else if (!waited) {
      kept[i] = true;
    } else {
      // A card that does not train at full speed shows once the link is held to 2.5 GT/s.
      PciCfgWrite8(port.Bus, port.Device, port.Function, PegLinkControl2, LinkControl2Gen1);
      const bool retrained = !EFI_ERROR(PmTimerStall(ProbeSettleMicroseconds, PmBase));
      if (CardAnswers(port)) {
        hob->PortState[port.Function] = 0;
        found[i] = true;
      } else {
        kept[i] = !retrained;
      }
    }
    ReturnProbeBus(port);
    if (kept[i])
      (*PeiServices)
          ->ReportStatusCode(PeiServices, PegProbeNotWaitedType, PegProbeNotWaitedCode,
                             port.Function + 1u, nullptr, nullptr);
  }

  if (Policy->PegPortMode == PegPortModeDisableNone) return;

  // Second pass: switch off the functions without a card. Function 0 comes last and stays on
  // while function 1 or 2 holds a card.
  for (UINT32 i = 0; i < SaPegPortTable.Count; ++i) {
    const SaPegPort& port = SaPegPortTable.Ports[i];
    if (IsSaPegPortPlaceholder(port)) continue;
    if (!Answers(port) || found[i] || kept[i]) continue;
    if (port.Function == 0 && (found[0] || found[1] || kept[0] || kept[1])) break;
    mask = static_cast<UINT16>(mask | port.DeviceEnableMask);
    const UINT32 block = ConfigBlock(port.Bus, port.Device, port.Function);
    MmioSetClear8(block + PegLinkControl, LinkControlLinkDisable, 0);
    MmioSetClear8(block + PegRegisterD10, PegRegisterD10Bit, 0);
  }

  PciCfgWrite16(0, 0, 0, HostBridgeDeviceEnable,
                static_cast<UINT16>(PciCfgRead16(0, 0, 0, HostBridgeDeviceEnable) & ~mask));
}

void ClearPegVgaRouting(const EFI_PEI_SERVICES**, const SaPolicy*) {
  for (UINT32 i = 0; i < SaPegPortTable.Count; ++i) {
    const SaPegPort& port = SaPegPortTable.Ports[i];
    if (IsSaPegPortPlaceholder(port)) continue;
    if (!Answers(port) || !PresenceDetected(port)) continue;
    LendProbeBus(port);
    PciCfgWrite8(
        port.Bus, port.Device, port.Function, PegBridgeControl,
        static_cast<UINT8>(PciCfgRead8(port.Bus, port.Device, port.Function, PegBridgeControl) &
                           ~BridgeControlVgaEnable));
    ReturnProbeBus(port);
  }
}

EFI_STATUS EFIAPI OnSaEndOfPei(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                               void*) {
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &mode)) || mode != BOOT_ON_S3_RESUME)
    return EFI_SUCCESS;

  // Buses past the decoded window are not configuration space: the walk stays inside it.
  const UINT32 buses = DecodedConfigBuses();
  for (const UINT32* base = SaPegPortBaseList; *base != kSaPegPortBaseListEnd; ++base) {
    if (MmioRead32(*base + PciVendorDevice) == NoDevice32 ||
        !(MmioRead8(*base + PegSlotStatus) & SlotStatusPresenceDetect))
      continue;
    const UINT32 secondary = MmioRead8(*base + PegSecondaryBus);
    const UINT32 subordinate = MmioRead8(*base + PegSubordinateBus);
    for (UINT32 bus = secondary; bus <= subordinate && bus < buses; ++bus) {
      const UINT32 device0 = ConfigBlock(bus, 0, 0);
      if (MmioRead8(device0 + PciBaseClass) != NetworkControllerClass) continue;
      const UINT8 capability = FindPciCapability(device0, PowerManagementCapability);
      if (capability != 0)
        MmioSetClear16(device0 + capability + PmControlStatus, PmControlStatusPme, 0);
    }
    MmioSetClear8(*base + PegRegisterC2, PegRegisterC2Bit, 0);
  }
  return EFI_SUCCESS;
}
