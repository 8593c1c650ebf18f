// The service PPIs of PchEarlyInit: a microsecond stall on the ACPI PM timer, the system
// reset, software SMIs through the APM control port, and the SATA controller's IDE channels.
#pragma once

#include "Base.h"
#include "PeiServicePpis.h"
#include "PiPei.h"

// The interfaces, constant data of the image.
extern const EFI_PEI_STALL_PPI PchStallPpi;
extern const EFI_PEI_RESET_PPI PchResetPpi;
extern const EFI_PEI_SMM_CONTROL_PPI PchSmmControlPpi;
extern const IdeChannelEnablePpi PchIdeChannelEnablePpi;
extern const IdeChannelAddressPpi PchIdeChannelAddressPpi;

// The stall PPI on its own (installed before the boot mode is decided).
extern const EFI_PEI_PPI_DESCRIPTOR StallPpiDescriptor;
// IdeChannelAddressPpi on its own, installed by every EnableChannels call.
extern const EFI_PEI_PPI_DESCRIPTOR IdeChannelAddressPpiDescriptor;

// Waits at least Microseconds on the ACPI PM timer. Always returns EFI_SUCCESS.
EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* This,
                        UINTN Microseconds);

// Announces the reset to the watchdog component, if there is one, then resets the system
// cold. Does not return.
EFI_STATUS EFIAPI ResetSystem(const EFI_PEI_SERVICES** PeiServices);

// Called with the reset type before every reset; the result is not used.
using PchResetHook = UINT32 (*)(EFI_RESET_TYPE Type);
// The hooks that PchReset runs, in order, ended by a null entry.
extern const PchResetHook ResetHookList[];

// Runs ResetHookList, then performs a cold, warm or shutdown reset and does not return. Any
// other type returns after the hooks.
void PchReset(EFI_RESET_TYPE Type);

// PchReset with the given null-terminated hook list in place of ResetHookList.
void PchResetWithHooks(const PchResetHook* Hooks, EFI_RESET_TYPE Type);

// Raises a software SMI with the command byte from ArgumentBuffer (0xFF without one).
// Periodic SMIs and argument buffers of any size but 1 are refused with EFI_INVALID_PARAMETER
// before the hardware is touched.
EFI_STATUS EFIAPI Trigger(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_SMM_CONTROL_PPI* This,
                          INT8* ArgumentBuffer, UINTN* ArgumentBufferSize, BOOLEAN Periodic,
                          UINTN ActivationInterval);

// Clears the APM SMI status and sets end of SMI. Periodic is refused with
// EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI Clear(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_SMM_CONTROL_PPI* This,
                        BOOLEAN Periodic);

// Puts the SATA controller into legacy IDE mode with the channels of ChannelMask enabled and
// installs IdeChannelAddressPpi. Returns EFI_SUCCESS or the error of that installation.
EFI_STATUS EFIAPI EnableChannels(const EFI_PEI_SERVICES** PeiServices,
                                 const IdeChannelEnablePpi* This, UINT8 ChannelMask);
