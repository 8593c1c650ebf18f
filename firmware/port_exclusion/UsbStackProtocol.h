// The USB driver's protocol, as far as this system uses it: one operation that hands the driver
// a table of ports to skip. The USB driver installs it under UsbStackProtocolGuid; the members
// before SetSkipTable are operations of that driver that nothing here calls.
#pragma once

#include <cstddef>

#include "Base.h"

// Hands the driver SkipTable, EntryCount entries of UsbPortSkipEntrySize bytes each. The table
// must stay where it is for as long as the driver may read it. Called without the interface
// pointer.
typedef EFI_STATUS(EFIAPI* USB_SET_SKIP_TABLE)(VOID* SkipTable, UINT8 EntryCount);

inline constexpr UINTN UsbPortSkipEntrySize = 16;

#pragma pack(push, 1)
struct UsbStackProtocol {
  VOID* OtherOperations[13];  // the driver's own; not called here
  USB_SET_SKIP_TABLE SetSkipTable;
};
#pragma pack(pop)

#if defined(__x86_64__)
static_assert(offsetof(UsbStackProtocol, SetSkipTable) == 0x68);
#endif
