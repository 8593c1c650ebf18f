// The factory image of the SetupData record. Only the defaults provider links it; the PEI
// modules carry their own compiled-in policy defaults instead.
#pragma once

#include "Base.h"
#include "SetupData.h"

extern const UINT8 SetupDefaultImage[SetupDataSize];
