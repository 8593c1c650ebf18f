/*
 * Assembles an FFS2 firmware volume image in memory from a volume description and a list of file
 * specs, and turns entries of the module table into such specs. BuildVolume first checks the
 * volume's geometry and that no two files share a name GUID. It then appends each file in order:
 * it parses the PE image and builds the section data, and for a file that executes in place it
 * inserts a pad file and rebases the image so the image lands at its flash address. Gaps and free
 * space are filled with the erased byte. The header, with its block map and 16-bit checksum, is
 * written last over the zeroed leading bytes, because the checksum must cover the final header.
 */
#include "FvBuilder.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "FfsFormat.h"
#include "PeImage.h"
#include "Rebase.h"

namespace formats::fv {

namespace {

// Every byte that no file holds, including padding and free space, is written as this value, which
// matches the erase-polarity bit that VolumeAttributes sets.
constexpr std::uint8_t Erased = 0xFF;  // erase polarity 1
// A valid file has its construction, header-valid and data-valid bits set; with erase
// polarity 1 setting a bit means clearing it.
constexpr std::uint8_t ValidFileState =
    std::uint8_t(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));
// A header with exactly one block-map entry plus the terminating {0, 0} entry; the first file
// starts at the next 8-byte boundary behind it.
constexpr std::size_t HeaderLength = FvBlockMapOffset + 2 * FvBlockMapEntrySize;
// The largest image alignment a file in place is given (a larger one is a DXE-style layout).
constexpr std::uint32_t MaxInPlaceAlignment = 0x1000;

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Little-endian writers; the wider ones are built from the narrower, so Put32(p, 0x11223344)
// writes 44 33 22 11.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
// Writes the 24-bit size field of file and section headers and drops bits above 23, which is why
// BuildVolume checks FfsMaxFileSize before it calls MakeFile.
void Put24(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, std::uint16_t(v));
  Put16(p + 2, std::uint16_t(v >> 16));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, std::uint32_t(v));
  Put32(p + 4, std::uint32_t(v >> 32));
}

// Rounds up to a multiple of alignment, e.g. AlignUp(13, 8) = 16; a value that is already aligned
// stays as it is.
std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Byte sum modulo 256. A checksum byte of 0x100 - sum makes the covered bytes sum to zero, and the
// uint8_t cast turns a sum of 0 into a checksum of 0.
std::uint8_t Sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (const std::uint8_t b : bytes) sum = std::uint8_t(sum + b);
  return sum;
}

// UTF-16LE text with its terminating NUL; our names and versions are ASCII.
std::vector<std::uint8_t> Utf16(const std::string& text) {
  // Each char becomes its byte followed by a zero byte, so "A" gives 41 00 00 00 once the
  // terminator is added.
  std::vector<std::uint8_t> out;
  for (const char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Appends a leaf section at the next 4-byte boundary of the file data.
void AppendSection(std::vector<std::uint8_t>& data, std::uint8_t type,
                   std::span<const std::uint8_t> payload) {
  // Zero-pads the previous section up to SectionAlignment so that each section header starts
  // aligned; the size written counts the header and payload but not this padding.
  data.resize(AlignUp(data.size(), SectionAlignment), 0);
  const std::size_t at = data.size();
  data.resize(at + SectionHeaderSize);
  Put24(&data[at], std::uint32_t(SectionHeaderSize + payload.size()));
  data[at + 3] = type;
  data.insert(data.end(), payload.begin(), payload.end());
}

// A file from its data: header with both checksums and the valid state.
std::vector<std::uint8_t> MakeFile(const EFI_GUID& name, std::uint8_t type, std::uint8_t attributes,
                                   std::span<const std::uint8_t> data) {
  // The header is zero-filled first, so the file checksum and state bytes count as zero when the
  // header checksum is taken.
  std::vector<std::uint8_t> file(FfsHeaderSize, 0);
  GuidToBytes(name, file.data());
  file[FfsTypeOffset] = type;
  file[FfsAttributesOffset] = attributes;
  Put24(&file[FfsSizeOffset], std::uint32_t(FfsHeaderSize + data.size()));
  // The header sums to zero with the data checksum and the state taken as zero.
  file[FfsHeaderChecksumOffset] = std::uint8_t(0x100 - Sum8(file));
  // With FFS_ATTRIB_CHECKSUM, this byte makes the data and itself sum to zero; without it, the
  // byte holds the fixed value the reader expects.
  file[FfsFileChecksumOffset] = (attributes & FFS_ATTRIB_CHECKSUM) != 0
                                    ? std::uint8_t(0x100 - Sum8(data))
                                    : FFS_FIXED_CHECKSUM;
  // Written after both checksums, so the header checksum never covers it.
  file[FfsStateOffset] = ValidFileState;
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// A pad file of exactly `size` bytes (at least a header), its data erased.
std::vector<std::uint8_t> MakePadFile(std::size_t size) {
  EFI_GUID name;
  std::uint8_t ones[16];
  for (std::uint8_t& b : ones) b = Erased;
  name = GuidFromBytes(ones);
  // size must be at least FfsHeaderSize, because this length is size minus the header. The name is
  // made of all erased bytes, and the reader leaves pad files out of its duplicate-name check.
  const std::vector<std::uint8_t> data(size - FfsHeaderSize, Erased);
  return MakeFile(name, EFI_FV_FILETYPE_FFS_PAD, 0, data);
}

}  // namespace

// Puts the log2 of the block size in the alignment field, e.g. 0x1000 gives 12; the reader's
// InPlace turns the field back into 1 << 12 and uses it as a cap on image alignment.
std::uint32_t VolumeAttributes(std::uint32_t blockSize) {
  const std::uint32_t alignment = std::uint32_t(std::countr_zero(blockSize));
  return EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE |
         EFI_FVB2_MEMORY_MAPPED | EFI_FVB2_ERASE_POLARITY | (alignment << EFI_FVB2_ALIGNMENT_SHIFT);
}

// PEI modules get a PEI depex section and execute in place; DXE modules get a DXE depex section
// and are loaded. The image is moved into the spec.
FileSpec ModuleFileSpec(const FirmwareFile& module, std::vector<std::uint8_t> image) {
  FileSpec spec;
  spec.Name = module.FileGuid;
  spec.Type = module.FileType;
  spec.UiName = module.Name;
  spec.Depex = EncodeDepex(module.Depex);
  spec.DepexSectionType =
      module.Volume == VolumeKind::Pei ? EFI_SECTION_PEI_DEPEX : EFI_SECTION_DXE_DEPEX;
  spec.Image = std::move(image);
  spec.ExecuteInPlace = module.Volume == VolumeKind::Pei;
  return spec;
}

BuildResult BuildVolume(const VolumeSpec& volume, std::span<const FileSpec> files) {
  BuildResult result;
  // Records the message and empties Bytes, so a failed build returns no partial volume in Bytes.
  auto fail = [&result](std::string message) {
    result.Error = std::move(message);
    result.Bytes.clear();
    return result;
  };
  // 512 is the smallest block accepted. A power of two is needed both for the alignment field of
  // VolumeAttributes and for the base and size checks.
  if (volume.BlockSize < 512 || !std::has_single_bit(volume.BlockSize)) {
    return fail("block size " + Hex(volume.BlockSize) + " is not a power of two of at least 512");
  }
  if (volume.Size == 0 || volume.Size % volume.BlockSize != 0) {
    return fail("volume size " + Hex(volume.Size) + " is not a whole number of " +
                Hex(volume.BlockSize) + "-byte blocks");
  }
  if (volume.Base % volume.BlockSize != 0) {
    return fail("base " + Hex(volume.Base) + " is not on a block boundary");
  }

  // Duplicates are rejected before any file is built, just as the reader rejects two non-pad files
  // that share a name GUID.
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if (files[i].Name == files[j].Name) {
        return fail("files " + files[i].UiName + " and " + files[j].UiName + " have one name GUID");
      }
    }
  }
  std::vector<std::uint8_t>& out = result.Bytes;
  // The header bytes start as zero and are filled in only after all files are placed.
  out.assign(HeaderLength, 0);
  for (const FileSpec& spec : files) {
    const std::string where = "file " + spec.UiName + ": ";
    // Every image must parse as PE, even one that is not rebased; the SectionAlignment used below
    // comes from this parse.
    const formats::pe::ParseResult pe = formats::pe::ParsePeImage(spec.Image);
    if (!pe.Image) return fail(where + "not a PE image: " + pe.Error);

    std::vector<std::uint8_t> data;
    // The depex section comes first, ahead of the PE32 section whose position the alignment
    // arithmetic below computes.
    if (!spec.Depex.empty()) AppendSection(data, spec.DepexSectionType, spec.Depex);
    std::uint8_t attributes = FFS_ATTRIB_CHECKSUM;
    // A provisional file offset; a pad file may push it further.
    std::size_t start = AlignUp(out.size(), FfsFileAlignment);
    if (spec.ExecuteInPlace) {
      attributes |= FFS_ATTRIB_FIXED;
      // 8 is the floor because files start on 8-byte boundaries. A larger SectionAlignment must
      // still be a power of two no larger than MaxInPlaceAlignment.
      const std::uint32_t alignment = std::max<std::uint32_t>(pe.Image->SectionAlignment, 8);
      if (!std::has_single_bit(alignment) || alignment > MaxInPlaceAlignment) {
        return fail(where + "SectionAlignment " + Hex(alignment) +
                    " is not an alignment an image in place can be given");
      }
      // Files start on 8 bytes, so the image (behind the file header, the sections before it
      // and its own section header) can be aligned only when that prefix is a multiple of 8;
      // an empty raw section makes it one.
      if ((FfsHeaderSize + AlignUp(data.size(), SectionAlignment) + SectionHeaderSize) % 8 != 0) {
        AppendSection(data, EFI_SECTION_RAW, {});
      }
      const std::size_t prefix =
          FfsHeaderSize + AlignUp(data.size(), SectionAlignment) + SectionHeaderSize;
      // This is the image's absolute flash address modulo its alignment. For example, with
      // alignment 0x1000 and the image at an address ending in 0x1048, misalignment is 0x48 and
      // the pad is 0xFB8 bytes.
      const std::size_t misalignment = (volume.Base + start + prefix) % alignment;
      if (misalignment != 0) {
        // A pad must hold at least its own header, so a gap that is too small grows by a whole
        // alignment: a gap of 8 becomes 0x1008 at alignment 0x1000, and the image stays aligned.
        std::size_t gap = alignment - misalignment;  // a multiple of 8
        while (gap < FfsHeaderSize) gap += alignment;
        const std::vector<std::uint8_t> pad = MakePadFile(gap);
        // Pad files are reported with no image offset and no fix-ups.
        result.Files.push_back(
            {"(pad)", EFI_FV_FILETYPE_FFS_PAD, std::uint32_t(start), std::uint32_t(gap), 0, 0});
        // Erased bytes fill the space from the previous file's end to the 8-byte boundary before
        // the pad.
        out.resize(start, Erased);
        out.insert(out.end(), pad.begin(), pad.end());
        start += gap;
      }
    }
    // Aligning here makes imageOffset exact, because the PE32 section header lands on the next
    // section boundary behind the depex and any raw section.
    data.resize(AlignUp(data.size(), SectionAlignment), 0);
    const std::size_t imageOffset = start + FfsHeaderSize + data.size() + SectionHeaderSize;
    std::vector<std::uint8_t> image = spec.Image;
    std::size_t fixUps = 0;
    if (spec.ExecuteInPlace) {
      // The image is rebased to the address it will occupy in flash, so its ImageBase equals Base
      // plus imageOffset; the reader checks exactly this when it is given the base.
      formats::pe::RebaseResult rebased =
          formats::pe::RebaseImage(spec.Image, volume.Base + imageOffset);
      if (!rebased.Ok()) return fail(where + "cannot be rebased: " + rebased.Error);
      image = std::move(rebased.Bytes);
      fixUps = rebased.FixUps;
    }
    // Section order is depex, optional raw, PE32, user interface, then version.
    AppendSection(data, EFI_SECTION_PE32, image);
    AppendSection(data, EFI_SECTION_USER_INTERFACE, Utf16(spec.UiName));
    // The version payload is a 16-bit little-endian build number followed by the UTF-16 version
    // text.
    std::vector<std::uint8_t> version(2);
    Put16(version.data(), volume.BuildNumber);
    const std::vector<std::uint8_t> text = Utf16(volume.Version);
    version.insert(version.end(), text.begin(), text.end());
    AppendSection(data, EFI_SECTION_VERSION, version);
    // Checked before MakeFile, because Put24 would truncate a larger size.
    if (FfsHeaderSize + data.size() > FfsMaxFileSize) {
      return fail(where + std::to_string(FfsHeaderSize + data.size()) +
                  " bytes do not fit the 24-bit size of a file");
    }
    const std::vector<std::uint8_t> file = MakeFile(spec.Name, spec.Type, attributes, data);
    // Fills the span from the previous end up to start with erased bytes; after a pad has been
    // inserted, out already ends at start and nothing changes.
    out.resize(start, Erased);
    out.insert(out.end(), file.begin(), file.end());
    result.Files.push_back({spec.UiName, spec.Type, std::uint32_t(start),
                            std::uint32_t(file.size()), std::uint32_t(imageOffset), fixUps});
  }
  // The files are measured against the volume only after all are placed; the space behind the last
  // file is then erased up to Size.
  if (out.size() > volume.Size) {
    return fail("the files need " + Hex(out.size()) + " bytes, the volume has " + Hex(volume.Size));
  }
  out.resize(volume.Size, Erased);

  // The header: file system, length, signature, attributes, block map, then the checksum over
  // the whole header.
  GuidToBytes(EFI_FIRMWARE_FILE_SYSTEM2_GUID, &out[FvFileSystemGuidOffset]);
  Put64(&out[FvLengthOffset], volume.Size);
  Put32(&out[FvSignatureOffset], EFI_FVH_SIGNATURE);
  Put32(&out[FvAttributesOffset], VolumeAttributes(volume.BlockSize));
  Put16(&out[FvHeaderLengthOffset], std::uint16_t(HeaderLength));
  out[FvRevisionOffset] = EFI_FVH_REVISION;
  // The single block-map entry holds the block count and then the block size, e.g. a 0x40000-byte
  // volume of 0x1000-byte blocks gives 0x40 and 0x1000.
  Put32(&out[FvBlockMapOffset], volume.Size / volume.BlockSize);
  Put32(&out[FvBlockMapOffset + 4], volume.BlockSize);
  // The block map's terminating {0, 0} entry is already zero.
  std::uint16_t sum = 0;
  // A 16-bit little-endian word sum over the header, taken while the checksum field is still zero;
  // HeaderLength is even, so every word is whole.
  for (std::size_t i = 0; i < HeaderLength; i += 2) {
    sum = std::uint16_t(sum + (out[i] | (out[i + 1] << 8)));
  }
  // 0x10000 - sum makes all the words, this one included, sum to zero; a sum of 0 yields 0 after
  // the cast.
  Put16(&out[FvChecksumOffset], std::uint16_t(0x10000 - sum));
  return result;
}

}  // namespace formats::fv
