/*
 * Simulates memory initialisation: RunMemoryInit copies the memory-initialisation policy and its
 * sub-records into a MemoryInitView and asks the graphics-memory PPI. MemoryInit::Run then adds
 * the memory-type query and the board's error codes. It programs the low memory map and finally
 * installs EFI_PEI_MEMORY_DISCOVERED_PPI. That order lets code notified by the installation find
 * TSEG and TOLUD already programmed.
 */
#include "MemoryInit.h"

#include <utility>

#include "FirmwareStack.h"
#include "MemoryMap.h"
#include "Guids.h"
#include "SaMemoryInitPolicy.h"
#include "SaServicePpis.h"

namespace host::components {

EFI_STATUS RunMemoryInit(const EFI_PEI_SERVICES** PeiServices, MemoryInitView* View) {
  *View = {};
  void* ppi = nullptr;
  if (EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &SaMemoryInitPolicyPpiGuid, 0, nullptr, &ppi)) ||
      ppi == nullptr)
    return EFI_NOT_FOUND;
  const auto* policy = static_cast<const SaMemoryInitPolicy*>(ppi);
  View->PolicyFound = true;
  View->Revision = policy->Revision;
  View->S3ResumeData = policy->S3ResumeData != nullptr;
  // Each sub-record is reached through a pointer that may be null; a null one leaves its fields at
  // their zero defaults.
  if (const SaMemoryConfig* memory = policy->MemoryConfig) {
    View->MemoryControllerOption = memory->MemoryControllerOption;
    View->DdrFrequency = memory->DdrFrequency;
    View->MemoryCeilingCode = memory->MemoryCeilingCode;
    View->MemoryProfile = memory->MemoryProfile;
    View->MemoryClockRatio = memory->MemoryClockRatio;
  }
  if (const SaGraphicsConfig* graphics = policy->GraphicsConfig) {
    View->MmioSizeMb = graphics->MmioSizeMb;
    View->GraphicsChoice = graphics->GraphicsChoice;
    View->DisplayMode = graphics->DisplayMode;
  }
  if (const SaPlatformData* platform = policy->PlatformData)
    View->HostBridgeType = platform->HostBridgeType;
  if (const SaPegConfig* peg = policy->PegConfig) {
    View->PegPortMode = peg->PortMode;
    View->PresetSearchData = peg->PresetSearchData != nullptr;
  }
  if (const SaGpuSignalConfig* gpu = policy->GpuSignalConfig) View->DualGraphics = gpu->Enable != 0;

  // The graphics-memory PPI is optional: without it GraphicsMemoryAsked stays false and the return
  // is still EFI_SUCCESS.
  if (!EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &SaGraphicsMemoryInfoPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr) {
    const auto* graphicsMemory = static_cast<const SaGraphicsMemoryInfoPpi*>(ppi);
    // Calls into firmware run on the firmware stack (measured) when one is in use.
    host::stack::CallFirmware(nullptr, graphicsMemory->GetGraphicsMemoryInfo, PeiServices,
                              graphicsMemory, &View->GraphicsMemory[0], &View->GraphicsMemory[1],
                              &View->GraphicsMemory[2], &View->GraphicsMemory[3]);
    View->GraphicsMemoryAsked = true;
  }
  return EFI_SUCCESS;
}

// A single descriptor, so it also carries TERMINATE_LIST; its PPI pointer is the address of
// marker_, which only has to be non-null.
MemoryInit::MemoryInit(std::vector<uint32_t> memoryErrors, uint64_t dramTop)
    : errors_(std::move(memoryErrors)),
      dramTop_(dramTop),
      memoryDiscovered_{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                        &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID, const_cast<UINT32*>(&marker_)} {}

EFI_STATUS MemoryInit::Run(const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  // Result is cleared on every Run, so ErrorsReported does not accumulate across runs.
  result_ = {};
  // The return value is ignored: without the policy the rest of the run still takes place.
  RunMemoryInit(PeiServices, &view_);

  void* ppi = nullptr;
  if (!EFI_ERROR(services->LocatePpi(PeiServices, &SaMemoryTypeInfoPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr) {
    const auto* memoryType = static_cast<const SaMemoryTypeInfoPpi*>(ppi);
    result_.MemoryTypeFound = true;
    result_.MemoryTypeStatus =
        host::stack::CallFirmware(nullptr, memoryType->BuildMemoryTypeInfo, PeiServices, memoryType,
                                  &result_.MemoryTypeBytes);
  }

  // The errors met while training, each handed on as it is met.
  ppi = nullptr;
  // With no error codes the report PPI is not even located, and ErrorReportFound stays false.
  if (!errors_.empty() &&
      !EFI_ERROR(services->LocatePpi(PeiServices, &MemoryErrorReportPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr) {
    const auto* report = static_cast<const MemoryErrorReportPpi*>(ppi);
    result_.ErrorReportFound = true;
    // Codes are reported one by one in the board's order; each is recorded after its call,
    // whatever that call returns.
    for (const uint32_t code : errors_) {
      host::stack::CallFirmware(nullptr, report->ReportMemoryError, PeiServices, report,
                                static_cast<UINT32>(code));
      result_.ErrorsReported.push_back(code);
    }
  }

  // Memory is trained: the host bridge learns where DRAM, SMRAM and stolen memory lie.
  ProgramLowMemoryMap(dramTop_);
  result_.MemoryDiscoveredStatus = services->InstallPpi(PeiServices, &memoryDiscovered_);
  return result_.MemoryDiscoveredStatus;
}

}  // namespace host::components
