/*
 * Parses a PE/COFF image from raw bytes into a PeImage, checking each offset against the file
 * before reading it, and returns the first failure as a message that names the field. Parsing runs
 * in order: DOS header, PE signature, COFF header, optional header with its data directories,
 * section table, then base relocations and imports. The last two map RVAs to file bytes through
 * the section table, so they run only after it is built and checked. ReadPeImageFile loads a file
 * under a size cap and passes its bytes to ParsePeImage, which builds the image locally and
 * returns it only when every step succeeds.
 */
#include "PeImage.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace formats::pe {

namespace {

// DOS header
constexpr std::uint16_t DosSignature = 0x5A4D;  // "MZ"
constexpr std::size_t DosHeaderSize = 0x40;
constexpr std::size_t DosLfanewOffset = 0x3C;
// PE signature "PE\0\0"
constexpr std::uint32_t PeSignature = 0x00004550;
constexpr std::size_t CoffHeaderSize = 20;
// Optional header: fixed part before the data directories.
constexpr std::size_t OptionalHeader32FixedSize = 96;
constexpr std::size_t OptionalHeader64FixedSize = 112;
constexpr std::size_t DataDirectorySize = 8;
constexpr std::size_t SectionHeaderSize = 40;
constexpr std::size_t RelocationBlockHeaderSize = 8;
constexpr std::size_t ImportDescriptorSize = 20;
constexpr std::size_t MaxDllNameLength = 256;
// Larger files are not firmware images; refusing them bounds the memory the reader takes.
constexpr std::uint64_t MaxImageFileSize = 256u << 20;

// Formats with a 0x prefix and uppercase digits; 32 bytes hold any 64-bit value.
std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Little-endian reads from a span whose bounds the caller has checked.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  // Indexing is unchecked, so the caller must have checked that at + 1 lies in the span; the same
  // holds for at + 3 and at + 7 in Get32 and Get64.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}
std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t(Get32(b, at)) | (std::uint64_t(Get32(b, at + 4)) << 32);
}

// Written as size <= limit - offset so that offset + size cannot overflow: offset 0xFFFFFFF0 with
// size 0x20 fails the first test against limit 0x100 instead of wrapping to 0x10.
bool Fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

ParseResult Fail(std::string message) {
  return ParseResult{std::nullopt, std::move(message)};
}

// The file bytes that hold [rva, rva + size) of the loaded image, or an empty optional when
// they do not lie wholly within one section's raw data (or within the headers).
std::optional<std::span<const std::uint8_t>> BytesAtRva(const PeImage& image,
                                                        std::span<const std::uint8_t> file,
                                                        std::uint64_t rva, std::uint64_t size) {
  // Header bytes lie at file offsets equal to their RVAs, so a range is served directly when it
  // fits both SizeOfHeaders and the file.
  if (Fits(rva, size, image.SizeOfHeaders) && Fits(rva, size, file.size())) {
    return file.subspan(rva, size);
  }
  for (const SectionHeader& s : image.Sections) {
    if (rva < s.VirtualAddress) continue;
    const std::uint64_t inSection = rva - s.VirtualAddress;
    // Only raw data counts, so a range reaching into a section's zero-filled tail beyond
    // SizeOfRawData yields nothing.
    if (!Fits(inSection, size, s.SizeOfRawData)) continue;
    // Example: a section at VA 0x1000 with raw data at 0x400 maps RVA 0x1080 to file offset 0x480;
    // the section-table checks keep this subspan inside the file.
    return file.subspan(s.PointerToRawData + inSection, size);
  }
  return std::nullopt;
}

// The bytes from rva to the end of the raw data that holds it (for records whose length is
// found by reading them: import descriptors, names).
std::optional<std::span<const std::uint8_t>> BytesFromRva(const PeImage& image,
                                                          std::span<const std::uint8_t> file,
                                                          std::uint64_t rva) {
  for (const SectionHeader& s : image.Sections) {
    // The first section whose raw data holds rva is used; header bytes are not served here.
    if (rva < s.VirtualAddress || rva - s.VirtualAddress >= s.SizeOfRawData) continue;
    const std::uint64_t inSection = rva - s.VirtualAddress;
    return file.subspan(s.PointerToRawData + inSection, s.SizeOfRawData - inSection);
  }
  return std::nullopt;
}

// Returns an error text, or nothing on success or when the directory is empty; blocks are appended
// to image.Relocations as they are read.
std::optional<std::string> ParseRelocations(PeImage& image, std::span<const std::uint8_t> file) {
  const DataDirectory dir = image.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (dir.Size == 0) return std::nullopt;
  const auto bytes = BytesAtRva(image, file, dir.VirtualAddress, dir.Size);
  if (!bytes) {
    return "DataDirectory[BASERELOC]: RVA " + Hex(dir.VirtualAddress) + " size " + Hex(dir.Size) +
           " is not within the raw data of one section";
  }
  std::size_t at = 0;
  // The walk stops exactly at the directory end; a final block that does not reach it is an error,
  // not padding.
  while (at < bytes->size()) {
    if (bytes->size() - at < RelocationBlockHeaderSize) {
      return "DataDirectory[BASERELOC]: block at +" + Hex(at) + " is cut off by the directory end";
    }
    RelocationBlock block;
    block.PageRva = Get32(*bytes, at);
    const std::uint32_t blockSize = Get32(*bytes, at + 4);
    // A block covers its own header, so a size below 8 would never advance the walk.
    if (blockSize < RelocationBlockHeaderSize || blockSize % 2 != 0 ||
        blockSize > bytes->size() - at) {
      return "DataDirectory[BASERELOC]: block at +" + Hex(at) + " has SizeOfBlock " +
             Hex(blockSize) + " (at least 8, even, within the directory)";
    }
    // Entries are 2 bytes each, so SizeOfBlock 12 gives two entries; the even-size check keeps the
    // last entry's second byte inside the block.
    for (std::size_t e = at + RelocationBlockHeaderSize; e < at + blockSize; e += 2) {
      block.Entries.push_back(Get16(*bytes, e));
    }
    image.Relocations.push_back(std::move(block));
    at += blockSize;
  }
  return std::nullopt;
}

// Walks 20-byte descriptors until an all-zero one; a table with no terminator before its section's
// raw data ends is an error.
std::optional<std::string> ParseImports(PeImage& image, std::span<const std::uint8_t> file) {
  const DataDirectory dir = image.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir.Empty()) return std::nullopt;
  const auto table = BytesFromRva(image, file, dir.VirtualAddress);
  if (!table) {
    return "DataDirectory[IMPORT]: RVA " + Hex(dir.VirtualAddress) +
           " is not within the raw data of any section";
  }
  for (std::size_t at = 0;; at += ImportDescriptorSize) {
    // at never passes the table size, since each step of 20 follows a test that at least 20 bytes
    // remained, so this subtraction cannot wrap.
    if (table->size() - at < ImportDescriptorSize) {
      return "DataDirectory[IMPORT]: descriptor " + std::to_string(at / ImportDescriptorSize) +
             " runs past its section without a terminating descriptor";
    }
    bool allZero = true;
    for (std::size_t i = 0; i < ImportDescriptorSize; ++i)
      allZero = allZero && (*table)[at + i] == 0;
    if (allZero) return std::nullopt;
    // The descriptor's Name field sits at byte 12 and holds the RVA of the DLL name.
    const std::uint32_t nameRva = Get32(*table, at + 12);
    std::string name;
    if (const auto text = BytesFromRva(image, file, nameRva)) {
      // The name stops at a NUL, at the end of its section's raw data or after 256 characters; an
      // unreadable name is recorded as its RVA rather than failing the parse.
      for (std::size_t i = 0; i < text->size() && i < MaxDllNameLength && (*text)[i] != 0; ++i) {
        name.push_back(static_cast<char>((*text)[i]));
      }
    }
    image.ImportedDlls.push_back(name.empty() ? "(name at RVA " + Hex(nameRva) + ")" : name);
  }
}

}  // namespace

const char* DataDirectoryName(std::size_t index) {
  static constexpr const char* Names[IMAGE_NUMBEROF_DIRECTORY_ENTRIES] = {
      "EXPORT", "IMPORT",       "RESOURCE",       "EXCEPTION", "SECURITY",    "BASERELOC",
      "DEBUG",  "ARCHITECTURE", "GLOBALPTR",      "TLS",       "LOAD_CONFIG", "BOUND_IMPORT",
      "IAT",    "DELAY_IMPORT", "COM_DESCRIPTOR", "RESERVED"};
  // Indexes from 16 upward read "?" instead of going past the table.
  return index < IMAGE_NUMBEROF_DIRECTORY_ENTRIES ? Names[index] : "?";
}

// Returns the first section in table order whose ContainsRva accepts rva, or null; the parse keeps
// sections ascending and non-overlapping.
const SectionHeader* PeImage::SectionAt(std::uint64_t rva) const {
  for (const SectionHeader& s : Sections) {
    if (s.ContainsRva(rva)) return &s;
  }
  return nullptr;
}

ParseResult ParsePeImage(std::span<const std::uint8_t> file) {
  PeImage image;
  image.FileSize = file.size();
  if (file.size() < DosHeaderSize) {
    return Fail("DOS header: the file has " + std::to_string(file.size()) +
                " bytes, fewer than the 64 of a DOS header");
  }
  if (Get16(file, 0) != DosSignature) return Fail("DOS header: e_magic is not \"MZ\"");
  // e_lfanew at DOS offset 0x3C gives the file offset of the PE signature.
  image.PeHeaderOffset = Get32(file, DosLfanewOffset);
  // Room for the 4-byte signature plus the 20-byte COFF header is checked before either is read.
  if (!Fits(image.PeHeaderOffset, 4 + CoffHeaderSize, file.size())) {
    return Fail("DOS header: e_lfanew " + Hex(image.PeHeaderOffset) +
                " leaves no room for the PE headers in the file");
  }
  if (Get32(file, image.PeHeaderOffset) != PeSignature) {
    return Fail("Signature: no \"PE\\0\\0\" at e_lfanew " + Hex(image.PeHeaderOffset));
  }

  const std::size_t coff = image.PeHeaderOffset + 4;
  image.Machine = Get16(file, coff + 0);
  image.NumberOfSections = Get16(file, coff + 2);
  image.TimeDateStamp = Get32(file, coff + 4);
  image.SizeOfOptionalHeader = Get16(file, coff + 16);
  image.Characteristics = Get16(file, coff + 18);

  const std::size_t opt = coff + CoffHeaderSize;
  // The whole declared optional header must be in the file before any field of it is read.
  if (!Fits(opt, image.SizeOfOptionalHeader, file.size())) {
    return Fail("SizeOfOptionalHeader: " + Hex(image.SizeOfOptionalHeader) +
                " bytes run past the end of the file");
  }
  if (image.SizeOfOptionalHeader < 2) return Fail("SizeOfOptionalHeader: no room for Magic");
  image.Magic = Get16(file, opt);
  std::size_t fixedSize = 0;
  std::size_t rvaCountAt = 0;
  // NumberOfRvaAndSizes is the last 4 bytes of each fixed part: 92 of 96 for PE32, 108 of 112 for
  // PE32+.
  if (image.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    fixedSize = OptionalHeader32FixedSize;
    rvaCountAt = 92;
  } else if (image.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    fixedSize = OptionalHeader64FixedSize;
    rvaCountAt = 108;
  } else {
    return Fail("Magic: " + Hex(image.Magic) + " is neither PE32 (0x10B) nor PE32+ (0x20B)");
  }
  if (image.SizeOfOptionalHeader < fixedSize) {
    return Fail("SizeOfOptionalHeader: " + Hex(image.SizeOfOptionalHeader) + " is below the " +
                Hex(fixedSize) + " bytes of the fixed optional header");
  }
  image.SizeOfCode = Get32(file, opt + 4);
  image.AddressOfEntryPoint = Get32(file, opt + 16);
  // PE32+ holds an 8-byte ImageBase at 24; PE32 has BaseOfData there and a 4-byte ImageBase at 28.
  image.ImageBase = image.IsPe32Plus() ? Get64(file, opt + 24) : Get32(file, opt + 28);
  image.SectionAlignment = Get32(file, opt + 32);
  image.FileAlignment = Get32(file, opt + 36);
  image.SizeOfImage = Get32(file, opt + 56);
  image.SizeOfHeaders = Get32(file, opt + 60);
  image.Subsystem = Get16(file, opt + 68);
  image.DllCharacteristics = Get16(file, opt + 70);
  const std::uint32_t rvaCount = Get32(file, opt + rvaCountAt);
  // The count is capped at 16 before the product is formed, so it stays small: 16 directories in
  // PE32 need 96 + 128 = 224 bytes.
  if (rvaCount > IMAGE_NUMBEROF_DIRECTORY_ENTRIES ||
      fixedSize + rvaCount * DataDirectorySize > image.SizeOfOptionalHeader) {
    return Fail("NumberOfRvaAndSizes: " + std::to_string(rvaCount) +
                " directories do not fit the optional header (at most 16)");
  }
  for (std::uint32_t i = 0; i < rvaCount; ++i) {
    const std::size_t at = opt + fixedSize + i * DataDirectorySize;
    image.DataDirectories.push_back({Get32(file, at), Get32(file, at + 4)});
  }

  // The section table starts after the optional header as declared by SizeOfOptionalHeader, not
  // after the directories actually read.
  const std::size_t table = opt + image.SizeOfOptionalHeader;
  // Widened to 64 bits before multiplying; 65535 headers of 40 bytes each are still compared
  // exactly.
  if (!Fits(table, std::uint64_t(image.NumberOfSections) * SectionHeaderSize, file.size())) {
    return Fail("NumberOfSections: a table of " + std::to_string(image.NumberOfSections) +
                " section headers runs past the end of the file");
  }
  for (std::size_t i = 0; i < image.NumberOfSections; ++i) {
    const std::size_t at = table + i * SectionHeaderSize;
    SectionHeader s;
    // Names are at most 8 bytes, padded with NULs; an 8-byte name has no terminator, so the loop
    // also stops at 8.
    for (std::size_t c = 0; c < 8 && file[at + c] != 0; ++c) {
      s.Name.push_back(static_cast<char>(file[at + c]));
    }
    s.VirtualSize = Get32(file, at + 8);
    s.VirtualAddress = Get32(file, at + 12);
    s.SizeOfRawData = Get32(file, at + 16);
    s.PointerToRawData = Get32(file, at + 20);
    s.Characteristics = Get32(file, at + 36);
    const std::string where = "section " + s.Name + ": ";
    // Keeping raw data inside the file is what lets BytesAtRva and BytesFromRva take subspans
    // without further checks.
    if (s.SizeOfRawData != 0 && !Fits(s.PointerToRawData, s.SizeOfRawData, file.size())) {
      return Fail(where + "raw data at " + Hex(s.PointerToRawData) + " size " +
                  Hex(s.SizeOfRawData) + " runs past the end of the file");
    }
    if (!Fits(s.VirtualAddress, s.MemorySize(), image.SizeOfImage)) {
      return Fail(where + "memory range " + Hex(s.VirtualAddress) + " size " + Hex(s.MemorySize()) +
                  " exceeds SizeOfImage " + Hex(image.SizeOfImage));
    }
    // Each section must start at or after the previous one's end, so the table is ascending and
    // free of overlaps.
    if (!image.Sections.empty()) {
      const SectionHeader& prev = image.Sections.back();
      if (s.VirtualAddress < std::uint64_t(prev.VirtualAddress) + prev.MemorySize()) {
        return Fail(where + "address " + Hex(s.VirtualAddress) + " overlaps or precedes section " +
                    prev.Name);
      }
    }
    image.Sections.push_back(std::move(s));
  }

  // Relocations and imports go after the section table because both resolve RVAs through it.
  if (auto error = ParseRelocations(image, file)) return Fail(*error);
  if (auto error = ParseImports(image, file)) return Fail(*error);
  return ParseResult{std::move(image), {}};
}

ParseResult ReadPeImageFile(const std::string& path) {
  // Opening at the end makes tellg report the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Fail(path + ": cannot open");
  const std::streamoff size = in.tellg();
  // Files over 256 MiB are refused before any buffer is allocated.
  if (size < 0 || std::uint64_t(size) > MaxImageFileSize) {
    return Fail(path + ": " + std::to_string(size) + " bytes is not the size of a firmware image");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Fail(path + ": read failed");
  return ParsePeImage(bytes);
}

}  // namespace formats::pe
