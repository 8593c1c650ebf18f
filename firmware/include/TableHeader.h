// The header that starts every UEFI and PI service table (PEI services, system table, boot and
// runtime services). Shared by the PEI and DXE definitions.
#pragma once

#include "Base.h"

struct EFI_TABLE_HEADER {
  UINT64 Signature;  // identifies the table, eight ASCII characters
  UINT32 Revision;   // major revision in the high 16 bits, minor in the low 16
  UINT32 HeaderSize;
  UINT32 CRC32;  // of the whole table, computed with this field 0
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);
