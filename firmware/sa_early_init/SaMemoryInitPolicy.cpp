// The memory-initialisation policy PPI.
#include "SaMemoryInitPolicy.h"

// Will allocate the policy records in PEI pool, fill them from Policy and the board, apply the
// memory profile, ceiling and graphics-port decisions, and install the PPI.
void BuildSaMemoryInitPolicy(const EFI_PEI_SERVICES**, SaPolicy*) {}
