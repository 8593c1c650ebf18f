// Variable reads of the PEI modules, through the PEI read-only variable service.
#pragma once

#include "PiPei.h"

// Locates the read-only variable service (instance 0) and reads one variable with it, without
// asking for its attributes. Returns the locate error when the service is not installed,
// EFI_NOT_FOUND when it was installed without an interface, otherwise what GetVariable returns
// (DataSize and Data as GetVariable leaves them).
EFI_STATUS ReadPeiVariable(const EFI_PEI_SERVICES** PeiServices, const CHAR16* Name,
                           const EFI_GUID* Guid, UINTN* DataSize, void* Data);

// The same, also asking for the variable's attributes (Attributes may be NULL).
EFI_STATUS ReadPeiVariableWithAttributes(const EFI_PEI_SERVICES** PeiServices, const CHAR16* Name,
                                         const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                         void* Data);
