/*
 * Moves a PE file's bytes to a new base. The input is parsed with ParsePeImage. Each HIGHLOW or
 * DIR64 fix-up is mapped from its RVA to a file offset and gets the base difference added. Then
 * the optional header's ImageBase is rewritten, and a nonzero checksum is computed again over the
 * result. The helpers read and write little-endian fields of a given width. Any failure returns a
 * result whose Bytes is empty and whose Error names the field or fix-up.
 */
#include "Rebase.h"

#include <cstdio>
#include <optional>

#include "PeImage.h"

namespace formats::pe {

namespace {

// The 4-byte PE signature and this 20-byte COFF header come between e_lfanew and the optional
// header.
constexpr std::size_t CoffHeaderSize = 20;
constexpr std::size_t ImageBaseOffset32 = 28;  // in the PE32 optional header, 4 bytes
constexpr std::size_t ImageBaseOffset64 = 24;  // in the PE32+ optional header, 8 bytes

constexpr std::size_t CheckSumOffset = 64;  // in both optional headers, 4 bytes

// The image checksum: the file summed as 16-bit words with the carries folded back in (the
// checksum field itself counted as 0), plus the file's length.
std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksumAt) {
  std::uint32_t sum = 0;
  // Words are little-endian, and a trailing odd byte counts as a word with a zero high byte.
  // Folding after every add keeps sum to 16 bits. Example: bytes 01 02 03 give words 0x0201 and
  // 0x0003, a sum of 0x0204, and with the length 3 a checksum of 0x0207.
  for (std::size_t i = 0; i < file.size(); i += 2) {
    std::uint32_t word = file[i];
    if (i + 1 < file.size()) word |= std::uint32_t(file[i + 1]) << 8;
    // The checksum field counts as 0, so the result does not depend on what the field held before.
    if (i >= checksumAt && i < checksumAt + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + std::uint32_t(file.size());
}

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Little-endian read of width bytes starting at at; at + width must lie within b.
std::uint64_t Get(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

void Put(std::vector<std::uint8_t>& b, std::size_t at, std::size_t width, std::uint64_t v) {
  for (std::size_t i = 0; i < width; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// The file offset of [rva, rva + size) when it lies within the headers or within one
// section's raw data.
std::optional<std::size_t> FileOffset(const PeImage& image, std::uint64_t rva, std::size_t size) {
  // Headers map one to one, so a range inside SizeOfHeaders is its own file offset. Otherwise the
  // first section whose raw data holds the whole range gives PointerToRawData plus the offset into
  // it. Example: RVA 0x1123 in a section at 0x1000 with raw data at 0x400 is file offset 0x523.
  if (rva + size <= image.SizeOfHeaders && rva + size <= image.FileSize) return rva;
  for (const SectionHeader& s : image.Sections) {
    if (rva < s.VirtualAddress) continue;
    const std::uint64_t in = rva - s.VirtualAddress;
    if (in + size <= s.SizeOfRawData) return s.PointerToRawData + in;
  }
  return std::nullopt;
}

RebaseResult Fail(std::string message) {
  RebaseResult r;
  r.Error = std::move(message);
  return r;
}

}  // namespace

RebaseResult RebaseImage(std::span<const std::uint8_t> file, std::uint64_t newBase) {
  const ParseResult parsed = ParsePeImage(file);
  if (!parsed.Image) return Fail(parsed.Error);
  const PeImage& image = *parsed.Image;
  // Ending exactly at 4 GiB passes. Base 0xFFFE0000 with SizeOfImage 0x30000 ends at 0x100010000
  // and is refused.
  if (!image.IsPe32Plus() && newBase + image.SizeOfImage > 0x100000000ull) {
    return Fail("ImageBase: a PE32 image of SizeOfImage " + Hex(image.SizeOfImage) + " at " +
                Hex(newBase) + " does not end below 4 GiB");
  }
  // Unsigned, so moving down wraps, and adding the wrapped delta still lands right once masked.
  // Example: ImageBase 0x400000 moved to 0x10000 turns a HIGHLOW value of 0x401000 into 0x11000.
  const std::uint64_t delta = newBase - image.ImageBase;
  // A zero delta passes even with relocations stripped, since nothing has to move.
  if (delta != 0 && (image.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    return Fail("Characteristics: relocations stripped, the image cannot move");
  }

  RebaseResult result;
  result.Bytes.assign(file.begin(), file.end());
  for (const RelocationBlock& block : image.Relocations) {
    for (const std::uint16_t entry : block.Entries) {
      // Example: entry 0x3123 in the block of page 0x1000 is a HIGHLOW fix-up at RVA 0x1123.
      const std::uint8_t type = entry >> 12;
      const std::uint64_t rva = std::uint64_t(block.PageRva) + (entry & 0x0FFF);
      std::size_t width = 0;
      if (type == IMAGE_REL_BASED_ABSOLUTE) continue;
      if (type == IMAGE_REL_BASED_HIGHLOW) {
        width = 4;
      } else if (type == IMAGE_REL_BASED_DIR64) {
        width = 8;
      } else {
        return Fail("DataDirectory[BASERELOC]: fix-up of type " + std::to_string(type) +
                    " at RVA " + Hex(rva) + " is neither HIGHLOW nor DIR64");
      }
      const auto at = FileOffset(image, rva, width);
      if (!at) {
        return Fail("DataDirectory[BASERELOC]: fix-up at RVA " + Hex(rva) +
                    " is not within the raw data of a section");
      }
      const std::uint64_t mask = width == 4 ? 0xFFFFFFFFull : ~0ull;
      // The old value comes from the unmodified input and the sum goes to the copy.
      Put(result.Bytes, *at, width, (Get(file, *at, width) + delta) & mask);
      ++result.FixUps;
    }
  }
  // Example: e_lfanew 0x80 puts the optional header at 0x98, the PE32 ImageBase at 0xB4 and the
  // checksum at 0xD8.
  const std::size_t optional = image.PeHeaderOffset + 4 + CoffHeaderSize;
  if (image.IsPe32Plus()) {
    Put(result.Bytes, optional + ImageBaseOffset64, 8, newBase);
  } else {
    Put(result.Bytes, optional + ImageBaseOffset32, 4, newBase);
  }
  // A checksum the linker wrote must cover the new bytes; 0 means none was written.
  const std::size_t checksumAt = optional + CheckSumOffset;
  // The checksum is computed last, so it covers the new ImageBase and every fix-up.
  if (Get(result.Bytes, checksumAt, 4) != 0) {
    Put(result.Bytes, checksumAt, 4, PeChecksum(result.Bytes, checksumAt));
  }
  return result;
}

}  // namespace formats::pe
