// The record of the calls that PEI modules make to the PEI foundation, and the formatting
// helpers that tests and reports share.
#pragma once

#include <string>
#include <vector>

#include "Base.h"

namespace host::pei {

struct ServiceCall {
  std::string Service;    // "InstallPpi", "GetVariable", "CpuIo.IoRead8", "NotifyCallback", ...
  std::string Arguments;  // "Guid=EFI_PEI_STALL_PPI Instance=0", GUIDs by name where known
  EFI_STATUS Status = EFI_SUCCESS;
  bool Returned = false;  // false while the call runs, and for ever if the phase ended inside it
  bool Injected = false;  // the status came from fault injection
  unsigned Depth = 0;     // calls made from inside a callback of another call are deeper
  int Span = -1;          // the routine that made it (host::stack::Routines), -1 when none
};

// "EFI_NOT_FOUND", or the number in hexadecimal for a status without a name.
std::string StatusName(EFI_STATUS status);
// The GUID's name when it is known, else its registry form {XXXXXXXX-XXXX-...}.
std::string FormatGuid(const EFI_GUID& guid);
// The registry form of a GUID, always.
std::string GuidText(const EFI_GUID& guid);
// "0x1A2B"
std::string Hex(UINT64 value);
// One line per call: "  InstallPpi(Guid=EFI_PEI_STALL_PPI) -> EFI_SUCCESS".
std::string FormatCall(const ServiceCall& call);
std::string FormatLog(const std::vector<ServiceCall>& log);

}  // namespace host::pei
