// PCH register programming of PchEarlyInit.
#include "PchEarlyDecode.h"

// Will program RCBA, the ME interface BARs, PMBASE and GPIOBASE and turn their decode on.
EFI_STATUS PchEarlyDecodeInit(const EFI_PEI_SERVICES**) {
  return EFI_SUCCESS;
}

// Will write the interrupt-pin and interrupt-route registers in the RCBA block.
void PchInterruptRouteInit(const EFI_PEI_SERVICES**) {}

// Will disable PM1 and GPE events and clear the alternate-GPI SMI status.
void PchPmEventInit(const EFI_PEI_SERVICES**) {}

// Will clear power-failure, reset and power-button-override status and the sleep type.
EFI_STATUS PchPowerFailureStatusClear(const EFI_PEI_SERVICES**) {
  return EFI_SUCCESS;
}

// Will reinitialise the RTC divider after a battery loss or a stuck update cycle.
void RtcRecover(const EFI_PEI_SERVICES**) {}

// Will set or clear the after-G3 bit of general PM configuration 3 from the policy.
EFI_STATUS ApplyStateAfterG3(const EFI_PEI_SERVICES**, const PchPolicy*) {
  return EFI_SUCCESS;
}

// Will report progress 0x00068002, set up the USB host controllers, record an RTC wake on S3,
// turn off the CF9 global reset and register the end-of-PEI notification.
EFI_STATUS EFIAPI OnMemoryDiscovered(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return EFI_SUCCESS;
}

// Will program 8254 counter 1 for the refresh cycle.
EFI_STATUS EFIAPI OnEndOfPei(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return EFI_SUCCESS;
}
