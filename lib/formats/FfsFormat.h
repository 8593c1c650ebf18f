// The on-flash formats of a PI firmware volume with the FFS2 file system: the volume header
// with its block map, firmware files with their headers and state bits, the leaf sections the
// firmware files carry, and the dependency-expression opcodes. Every structure is byte-packed
// and little-endian; the offsets below are those of the records in flash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Base.h"

namespace formats::fv {

// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}: the file system of a volume whose files follow the
// FFS2 rules (24-byte file headers, files of at most 16 MiB).
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// ---- Volume header ----
//   ZeroVector[16]  FileSystemGuid(16)  FvLength(u64)  Signature(u32)  Attributes(u32)
//   HeaderLength(u16)  Checksum(u16)  ExtHeaderOffset(u16)  Reserved(u8)  Revision(u8)
//   BlockMap[]: {NumBlocks(u32), Length(u32)}..., ended by {0, 0}
inline constexpr std::size_t FvFileSystemGuidOffset = 16;
inline constexpr std::size_t FvLengthOffset = 32;
inline constexpr std::size_t FvSignatureOffset = 40;
inline constexpr std::size_t FvAttributesOffset = 44;
inline constexpr std::size_t FvHeaderLengthOffset = 48;
inline constexpr std::size_t FvChecksumOffset = 50;
inline constexpr std::size_t FvExtHeaderOffsetOffset = 52;
inline constexpr std::size_t FvReservedOffset = 54;
inline constexpr std::size_t FvRevisionOffset = 55;
inline constexpr std::size_t FvBlockMapOffset = 56;
inline constexpr std::size_t FvBlockMapEntrySize = 8;
inline constexpr std::uint32_t EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"
inline constexpr std::uint8_t EFI_FVH_REVISION = 2;
// The extended header, when ExtHeaderOffset is not 0: FvName(16), ExtHeaderSize(u32).
inline constexpr std::size_t FvExtHeaderMinSize = 20;

// Volume attributes (EFI_FVB_ATTRIBUTES_2).
inline constexpr std::uint32_t EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr std::uint32_t EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr std::uint32_t EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr std::uint32_t EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr std::uint32_t EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr std::uint32_t EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr std::uint32_t EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr std::uint32_t EFI_FVB2_MEMORY_MAPPED = 0x00000400;
inline constexpr std::uint32_t EFI_FVB2_ERASE_POLARITY = 0x00000800;
// Bits 20..16: the volume's own alignment is 2^value bytes.
inline constexpr std::uint32_t EFI_FVB2_ALIGNMENT = 0x001F0000;
inline constexpr unsigned EFI_FVB2_ALIGNMENT_SHIFT = 16;

// ---- Firmware file header (FFS2, 24 bytes) ----
//   Name(16)  IntegrityCheck.Header(u8)  IntegrityCheck.File(u8)  Type(u8)  Attributes(u8)
//   Size[3]  State(u8)
inline constexpr std::size_t FfsHeaderSize = 24;
inline constexpr std::size_t FfsHeaderChecksumOffset = 16;
inline constexpr std::size_t FfsFileChecksumOffset = 17;
inline constexpr std::size_t FfsTypeOffset = 18;
inline constexpr std::size_t FfsAttributesOffset = 19;
inline constexpr std::size_t FfsSizeOffset = 20;
inline constexpr std::size_t FfsStateOffset = 23;
inline constexpr std::size_t FfsFileAlignment = 8;  // every file header starts on 8 bytes
inline constexpr std::uint32_t FfsMaxFileSize = 0xFFFFFF;

// File types.
inline constexpr std::uint8_t EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr std::uint8_t EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr std::uint8_t EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr std::uint8_t EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr std::uint8_t EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr std::uint8_t EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr std::uint8_t EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr std::uint8_t EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr std::uint8_t EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr std::uint8_t EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr std::uint8_t EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr std::uint8_t EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr std::uint8_t EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr std::uint8_t EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr std::uint8_t EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
inline constexpr std::uint8_t EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// File attributes.
inline constexpr std::uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;  // FFS3 only
inline constexpr std::uint8_t FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr std::uint8_t FFS_ATTRIB_FIXED = 0x04;  // the file must not move
inline constexpr std::uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
inline constexpr unsigned FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3;
inline constexpr std::uint8_t FFS_ATTRIB_CHECKSUM = 0x40;  // the data checksum is real
// IntegrityCheck.File of a file without FFS_ATTRIB_CHECKSUM.
inline constexpr std::uint8_t FFS_FIXED_CHECKSUM = 0xAA;

// File state bits, as set (with erase polarity 1 they are stored inverted).
inline constexpr std::uint8_t EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr std::uint8_t EFI_FILE_HEADER_VALID = 0x02;
inline constexpr std::uint8_t EFI_FILE_DATA_VALID = 0x04;
inline constexpr std::uint8_t EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr std::uint8_t EFI_FILE_DELETED = 0x10;
inline constexpr std::uint8_t EFI_FILE_HEADER_INVALID = 0x20;

// ---- Sections: Size[3] Type(u8), then the section's data; 4-byte aligned in the file ----
inline constexpr std::size_t SectionHeaderSize = 4;
inline constexpr std::size_t SectionAlignment = 4;
// A Size of 0xFFFFFF means a 32-bit ExtendedSize follows the type byte.
inline constexpr std::uint32_t SectionExtendedSizeMarker = 0xFFFFFF;
inline constexpr std::size_t SectionHeader2Size = 8;

inline constexpr std::uint8_t EFI_SECTION_COMPRESSION = 0x01;
inline constexpr std::uint8_t EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr std::uint8_t EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr std::uint8_t EFI_SECTION_PE32 = 0x10;
inline constexpr std::uint8_t EFI_SECTION_PIC = 0x11;
inline constexpr std::uint8_t EFI_SECTION_TE = 0x12;
inline constexpr std::uint8_t EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr std::uint8_t EFI_SECTION_VERSION = 0x14;
inline constexpr std::uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr std::uint8_t EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr std::uint8_t EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr std::uint8_t EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr std::uint8_t EFI_SECTION_RAW = 0x19;
inline constexpr std::uint8_t EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr std::uint8_t EFI_SECTION_MM_DEPEX = 0x1C;

// ---- Dependency expressions: a postfix program over GUIDs, ended by END ----
inline constexpr std::uint8_t EFI_DEP_BEFORE = 0x00;  // DXE only: run before the GUID's file
inline constexpr std::uint8_t EFI_DEP_AFTER = 0x01;   // DXE only: run after the GUID's file
inline constexpr std::uint8_t EFI_DEP_PUSH = 0x02;    // push: is the PPI / protocol installed
inline constexpr std::uint8_t EFI_DEP_AND = 0x03;
inline constexpr std::uint8_t EFI_DEP_OR = 0x04;
inline constexpr std::uint8_t EFI_DEP_NOT = 0x05;
inline constexpr std::uint8_t EFI_DEP_TRUE = 0x06;
inline constexpr std::uint8_t EFI_DEP_FALSE = 0x07;
inline constexpr std::uint8_t EFI_DEP_END = 0x08;
inline constexpr std::uint8_t EFI_DEP_SOR = 0x09;  // DXE only: schedule on request

// Names for listings; nullptr for a value that is not a type.
const char* FileTypeName(std::uint8_t type);
const char* SectionTypeName(std::uint8_t type);

}  // namespace formats::fv
