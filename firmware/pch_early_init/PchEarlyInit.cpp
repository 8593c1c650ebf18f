// PchEarlyInit entry point, boot-mode decision and warm-reset check.
#include "PchEarlyInit.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "PchEarlyDecode.h"
#include "PchGpio.h"
#include "PchPlatformInfo.h"
#include "PchPolicy.h"
#include "PchRegisters.h"
#include "PchServicePpis.h"
#include "PeiVariable.h"
#include "WatchdogTimerPpi.h"

namespace {

// NMI status and control: bits 3 and 2 keep the IOCHK and SERR# NMI sources off.
constexpr UINT16 NmiStatusControlPort = 0x61;
constexpr UINT8 NmiSourcesOff = 0x0C;

// LPC bridge: general PM configuration 3, bit 1 power failure.
constexpr UINT16 LpcGenPmCon3 = 0xA4;
constexpr UINT8 GenPmCon3PowerFailure = 0x02;

// RTC register 0x0E (diagnostic status) through the CMOS index port, NMI kept disabled:
// bit 7 RTC power lost, bit 6 CMOS checksum bad.
constexpr UINT16 CmosIndexPort = 0x70;
constexpr UINT8 RtcDiagnosticStatusIndex = 0x8E;
constexpr UINT8 RtcDiagnosticCmosBad = 0xC0;

constexpr UINT32 ResetSettleMicroseconds = 70000;
constexpr UINT32 GpioSettleMicroseconds = 100000;

void StallFor(const EFI_PEI_SERVICES** PeiServices, UINT32 Microseconds) {
  PchStallPpi.Stall(PeiServices, &PchStallPpi, Microseconds);
}

// A watchdog PPI installed without an interface has nothing to call: it counts as absent.
void StopWatchdog(const EFI_PEI_SERVICES** PeiServices) {
  void* ppi = nullptr;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &WatchdogTimerPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr)
    static_cast<const WatchdogTimerPpi*>(ppi)->StopWatchdog();
}

}  // namespace

constexpr UINT32 PchEarlyInitDoneValue = 1;

constexpr EFI_PEI_PPI_DESCRIPTOR MasterBootModePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_MASTER_BOOT_MODE_PPI_GUID, nullptr};
constexpr EFI_PEI_PPI_DESCRIPTOR RecoveryModePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI_GUID, nullptr};

constexpr EFI_PEI_PPI_DESCRIPTOR PchServicePpiList[PchServicePpiCount] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &IdeChannelEnablePpiGuid,
     const_cast<IdeChannelEnablePpi*>(&PchIdeChannelEnablePpi)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &EFI_PEI_SMM_CONTROL_PPI_GUID,
     const_cast<EFI_PEI_SMM_CONTROL_PPI*>(&PchSmmControlPpi)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &EFI_PEI_RESET_PPI_GUID,
     const_cast<EFI_PEI_RESET_PPI*>(&PchResetPpi)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PchEarlyInitDonePpiGuid,
     const_cast<UINT32*>(&PchEarlyInitDoneValue)},
};

constexpr EFI_PEI_NOTIFY_DESCRIPTOR WarmResetCheckNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &WarmResetCheckPpiGuid, OnWarmResetCheck};
constexpr EFI_PEI_NOTIFY_DESCRIPTOR MemoryDiscoveredNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID, OnMemoryDiscovered};
constexpr EFI_PEI_NOTIFY_DESCRIPTOR EndOfPeiNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, OnEndOfPei};

EFI_STATUS EFIAPI PchEarlyInitEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* services = *PeiServices;

  // The PM timer at PMBASE is decoded before this module runs.
  StallFor(PeiServices, ResetSettleMicroseconds);
  services->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, PchEarlyInitProgressCode, 0, nullptr,
                             nullptr);
  PortWrite8(NmiStatusControlPort, NmiSourcesOff);

  PchPolicy policy;
  BuildPchPolicy(PeiServices, &policy);
  StopWatchdog(PeiServices);

  PchEarlyDecodeInit(PeiServices);
  services->InstallPpi(PeiServices, &StallPpiDescriptor);
  PchInterruptRouteInit(PeiServices);
  DetermineBootMode(PeiServices);
  BuildPchPlatformInfo(PeiServices, &policy);
  ProgramBoardGpio(PeiServices);
  StallFor(PeiServices, GpioSettleMicroseconds);

  PchPmEventInit(PeiServices);
  PchPowerFailureStatusClear(PeiServices);
  RtcRecover(PeiServices);
  ApplyStateAfterG3(PeiServices, &policy);

  services->InstallPpi(PeiServices, PchServicePpiList);
  services->NotifyPpi(PeiServices, &WarmResetCheckNotifyDescriptor);
  services->NotifyPpi(PeiServices, &MemoryDiscoveredNotifyDescriptor);
  return EFI_SUCCESS;
}

bool IsS3Resume() {
  if (PciCfgRead8(0, PchLpcDevice, PchLpcFunction, LpcGenPmCon3) & GenPmCon3PowerFailure)
    return false;
  if (PortRead16(PchPm1StatusPort) & PchPm1StatusButtonOverride) return false;
  if ((PortRead16(PchPm1StatusPort) & PchPm1StatusWake) == 0) return false;
  return (PortRead16(PchPm1ControlPort) & PchPm1SleepTypeMask) == PchPm1SleepTypeS3;
}

bool IsS4Resume() {
  return (PortRead16(PchPm1ControlPort) & PchPm1SleepTypeMask) == PchPm1SleepTypeS4;
}

bool IsCmosBad() {
  return (IndexedPortRead8(CmosIndexPort, RtcDiagnosticStatusIndex) & RtcDiagnosticCmosBad) != 0;
}

EFI_STATUS DetermineBootMode(const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* services = *PeiServices;

  // A recovery mode set by an earlier module is the only value carried over.
  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR(services->GetBootMode(PeiServices, &mode)) || mode != BOOT_IN_RECOVERY_MODE)
    mode = BOOT_WITH_FULL_CONFIGURATION;

  if (IsS3Resume())
    mode = BOOT_ON_S3_RESUME;
  else if (IsS4Resume())
    mode = BOOT_ON_S4_RESUME;
  // Lost CMOS contents override everything, S3 and recovery included.
  if (IsCmosBad()) mode = BOOT_WITH_DEFAULT_SETTINGS;

  services->SetBootMode(PeiServices, mode);
  services->InstallPpi(PeiServices, &MasterBootModePpiDescriptor);
  // The recovery PPI follows the mode read back; when that read fails, the mode just set stands,
  // so a recovery boot never goes without its PPI.
  EFI_BOOT_MODE current = mode;
  if (EFI_ERROR(services->GetBootMode(PeiServices, &current))) current = mode;
  if (current == BOOT_IN_RECOVERY_MODE)
    services->InstallPpi(PeiServices, &RecoveryModePpiDescriptor);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnWarmResetCheck(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                   void*) {
  const EFI_PEI_SERVICES* services = *PeiServices;

  EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR(services->GetBootMode(PeiServices, &mode)) || mode != BOOT_ON_S3_RESUME)
    return EFI_SUCCESS;

  // No variable service, or the variable absent, unreadable or oversized: no marker.
  UINT32 value = 0;
  UINTN size = sizeof(value);
  const EFI_STATUS status =
      ReadPeiVariable(PeiServices, SbWarmResetVarName, &SbWarmResetVarGuid, &size, &value);
  if (EFI_ERROR(status) || value != WarmResetMarker) return EFI_SUCCESS;

  services->SetBootMode(PeiServices, BOOT_WITH_FULL_CONFIGURATION);
  PortWrite32(PchPm1ControlPort, PortRead32(PchPm1ControlPort) & ~PchPm1SleepTypeMask);
  return EFI_SUCCESS;
}
