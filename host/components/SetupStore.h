// A stand-in for the setup code of DXE: on a first boot, when NVRAM holds no "Setup" or no
// "UsbSupport" (both under SetupVariableGuid), it asks VarDefaultsProtocol for the factory
// default and stores it (non-volatile, boot-service and runtime access), as the setup screens'
// driver does before anybody reads the variables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Base.h"
#include "UefiSystemTable.h"

namespace host::components {

struct SetupStoreResult {
  std::vector<std::string> Stored;   // variables written, in order
  std::vector<std::string> Present;  // variables that NVRAM already held
  std::vector<std::string> Failed;   // "UsbSupport: EFI_NOT_FOUND" (default or write failed)
};

// Does the work through the system table's services; without VarDefaultsProtocol, nothing is
// stored (every missing variable is listed as failed).
// How the call reaches the protocol's GetVariableDefault (Protocol: the located interface);
// empty: the function is called directly, as host code.
using VarDefaultsCall = std::function<EFI_STATUS(const void* Protocol, CHAR16* Name, EFI_GUID* Guid,
                                                 UINTN* Size, VOID* Data)>;
SetupStoreResult StoreMissingSetupVariables(EFI_SYSTEM_TABLE* SystemTable,
                                            const VarDefaultsCall& call = {});

}  // namespace host::components
