// A stand-in for the setup code of DXE: on a first boot, when NVRAM holds no "Setup" or no
// "UsbSupport" (both under SetupVariableGuid), it asks VarDefaultsProtocol for the factory
// default and stores it (non-volatile, boot-service and runtime access), as the setup screens'
// driver does before anybody reads the variables.
#pragma once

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
SetupStoreResult StoreMissingSetupVariables(EFI_SYSTEM_TABLE* SystemTable);

}  // namespace host::components
