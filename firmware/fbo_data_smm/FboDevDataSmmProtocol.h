// The fixed-boot-order device-data protocol that the SMRAM copy of FboDataSmm installs. SMM code
// of the fixed-boot-order feature calls it to read and write the two device-data variables,
// "DefaultFBODevData" (index 0) and "DualFBODevData" (index 1), both under SetupVariableGuid.
// The service moves their bytes between the variable store and its callers and does not look
// into them.
#pragma once

#include <cstddef>

#include "Base.h"

// Every operation takes the variable index (0 or 1; any other value selects no variable),
// followed by the arguments of that operation:
//   GetFboDevData(Index, VOID** Data, UINTN* DataSize)
//     Reads the variable into the service's 128-byte buffer; *Data receives the buffer's
//     address and *DataSize the size reported by the read (for EFI_BUFFER_TOO_SMALL, the size
//     the variable needs). The buffer is shared by all callers and stays valid until the next
//     GetFboDevData. Another index reads nothing and hands out the buffer as it is, size 128.
//   SetFboDevData(Index, VOID** Data, UINTN* DataSize)
//     Writes *DataSize bytes from *Data to the variable (non-volatile, boot-service and
//     runtime access). Another index writes nothing and succeeds.
//   FboDevDataReserved(Index, ...)
//     Does nothing and succeeds.
// EFI_INVALID_PARAMETER when a pointer the operation uses is NULL.
typedef EFI_STATUS(EFIAPI* FBO_DEV_DATA_OPERATION)(UINT32 Index, ...);

#pragma pack(push, 1)
struct FboDevDataSmmProtocol {
  UINT64 Reserved;  // always 0
  FBO_DEV_DATA_OPERATION GetFboDevData;
  FBO_DEV_DATA_OPERATION SetFboDevData;
  FBO_DEV_DATA_OPERATION FboDevDataReserved;
};
#pragma pack(pop)

#if defined(__x86_64__)
static_assert(offsetof(FboDevDataSmmProtocol, Reserved) == 0);
static_assert(offsetof(FboDevDataSmmProtocol, GetFboDevData) == 8);
static_assert(offsetof(FboDevDataSmmProtocol, SetFboDevData) == 16);
static_assert(offsetof(FboDevDataSmmProtocol, FboDevDataReserved) == 24);
static_assert(sizeof(FboDevDataSmmProtocol) == 32);
#endif

// Variable indexes of the operations.
inline constexpr UINT32 FboDefaultDevDataIndex = 0;  // "DefaultFBODevData"
inline constexpr UINT32 FboDualDevDataIndex = 1;     // "DualFBODevData"

// Size of the buffer that GetFboDevData reads into.
inline constexpr UINTN FboDevDataBufferSize = 128;
