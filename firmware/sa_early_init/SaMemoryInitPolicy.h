// The memory-initialisation policy PPI that the silicon vendor's memory code consumes: its
// records built from SaPolicy and the platform's decisions, then installed.
#pragma once

#include "Base.h"
#include "PiPei.h"
#include "SaPolicy.h"

// Builds and installs the PPI under SaMemoryInitPolicyPpiGuid from the SaPolicy at Policy. May
// change Policy's PegPortMode and MemoryCeilingCode on the way. Policy is read during the call
// only (the entry may hand over a record on its own stack): the PPI's records hold copies.
void BuildSaMemoryInitPolicy(const EFI_PEI_SERVICES** PeiServices, SaPolicy* Policy);
