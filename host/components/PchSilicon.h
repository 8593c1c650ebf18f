// A stand-in for the PCH silicon code that reads what PchEarlyInit published for it: the SMBus
// policy and the platform-information record under both of its GUIDs.
#pragma once

#include "Base.h"
#include "PiPei.h"

namespace host::components {

class PchSilicon {
 public:
  struct Result {
    bool SmbusPolicyFound = false;
    UINT32 SmbusIoBase = 0;
    UINT32 ReservedAddressCount = 0;
    bool PlatformInfoFound = false;
    bool AltPlatformInfoFound = false;
    bool SameRecord = false;  // both GUIDs lead to one record
    UINT8 Revision = 0;
    UINT32 Rcba = 0;
    UINT16 PmBase = 0;
    UINT16 GpioBase = 0;
  };

  // Locates and reads the three PPIs; returns EFI_SUCCESS when all three were there, else
  // EFI_NOT_FOUND.
  EFI_STATUS Run(const EFI_PEI_SERVICES** PeiServices);

  const Result& Outcome() const { return result_; }

 private:
  Result result_;
};

}  // namespace host::components
