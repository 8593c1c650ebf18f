// VarDefaultsProvider: hands out the factory contents of the platform's setup variables through
// VarDefaultsProtocol, adapted to the board and processor it runs on, and publishes a board
// descriptor with two lists of board entries for the components that consume them.
#pragma once

#include <cstddef>

#include "Base.h"
#include "Guids.h"
#include "UefiSystemTable.h"

// ---- The protocol interface ----

// Copies the factory default of the named variable into Data. The vendor GUID does not select
// the default (any GUID finds it); it steers the board adaptations only.
//
// A name matches a default when its characters, up to its own NUL, equal the default's name at
// the same positions: a leading part of a name (the empty name too) finds the first default it
// begins; a longer name finds nothing.
//
// EFI_SUCCESS: *DataSize holds the default's size and Data its contents, adapted to the board.
// EFI_BUFFER_TOO_SMALL: *DataSize was below the default's size and now holds that size; Data is
// untouched. EFI_NOT_FOUND: no default of that name; nothing is written.
// EFI_INVALID_PARAMETER: SystemTable, VariableName or DataSize is NULL, or Data is NULL while
// *DataSize is large enough; nothing is written.
typedef EFI_STATUS(EFIAPI* VAR_DEFAULTS_GET_VARIABLE_DEFAULT)(EFI_SYSTEM_TABLE* SystemTable,
                                                              CHAR16* VariableName,
                                                              EFI_GUID* VendorGuid, UINTN* DataSize,
                                                              VOID* Data);

#pragma pack(push, 1)
// One entry of a board list; a list ends with BoardListEnd.
struct BoardListEntry {
  UINT16 Code;
  UINT16 ParamA;
  UINT16 ParamB;
  UINT8 Kind;
};
#pragma pack(pop)
static_assert(sizeof(BoardListEntry) == 7);
static_assert(offsetof(BoardListEntry, ParamA) == 2);
static_assert(offsetof(BoardListEntry, ParamB) == 4);
static_assert(offsetof(BoardListEntry, Kind) == 6);

inline constexpr BoardListEntry BoardListEnd = {0x00FF, 0x00FF, 0x00FF, 0xFF};

struct BoardDescriptor {
  UINT64 Reserved;  // 0
  const BoardListEntry* List;
  EFI_GUID Guid;
};

struct VarDefaultsProtocol {
  VOID* Reserved[6];                                     // NULL
  const BoardDescriptor* Descriptors;                    // set at entry
  UINT64 DescriptorCount;                                // 1, set at entry
  VAR_DEFAULTS_GET_VARIABLE_DEFAULT GetVariableDefault;  // set at entry
};

#if defined(__x86_64__)
static_assert(sizeof(BoardDescriptor) == 32);
static_assert(offsetof(BoardDescriptor, List) == 8);
static_assert(offsetof(BoardDescriptor, Guid) == 16);
static_assert(sizeof(VarDefaultsProtocol) == 9 * 8);
static_assert(offsetof(VarDefaultsProtocol, Descriptors) == 6 * 8);
static_assert(offsetof(VarDefaultsProtocol, DescriptorCount) == 7 * 8);
static_assert(offsetof(VarDefaultsProtocol, GetVariableDefault) == 8 * 8);
#endif

// ---- The driver ----

extern "C" EFI_STATUS EFIAPI VarDefaultsProviderEntry(EFI_HANDLE ImageHandle,
                                                      EFI_SYSTEM_TABLE* SystemTable);

EFI_STATUS EFIAPI GetVariableDefault(EFI_SYSTEM_TABLE* SystemTable, CHAR16* VariableName,
                                     EFI_GUID* VendorGuid, UINTN* DataSize, VOID* Data);

// The installed interface (one per loaded image).
extern VarDefaultsProtocol VarDefaults;

// ---- The defaults table ----

struct VariableDefault {
  const CHAR16* Name;  // NULL ends the table
  const VOID* Default;
  UINTN Size;
};

// Rows in lookup order: a leading-part name finds the first row it begins.
extern const VariableDefault VariableDefaultsTable[];

// Published descriptor first (list A, BoardInfoProtocolGuid); the second (list B,
// VarDefaultsProtocolGuid) lies directly behind it, beyond the published count.
extern const BoardDescriptor BoardDescriptors[2];
inline constexpr UINT64 PublishedBoardDescriptors = 1;

// True when Requested, up to its own NUL, equals Literal at the same positions.
bool NameMatches(const CHAR16* Requested, const CHAR16* Literal);

// ---- Platform hooks, run on every default handed out ----

typedef void (*DefaultsHook)(EFI_SYSTEM_TABLE* SystemTable, const CHAR16* VariableName,
                             const EFI_GUID* VendorGuid, UINT8* Data, UINTN DataSize);

// Probes the board once (SMBIOS OEM strings and system version, the "CNFG" variable), keeps the
// outcome as flags in BoardInfoProtocol's configuration block and adapts the "Setup",
// "NetworkStackVar" and "SecureBootSetup" defaults from them.
void BoardProfileHook(EFI_SYSTEM_TABLE* SystemTable, const CHAR16* VariableName,
                      const EFI_GUID* VendorGuid, UINT8* Data, UINTN DataSize);

// Sets the "Setup" thermal setting to 8 on a processor whose temperature target is 100 degrees.
void ThermalTargetHook(EFI_SYSTEM_TABLE* SystemTable, const CHAR16* VariableName,
                       const EFI_GUID* VendorGuid, UINT8* Data, UINTN DataSize);

// NULL-terminated, run in order.
extern const DefaultsHook DefaultsHookList[];
