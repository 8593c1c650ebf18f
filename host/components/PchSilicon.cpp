/*
 * Reads the SMBus policy and the platform-information record under its two GUIDs into Result. A
 * PPI that is missing leaves its fields at zero. Run succeeds only when all three are found.
 */
#include "PchSilicon.h"

#include "Guids.h"
#include "PchPlatformInfo.h"

namespace host::components {

EFI_STATUS PchSilicon::Run(const EFI_PEI_SERVICES** PeiServices) {
  const EFI_PEI_SERVICES* services = *PeiServices;
  result_ = {};
  void* ppi = nullptr;
  if (!EFI_ERROR(services->LocatePpi(PeiServices, &PchSmbusPolicyPpiGuid, 0, nullptr, &ppi)) &&
      ppi != nullptr) {
    const auto* smbus = static_cast<const PchSmbusPolicy*>(ppi);
    result_.SmbusPolicyFound = true;
    result_.SmbusIoBase = smbus->SmbusIoBase;
    result_.ReservedAddressCount = smbus->ReservedAddressCount;
  }
  // The record pointer is kept apart from ppi so it can be compared with the one found under the
  // alternate GUID.
  void* info = nullptr;
  if (!EFI_ERROR(services->LocatePpi(PeiServices, &PchPlatformInfoPpiGuid, 0, nullptr, &info)) &&
      info != nullptr) {
    const auto* record = static_cast<const PchPlatformInfo*>(info);
    result_.PlatformInfoFound = true;
    result_.Revision = record->Revision;
    result_.Rcba = record->Rcba;
    result_.PmBase = record->PmBase;
    result_.GpioBase = record->GpioBase;
  }
  void* alt = nullptr;
  if (!EFI_ERROR(services->LocatePpi(PeiServices, &PchPlatformInfoAltPpiGuid, 0, nullptr, &alt)) &&
      alt != nullptr) {
    result_.AltPlatformInfoFound = true;
    // Compares addresses, not contents; stays false when the alternate GUID is missing.
    result_.SameRecord = alt == info;
  }
  return result_.SmbusPolicyFound && result_.PlatformInfoFound && result_.AltPlatformInfoFound
             ? EFI_SUCCESS
             : EFI_NOT_FOUND;
}

}  // namespace host::components
