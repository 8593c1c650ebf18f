// The graphics-port work after silicon initialisation and at the end of PEI.
#pragma once

#include "Base.h"
#include "PiPei.h"

// Memory-mapped configuration bases of the graphics-port functions (bus 0, device 1,
// functions 0, 1 and 2), ended by 0xFFFFFFFF.
inline constexpr UINT32 kSaPegPortBaseListEnd = 0xFFFFFFFF;
inline constexpr UINT32 SaPegPortBaseList[] = {0xF8008000, 0xF8009000, 0xF800A000,
                                               kSaPegPortBaseListEnd};

// Notification on SaInitDonePpiGuid. Returns the result of locating the watchdog PPI.
EFI_STATUS EFIAPI OnSaInitDone(const EFI_PEI_SERVICES** PeiServices,
                               EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
// Notification on EFI_PEI_END_OF_PEI_PHASE_PPI. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnSaEndOfPei(const EFI_PEI_SERVICES** PeiServices,
                               EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
