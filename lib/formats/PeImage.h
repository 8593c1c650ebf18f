// A reader of PE/COFF images (PE32 and PE32+): DOS header, PE signature, COFF file header,
// optional header with its data directories, section table, base relocations and import
// descriptors. It reads untrusted bytes: every offset, size and count is checked against the
// file before use, and a malformed image yields an error that names the field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace formats::pe {

// COFF file header: Machine.
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr std::uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;

// COFF file header: Characteristics.
inline constexpr std::uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr std::uint16_t IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;

// Optional header: Magic.
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;  // PE32
inline constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;  // PE32+

// Optional header: Subsystem (the EFI ones).
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr std::uint16_t IMAGE_SUBSYSTEM_EFI_ROM = 13;

// Data directory indices.
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_TLS = 9;
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_IAT = 12;
inline constexpr std::size_t IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13;
inline constexpr std::size_t IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;

// Section header: Characteristics.
inline constexpr std::uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr std::uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr std::uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr std::uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr std::uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

// Base relocation types (high 4 bits of an entry).
inline constexpr std::uint8_t IMAGE_REL_BASED_ABSOLUTE = 0;  // padding, no fix-up
inline constexpr std::uint8_t IMAGE_REL_BASED_HIGHLOW = 3;   // 32-bit address
inline constexpr std::uint8_t IMAGE_REL_BASED_DIR64 = 10;    // 64-bit address

// The name a data directory index has in reports: DataDirectory[IMPORT], ...
const char* DataDirectoryName(std::size_t index);

struct DataDirectory {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t Size = 0;
  bool Empty() const { return VirtualAddress == 0 && Size == 0; }
};

struct SectionHeader {
  std::string Name;  // up to 8 characters
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
  std::uint32_t Characteristics = 0;

  bool Has(std::uint32_t flags) const { return (Characteristics & flags) == flags; }
  // The extent in memory: VirtualSize, or SizeOfRawData when a linker left VirtualSize 0.
  std::uint32_t MemorySize() const { return VirtualSize != 0 ? VirtualSize : SizeOfRawData; }
  bool ContainsRva(std::uint64_t rva) const {
    return rva >= VirtualAddress && rva < std::uint64_t(VirtualAddress) + MemorySize();
  }
};

// One 4 KiB page's block of the base relocation directory.
struct RelocationBlock {
  std::uint32_t PageRva = 0;
  std::vector<std::uint16_t> Entries;  // type in bits 15..12, offset in the page in bits 11..0
};

struct PeImage {
  std::uint64_t FileSize = 0;
  std::uint32_t PeHeaderOffset = 0;  // e_lfanew
  // COFF file header
  std::uint16_t Machine = 0;
  std::uint16_t NumberOfSections = 0;
  std::uint32_t TimeDateStamp = 0;
  std::uint16_t SizeOfOptionalHeader = 0;
  std::uint16_t Characteristics = 0;
  // Optional header
  std::uint16_t Magic = 0;
  std::uint32_t SizeOfCode = 0;
  std::uint32_t AddressOfEntryPoint = 0;
  std::uint64_t ImageBase = 0;
  std::uint32_t SectionAlignment = 0;
  std::uint32_t FileAlignment = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::uint16_t Subsystem = 0;
  std::uint16_t DllCharacteristics = 0;
  std::vector<DataDirectory> DataDirectories;  // NumberOfRvaAndSizes entries
  std::vector<SectionHeader> Sections;
  // Decoded directories
  std::vector<RelocationBlock> Relocations;
  std::vector<std::string> ImportedDlls;  // one per import descriptor before the terminator

  bool IsPe32Plus() const { return Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC; }
  DataDirectory Directory(std::size_t index) const {
    return index < DataDirectories.size() ? DataDirectories[index] : DataDirectory{};
  }
  // The section whose memory range holds rva, or null.
  const SectionHeader* SectionAt(std::uint64_t rva) const;
};

struct ParseResult {
  std::optional<PeImage> Image;
  std::string Error;  // set when Image is empty
};

ParseResult ParsePeImage(std::span<const std::uint8_t> bytes);
ParseResult ReadPeImageFile(const std::string& path);

}  // namespace formats::pe
