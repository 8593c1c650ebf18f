// A deliberately broken variable read, linked into a copy of PchEarlyInit for the differential
// check only: it calls GetVariable with the first three arguments in registers (regparm(3))
// instead of on the stack, as a build with a wrong calling convention on one service call
// would. It replaces the routines of the chipset access library's variable file (an object
// before the archive).
#include "Guids.h"
#include "PeiVariable.h"

typedef EFI_STATUS(__attribute__((regparm(3))) *
                   WrongGetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                     const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes,
                                     UINTN* DataSize, void* Data);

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
  if (ppi == nullptr) return EFI_NOT_FOUND;
  const auto* variables = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(ppi);
  const auto wrong = reinterpret_cast<WrongGetVariable>(variables->GetVariable);
  return wrong(variables, Name, Guid, Attributes, DataSize, Data);
}
