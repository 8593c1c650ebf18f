// SaEarlyInit entry point, CPU HOB and the module's descriptors.
#include "SaEarlyInit.h"

#include "ChipsetAccess.h"
#include "Guids.h"
#include "SaMemoryInitPolicy.h"
#include "SaPegPorts.h"
#include "SaPolicy.h"
#include "SaServicePpis.h"

namespace {

// Host bridge, bus 0 device 0 function 0: system management RAM control (SMRAMC); bit 3 is the
// global SMRAM enable.
constexpr UINT8 HostBridgeDevice = 0;
constexpr UINT8 HostBridgeFunction = 0;
constexpr UINT16 HostBridgeSmramControl = 0x88;
constexpr UINT8 SmramControlGlobalEnable = 0x08;

}  // namespace

constexpr UINT32 SaMarkerValue = 1;

constexpr EFI_PEI_PPI_DESCRIPTOR SaServicePpiList[SaServicePpiCount] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &MemoryErrorReportPpiGuid,
     const_cast<MemoryErrorReportPpi*>(&SaMemoryErrorReport)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &MemoryErrorStatusPpiGuid,
     const_cast<MemoryErrorStatusPpi*>(&SaMemoryErrorStatus)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SaMemoryTypeInfoPpiGuid,
     const_cast<SaMemoryTypeInfoPpi*>(&SaMemoryTypeInfo)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SaGraphicsMemoryInfoPpiGuid,
     const_cast<SaGraphicsMemoryInfoPpi*>(&SaGraphicsMemoryInfo)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SaOemHookPpiGuid, const_cast<SaOemHookPpi*>(&SaOemHook)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &SaOemCallbackPpiGuid,
     const_cast<SaOemCallbackPpi*>(&SaOemCallback)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SaMarkerPpiGuid,
     const_cast<UINT32*>(&SaMarkerValue)},
};

constexpr EFI_PEI_NOTIFY_DESCRIPTOR SaNotifyList[SaNotifyCount] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &SaReservedNotifyPpiGuid, OnSaReservedNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &SaInitDonePpiGuid, OnSaInitDone},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, OnSaEndOfPei},
};

EFI_STATUS EFIAPI SaEarlyInitEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* services = *PeiServices;

  services->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, SaEarlyInitProgressCode, 0, nullptr,
                             nullptr);
  BuildSaCpuHob(PeiServices);

  // The policy lives in PEI pool. Without pool it is built on this stack instead: every later
  // step of the entry needs it, and none keeps it beyond the entry.
  SaPolicy fallback;
  void* pool = nullptr;
  SaPolicy* policy =
      EFI_ERROR(services->AllocatePool(PeiServices, sizeof(SaPolicy), &pool)) || pool == nullptr
          ? &fallback
          : static_cast<SaPolicy*>(pool);
  services->SetMem(policy, sizeof(SaPolicy), 0);
  BuildSaPolicy(PeiServices, policy, SaPolicyBuiltInPei);

  PciCfgWrite8(0, HostBridgeDevice, HostBridgeFunction, HostBridgeSmramControl,
               PciCfgRead8(0, HostBridgeDevice, HostBridgeFunction, HostBridgeSmramControl) |
                   SmramControlGlobalEnable);

  services->InstallPpi(PeiServices, SaServicePpiList);
  services->NotifyPpi(PeiServices, SaNotifyList);
  // A policy that cannot be published whole is reported through a status code by the build;
  // the entry's sequence ends here either way.
  BuildSaMemoryInitPolicy(PeiServices, policy);
  return EFI_SUCCESS;
}

EFI_STATUS BuildSaCpuHob(const EFI_PEI_SERVICES** PeiServices) {
  void* created = nullptr;
  if (EFI_ERROR(
          (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), &created)))
    return EFI_SUCCESS;
  auto* hob = static_cast<EFI_HOB_CPU*>(created);
  hob->SizeOfMemorySpace = SaCpuMemorySpaceBits;
  hob->SizeOfIoSpace = SaCpuIoSpaceBits;
  for (UINT8& reserved : hob->Reserved) reserved = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSaReservedNotify(const EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  return EFI_SUCCESS;
}
