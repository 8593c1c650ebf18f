// SaEarlyInit: the PEI module that prepares the system agent (host bridge, memory controller,
// graphics ports, integrated graphics) for the silicon vendor's memory-initialisation code.
// The entry point builds SaPolicy, publishes the service PPIs and the memory-initialisation
// policy and registers the callbacks that run after silicon initialisation and at the end of
// PEI. Every descriptor and interface is constant data of the image, which runs from flash.
#pragma once

#include "Base.h"
#include "PiPei.h"

// Progress code reported at the start of the entry point: computing unit, chipset subclass,
// OEM operation 0x8001.
inline constexpr EFI_STATUS_CODE_VALUE SaEarlyInitProgressCode =
    EFI_COMPUTING_UNIT_CHIPSET | (EFI_OEM_SPECIFIC | 0x0001);
static_assert(SaEarlyInitProgressCode == 0x00068001);

// The processor's address spaces as the CPU HOB describes them: 36 physical address bits of
// memory, 16 bits (64 KB) of I/O ports.
inline constexpr UINT8 SaCpuMemorySpaceBits = 36;
inline constexpr UINT8 SaCpuIoSpaceBits = 16;

// The interface of SaMarkerPpiGuid: a constant 32-bit 1.
extern const UINT32 SaMarkerValue;

// The service PPIs and the marker, installed in one call: MemoryErrorReportPpiGuid,
// MemoryErrorStatusPpiGuid, SaMemoryTypeInfoPpiGuid, SaGraphicsMemoryInfoPpiGuid,
// SaOemHookPpiGuid, SaOemCallbackPpiGuid, SaMarkerPpiGuid.
inline constexpr UINTN SaServicePpiCount = 7;
extern const EFI_PEI_PPI_DESCRIPTOR SaServicePpiList[SaServicePpiCount];

// The notifications, registered in one call: SaReservedNotifyPpiGuid, SaInitDonePpiGuid,
// EFI_PEI_END_OF_PEI_PHASE_PPI.
inline constexpr UINTN SaNotifyCount = 3;
extern const EFI_PEI_NOTIFY_DESCRIPTOR SaNotifyList[SaNotifyCount];

// The module's entry point; always returns EFI_SUCCESS.
EFI_STATUS EFIAPI SaEarlyInitEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                   const EFI_PEI_SERVICES** PeiServices);

// Creates the CPU HOB with the processor's address-space sizes. Returns EFI_SUCCESS, also
// when the HOB cannot be created.
EFI_STATUS BuildSaCpuHob(const EFI_PEI_SERVICES** PeiServices);

// Notification on SaReservedNotifyPpiGuid: nothing to do. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnSaReservedNotify(const EFI_PEI_SERVICES** PeiServices,
                                     EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
