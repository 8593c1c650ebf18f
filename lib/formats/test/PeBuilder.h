// Builds small PE32 / PE32+ images in memory for the reader and check tests: a valid image of
// each kind, which a test then changes in the one field it is about.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ImageCheck.h"
#include "PeImage.h"

namespace formats::pe::test {

// Describes one section-table entry, plus the bytes that Build copies into the file for it.
struct SectionSpec {
  std::string Name;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t VirtualSize = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t Characteristics = 0;
  std::vector<std::uint8_t> Data;  // placed at PointerToRawData, at most SizeOfRawData bytes
};

// Describes the header fields that Build writes. Its defaults form a PE32 IA32 EFI boot service
// driver with 0x20 alignment and no sections.
struct PeSpec {
  bool Pe32Plus = false;
  std::uint16_t Machine = IMAGE_FILE_MACHINE_I386;
  std::uint16_t Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE;
  std::uint32_t AddressOfEntryPoint = 0;
  std::uint64_t ImageBase = 0;
  std::uint32_t SectionAlignment = 0x20;
  std::uint32_t FileAlignment = 0x20;
  std::uint32_t SizeOfHeaders = 0x200;
  std::uint32_t SizeOfImage = 0;  // 0: end of the last section, aligned
  std::uint16_t Subsystem = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  // The count written to the header. It also sets the optional-header size and the position of the
  // section table, even when it exceeds the 16 entries in Directories.
  std::uint32_t NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  std::array<DataDirectory, IMAGE_NUMBEROF_DIRECTORY_ENTRIES> Directories{};
  std::vector<SectionSpec> Sections;
};

// Section flag sets for the builder's section kinds. WritableData and ZeroFilledData are the
// writable forms that the PEI checks report.
inline constexpr std::uint32_t CodeSection =
    IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
inline constexpr std::uint32_t ReadOnlyData = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
inline constexpr std::uint32_t WritableData = ReadOnlyData | IMAGE_SCN_MEM_WRITE;
inline constexpr std::uint32_t ZeroFilledData =
    IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
inline constexpr std::uint32_t RelocSection = ReadOnlyData | IMAGE_SCN_MEM_DISCARDABLE;

// Writes in little-endian order, low byte first. Put32 and Put64 build on this by writing the low
// half first.
inline void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
inline void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, std::uint16_t(v));
  Put16(b, at + 2, std::uint16_t(v >> 16));
}
inline void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  Put32(b, at, std::uint32_t(v));
  Put32(b, at + 4, std::uint32_t(v >> 32));
}

// A relocation block for one page: the entries, padded to a 4-byte multiple.
inline std::vector<std::uint8_t> RelocBlock(std::uint32_t pageRva,
                                            std::vector<std::uint16_t> entries) {
  // An odd number of 2-byte entries gets a 0 entry appended, so the block stays a multiple of 4.
  // For example, 1 entry becomes 2 entries and a 12-byte block.
  if (entries.size() % 2 != 0) entries.push_back(0);
  std::vector<std::uint8_t> b(8 + 2 * entries.size());
  Put32(b, 0, pageRva);
  // SizeOfBlock counts the 8-byte header as well as the entries.
  Put32(b, 4, std::uint32_t(b.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) Put16(b, 8 + 2 * i, entries[i]);
  return b;
}

// Offsets of the headers in a built image (DOS header, then the PE headers at 0x40).
inline constexpr std::size_t LfanewAt = 0x3C;
inline constexpr std::size_t PeAt = 0x40;
inline constexpr std::size_t CoffAt = PeAt + 4;
inline constexpr std::size_t OptionalAt = CoffAt + 20;

inline std::vector<std::uint8_t> Build(const PeSpec& spec) {
  // Size of the optional header before its directories: 96 bytes for PE32 and 112 for PE32+. With
  // 16 directories, the PE32 optional header is 96 + 128 = 224 bytes.
  const std::size_t fixed = spec.Pe32Plus ? 112 : 96;
  const std::size_t optionalSize = fixed + 8 * spec.NumberOfRvaAndSizes;
  // The file must hold the headers and the raw data of every section. The image end takes the
  // larger of each section's virtual and raw size.
  std::size_t fileSize = spec.SizeOfHeaders;
  std::uint32_t imageEnd = spec.SizeOfHeaders;
  for (const SectionSpec& s : spec.Sections) {
    fileSize = std::max<std::size_t>(fileSize, s.PointerToRawData + s.SizeOfRawData);
    imageEnd = std::max(imageEnd, s.VirtualAddress + std::max(s.VirtualSize, s.SizeOfRawData));
  }
  // The buffer starts zeroed, so any field or padding not written below reads as 0.
  std::vector<std::uint8_t> b(fileSize);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, LfanewAt, PeAt);
  std::memcpy(&b[PeAt], "PE\0\0", 4);
  Put16(b, CoffAt + 0, spec.Machine);
  Put16(b, CoffAt + 2, std::uint16_t(spec.Sections.size()));
  Put16(b, CoffAt + 16, std::uint16_t(optionalSize));
  Put16(b, CoffAt + 18, spec.Characteristics);
  const std::size_t o = OptionalAt;
  Put16(b, o, spec.Pe32Plus ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  Put32(b, o + 16, spec.AddressOfEntryPoint);
  if (spec.Pe32Plus) {
    // PE32+ holds an 8-byte ImageBase at offset 24. PE32 holds a 4-byte one at offset 28, with the
    // 4 bytes before it left zero.
    Put64(b, o + 24, spec.ImageBase);
  } else {
    Put32(b, o + 28, std::uint32_t(spec.ImageBase));
  }
  Put32(b, o + 32, spec.SectionAlignment);
  Put32(b, o + 36, spec.FileAlignment);
  // An alignment of 0 is treated as 1 to avoid dividing by zero.
  const std::uint32_t align = spec.SectionAlignment ? spec.SectionAlignment : 1;
  // With no explicit SizeOfImage, the image end is rounded up to SectionAlignment. For PEI, .reloc
  // ends at 0x240 + 0x20 = 0x260, which is already aligned to 0x20. For DXE, the end is 0x4020,
  // which rounds up to 0x5000.
  Put32(b, o + 56, spec.SizeOfImage ? spec.SizeOfImage : (imageEnd + align - 1) / align * align);
  Put32(b, o + 60, spec.SizeOfHeaders);
  Put16(b, o + 68, spec.Subsystem);
  // NumberOfRvaAndSizes is the last fixed field of the optional header, so the directories begin
  // right after it.
  Put32(b, o + (spec.Pe32Plus ? 108 : 92), spec.NumberOfRvaAndSizes);
  // At most the 16 stored directories are written; any further slots the count declares stay zero.
  for (std::size_t i = 0; i < spec.NumberOfRvaAndSizes && i < spec.Directories.size(); ++i) {
    Put32(b, o + fixed + 8 * i, spec.Directories[i].VirtualAddress);
    Put32(b, o + fixed + 8 * i + 4, spec.Directories[i].Size);
  }
  // The section table follows the optional header at the size declared for it, with 40 bytes per
  // entry.
  std::size_t at = o + optionalSize;
  for (const SectionSpec& s : spec.Sections) {
    // Names are cut at 8 bytes; shorter names are padded by the zeroed buffer.
    std::memcpy(&b[at], s.Name.data(), std::min<std::size_t>(s.Name.size(), 8));
    Put32(b, at + 8, s.VirtualSize);
    Put32(b, at + 12, s.VirtualAddress);
    Put32(b, at + 16, s.SizeOfRawData);
    Put32(b, at + 20, s.PointerToRawData);
    Put32(b, at + 36, s.Characteristics);
    // At most SizeOfRawData bytes of Data are copied, and the rest of the raw area stays zero.
    for (std::size_t i = 0; i < s.Data.size() && i < s.SizeOfRawData; ++i) {
      b[s.PointerToRawData + i] = s.Data[i];
    }
    at += 40;
  }
  return b;
}

// A valid image of the kind:
//   PEI: PE32 IA32, alignment 0x20/0x20, .text 0x200, .rdata 0x220 (holding one address),
//        .reloc 0x240; file offsets equal addresses.
//   DXE: PE32+ X64, alignment 0x1000/0x20, .text 0x1000, .rdata 0x2000, .data 0x3000 (writable,
//        allowed in DXE), .reloc 0x4000; file offsets 0x200, 0x220, 0x240, 0x260.
inline PeSpec ValidSpec(ImageKind kind) {
  PeSpec spec;
  std::vector<std::uint8_t> relocs;
  if (kind == ImageKind::Pei) {
    spec.Sections = {{".text", 0x200, 0x10, 0x200, 0x20, CodeSection, {0xC3}},
                     {".rdata", 0x220, 0x10, 0x220, 0x20, ReadOnlyData, {}},
                     {".reloc", 0x240, 0x0C, 0x240, 0x20, RelocSection, {}}};
    // One HIGHLOW fix-up (type 3) at 0x220 in page 0 points at the start of .rdata.
    relocs = RelocBlock(0, {std::uint16_t(IMAGE_REL_BASED_HIGHLOW << 12 | 0x220)});
  } else {
    spec.Pe32Plus = true;
    spec.Machine = IMAGE_FILE_MACHINE_AMD64;
    spec.SectionAlignment = 0x1000;
    spec.Sections = {{".text", 0x1000, 0x10, 0x200, 0x20, CodeSection, {0xC3}},
                     {".rdata", 0x2000, 0x10, 0x220, 0x20, ReadOnlyData, {}},
                     {".data", 0x3000, 0x10, 0x240, 0x20, WritableData, {}},
                     {".reloc", 0x4000, 0x0C, 0x260, 0x20, RelocSection, {}}};
    // One DIR64 fix-up at offset 0 of page 0x2000 points at the start of the DXE .rdata.
    relocs = RelocBlock(0x2000, {std::uint16_t(IMAGE_REL_BASED_DIR64 << 12 | 0x000)});
  }
  // The entry point is the first byte of .text, the only section holding code.
  spec.AddressOfEntryPoint = spec.Sections[0].VirtualAddress;
  SectionSpec& reloc = spec.Sections.back();
  reloc.Data = relocs;
  // VirtualSize and the relocation directory both equal the real block size of 12 bytes, not the
  // 0x20 raw size. The zero padding after the block is therefore never read as another block.
  reloc.VirtualSize = std::uint32_t(relocs.size());
  spec.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {reloc.VirtualAddress, reloc.VirtualSize};
  return spec;
}

// Returns the first section with that name, or nullptr. The pointer refers into the Sections
// vector, so adding sections afterwards can leave it dangling.
inline SectionSpec* FindSection(PeSpec& spec, const std::string& name) {
  for (SectionSpec& s : spec.Sections) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

}  // namespace formats::pe::test
