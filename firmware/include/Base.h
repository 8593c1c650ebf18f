// Base types of the UEFI and PI interfaces, as both host worlds and the firmware images see them.
#pragma once

#include <cstddef>
#include <cstdint>

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uintptr_t;  // natural width: 4 bytes in PEI, 8 bytes in DXE
using INTN = std::intptr_t;
using BOOLEAN = UINT8;
using CHAR8 = char;
using CHAR16 = char16_t;  // UCS-2 strings: u"Setup"
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_BOOT_MODE = UINT32;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_TPL = UINTN;

// BOOLEAN is a byte, so any nonzero value passes a condition, but only 1 equals TRUE: a BOOLEAN
// holding 2 is true in an if yet unequal to TRUE.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Pointers are cast to UINTN and back, as the probes do with handles; this keeps that lossless and
// makes EFI_STATUS 4 bytes on IA32 and 8 on x86-64.
static_assert(sizeof(UINTN) == sizeof(void*), "UINTN is pointer-sized");
// char16_t need only be at least 16 bits; this pins it to 2 bytes, so u"..." literals have the
// same layout in every build.
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");

// The UEFI calling convention: cdecl on IA32, the Microsoft x64 convention on x86-64.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
using EFI_VA_LIST = __builtin_ms_va_list;
// An ms_abi variadic function must walk its arguments with the ms va_list builtins; the System V
// ones would read the wrong registers and stack slots.
#define EFI_VA_START(list, last) __builtin_ms_va_start(list, last)
#define EFI_VA_ARG(list, type) __builtin_va_arg(list, type)
#define EFI_VA_END(list) __builtin_ms_va_end(list)
#elif defined(__i386__)
// Under cdecl every argument goes on the stack, right to left, and the caller pops it, so EFIAPI
// declarations and definitions agree; a regparm(3) callee, as in WrongAbiPeiVariable.cpp, would
// not.
#define EFIAPI __attribute__((cdecl))
using EFI_VA_LIST = __builtin_va_list;
#define EFI_VA_START(list, last) __builtin_va_start(list, last)
#define EFI_VA_ARG(list, type) __builtin_va_arg(list, type)
#define EFI_VA_END(list) __builtin_va_end(list)
#else
#error "only IA32 and x86-64 are supported"
#endif

// 4 + 2 + 2 + 8 bytes with no padding between fields, which the assert below checks.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares field by field instead of with memcmp so it stays constexpr; GuidName relies on that to
// run at compile time.
constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// ---- Status codes: an error is the top bit of UINTN, nothing else ----

inline constexpr UINTN MAX_BIT = UINTN(1) << (sizeof(UINTN) * 8 - 1);

// Sets the top bit of UINTN: EFI_NOT_FOUND, code 14, is 0x8000000E on IA32 and 0x800000000000000E
// on x86-64.
constexpr EFI_STATUS EncodeError(UINTN code) {
  return MAX_BIT | code;
}
// A warning is the bare code with the top bit clear: EFI_WARN_UNKNOWN_GLYPH is 1, nonzero, yet
// EFI_ERROR is false for it.
constexpr EFI_STATUS EncodeWarning(UINTN code) {
  return code;
}

// Tests exactly the error bit, as callers must.
constexpr bool EFI_ERROR(EFI_STATUS status) {
  return (status & MAX_BIT) != 0;
}

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = EncodeWarning(1);

// ---- Boot modes ----

inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
// Boot modes are distinct codes, not flags: 0x03 equals 0x01 | 0x02, so compare them with == only.
inline constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
inline constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
inline constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
inline constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
inline constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
inline constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;
