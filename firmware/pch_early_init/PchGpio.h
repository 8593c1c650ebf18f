// The board's GPIO configuration, one constant table per PCH generation.
#pragma once

#include "PiPei.h"

// Puts every pin of the board's table into its working configuration.
void ProgramBoardGpio(const EFI_PEI_SERVICES** PeiServices);
