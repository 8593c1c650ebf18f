// Builds a firmware volume (FFS2) from firmware files: the volume header with its block map
// and checksum, one file per module (header and data checksums, 8-byte alignment, valid state),
// the sections of each file (dependency expression, PE32 image, user interface, version), pad
// files where an image that executes in place needs its alignment, and erased free space up to
// the volume's size.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Base.h"
#include "FirmwareFiles.h"

namespace formats::fv {

struct FileSpec {
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::string UiName;                 // user-interface section
  std::vector<std::uint8_t> Depex;    // encoded expression; empty: no depex section
  std::uint8_t DepexSectionType = 0;  // EFI_SECTION_PEI_DEPEX / DXE_DEPEX
  std::vector<std::uint8_t> Image;    // the PE32 / PE32+ image of the PE32 section
  // The image runs from flash where it lies: it is placed at its own section alignment and
  // rebased to that address, and the file is marked as one that must not move.
  bool ExecuteInPlace = false;
};

struct VolumeSpec {
  std::uint64_t Base = 0;       // flash address of the volume's first byte
  std::uint32_t Size = 0;       // bytes, a whole number of blocks
  std::uint32_t BlockSize = 0;  // erase block, a power of two; the volume is aligned to it
  std::uint16_t BuildNumber = 0;
  std::string Version;  // version section text
};

struct PlacedFile {
  std::string Name;  // UI name, or "(pad)"
  std::uint8_t Type = 0;
  std::uint32_t Offset = 0;       // of the file header in the volume
  std::uint32_t Size = 0;         // of the whole file
  std::uint32_t ImageOffset = 0;  // of the PE32 image in the volume (0 for a pad file)
  std::size_t FixUps = 0;         // relocations applied when the image was rebased
};

struct BuildResult {
  std::vector<std::uint8_t> Bytes;
  std::vector<PlacedFile> Files;
  std::string Error;
  bool Ok() const { return Error.empty(); }
};

BuildResult BuildVolume(const VolumeSpec& volume, std::span<const FileSpec> files);

// The file of one of our modules: its GUID, type and depex from the module table.
FileSpec ModuleFileSpec(const FirmwareFile& module, std::vector<std::uint8_t> image);

// The header attributes every volume of ours carries: readable, memory-mapped flash whose bits
// only an erase sets (erase polarity 1), aligned to its block size.
std::uint32_t VolumeAttributes(std::uint32_t blockSize);

}  // namespace formats::fv
