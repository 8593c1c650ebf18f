// The DXE driver support library: linked into every DXE driver image. It keeps the service
// tables the driver was started with, loads the driver's own image a second time into SMRAM
// and continues there, builds device paths, registers protocol-arrival callbacks, and supplies
// the memory, port and processor primitives of the drivers.
//
// Every loaded image carries its own copy of this library's data: the boot-time copy of a
// driver and its SMRAM copy each have their own DriverGlobals.
#pragma once

#include "Base.h"
#include "DevicePath.h"
#include "SmmBase.h"
#include "UefiSystemTable.h"

// ---- Service tables of this image ----

struct DriverGlobalSet {
  EFI_SYSTEM_TABLE* SystemTable;  // non-NULL once captured
  EFI_BOOT_SERVICES* BootServices;
  // Inside SMRAM: the SMM-side runtime services, or a table whose services all fail with
  // EFI_UNSUPPORTED when SMM offers none (see RegisterSelfInSmm).
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_HANDLE ImageHandle;
};

extern DriverGlobalSet DriverGlobals;

// Stores the system table, its boot and runtime services and the image handle, unless a
// system table has already been captured: the first caller wins.
void CaptureDriverGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// ---- Running a driver in SMM ----

// What RegisterSelfInSmm found: the SMM base protocol, and inside SMRAM the SMM system table.
struct SmmRegistrationState {
  EFI_SMM_BASE_PROTOCOL* SmmBase;
  EFI_SMM_SYSTEM_TABLE* Smst;
};

extern SmmRegistrationState SmmRegistration;

// The driver entry point of an image that runs in both copies. In the boot-time copy it calls
// NotInSmmEntry (when given), then has the SMM base protocol load this image's file into SMRAM
// and returns the status of that registration. In the SMRAM copy it takes the runtime services
// from the SMM configuration table SmmRuntimeTableGuid and returns InSmmEntry's status. When
// SMM offers no such table, the SMRAM copy keeps no pointer to the boot-time runtime services
// (code outside SMRAM that the operating system may replace): its variable services then fail
// with EFI_UNSUPPORTED.
//
// Errors: the status of LocateProtocol when there is no SMM base protocol, of any service that
// fails on the way, EFI_OUT_OF_RESOURCES when the image's full path cannot be built.
EFI_STATUS RegisterSelfInSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                             EFI_IMAGE_ENTRY_POINT InSmmEntry, EFI_IMAGE_ENTRY_POINT NotInSmmEntry);

// The table of the first SMM configuration-table entry with this GUID; NULL when there is none
// or no SMM system table is known (outside SMRAM).
VOID* GetSmmConfigTable(const EFI_GUID* Guid);

// The runtime-services table that the SMRAM copy uses when SMM offers none: it lives in the
// image itself, and every service fails with EFI_UNSUPPORTED (ResetSystem halts).
EFI_RUNTIME_SERVICES* SmmUnavailableRuntimeServices();

// ---- Memory ----

// Boot-services pool of type EfiBootServicesData; NULL when nothing was allocated. The caller
// frees it with the FreePool boot service.
VOID* AllocateBootPool(UINTN Size);

// 0 when both ranges hold the same bytes, else first minus second of the first differing pair,
// each byte taken as a signed 8-bit value.
INTN CompareBytes(const VOID* First, const VOID* Second, UINTN Length);

// Copies Length bytes; the ranges may overlap.
void MoveBytes(VOID* Destination, const VOID* Source, UINTN Length);

void FillBytes(VOID* Buffer, UINTN Length, UINT8 Value);

// Bytes before the first NUL.
UINTN AsciiLength(const CHAR8* String);

// ---- Device paths ----

// Length in bytes including the end node; 0 for NULL. A node of Type 0 or Length 0 stops the
// walk, and the total up to it is returned without an end node.
UINTN DevicePathLength(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// A pool copy of the path, or NULL: for NULL, for a path that does not reach an end node (a
// Type 0 or Length 0 node stops it first), or when the allocation fails.
EFI_DEVICE_PATH_PROTOCOL* CloneDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// A pool copy of First without its end node followed by Second; a NULL path counts as empty.
// NULL when the allocation fails or a given path does not end with an end node.
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(const EFI_DEVICE_PATH_PROTOCOL* First,
                                          const EFI_DEVICE_PATH_PROTOCOL* Second);

// ---- Ports and processor ----

UINT8 PortRead8(UINT16 Port);
UINT16 PortRead16(UINT16 Port);
UINT32 PortRead32(UINT16 Port);
// Each returns the value written.
UINT8 PortWrite8(UINT16 Port, UINT8 Value);
UINT16 PortWrite16(UINT16 Port, UINT16 Value);
UINT32 PortWrite32(UINT16 Port, UINT32 Value);

UINT64 ReadMsr(UINT32 Index);
UINT64 ReadTimeStampCounter();

// CPUID of Leaf with the sub-leaf taken from *Ecx (0 when Ecx is NULL); each result is stored
// through its pointer when that pointer is not NULL. Returns EAX.
UINT32 ReadCpuid(UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);

// ---- Protocol arrival ----

// Creates a signal event at TPL_CALLBACK for NotifyFunction and registers it for every later
// installation of Protocol. An instance installed before this call does not run the callback.
// When the registration fails, the event is closed again and *Event set to NULL.
EFI_STATUS RegisterProtocolCallback(const EFI_GUID* Protocol, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID* NotifyContext, EFI_EVENT* Event, VOID** Registration);
