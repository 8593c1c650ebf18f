// Reads a firmware volume (FFS2) and checks everything a dispatcher relies on: the header
// (signature, revision, length, block map, checksum, file system), every file (8-byte
// alignment, size within the volume, state, header and data checksums, type, data alignment),
// every section (size within the file, known type) and what the sections hold (a PE image the
// PE reader accepts, a dependency expression of the file's phase, UI and version strings).
// The first fault ends the read, with a message that names the field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base.h"

namespace formats::fv {

struct SectionInfo {
  std::uint8_t Type = 0;
  std::uint32_t Offset = 0;  // of the section header in the volume
  std::uint32_t Size = 0;    // header included
  std::uint32_t DataOffset = 0;
};

struct FileInfo {
  EFI_GUID Name{};
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0;
  std::uint32_t Offset = 0;  // of the file header in the volume
  std::uint32_t Size = 0;
  std::uint8_t HeaderChecksum = 0;
  std::uint8_t FileChecksum = 0;
  std::vector<SectionInfo> Sections;
  // Decoded contents, where the file has them.
  std::string UiName;
  std::optional<std::uint16_t> BuildNumber;
  std::string Version;
  std::string Depex;  // decoded text
  std::uint8_t DepexSectionType = 0;
  std::uint32_t ImageOffset = 0;  // of the PE32 image in the volume
  std::uint32_t ImageSize = 0;
  std::uint16_t ImageMachine = 0;
  std::uint64_t ImageBase = 0;
  std::uint32_t ImageEntryRva = 0;
};

struct VolumeInfo {
  std::uint64_t Length = 0;
  std::uint32_t Attributes = 0;
  std::uint16_t HeaderLength = 0;
  std::uint16_t Checksum = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> BlockMap;  // {NumBlocks, Length}
  std::vector<FileInfo> Files;                                    // pad files included
  std::uint32_t FreeSpaceOffset = 0;                              // where the erased space begins
};

struct ReadResult {
  std::optional<VolumeInfo> Volume;
  std::string Error;  // names the first bad field
};

// With a base, the images of files that must not move (executed in place) must carry their
// flash address as ImageBase.
ReadResult ReadVolume(std::span<const std::uint8_t> bytes,
                      std::optional<std::uint64_t> base = std::nullopt);

// The listing fvtool prints.
std::string ListVolume(const VolumeInfo& volume, std::optional<std::uint64_t> base);

}  // namespace formats::fv
