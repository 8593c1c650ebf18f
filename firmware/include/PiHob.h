// Hand-off blocks (HOBs): the list of records that PEI builds for the phases after it. Every HOB
// starts with the generic header; HobLength is the whole HOB including the header and is a
// multiple of 8, so the next HOB starts at the current one plus HobLength. The list starts with
// the hand-off information table and ends with a HOB of type EFI_HOB_TYPE_END_OF_HOB_LIST.
#pragma once

#include "Base.h"
#include "CommonTypes.h"

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_LOAD_PEIM_UNUSED = 0x000A;
inline constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// Version of the hand-off information table.
inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // bytes, header included, multiple of 8
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

// The first HOB of the list: where the PEI memory lies and where the list ends.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;  // address of the end-of-list HOB
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// A GUID-named HOB; its data follows the name, up to HobLength.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

// The processor's address-space sizes, as powers of two.
struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;  // address bits of memory space
  UINT8 SizeOfIoSpace;      // address bits of I/O space
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(offsetof(EFI_HOB_CPU, SizeOfMemorySpace) == 8);
static_assert(offsetof(EFI_HOB_CPU, SizeOfIoSpace) == 9);

// A block of memory set aside by a PEIM for the later phases.
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);

// Pool memory allocated in PEI; the pool bytes follow the header.
struct EFI_HOB_MEMORY_POOL {
  EFI_HOB_GENERIC_HEADER Header;
};

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

// Any HOB, seen through the pointer type that fits it.
union EFI_PEI_HOB_POINTERS {
  EFI_HOB_GENERIC_HEADER* Header;
  EFI_HOB_HANDOFF_INFO_TABLE* HandoffInformationTable;
  EFI_HOB_MEMORY_ALLOCATION* MemoryAllocation;
  EFI_HOB_FIRMWARE_VOLUME* FirmwareVolume;
  EFI_HOB_GUID_TYPE* Guid;
  EFI_HOB_CPU* Cpu;
  EFI_HOB_MEMORY_POOL* Pool;
  UINT8* Raw;
};
