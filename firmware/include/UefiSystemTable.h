// The UEFI system table and the boot-services and runtime-services tables it points to, as a
// DXE driver receives them at its entry point. Members are in the order of the UEFI
// specification; every member is a pointer-sized slot except where noted, so the x86-64 offsets
// below fix the whole layout.
#pragma once

#include "Base.h"
#include "CommonTypes.h"
#include "DevicePath.h"
#include "TableHeader.h"

// ---- Common types of the service tables ----

using EFI_VIRTUAL_ADDRESS = UINT64;

// Type argument of AllocatePages: AllocateAnyPages ignores the incoming *Memory,
// AllocateMaxAddress reads it as the highest address allowed and AllocateAddress as the exact
// address wanted, per the UEFI specification.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };

// The only InterfaceType defined here, value 0, for InstallProtocolInterface.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// SearchType of LocateHandle and LocateHandleBuffer: AllHandles ignores Protocol and SearchKey,
// ByRegisterNotify takes as SearchKey the Registration that RegisterProtocolNotify returned, and
// ByProtocol matches on Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// Type of SetTimer; TriggerTime counts 100-nanosecond units, so TimerPeriodic with 10000000 fires
// once a second, and TimerCancel stops the timer.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// Type is four bytes, so four bytes of padding put PhysicalStart at offset 8 and the total at 40.
// GetMemoryMap reports its own DescriptorSize, which may be larger, so a map is walked in steps of
// that size, not of sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;  // EFI_MEMORY_TYPE
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages: 0x100 pages cover 1 MiB.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// The two-byte Year, five one-byte fields and Pad1 fill 8 bytes, so Nanosecond is aligned at 8
// and, with Pad2, the struct is 16 bytes.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// The lone BOOLEAN after two UINT32 fields is followed by tail padding, so the struct takes 12
// bytes though its members hold 9.
struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// A 16-byte GUID and three UINT32 values; the size check at 28 also proves that EFI_GUID needs no
// more than 4-byte alignment, since 8 would pad the struct to 32.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// OpenProtocolInformation hands back an array of EntryCount of these; the two UINT32 fields share
// one 8-byte slot, giving 24 bytes per entry on x86-64.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Event types.
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// 0x201 is EVT_NOTIFY_SIGNAL with the lowest bit added, so a test of Type & EVT_NOTIFY_SIGNAL is
// true for it too.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Contains both the EVT_RUNTIME bit and the EVT_NOTIFY_SIGNAL bit: 0x60000202 & 0x40000000 and
// 0x60000202 & 0x200 are both non-zero.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// Only the order of these levels matters; RaiseTPL returns the level in force before the call, and
// that value is what the matching RestoreTPL takes back.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// OpenProtocol attributes.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
// Each is one bit, 0x1 to 0x20, so they can be ORed, as EFI_OPEN_PROTOCOL_BY_DRIVER |
// EFI_OPEN_PROTOCOL_EXCLUSIVE gives 0x30.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// Table signatures (eight ASCII characters, first one in the lowest byte) and revisions.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249;      // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;     // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552;  // "RUNTSERV"
// The major number sits in the high 16 bits and the minor in the low 16: (2 << 16) | 31 is
// 0x2001F.
inline constexpr UINT32 EFI_2_31_SYSTEM_TABLE_REVISION = (2u << 16) | 31u;
inline constexpr UINT32 EFI_SYSTEM_TABLE_REVISION = EFI_2_31_SYSTEM_TABLE_REVISION;
// The boot- and runtime-services revisions are defined as the system-table revision, so changing
// that one moves all three together.
inline constexpr UINT32 EFI_BOOT_SERVICES_REVISION = EFI_SYSTEM_TABLE_REVISION;
inline constexpr UINT32 EFI_RUNTIME_SERVICES_REVISION = EFI_SYSTEM_TABLE_REVISION;

// Declared ahead so EFI_IMAGE_ENTRY_POINT can take a pointer to it long before its definition near
// the end of the file.
struct EFI_SYSTEM_TABLE;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;   // consoles: not used by this firmware's drivers
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;  // (pointers only)

// The entry point of every UEFI image.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE* SystemTable);

// Called with the event that fired and the NotifyContext given to CreateEvent or CreateEventEx.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// ---- Boot services ----

typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages counts 4 KiB pages; *Memory is read or ignored on entry according to Type, and holds the
// start of the allocated range on success.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
// Takes the start address and page count of a range that AllocatePages returned.
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Called with too small a *MemoryMapSize, it fails with EFI_BUFFER_TOO_SMALL and writes the size
// needed; the MapKey from the last successful call is what ExitBootServices needs, so any
// allocation in between makes that key stale.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
// Takes a pointer AllocatePool returned; pool and page memory are each freed by their own call,
// not by the other's.
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
// Type combines the EVT_ flags above; NotifyTpl, NotifyFunction and NotifyContext matter only when
// EVT_NOTIFY_WAIT or EVT_NOTIFY_SIGNAL is set.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                             EFI_EVENT* Event);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
// On return *Index is the position in the Event array of the event that was signaled, counting
// from 0.
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event,
                                               UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);
// If *Handle is NULL on entry a new handle is created and written back; otherwise the interface is
// added to the existing handle.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                             VOID* OldInterface,
                                                             VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                             VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                              VOID* SearchKey, UINTN* BufferSize,
                                              EFI_HANDLE* Buffer);
// On success *DevicePath is advanced past the part that matched the returned Device, leaving the
// remaining path.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(EFI_GUID* Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
// Adds, replaces or, with a NULL Table, removes the entry for Guid in the system table's
// ConfigurationTable array.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID* Guid, VOID* Table);
// The image comes from DevicePath, or from SourceBuffer and SourceSize when a buffer is given; the
// handle written to *ImageHandle is what StartImage and UnloadImage take.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                            CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap call; if the map changed since, the call fails and
// the map has to be read again.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
// Busy-waits at least the given number of microseconds: 1000 is one millisecond.
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16* WatchdogData);
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                   EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                      EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                              VOID** Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
// Releases an open made by OpenProtocol with the same Handle, Protocol, AgentHandle and
// ControllerHandle.
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(
    EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
    UINTN* EntryCount);
// ProtocolsPerHandle and LocateHandleBuffer allocate the returned array themselves; the caller
// releases it with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     EFI_GUID* Protocol, VOID* SearchKey,
                                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
// Returns the first interface found for Protocol; Registration, when not NULL, restricts the
// search to interfaces installed since that RegisterProtocolNotify registration.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
// Pairs of (EFI_GUID*, VOID* interface) follow the handle, ended by a NULL GUID pointer.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
// Takes the same NULL-ended list of GUID and interface pairs as the install call.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(VOID* Data, UINTN DataSize, UINT32* Crc32);
// Copies Length bytes from Source to Destination and, per the UEFI specification, handles
// overlapping ranges.
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
// Like CreateEvent, with EventGroup naming a group of events that are all signaled when any one of
// them is.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext,
                                                const EFI_GUID* EventGroup, EFI_EVENT* Event);

// After the 24-byte header come 44 pointer-sized slots, 0x18 to 0x178; the order is the binary
// interface, so members may not be moved, added in between or removed.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Events and timers
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handlers
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // An unused slot that still has to be kept: without it RegisterProtocolNotify and everything
  // after it would shift down by 8 bytes.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Images
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  // Library
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // 32-bit CRC
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Memory utilities
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

// ---- Runtime services ----

typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR* VirtualMap);
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize,
                                                       CHAR16* VariableName, EFI_GUID* VendorGuid);
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID* ResetData);
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                               UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER** CapsuleHeaderArray,
                                                           UINTN CapsuleCount,
                                                           UINT64* MaximumCapsuleSize,
                                                           EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

// Fourteen pointer-sized slots after the header, ending at 0x88; these are the services that
// remain callable after ExitBootServices.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Time
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  // Virtual memory
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  // After SetVirtualAddressMap, runtime code passes each of its stored physical pointers here to
  // get the virtual address to use.
  EFI_CONVERT_POINTER ConvertPointer;
  // Variables
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  // With DataSize 0 and no append flag in Attributes the variable is deleted.
  EFI_SET_VARIABLE SetVariable;
  // Miscellaneous
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  // Returns VOID: a successful reset does not come back to the caller.
  EFI_RESET_SYSTEM ResetSystem;
  // Capsules
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  // Variable store information
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

// ---- System table ----

// One entry of a configuration-table array: a GUID and the table it names.
struct EFI_CONFIGURATION_TABLE {
  // Entries are found by comparing VendorGuid; the 16 GUID bytes put VendorTable at 0x10, 24 bytes
  // an entry on x86-64.
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};

// Fifteen 8-byte slots on x86-64: three for the header and one for each member, with the four-byte
// FirmwareRevision padded so ConsoleInHandle lands at 0x28.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // The number of entries in ConfigurationTable, not a byte count.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

#if defined(__x86_64__)
// These asserts hold only on x86-64, where every pointer, handle and UINTN is 8 bytes; on other
// targets the layout is not checked.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 0x10);

static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 0x48);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x50);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);

// RaiseTPL starts at 0x18 right after the header and each slot is 8 bytes on, so the Nth member
// after the header is at 0x18 + 8 × (N − 1); CreateEventEx, the 44th, is at 0x18 + 0x158 = 0x170.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x60);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 0x78);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 0x90);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 0xA0);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xB0);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0xB8);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0xD8);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 0xE0);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xE8);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 0xF0);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 0x100);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 0x108);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x110);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 0x120);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 0x128);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 0x130);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 0x150);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// QueryVariableInfo, the 14th runtime service, is at 0x18 + 8 × 13 = 0x80, and the table ends 8
// bytes later at 0x88.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 0x20);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 0x28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 0x40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 0x50);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 0x60);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
static_assert(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 0x70);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 0x78);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);
#endif
