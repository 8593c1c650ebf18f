// The PEI interfaces: the PEI services table that every PEIM entry point and notification
// callback receives, PPI and notification descriptors, the PEI forms of the CPU I/O and PCI
// configuration PPIs, the read-only variable PPI, and the stall and reset PPIs.
//
// Every function that receives the services table takes it as `const EFI_PEI_SERVICES**`,
// notification callbacks included, so that the pointer a PEIM was handed can be passed on to
// any service unchanged (C++ does not convert T** to const T**); the calling convention and
// the layout are those of the PI interfaces.
#pragma once

#include "Base.h"
#include "CommonTypes.h"
#include "PiHob.h"
#include "PiStatusCode.h"
#include "TableHeader.h"

// These forward declarations let the service typedefs below name the services table and the CPU
// I/O and PCI configuration PPIs before their definitions, which come after all the typedefs that
// use them.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
struct EFI_PEI_CPU_IO_PPI;
struct EFI_PEI_PCI_CFG2_PPI;

using EFI_PEI_FILE_HANDLE = void*;
using EFI_PEI_FV_HANDLE = void*;
using EFI_FV_FILETYPE = UINT8;
using EFI_SECTION_TYPE = UINT8;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_FVB_ATTRIBUTES_2 = UINT32;

// ---- PPI and notification descriptors ----

// Descriptor flags. A list is an array of descriptors whose last entry carries
// EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
// Flags are ORed together in one descriptor. A list of one PPI carries EFI_PEI_PPI_DESCRIPTOR_PPI
// | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000010 in its only entry.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// This mask is the two notify kinds together, 0x20 | 0x40 = 0x60, so Flags &
// EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES is nonzero for any notify entry.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// The list passed to InstallPpi is an array of these, read until an entry's Flags has the
// terminate bit. On i386 it is three 4-byte fields, 12 bytes, as asserted below.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  void* Ppi;  // the interface; may be null for a PPI that only marks an event
};

// Called when a PPI named by a notify descriptor is installed. Ppi is the installed interface.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        void* Ppi);

// Flags and Guid sit at the same offsets as in EFI_PEI_PPI_DESCRIPTOR, and Notify shares offset 8
// with Ppi. That common layout is what lets the union below hold either kind in one array.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// An entry of a list that may hold either kind.
union EFI_PEI_DESCRIPTOR {
  // Through either member, Flags can be read first to decide whether the entry is a PPI or a
  // notify entry, since both start the same way.
  EFI_PEI_PPI_DESCRIPTOR Ppi;
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;
};

// The entry point of a PEIM.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES** PeiServices);

// ---- Firmware-volume records used by the file services ----

struct EFI_FV_FILE_INFO {
  // The record that FfsGetFileInfo fills for a file handle.
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  // Buffer and BufferSize describe one region of the file, with the size limited to 32 bits.
  void* Buffer;
  UINT32 BufferSize;
};

// The same leading fields as EFI_FV_FILE_INFO in the same order, plus AuthenticationStatus at the
// end; FfsGetFileInfo2 fills this form.
struct EFI_FV_FILE_INFO2 {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  void* Buffer;
  UINT32 BufferSize;
  UINT32 AuthenticationStatus;
};

// The record that FfsGetVolumeInfo fills for a volume handle.
struct EFI_FV_INFO {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  void* FvStart;
  UINT64 FvSize;
};

// ---- The PEI services ----

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
// OldPpi names a descriptor already installed, and NewPpi takes its place.
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
// Instance 0 is the first installed PPI of that GUID. PpiDescriptor may be null.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_GUID* Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
// NotifyList follows the same terminate-bit rule as a PPI list.
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE* BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE BootMode);
// On success HobList points to the first HOB, the hand-off information table from which the rest
// of the list is walked by HobLength.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(const EFI_PEI_SERVICES** PeiServices,
                                                 void** HobList);
// Length is the whole HOB, header included.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(const EFI_PEI_SERVICES** PeiServices, UINT16 Type,
                                               UINT16 Length, void** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES** PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE* VolumeHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_NEXT_FILE2)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        EFI_PEI_FV_HANDLE FvHandle,
                                                        EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA2)(const EFI_PEI_SERVICES** PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           void** SectionData);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_SECTION_DATA3)(
    const EFI_PEI_SERVICES** PeiServices, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
    EFI_PEI_FILE_HANDLE FileHandle, void** SectionData, UINT32* AuthenticationStatus);
// MemoryBegin and MemoryLength give the permanent memory range that PEI is handed.
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PEI_MEMORY)(const EFI_PEI_SERVICES** PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_PAGES)(const EFI_PEI_SERVICES** PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FREE_PAGES)(const EFI_PEI_SERVICES** PeiServices,
                                               EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                  void** Buffer);
// CopyMem and SetMem take no services pointer, so they can be called without one. SetMem's order
// is (Buffer, Size, Value), unlike memset's (ptr, value, size).
typedef void(EFIAPI* EFI_PEI_COPY_MEM)(void* Destination, void* Source, UINTN Length);
typedef void(EFIAPI* EFI_PEI_SET_MEM)(void* Buffer, UINTN Size, UINT8 Value);
// CallerId and Data are optional (null).
typedef EFI_STATUS(EFIAPI* EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES** PeiServices,
                                                       EFI_STATUS_CODE_TYPE Type,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       const EFI_GUID* CallerId,
                                                       const EFI_STATUS_CODE_DATA* Data);
// This older reset form takes the services table and returns a status, while ResetSystem2 below
// takes neither and returns nothing.
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(const EFI_PEI_SERVICES** PeiServices);
typedef void(EFIAPI* EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                            UINTN DataSize, void* ResetData);
// The file functions from this one on take no services pointer, unlike the earlier file services.
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_FIND_BY_NAME)(const EFI_GUID* FileName,
                                                     EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE* FileHandle);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle,
                                                      EFI_FV_FILE_INFO* FileInfo);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                       EFI_FV_FILE_INFO2* FileInfo);
typedef EFI_STATUS(EFIAPI* EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_FV_INFO* VolumeInfo);
typedef EFI_STATUS(EFIAPI* EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);

inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL;  // "PEI SERV"
inline constexpr UINT32 PI_SPECIFICATION_MAJOR_REVISION = 1;
inline constexpr UINT32 PI_SPECIFICATION_MINOR_REVISION = 70;
// This evaluates to (1 << 16) | 70 = 65536 + 70 = 65606, or 0x00010046: the major revision in the
// upper 16 bits and the minor revision in the lower.
inline constexpr UINT32 PEI_SERVICES_REVISION =
    (PI_SPECIFICATION_MAJOR_REVISION << 16) | PI_SPECIFICATION_MINOR_REVISION;

// The field order is the table's binary layout, pinned by the i386 offsets below. Reordering or
// inserting a field moves every later entry, and a module built against the other order would call
// the wrong service.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  // Each of these is reached as (*PeiServices)->Member, with PeiServices passed back in as the
  // first argument.
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  // HOB functions
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  // Firmware volume functions
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  // PEI memory functions
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  // Status code
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  // Reset
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // Hardware access PPIs provided by the PEI foundation
  EFI_PEI_CPU_IO_PPI* CpuIo;
  EFI_PEI_PCI_CFG2_PPI* PciCfg;
  // Later file functions
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

// The 32-bit layout that PEI modules are compiled against.
#if defined(__i386__)
static_assert(sizeof(void*) == 4);
// InstallPpi at 24 means Hdr takes 24 bytes; each later entry is one 4-byte pointer.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 28);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 40);
static_assert(offsetof(EFI_PEI_SERVICES, SetBootMode) == 44);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 48);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52);
// From CreateHob at 52, the three firmware volume functions take 56, 60 and 64, which puts
// InstallPeiMemory at 68.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 68);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 72);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 80);
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 84);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 88);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 92);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 96);
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 100);
// FfsFindFileByName at 104 is followed by FfsGetFileInfo at 108 and FfsGetVolumeInfo at 112, which
// puts RegisterForShadow at 116.
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 104);
static_assert(offsetof(EFI_PEI_SERVICES, RegisterForShadow) == 116);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 132);
// 24 header bytes plus 28 four-byte entries give 136. FreePages, the last entry, sits at 136 - 4 =
// 132.
static_assert(sizeof(EFI_PEI_SERVICES) == 136);
// Both descriptor kinds are 12 bytes, which keeps the union EFI_PEI_DESCRIPTOR the same size as
// either.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);
#endif

// ---- CPU I/O PPI: port and memory access through the PEI foundation ----

enum EFI_PEI_CPU_IO_PPI_WIDTH : UINT32 {
  // Values 0 to 3 are single accesses, 4 to 7 FIFO and 8 to 11 fill, each group ordered 8, 16, 32,
  // 64 bits. Width & 3 therefore gives log2 of the element size in bytes:
  // EfiPeiCpuIoWidthFifoUint16 = 5, 5 & 3 = 1, so 2 bytes.
  EfiPeiCpuIoWidthUint8,
  EfiPeiCpuIoWidthUint16,
  EfiPeiCpuIoWidthUint32,
  EfiPeiCpuIoWidthUint64,
  EfiPeiCpuIoWidthFifoUint8,
  EfiPeiCpuIoWidthFifoUint16,
  EfiPeiCpuIoWidthFifoUint32,
  EfiPeiCpuIoWidthFifoUint64,
  EfiPeiCpuIoWidthFillUint8,
  EfiPeiCpuIoWidthFillUint16,
  EfiPeiCpuIoWidthFillUint32,
  EfiPeiCpuIoWidthFillUint64,
  EfiPeiCpuIoWidthMaximum
};

// Count elements of Width move between Buffer and Address. The same signature serves memory and
// I/O, and I/O ports are also passed as a UINT64.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_MEM)(const EFI_PEI_SERVICES** PeiServices,
                                                      const EFI_PEI_CPU_IO_PPI* This,
                                                      EFI_PEI_CPU_IO_PPI_WIDTH Width,
                                                      UINT64 Address, UINTN Count, void* Buffer);

// Read precedes Write, so on i386 each access pair is 8 bytes.
struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};

// The fixed-width accessors return the value directly and carry no status.
typedef UINT8(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ8)(const EFI_PEI_SERVICES** PeiServices,
                                                   const EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
typedef UINT16(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ16)(const EFI_PEI_SERVICES** PeiServices,
                                                     const EFI_PEI_CPU_IO_PPI* This,
                                                     UINT64 Address);
typedef UINT32(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ32)(const EFI_PEI_SERVICES** PeiServices,
                                                     const EFI_PEI_CPU_IO_PPI* This,
                                                     UINT64 Address);
typedef UINT64(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_READ64)(const EFI_PEI_SERVICES** PeiServices,
                                                     const EFI_PEI_CPU_IO_PPI* This,
                                                     UINT64 Address);
typedef void(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE8)(const EFI_PEI_SERVICES** PeiServices,
                                                   const EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                   UINT8 Data);
typedef void(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE16)(const EFI_PEI_SERVICES** PeiServices,
                                                    const EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                    UINT16 Data);
typedef void(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE32)(const EFI_PEI_SERVICES** PeiServices,
                                                    const EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                    UINT32 Data);
typedef void(EFIAPI* EFI_PEI_CPU_IO_PPI_IO_WRITE64)(const EFI_PEI_SERVICES** PeiServices,
                                                    const EFI_PEI_CPU_IO_PPI* This, UINT64 Address,
                                                    UINT64 Data);
using EFI_PEI_CPU_IO_PPI_MEM_READ8 = EFI_PEI_CPU_IO_PPI_IO_READ8;
using EFI_PEI_CPU_IO_PPI_MEM_READ16 = EFI_PEI_CPU_IO_PPI_IO_READ16;
using EFI_PEI_CPU_IO_PPI_MEM_READ32 = EFI_PEI_CPU_IO_PPI_IO_READ32;
using EFI_PEI_CPU_IO_PPI_MEM_READ64 = EFI_PEI_CPU_IO_PPI_IO_READ64;
using EFI_PEI_CPU_IO_PPI_MEM_WRITE8 = EFI_PEI_CPU_IO_PPI_IO_WRITE8;
using EFI_PEI_CPU_IO_PPI_MEM_WRITE16 = EFI_PEI_CPU_IO_PPI_IO_WRITE16;
using EFI_PEI_CPU_IO_PPI_MEM_WRITE32 = EFI_PEI_CPU_IO_PPI_IO_WRITE32;
using EFI_PEI_CPU_IO_PPI_MEM_WRITE64 = EFI_PEI_CPU_IO_PPI_IO_WRITE64;

// Mem and Io take 8 bytes each on i386, so IoRead8 starts at 16. The 16 single accessors of 4
// bytes bring the size to 16 + 64 = 80, with MemWrite64 at 76.
struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_PPI_IO_READ8 IoRead8;
  EFI_PEI_CPU_IO_PPI_IO_READ16 IoRead16;
  EFI_PEI_CPU_IO_PPI_IO_READ32 IoRead32;
  EFI_PEI_CPU_IO_PPI_IO_READ64 IoRead64;
  EFI_PEI_CPU_IO_PPI_IO_WRITE8 IoWrite8;
  EFI_PEI_CPU_IO_PPI_IO_WRITE16 IoWrite16;
  EFI_PEI_CPU_IO_PPI_IO_WRITE32 IoWrite32;
  EFI_PEI_CPU_IO_PPI_IO_WRITE64 IoWrite64;
  EFI_PEI_CPU_IO_PPI_MEM_READ8 MemRead8;
  EFI_PEI_CPU_IO_PPI_MEM_READ16 MemRead16;
  EFI_PEI_CPU_IO_PPI_MEM_READ32 MemRead32;
  EFI_PEI_CPU_IO_PPI_MEM_READ64 MemRead64;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE8 MemWrite8;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE16 MemWrite16;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE32 MemWrite32;
  EFI_PEI_CPU_IO_PPI_MEM_WRITE64 MemWrite64;
};
#if defined(__i386__)
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 80);
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 16);
static_assert(offsetof(EFI_PEI_CPU_IO_PPI, MemWrite64) == 76);
#endif

// ---- PCI configuration PPI ----

enum EFI_PEI_PCI_CFG_PPI_WIDTH : UINT32 {
  // Same numbering as the first four CPU I/O widths; this PPI has no FIFO or fill forms.
  EfiPeiPciCfgWidthUint8,
  EfiPeiPciCfgWidthUint16,
  EfiPeiPciCfgWidthUint32,
  EfiPeiPciCfgWidthUint64,
  EfiPeiPciCfgWidthMaximum
};

// The configuration address of the PCI configuration PPI: register in bits 7..0 (or, for
// registers from 0x100 up, in bits 63..32), function in 15..8, device in 23..16, bus in 31..24.
constexpr UINT64 EFI_PEI_PCI_CFG_ADDRESS(UINT64 bus, UINT64 device, UINT64 function, UINT64 reg) {
  // Fields are not masked, so device and function must fit in 8 bits or they overlap their
  // neighbours. For bus 0, device 31, function 2, register 0x10, this returns 0x1F0210. For
  // register 0x100 the value moves to bits 63..32 and bits 7..0 stay zero: 0x0000_0100_001F_0200.
  return (bus << 24) | (device << 16) | (function << 8) | (reg < 256 ? reg : reg << 32);
}

typedef EFI_STATUS(EFIAPI* EFI_PEI_PCI_CFG2_PPI_IO)(const EFI_PEI_SERVICES** PeiServices,
                                                    const EFI_PEI_PCI_CFG2_PPI* This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    void* Buffer);
// SetBits and ClearBits each point to a value of the given Width.
typedef EFI_STATUS(EFIAPI* EFI_PEI_PCI_CFG2_PPI_RW)(const EFI_PEI_SERVICES** PeiServices,
                                                    const EFI_PEI_PCI_CFG2_PPI* This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address,
                                                    void* SetBits, void* ClearBits);

// On i386, Segment follows the three 4-byte function pointers at offset 12.
struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  UINT16 Segment;
};
#if defined(__i386__)
static_assert(offsetof(EFI_PEI_PCI_CFG2_PPI, Segment) == 12);
#endif

// ---- Read-only variable PPI ----

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

// DataSize holds the buffer size on entry and the variable's size on return (also when the
// buffer is too small, with EFI_BUFFER_TOO_SMALL). Attributes may be null.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                  const CHAR16* VariableName,
                                                  const EFI_GUID* VariableGuid, UINT32* Attributes,
                                                  UINTN* DataSize, void* Data);
// Walks the variable names: start with an empty name; EFI_NOT_FOUND after the last one.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME2)(
    const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize, CHAR16* VariableName,
    EFI_GUID* VariableGuid);

// Unlike most PPIs here, these two functions take no services pointer, only This.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

// ---- Stall and reset PPIs ----

struct EFI_PEI_STALL_PPI;

// Microseconds is the requested delay, whose granularity is given by Resolution.
typedef EFI_STATUS(EFIAPI* EFI_PEI_STALL)(const EFI_PEI_SERVICES** PeiServices,
                                          const EFI_PEI_STALL_PPI* This, UINTN Microseconds);

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;  // granularity of Stall, in microseconds
  EFI_PEI_STALL Stall;
};

// ResetSystem uses the same signature as the services table's ResetSystem, so one function can
// fill both.
struct EFI_PEI_RESET_PPI {
  EFI_PEI_RESET_SYSTEM ResetSystem;
};
