// Device paths: a byte string of variable-length nodes that names a device or a file. Every
// node starts with the same 4-byte header; Length covers the whole node, header included, and
// is little-endian and unaligned. A path ends with an end-of-entire-path node (7F FF 04 00).
#pragma once

#include "Base.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // whole node in bytes, low byte first; read bytewise, nodes are unaligned
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

// Node types.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

// Sub-types used here.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;  // followed by a NUL-terminated UCS-2 path
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

inline constexpr UINTN END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Node length as stored (little-endian, unaligned).
constexpr UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL& node) {
  return static_cast<UINT16>(node.Length[0] | (node.Length[1] << 8));
}

constexpr void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL& node, UINT16 length) {
  node.Length[0] = static_cast<UINT8>(length);
  node.Length[1] = static_cast<UINT8>(length >> 8);
}
