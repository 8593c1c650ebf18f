// The platform-information PPIs that the PCH silicon code reads: the SMBus policy and the
// PchPlatformInfo record with its sub-blocks.
#pragma once

#include "Base.h"
#include "PchPolicy.h"
#include "PiPei.h"

// Builds and installs the platform-information records from Policy and the boot mode.
// Returns EFI_SUCCESS.
EFI_STATUS BuildPchPlatformInfo(const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy);
