// GPIO programming of PchEarlyInit.
#include "PchGpio.h"

// Will walk the board's GPIO table for the PCH generation and program use-select, direction,
// inversion and level.
void ProgramBoardGpio(const EFI_PEI_SERVICES**) {}
