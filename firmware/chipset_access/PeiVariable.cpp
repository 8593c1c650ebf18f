// Variable reads of the PEI modules, through the PEI read-only variable service.
#include "PeiVariable.h"

#include "Guids.h"

EFI_STATUS ReadPeiVariable(const EFI_PEI_SERVICES** PeiServices, const CHAR16* Name,
                           const EFI_GUID* Guid, UINTN* DataSize, void* Data) {
  return ReadPeiVariableWithAttributes(PeiServices, Name, Guid, nullptr, DataSize, Data);
}

EFI_STATUS ReadPeiVariableWithAttributes(const EFI_PEI_SERVICES** PeiServices, const CHAR16* Name,
                                         const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                         void* Data) {
  void* ppi = nullptr;
  const EFI_STATUS status =
      (*PeiServices)
          ->LocatePpi(PeiServices, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, 0, nullptr, &ppi);
  if (EFI_ERROR(status)) return status;
  // A PPI may be installed without an interface: there is no service to call then.
  if (ppi == nullptr) return EFI_NOT_FOUND;
  const auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  return variables->GetVariable(variables, Name, Guid, Attributes, DataSize, Data);
}
