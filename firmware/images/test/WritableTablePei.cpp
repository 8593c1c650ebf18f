// A PEIM with the mistake that the image check exists for: a table that is not const and a
// counter, both writable data (mingw places zero-initialised objects that get their own
// section in .data too). A PEIM runs from flash, where neither can be written; the check must
// reject the image and name the section.
#include "PiPei.h"

namespace {

UINT32 ResetValues[4] = {0x06, 0x0E, 0x02, 0x04};  // forgot const
UINT32 Calls;                                      // forgot that flash is read-only

}  // namespace

extern "C" EFI_STATUS EFIAPI WritableTablePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                   const EFI_PEI_SERVICES** PeiServices) {
  (void)PeiServices;
  const UINTN index = reinterpret_cast<UINTN>(FileHandle) & 3;
  ResetValues[index] += ++Calls;
  return ResetValues[index];
}
