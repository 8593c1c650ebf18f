// The Framework SMM base protocol and the SMM system table. A DXE driver uses the protocol to
// load an image into SMRAM (Register), to learn whether it runs from SMRAM (InSmm) and, once
// there, to find the SMM system table (GetSmstLocation), whose configuration tables carry the
// services that SMM code may call.
#pragma once

#include "Base.h"
#include "CommonTypes.h"
#include "DevicePath.h"
#include "TableHeader.h"
#include "UefiSystemTable.h"

// The function-pointer types below take these structs before their definitions, and an incomplete
// type is enough for a pointer parameter or member.
struct EFI_SMM_BASE_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE;
struct EFI_SMM_CPU_IO_INTERFACE;
struct EFI_SMM_CPU_SAVE_STATE;             // per-processor save state: not used here
struct EFI_SMM_FLOATING_POINT_SAVE_STATE;  // (pointers only)

// ---- SMM system table ----

inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53;  // "SMST"

// Element size of an EFI_SMM_CPU_IO transfer; the UINT32 base keeps the argument four bytes wide.
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8, SMM_IO_UINT16, SMM_IO_UINT32, SMM_IO_UINT64 };

// One signature serves reads and writes in both memory and port space: Count elements of Width
// move between Address and Buffer, and This has the type of the interface that holds these
// pointers, such as Smst->SmmIo.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO)(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                           UINT64 Address, UINTN Count, VOID* Buffer);

struct EFI_SMM_IO_ACCESS {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
};

// Two pairs of two pointers, 32 bytes on x86-64, which the system-table asserts rely on.
struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};

// Takes the SMM system table to act on and a TableSize, where the boot-services
// InstallConfigurationTable takes only Guid and Table.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_CONFIGURATION_TABLE)(EFI_SMM_SYSTEM_TABLE* SystemTable,
                                                                EFI_GUID* Guid, VOID* Table,
                                                                UINTN TableSize);
// These four match the boot-services pool and page services parameter for parameter and carry no
// This pointer, unlike the protocol's SmmAllocatePool and SmmFreePool.
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                      VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type,
                                                       EFI_MEMORY_TYPE MemoryType,
                                                       UINTN NumberOfPages,
                                                       EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory,
                                                   UINTN NumberOfPages);
typedef VOID(EFIAPI* EFI_AP_PROCEDURE)(VOID* Buffer);
// EFI_AP_PROCEDURE returns VOID, so any result it produces has to come back through the buffer
// passed as ProcArguments.
typedef EFI_STATUS(EFIAPI* EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID* ProcArguments);

// The 24-byte EFI_TABLE_HEADER puts the first own member at 0x18; after it, only the revision, the
// GUID and the embedded SmmIo are not single 8-byte slots on x86-64.
struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // Four bytes, followed by four of padding, which is why SmmInstallConfigurationTable is at 0x28,
  // not 0x24.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE SmmInstallConfigurationTable;
  // I/O services
  EFI_GUID EfiSmmCpuIoGuid;
  // Held by value: the 16-byte EfiSmmCpuIoGuid ends at 0x40, where these 32 bytes begin, so
  // SmmAllocatePool follows at 0x60.
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  // SMRAM memory services
  EFI_SMMCORE_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMMCORE_FREE_POOL SmmFreePool;
  EFI_SMMCORE_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMMCORE_FREE_PAGES SmmFreePages;
  // Multiprocessor service
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // Processor information
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Both save-state pointers are to incomplete types, so code with only this header can pass them
  // on but not read through them.
  EFI_SMM_CPU_SAVE_STATE* CpuSaveState;
  EFI_SMM_FLOATING_POINT_SAVE_STATE* CpuOptionalFloatingPointState;
  // Configuration tables of SMM
  UINTN NumberOfTableEntries;
  // An array of NumberOfTableEntries entries, each a VendorGuid and a VendorTable pointer; a
  // service is found by comparing VendorGuid, and with a count of zero no entry may be read.
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
};

// ---- SMM base protocol ----

// Called by the SMM core for a handler registered with RegisterCallback.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CALLBACK_ENTRY_POINT)(EFI_HANDLE SmmImageHandle,
                                                         VOID* CommunicationBuffer,
                                                         UINTN* SourceSize);

// Loads an image into SMRAM, from FilePath or from SourceBuffer, and runs its entry point there.
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL* This,
                                                     EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                                     VOID* SourceBuffer, UINTN SourceSize,
                                                     EFI_HANDLE* ImageHandle,
                                                     BOOLEAN LegacyIA32Binary);
typedef EFI_STATUS(EFIAPI* EFI_SMM_UNREGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL* This,
                                                       EFI_HANDLE ImageHandle);
// Takes the same CommunicationBuffer and SourceSize pair as EFI_SMM_CALLBACK_ENTRY_POINT;
// SourceSize goes by pointer, so its value after the call may differ from the one passed in.
typedef EFI_STATUS(EFIAPI* EFI_SMM_COMMUNICATE)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle,
                                                VOID* CommunicationBuffer, UINTN* SourceSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CALLBACK_SERVICE)(EFI_SMM_BASE_PROTOCOL* This,
                                                     EFI_HANDLE SmmImageHandle,
                                                     EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                                     BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
// Sets *InSmm to TRUE when the caller runs from SMRAM.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
// Differs from EFI_SMMCORE_ALLOCATE_POOL only by the leading This, so a function of one type
// cannot fill a slot of the other.
typedef EFI_STATUS(EFIAPI* EFI_SMM_ALLOCATE_POOL)(EFI_SMM_BASE_PROTOCOL* This,
                                                  EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                  VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_FREE_POOL)(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION)(EFI_SMM_BASE_PROTOCOL* This,
                                                      EFI_SMM_SYSTEM_TABLE** Smst);

// Eight function pointers and no table header or revision, so on x86-64 the protocol is eight
// 8-byte slots, 0x40 in all.
struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  EFI_SMM_UNREGISTER_HANDLER UnRegister;
  EFI_SMM_COMMUNICATE Communicate;
  EFI_SMM_CALLBACK_SERVICE RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};

#if defined(__x86_64__)
// Inserting, removing or reordering a member breaks these checks and the binary layout shared with
// whoever produces or consumes the protocol; only x86-64 builds are checked.
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, Register) == 0x00);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, UnRegister) == 0x08);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, Communicate) == 0x10);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, RegisterCallback) == 0x18);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, SmmAllocatePool) == 0x28);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, SmmFreePool) == 0x30);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 0x38);
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 0x40);

// 0x18 to 0x28 holds the vendor pointer and the padded four-byte revision; the only steps longer
// than 8 bytes are the GUID, 0x30 to 0x40, and SmmIo, 0x40 to 0x60.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmFirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmFirmwareRevision) == 0x20);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable) == 0x28);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 0x30);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo) == 0x40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 0x60);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmFreePool) == 0x68);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmAllocatePages) == 0x70);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmFreePages) == 0x78);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmStartupThisAp) == 0x80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 0x88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, NumberOfCpus) == 0x90);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 0x98);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CpuOptionalFloatingPointState) == 0xA0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, NumberOfTableEntries) == 0xA8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmConfigurationTable) == 0xB0);
// 0xB8 is 23 slots of 8: three for the header and twenty for the members.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 0xB8);
#endif
