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
// Clears power-failure, reset and button-override status left by a power loss. Returns
// EFI_SUCCESS.
EFI_STATUS PchPowerFailureStatusClear(const EFI_PEI_SERVICES** PeiServices);
// Restarts the RTC divider after a battery loss or a stuck update cycle.
void RtcRecover(const EFI_PEI_SERVICES** PeiServices);
// Programs whether the system powers on when power returns. Returns EFI_SUCCESS.
EFI_STATUS ApplyStateAfterG3(const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy);

// Notification on EFI_PEI_MEMORY_DISCOVERED_PPI. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnMemoryDiscovered(const EFI_PEI_SERVICES** PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
// Notification on EFI_PEI_END_OF_PEI_PHASE_PPI. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES** PeiServices,
                             EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
