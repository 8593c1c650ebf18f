#include "MemoryInit.h"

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

  if (!EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &SaGraphicsMemoryInfoPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr) {
    const auto* graphicsMemory = static_cast<const SaGraphicsMemoryInfoPpi*>(ppi);
    graphicsMemory->GetGraphicsMemoryInfo(PeiServices, graphicsMemory, &View->GraphicsMemory[0],
                                          &View->GraphicsMemory[1], &View->GraphicsMemory[2],
                                          &View->GraphicsMemory[3]);
    View->GraphicsMemoryAsked = true;
  }
  return EFI_SUCCESS;
}

}  // namespace host::components
