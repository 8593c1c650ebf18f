// The PCH register sequences of PchEarlyInit: fixed decode ranges, interrupt routing, power-
// management event and status clean-up, RTC repair, the power state after power loss, and the
// memory-discovered and end-of-PEI callbacks.
#pragma once

#include "Base.h"
#include "PchPolicy.h"
#include "PiPei.h"

// Opens RCBA, the ME interface BARs, PMBASE and GPIOBASE. Returns EFI_SUCCESS.
EFI_STATUS PchEarlyDecodeInit(const EFI_PEI_SERVICES** PeiServices);
// Assigns the devices' interrupt pins and routes.
void PchInterruptRouteInit(const EFI_PEI_SERVICES** PeiServices);
// Switches off PM1 and general-purpose events and clears stale event status.
void PchPmEventInit(const EFI_PEI_SERVICES** PeiServices);
// Clears power-failure, reset and button-override status left by a power loss, with the wake
// status and sleep type, and a SYS_PWROK failure. Returns EFI_SUCCESS.
EFI_STATUS PchPowerFailureStatusClear(const EFI_PEI_SERVICES** PeiServices);
// True when the RTC's update-in-progress bit stays set for 500 polls 3 ms apart (about 1.5 s);
// false at the first poll that finds it clear.
bool RtcIsStuck(const EFI_PEI_SERVICES** PeiServices);
// Restarts the RTC divider after a battery loss or a stuck update cycle; after a battery loss
// it also clears the RTC power status and leaves an invalid time for later firmware to notice.
void RtcRecover(const EFI_PEI_SERVICES** PeiServices);
// Programs whether the system powers on when power returns. Returns EFI_SUCCESS.
EFI_STATUS ApplyStateAfterG3(const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy);

// Switches the xHCI ports off on a recovery boot and, on every boot but an S3 resume, clears
// the EHCI legacy-support SMI status and enables.
void UsbHostControllerSetup(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE BootMode);

// Progress code reported when permanent memory has been found: computing unit, chipset
// subclass, OEM operation 0x8002.
inline constexpr EFI_STATUS_CODE_VALUE PchMemoryDiscoveredProgressCode =
    EFI_COMPUTING_UNIT_CHIPSET | (EFI_OEM_SPECIFIC | 0x0002);
static_assert(PchMemoryDiscoveredProgressCode == 0x00068002);

// "SbAslBufferPtrVar": the 4-byte physical address of the buffer shared with the platform's
// ACPI code; bit 0 of its first byte tells whether the RTC alarm woke the system from S3.
inline constexpr CHAR16 SbAslBufferPtrVarName[] = u"SbAslBufferPtrVar";
inline constexpr UINT8 AslBufferRtcWake = 0x01;

// Notification on EFI_PEI_MEMORY_DISCOVERED_PPI. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnMemoryDiscovered(const EFI_PEI_SERVICES** PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
// Notification on EFI_PEI_END_OF_PEI_PHASE_PPI. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES** PeiServices,
                             EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
