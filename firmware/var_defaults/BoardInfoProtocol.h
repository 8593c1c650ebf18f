// BoardInfoProtocol: installed by the board-support component, which reads the board's SMBIOS
// tables and owns a block of board configuration flags. The defaults provider uses two of its
// members; the others belong to that component.
#pragma once

#include <cstddef>

#include "Base.h"
#include "Guids.h"

// Copies the SMBIOS structure of the given type into Buffer: its formatted part, then its
// string set (each string NUL-terminated, numbered from 1, the set ended by an extra NUL).
// *BufferSize is the buffer's size on entry and the structure's size on return. 0 on success.
typedef EFI_STATUS(EFIAPI* BOARD_INFO_READ_SMBIOS_STRUCTURE)(UINT8 Type, VOID* Buffer,
                                                             UINTN* BufferSize);

struct SmbiosReader {
  BOARD_INFO_READ_SMBIOS_STRUCTURE ReadSmbiosStructure;
};

// The board configuration block: a byte block owned by the protocol, at the same address for
// the whole boot.
typedef UINT8*(EFIAPI* BOARD_INFO_GET_BOARD_CONFIG)();

struct BoardInfoProtocol {
  UINT64 Reserved0[6];
  SmbiosReader* Reader;  // 0x30
  UINT64 Reserved38[2];
  BOARD_INFO_GET_BOARD_CONFIG GetBoardConfig;  // 0x48
};

#if defined(__x86_64__)
static_assert(offsetof(BoardInfoProtocol, Reader) == 0x30);
static_assert(offsetof(BoardInfoProtocol, GetBoardConfig) == 0x48);
#endif

// Bytes of the board configuration block that the defaults provider writes and reads.
inline constexpr UINTN OemStringFlag = 369;        // 2: the OEM-string test fired
inline constexpr UINTN OemStringFlagMirror = 371;  // 2 whenever OemStringFlag is 2
inline constexpr UINTN ProfileFlag = 372;          // 1: the board runs the alternative profile

// SMBIOS structure types and fields (SMBIOS specification).
inline constexpr UINT8 SmbiosTypeSystemInformation = 1;
inline constexpr UINT8 SmbiosTypeOemStrings = 11;
inline constexpr UINTN SmbiosHeaderLengthOffset = 1;  // length of the formatted part
inline constexpr UINTN SmbiosOemStringCountOffset = 4;
inline constexpr UINTN SmbiosSystemVersionOffset = 6;  // string number of the Version string
