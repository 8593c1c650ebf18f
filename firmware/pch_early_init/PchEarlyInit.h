// PchEarlyInit: the PEI module that brings the PCH up far enough for the rest of the boot.
// The entry point runs one fixed sequence; the rest of the work runs in notification
// callbacks. Everything the module publishes is constant data of the image, which runs in
// place from flash.
#pragma once

#include "Base.h"
#include "PiPei.h"

// Progress code reported at the start of the entry point: computing unit, chipset subclass,
// OEM operation 0x8000.
inline constexpr EFI_STATUS_CODE_VALUE PchEarlyInitProgressCode =
    EFI_COMPUTING_UNIT_CHIPSET | (EFI_OEM_SPECIFIC | 0x0000);
static_assert(PchEarlyInitProgressCode == 0x00068000);

// The value of "SbWarmResetVar" ("RWsI") that forbids the S3 path on this resume.
inline constexpr UINT32 WarmResetMarker = 0x49735752;
inline constexpr CHAR16 SbWarmResetVarName[] = u"SbWarmResetVar";

// The interface of PchEarlyInitDonePpiGuid: a constant 32-bit 1.
extern const UINT32 PchEarlyInitDoneValue;

// Descriptors of the module (all constant data of the image).
extern const EFI_PEI_PPI_DESCRIPTOR MasterBootModePpiDescriptor;  // boot mode decided
extern const EFI_PEI_PPI_DESCRIPTOR RecoveryModePpiDescriptor;    // boot in recovery mode
// IdeChannelEnablePpi, EFI_PEI_SMM_CONTROL_PPI, EFI_PEI_RESET_PPI, PchEarlyInitDonePpiGuid:
// installed in one call at the end of the entry point.
inline constexpr UINTN PchServicePpiCount = 4;
extern const EFI_PEI_PPI_DESCRIPTOR PchServicePpiList[PchServicePpiCount];
extern const EFI_PEI_NOTIFY_DESCRIPTOR WarmResetCheckNotifyDescriptor;
extern const EFI_PEI_NOTIFY_DESCRIPTOR MemoryDiscoveredNotifyDescriptor;
// Registered by OnMemoryDiscovered, so that it exists only once memory has been found.
extern const EFI_PEI_NOTIFY_DESCRIPTOR EndOfPeiNotifyDescriptor;

// The module's entry point; always returns EFI_SUCCESS.
EFI_STATUS EFIAPI PchEarlyInitEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                    const EFI_PEI_SERVICES** PeiServices);

// Decides and publishes the boot mode from the sleep state, the power-failure and button-
// override status, the CMOS health and a recovery mode carried over from an earlier module.
// Always returns EFI_SUCCESS.
EFI_STATUS DetermineBootMode(const EFI_PEI_SERVICES** PeiServices);

// Resuming from S3: no power failure, no power-button override, wake status set, sleep type S3.
bool IsS3Resume();
// The sleep type in PM1 control is S4 (the wake status is not looked at).
bool IsS4Resume();
// The RTC lost power or the CMOS checksum is bad.
bool IsCmosBad();

// Notification on WarmResetCheckPpiGuid: an S3 resume whose "SbWarmResetVar" holds the warm
// reset marker becomes a full-configuration boot with the sleep type cleared. Always returns
// EFI_SUCCESS.
EFI_STATUS EFIAPI OnWarmResetCheck(const EFI_PEI_SERVICES** PeiServices,
                                   EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
