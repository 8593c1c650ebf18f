// Service PPIs of SaEarlyInit. Every interface is constant data of the image.
#include "SaServicePpis.h"

constexpr SaGraphicsMemoryInfoPpi SaGraphicsMemoryInfo = {GetGraphicsMemoryInfo};
constexpr SaMemoryTypeInfoPpi SaMemoryTypeInfo = {BuildMemoryTypeInfo};
constexpr MemoryErrorReportPpi SaMemoryErrorReport = {0, ReportMemoryError, 0};
constexpr MemoryErrorStatusPpi SaMemoryErrorStatus = {MapMemoryError};
constexpr SaOemHookPpi SaOemHook = {SaOemHookNoOp};
constexpr SaOemCallbackPpi SaOemCallback = {SaOemCallbackNoOp};

// Will size the pre-allocated graphics memory and translation table from the host bridge's
// graphics control register and the memory-initialisation policy's graphics choice.
EFI_STATUS EFIAPI GetGraphicsMemoryInfo(const EFI_PEI_SERVICES**, const SaGraphicsMemoryInfoPpi*,
                                        UINT32*, UINT32*, UINT32*, UINT32*) {
  return EFI_SUCCESS;
}

// Will publish the memory-type information HOB from "MemoryTypeInformation" (or its default
// table) and return the memory it accounts for.
EFI_STATUS EFIAPI BuildMemoryTypeInfo(const EFI_PEI_SERVICES**, const SaMemoryTypeInfoPpi*,
                                      UINT64*) {
  return EFI_SUCCESS;
}

// Will hand the code to MemoryErrorStatusPpi's MapMemoryError when that PPI is installed.
UINT32 EFIAPI ReportMemoryError(const EFI_PEI_SERVICES**, const MemoryErrorReportPpi*,
                                UINT32 ErrorCode) {
  return ErrorCode;
}

// Will report the memory-initialisation error codes of the error table as major error codes.
EFI_STATUS EFIAPI MapMemoryError(const EFI_PEI_SERVICES**, const MemoryErrorStatusPpi*, UINT32) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SaOemHookNoOp() {
  return EFI_SUCCESS;
}

void EFIAPI SaOemCallbackNoOp() {}
