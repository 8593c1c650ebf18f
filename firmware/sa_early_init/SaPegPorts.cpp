// Graphics-port probing after silicon initialisation, and the end-of-PEI tidy-up.
#include "SaPegPorts.h"

// Will rebuild SaPolicy, mark the LPC bridge, stop the outside watchdog, probe the graphics
// ports for cards (recording them in a HOB and disabling empty functions) and, in the
// dual-graphics arrangement, take VGA routing off ports that carry a card.
EFI_STATUS EFIAPI OnSaInitDone(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return EFI_SUCCESS;
}

// Will, on S3 resume, clear stale wake status of network cards behind the graphics ports and
// set the ports' end-of-resume bit.
EFI_STATUS EFIAPI OnSaEndOfPei(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return EFI_SUCCESS;
}
