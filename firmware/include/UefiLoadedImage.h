// The loaded-image protocol: installed by the core on every image handle; tells an image where
// it was loaded from (the device handle and the file path on that device) and where it lies.
#pragma once

#include "Base.h"
#include "CommonTypes.h"
#include "DevicePath.h"
#include "UefiSystemTable.h"

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  // Source location of the image
  EFI_HANDLE DeviceHandle;             // carries the device path of the device
  EFI_DEVICE_PATH_PROTOCOL* FilePath;  // the file on that device
  VOID* Reserved;
  // Load options
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  // Where the image was loaded
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 0x08);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 0x10);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 0x54);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);
#endif
