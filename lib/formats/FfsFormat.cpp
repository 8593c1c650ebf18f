/*
 * Maps file-type and section-type bytes to names for listings, and returns nullptr for a byte that
 * has no name.
 */
#include "FfsFormat.h"

namespace formats::fv {

// Exact file types are matched first, and the ranges below cover the bytes the switch does not
// name.
const char* FileTypeName(std::uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW:
      return "RAW";
    case EFI_FV_FILETYPE_FREEFORM:
      return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE:
      return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE:
      return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE:
      return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM:
      return "PEIM";
    case EFI_FV_FILETYPE_DRIVER:
      return "DRIVER";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return "COMBINED_PEIM_DRIVER";
    case EFI_FV_FILETYPE_APPLICATION:
      return "APPLICATION";
    case EFI_FV_FILETYPE_MM:
      return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return "COMBINED_MM_DXE";
    case EFI_FV_FILETYPE_MM_CORE:
      return "MM_CORE";
    case EFI_FV_FILETYPE_MM_STANDALONE:
      return "MM_STANDALONE";
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
      return "MM_CORE_STANDALONE";
    case EFI_FV_FILETYPE_FFS_PAD:
      return "PAD";
    default:
      break;
  }
  // 0xC0 to 0xDF give "OEM", 0xE0 to 0xEF give "DEBUG", and 0xF1 to 0xFF give "FFS". 0xF0 is
  // caught above as "PAD". For example, 0xC5 gives "OEM", while 0x20 falls through every test and
  // gives nullptr.
  if (type >= 0xC0 && type <= 0xDF) return "OEM";
  if (type >= 0xE0 && type <= 0xEF) return "DEBUG";
  if (type >= 0xF1) return "FFS";
  return nullptr;
}

// Only exact section types are named; any other byte, such as 0x1A, gives nullptr.
const char* SectionTypeName(std::uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION:
      return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED:
      return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE:
      return "DISPOSABLE";
    case EFI_SECTION_PE32:
      return "PE32";
    case EFI_SECTION_PIC:
      return "PIC";
    case EFI_SECTION_TE:
      return "TE";
    case EFI_SECTION_DXE_DEPEX:
      return "DXE_DEPEX";
    case EFI_SECTION_VERSION:
      return "VERSION";
    case EFI_SECTION_USER_INTERFACE:
      return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16:
      return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW:
      return "RAW";
    case EFI_SECTION_PEI_DEPEX:
      return "PEI_DEPEX";
    case EFI_SECTION_MM_DEPEX:
      return "MM_DEPEX";
    default:
      return nullptr;
  }
}

}  // namespace formats::fv
