/*
 * Parses an FFS2 firmware volume image, checks it against the layout rules, and renders what it
 * found as a text listing. ReadVolume runs a one-shot Reader over the bytes. Header validates the
 * volume header, the block map and any extended header, and sets the erase byte and first-file
 * offset that Files relies on. Files walks the files on 8-byte boundaries until it reaches erased
 * space; File checks each header, state, checksum and name, Sections decodes the sections, and
 * InPlace checks fixed images. The first violation stops the walk and becomes the error;
 * ListVolume only formats a VolumeInfo that has already been read.
 */
#include "FvReader.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "Depex.h"
#include "FfsFormat.h"
#include "FirmwareFiles.h"
#include "PeImage.h"

namespace formats::fv {

namespace {

std::string Hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Offsets within the volume are shown with a plus sign, e.g. 0x48 as +0x48.
std::string Plus(std::uint64_t offset) {
  return "+" + Hex(offset);
}

// Little-endian readers, e.g. Get16 of 34 12 gives 0x1234. They index the span without bounds
// checks of their own, so callers compare offsets with the span size first.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Get24(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16);
}
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return Get16(b, at) | (std::uint32_t(Get16(b, at + 2)) << 16);
}
std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return Get32(b, at) | (std::uint64_t(Get32(b, at + 4)) << 32);
}

std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Returns true for an empty span, so a zero-length gap counts as padding.
bool AllErased(std::span<const std::uint8_t> bytes, std::uint8_t erased) {
  for (const std::uint8_t b : bytes)
    if (b != erased) return false;
  return true;
}

// A NUL-terminated UTF-16 string filling the payload up to its NUL; non-ASCII shows as '?'.
std::optional<std::string> Utf16Text(std::span<const std::uint8_t> payload) {
  // An odd length cannot hold whole UTF-16 units. A payload with no NUL unit is rejected, and
  // units after the first NUL are ignored, e.g. 41 00 00 00 gives "A".
  if (payload.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
    const std::uint16_t c = Get16(payload, i);
    if (c == 0) return text;
    text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return std::nullopt;
}

// These file types must carry an image; Sections rejects such a file if it has neither a PE32 nor
// a TE section.
bool IsExecutable(std::uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_SECURITY_CORE:
    case EFI_FV_FILETYPE_PEI_CORE:
    case EFI_FV_FILETYPE_DXE_CORE:
    case EFI_FV_FILETYPE_PEIM:
    case EFI_FV_FILETYPE_DRIVER:
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
    case EFI_FV_FILETYPE_APPLICATION:
    case EFI_FV_FILETYPE_MM:
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
    case EFI_FV_FILETYPE_MM_CORE:
    case EFI_FV_FILETYPE_MM_STANDALONE:
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
      return true;
    default:
      return false;
  }
}

// Whether a depex section of this type belongs in a file of this type.
bool DepexFits(std::uint8_t fileType, std::uint8_t sectionType) {
  // Combined file types accept the expression of either of their two phases; any type not listed
  // takes none.
  switch (fileType) {
    case EFI_FV_FILETYPE_PEIM:
      return sectionType == EFI_SECTION_PEI_DEPEX;
    case EFI_FV_FILETYPE_DRIVER:
      return sectionType == EFI_SECTION_DXE_DEPEX;
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return sectionType == EFI_SECTION_PEI_DEPEX || sectionType == EFI_SECTION_DXE_DEPEX;
    case EFI_FV_FILETYPE_MM:
    case EFI_FV_FILETYPE_MM_STANDALONE:
      return sectionType == EFI_SECTION_MM_DEPEX;
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return sectionType == EFI_SECTION_DXE_DEPEX || sectionType == EFI_SECTION_MM_DEPEX;
    default:
      return false;
  }
}

// Bits 5..3 of the attributes, extended by FFS_ATTRIB_DATA_ALIGNMENT_2.
std::uint32_t DataAlignment(std::uint8_t attributes) {
  // The three bits index the table, e.g. index 2 gives 128; with the second alignment bit set, the
  // same index gives 0x20000 << index instead.
  static constexpr std::uint32_t Table[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const unsigned index =
      (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
  if ((attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0) return 0x20000u << index;
  return Table[index];
}

// Names a file by its offset and adds its UI name once a user-interface section has been read, so
// errors in sections before that one show the offset only.
std::string FileLabel(const FileInfo& f) {
  std::string label = "file at " + Plus(f.Offset);
  if (!f.UiName.empty()) label += " (" + f.UiName + ")";
  return label;
}

// Holds a view of the bytes, not a copy, and fills v_ as it goes. Run moves the result out, so a
// Reader serves one call of Run.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> base)
      : b_(bytes), base_(base) {}

  // Header must succeed before Files runs, because Files uses the erased_ and first_ values that
  // Header sets.
  ReadResult Run() {
    if (auto error = Header()) return {std::nullopt, *error};
    if (auto error = Files()) return {std::nullopt, *error};
    return {std::move(v_), {}};
  }

 private:
  std::optional<std::string> Header() {
    // The smallest possible header: the fixed fields plus one block-map entry and the {0, 0}
    // terminator.
    const std::size_t minimum = FvBlockMapOffset + 2 * FvBlockMapEntrySize;
    if (b_.size() < minimum) {
      return "volume: " + std::to_string(b_.size()) + " bytes, fewer than the " +
             std::to_string(minimum) + " of a volume header with a block map";
    }
    if (Get32(b_, FvSignatureOffset) != EFI_FVH_SIGNATURE) {
      return "Signature: " + Hex(Get32(b_, FvSignatureOffset)) + " is not \"_FVH\"";
    }
    if (b_[FvRevisionOffset] != EFI_FVH_REVISION) {
      return "Revision: " + std::to_string(b_[FvRevisionOffset]) + ", not 2";
    }
    // HeaderLength must be even because the checksum is a sum of 16-bit words, and it may not run
    // past the buffer.
    v_.HeaderLength = Get16(b_, FvHeaderLengthOffset);
    if (v_.HeaderLength < minimum || v_.HeaderLength % 2 != 0 || v_.HeaderLength > b_.size()) {
      return "HeaderLength: " + Hex(v_.HeaderLength) + " is not an even size from " + Hex(minimum) +
             " to the volume's size";
    }
    std::uint16_t sum = 0;
    // The sum includes the stored checksum, so a correct header sums to 0.
    for (std::size_t i = 0; i < v_.HeaderLength; i += 2) sum = std::uint16_t(sum + Get16(b_, i));
    v_.Checksum = Get16(b_, FvChecksumOffset);
    if (sum != 0) return "Checksum: the header sums to " + Hex(sum) + " instead of 0";
    const EFI_GUID fileSystem = GuidFromBytes(b_.subspan(FvFileSystemGuidOffset, 16));
    if (!(fileSystem == EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
      return "FileSystemGuid: " + GuidText(fileSystem) + " is not the FFS2 file system";
    }
    v_.Length = Get64(b_, FvLengthOffset);
    // The buffer is taken to be exactly the volume, so any extra or missing bytes fail here.
    if (v_.Length != b_.size()) {
      return "FvLength: " + Hex(v_.Length) + ", but the volume holds " + Hex(b_.size()) + " bytes";
    }
    std::uint64_t covered = 0;
    // Entries are read only within HeaderLength, so a map without its terminator fails instead of
    // running into file data.
    for (std::size_t at = FvBlockMapOffset;; at += FvBlockMapEntrySize) {
      if (at + FvBlockMapEntrySize > v_.HeaderLength) {
        return "BlockMap: no {0, 0} entry ends it within HeaderLength";
      }
      const std::uint32_t count = Get32(b_, at);
      const std::uint32_t length = Get32(b_, at + 4);
      // {0, 0} ends the map; an entry with only one of its fields zero is rejected.
      if (count == 0 && length == 0) break;
      if (count == 0 || length == 0) {
        return "BlockMap: entry " + std::to_string(v_.BlockMap.size()) + " has " +
               std::to_string(count) + " blocks of " + Hex(length) + " bytes";
      }
      v_.BlockMap.emplace_back(count, length);
      // The product is 64-bit, so e.g. 0x40 x 0x1000 = 0x40000 cannot overflow; the total must
      // equal FvLength exactly.
      covered += std::uint64_t(count) * length;
    }
    if (v_.BlockMap.empty() || covered != v_.Length) {
      return "BlockMap: the blocks cover " + Hex(covered) + " bytes, FvLength is " + Hex(v_.Length);
    }
    v_.Attributes = Get32(b_, FvAttributesOffset);
    // The erase byte used for padding, free space and state decoding: 0xFF with the polarity bit
    // set, 0x00 without it.
    erased_ = (v_.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00;
    first_ = v_.HeaderLength;
    // A nonzero ExtHeaderOffset moves the first file behind the extended header, whose 32-bit size
    // is read 16 bytes into it; both the offset and the size must lie within the volume.
    const std::uint16_t ext = Get16(b_, FvExtHeaderOffsetOffset);
    if (ext != 0) {
      if (ext < v_.HeaderLength || std::size_t(ext) + FvExtHeaderMinSize > b_.size()) {
        return "ExtHeaderOffset: " + Hex(ext) + " is not within the volume behind the header";
      }
      const std::uint32_t size = Get32(b_, ext + 16);
      if (size < FvExtHeaderMinSize || ext + std::uint64_t(size) > b_.size()) {
        return "ExtHeaderSize: " + Hex(size) + " at " + Plus(ext) + " does not fit the volume";
      }
      first_ = ext + size;
    }
    return std::nullopt;
  }

  std::optional<std::string> Files() {
    std::size_t end = first_;  // end of the previous file (or of the headers)
    for (;;) {
      // Clamped to the buffer size, so a file that ends at the volume's end still yields valid,
      // possibly empty, spans for the checks below.
      const std::size_t at = std::min(AlignUp(end, FfsFileAlignment), b_.size());
      // The bytes up to the 8-byte boundary are padding; a file written right behind the
      // previous one leaves them holding its header.
      if (!AllErased(b_.subspan(end, at - end), erased_)) {
        return "file at " + Plus(end) + ": not on an 8-byte boundary";
      }
      // Fewer bytes than a header, or a header made only of erased bytes, ends the files;
      // everything from this point is treated as free space.
      const std::size_t left = b_.size() - at;
      if (left < FfsHeaderSize || AllErased(b_.subspan(at, FfsHeaderSize), erased_)) {
        return FreeSpace(at);
      }
      if (auto error = File(at)) return error;
      // On success File has pushed this file, so back() is it; File rejects a Size that passes the
      // buffer, so end stays within it.
      end = at + v_.Files.back().Size;
    }
  }

  // Records where free space starts even if the check then fails. A non-erased byte off an 8-byte
  // boundary is reported as a misplaced file, and one on a boundary as data the walk stopped
  // before.
  std::optional<std::string> FreeSpace(std::size_t at) {
    v_.FreeSpaceOffset = std::uint32_t(at);
    for (std::size_t p = at; p < b_.size(); ++p) {
      if (b_[p] == erased_) continue;
      if (p % FfsFileAlignment != 0) return "file at " + Plus(p) + ": not on an 8-byte boundary";
      return "free space at " + Plus(at) + ": data at " + Plus(p) +
             " behind erased space (a file there is never found)";
    }
    return std::nullopt;
  }

  std::optional<std::string> File(std::size_t at) {
    FileInfo f;
    f.Offset = std::uint32_t(at);
    f.Name = GuidFromBytes(b_.subspan(at, 16));
    f.HeaderChecksum = b_[at + FfsHeaderChecksumOffset];
    f.FileChecksum = b_[at + FfsFileChecksumOffset];
    f.Type = b_[at + FfsTypeOffset];
    f.Attributes = b_[at + FfsAttributesOffset];
    f.Size = Get24(b_, at + FfsSizeOffset);
    const std::string where = "file at " + Plus(at) + ": ";
    // The header sums to zero with the data checksum and the state taken as zero.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < FfsHeaderSize; ++i) {
      if (i == FfsFileChecksumOffset || i == FfsStateOffset) continue;
      sum = std::uint8_t(sum + b_[at + i]);
    }
    if (sum != 0) {
      return where + "IntegrityCheck.Checksum.Header: the header sums to " + Hex(sum) +
             " instead of 0";
    }
    // Under erase polarity 1 the state bits are stored inverted, so they are flipped back first.
    // The state must then equal exactly the three valid bits, so any further set bit fails.
    std::uint8_t state = b_[at + FfsStateOffset];
    if (erased_ == 0xFF) state = std::uint8_t(~state);
    const std::uint8_t valid =
        EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
    if (state != valid) {
      return where + "State: " + Hex(b_[at + FfsStateOffset]) +
             " is not the state of a valid file (construction, header and data valid)";
    }
    if ((f.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      return where + "Attributes: a large file has no place in an FFS2 volume";
    }
    // Size is bounded from below and from above before the data span is cut from it.
    if (f.Size < FfsHeaderSize) {
      return where + "Size: " + Hex(f.Size) + " is smaller than the 24-byte header";
    }
    // Written as a subtraction so that at + Size is never computed and cannot overflow.
    if (f.Size > b_.size() - at) {
      return where + "Size: " + Hex(f.Size) + " runs past the volume end at " + Plus(b_.size());
    }
    // FileTypeName returns nullptr for a type it does not know, and such a type is rejected.
    if (FileTypeName(f.Type) == nullptr) {
      return where + "Type: " + Hex(f.Type) + " is not a file type";
    }
    const std::uint32_t alignment = DataAlignment(f.Attributes);
    // The alignment applies to the data behind the 24-byte header, not to the header itself.
    if ((at + FfsHeaderSize) % alignment != 0) {
      return where + "Attributes: the data at " + Plus(at + FfsHeaderSize) + " is not aligned to " +
             Hex(alignment);
    }
    const auto data = b_.subspan(at + FfsHeaderSize, f.Size - FfsHeaderSize);
    if ((f.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      // Starting from the stored checksum, the data must sum to zero, which matches MakeFile's
      // 0x100 - sum.
      std::uint8_t dataSum = f.FileChecksum;
      for (const std::uint8_t byte : data) dataSum = std::uint8_t(dataSum + byte);
      if (dataSum != 0) {
        return where + "IntegrityCheck.Checksum.File: the data and checksum sum to " +
               Hex(dataSum) + " instead of 0";
      }
    } else if (f.FileChecksum != FFS_FIXED_CHECKSUM) {
      return where + "IntegrityCheck.Checksum.File: " + Hex(f.FileChecksum) +
             " without a data checksum, not 0xAA";
    }
    // Pad files are skipped on both sides of the comparison, so any number of pads may share one
    // name.
    if (f.Type != EFI_FV_FILETYPE_FFS_PAD) {
      for (const FileInfo& other : v_.Files) {
        if (other.Type != EFI_FV_FILETYPE_FFS_PAD && other.Name == f.Name) {
          return where + "Name: " + GuidText(f.Name) + " is the name of the file at " +
                 Plus(other.Offset) + " too";
        }
      }
    }
    // Raw and pad files hold plain bytes without sections, so only the other types are walked.
    if (f.Type != EFI_FV_FILETYPE_RAW && f.Type != EFI_FV_FILETYPE_FFS_PAD) {
      if (auto error = Sections(f, at + FfsHeaderSize, data.size())) return error;
    }
    // Pushed only after every check has passed, so v_.Files holds only files that passed them.
    v_.Files.push_back(std::move(f));
    return std::nullopt;
  }

  std::optional<std::string> Sections(FileInfo& f, std::size_t dataAt, std::size_t dataSize) {
    std::size_t s = 0;
    bool image = false;
    // One bit per depex section type, so each kind may appear once.
    unsigned depexSeen = 0;
    while (s < dataSize) {
      if (dataSize - s < SectionHeaderSize) {
        return FileLabel(f) + ": section at " + Plus(dataAt + s) + " is cut off by the file end";
      }
      const std::size_t at = dataAt + s;
      std::uint32_t size = Get24(b_, at);
      const std::uint8_t type = b_[at + 3];
      std::size_t header = SectionHeaderSize;
      // The marker value in the 24-bit field means a 32-bit size follows the type byte and the
      // header takes its longer form.
      if (size == SectionExtendedSizeMarker) {
        if (dataSize - s < SectionHeader2Size) {
          return FileLabel(f) + ": section at " + Plus(at) + " is cut off by the file end";
        }
        size = Get32(b_, at + 4);
        header = SectionHeader2Size;
      }
      const std::string where = FileLabel(f) + ": section at " + Plus(at) + ": ";
      // Size counts the header and must fit between the section's start and the end of the file
      // data.
      if (size < header || size > dataSize - s) {
        return where + "Size: " + Hex(size) + " does not fit between its header and the file end";
      }
      const char* name = SectionTypeName(type);
      if (name == nullptr) return where + "Type: " + Hex(type) + " is not a section type";
      const auto payload = b_.subspan(at + header, size - header);
      // Every section with a known type is recorded with its offset, size and payload offset,
      // before its type-specific checks.
      f.Sections.push_back({type, std::uint32_t(at), size, std::uint32_t(at + header)});
      const std::string what = FileLabel(f) + ": " + name + " section at " + Plus(at) + ": ";
      switch (type) {
        case EFI_SECTION_PE32: {
          const auto pe = formats::pe::ParsePeImage(payload);
          if (!pe.Image) return what + pe.Error;
          f.ImageOffset = std::uint32_t(at + header);
          f.ImageSize = std::uint32_t(payload.size());
          f.ImageMachine = pe.Image->Machine;
          f.ImageBase = pe.Image->ImageBase;
          f.ImageEntryRva = pe.Image->AddressOfEntryPoint;
          // ImageOffset, which InPlace reads, is set just above.
          if (auto error = InPlace(f, *pe.Image, what)) return error;
          image = true;
          break;
        }
        // A TE image counts as present but is not parsed.
        case EFI_SECTION_TE:
          image = true;
          break;
        case EFI_SECTION_PEI_DEPEX:
        case EFI_SECTION_DXE_DEPEX:
        case EFI_SECTION_MM_DEPEX: {
          if (!DepexFits(f.Type, type)) {
            return what + "no dependency expression of this kind belongs in a " +
                   FileTypeName(f.Type) + " file";
          }
          // The bit is taken relative to the DXE depex type, so each depex kind gets its own bit.
          const unsigned bit = 1u << (type - EFI_SECTION_DXE_DEPEX);
          if ((depexSeen & bit) != 0) return what + "a second expression of this kind";
          depexSeen |= bit;
          // Every expression other than a PEI one is decoded in the DXE phase, MM expressions
          // included.
          const DecodedDepex depex = DecodeDepex(
              payload, type == EFI_SECTION_PEI_DEPEX ? DepexPhase::Pei : DepexPhase::Dxe);
          if (!depex.Ok()) return what + depex.Error;
          // An MM expression is kept only while no other expression is stored, so in a combined
          // MM/DXE file the DXE expression is the one recorded, whichever section comes first.
          if (f.Depex.empty() || type != EFI_SECTION_MM_DEPEX) {
            f.Depex = depex.Text;
            f.DepexSectionType = type;
          }
          break;
        }
        case EFI_SECTION_USER_INTERFACE: {
          const auto text = Utf16Text(payload);
          if (!text) return what + "not a NUL-terminated UTF-16 string";
          f.UiName = *text;
          break;
        }
        case EFI_SECTION_VERSION: {
          const auto text =
              payload.size() >= 2 ? Utf16Text(payload.subspan(2)) : std::optional<std::string>{};
          if (!text) return what + "not a build number and a NUL-terminated UTF-16 string";
          f.BuildNumber = Get16(payload, 0);
          f.Version = *text;
          break;
        }
        default:
          break;
      }
      // The next section starts on the SectionAlignment boundary after this one; rounding may
      // carry s past dataSize, which ends the loop.
      s = AlignUp(s + size, SectionAlignment);
    }
    // Checked after the walk, so the image may sit at any position among the sections.
    if (IsExecutable(f.Type) && !image) return FileLabel(f) + ": no PE32 or TE section";
    return std::nullopt;
  }

  // A file that must not move holds an image executed in place: it must be aligned as its
  // sections are, and, with the volume's base known, carry its flash address as ImageBase.
  std::optional<std::string> InPlace(const FileInfo& f, const formats::pe::PeImage& pe,
                                     const std::string& what) {
    // Only files marked fixed are checked; other files may be loaded anywhere.
    if ((f.Attributes & FFS_ATTRIB_FIXED) == 0) return std::nullopt;
    // The volume's alignment field caps the check, since an offset inside the volume can be
    // aligned no further than the volume itself; e.g. a field of 12 gives 0x1000.
    const std::uint32_t volumeAlignment =
        1u << ((v_.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
    const std::uint32_t alignment = std::min(pe.SectionAlignment, volumeAlignment);
    // A SectionAlignment of 0 skips the check instead of dividing by zero.
    if (alignment != 0 && f.ImageOffset % alignment != 0) {
      return what + "the image at " + Plus(f.ImageOffset) + " is not aligned to its " +
             "SectionAlignment " + Hex(pe.SectionAlignment);
    }
    // When the base is given, the image must be linked at its flash address, e.g. base 0xFFE00000
    // and offset 0x1048 require ImageBase 0xFFE01048.
    if (base_ && pe.ImageBase != *base_ + f.ImageOffset) {
      return what + "ImageBase " + Hex(pe.ImageBase) + " is not the image's flash address " +
             Hex(*base_ + f.ImageOffset);
    }
    return std::nullopt;
  }

  // A view of the caller's bytes.
  std::span<const std::uint8_t> b_;
  // The flash address of the first byte, when known; only InPlace uses it.
  std::optional<std::uint64_t> base_;
  VolumeInfo v_;
  // The erase byte; 0xFF until Header reads the attributes.
  std::uint8_t erased_ = 0xFF;
  // The offset of the first file: HeaderLength, or the end of the extended header.
  std::size_t first_ = 0;
};

}  // namespace

// The Reader lives only for this call, so the span has to stay valid only while the call runs.
ReadResult ReadVolume(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> base) {
  return Reader(bytes, base).Run();
}

// Expects v as ReadVolume returned it, so checksums are printed as ok without being checked again.
// The base only adds absolute addresses next to offsets.
std::string ListVolume(const VolumeInfo& v, std::optional<std::uint64_t> base) {
  std::ostringstream out;
  auto where = [&base](std::uint64_t offset) {
    std::string text = Plus(offset);
    if (base) text += " (" + Hex(*base + offset) + ")";
    return text;
  };
  out << "volume " << Hex(v.Length) << " bytes";
  if (base) out << " at " << Hex(*base);
  out << ", FFS2, header " << v.HeaderLength << " bytes, checksum " << Hex(v.Checksum)
      << " ok, attributes " << Hex(v.Attributes) << "\n  blocks:";
  for (const auto& [count, length] : v.BlockMap) out << " " << count << " x " << Hex(length);
  out << "\n";
  for (const FileInfo& f : v.Files) {
    // Looked up in the module table, so a file whose UI name differs from the table's name for its
    // GUID gets the table name shown beside it.
    const FirmwareFile* known = FindFirmwareFile(f.Name);
    out << "  " << where(f.Offset) << "  " << FileTypeName(f.Type) << "  " << Hex(f.Size)
        << " bytes";
    // Pad files get only the summary line.
    if (f.Type == EFI_FV_FILETYPE_FFS_PAD) {
      out << "\n";
      continue;
    }
    out << "  " << (f.UiName.empty() ? "(no name)" : f.UiName) << "  {" << GuidText(f.Name) << "}"
        << (known != nullptr && f.UiName != known->Name
                ? " (table: " + std::string(known->Name) + ")"
                : "")
        << "\n";
    out << "      checksums ok: header " << Hex(f.HeaderChecksum) << ", data "
        << ((f.Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? Hex(f.FileChecksum) : "none (0xAA)")
        << ((f.Attributes & FFS_ATTRIB_FIXED) != 0 ? "; fixed in place" : "") << "\n";
    out << "      sections:";
    for (const SectionInfo& s : f.Sections) {
      out << " " << SectionTypeName(s.Type) << "(" << Hex(s.Size) << ")";
    }
    out << "\n";
    if (f.DepexSectionType != 0) {
      out << "      depex (" << SectionTypeName(f.DepexSectionType) << "): " << f.Depex << "\n";
    }
    // ImageSize is set only by a PE32 section, so a file with only a TE image prints no image
    // line.
    if (f.ImageSize != 0) {
      out << "      image "
          << (f.ImageMachine == 0x014C   ? "IA32"
              : f.ImageMachine == 0x8664 ? "X64"
                                         : Hex(f.ImageMachine))
          << " at " << where(f.ImageOffset) << ", " << Hex(f.ImageSize) << " bytes, ImageBase "
          << Hex(f.ImageBase) << ", entry RVA " << Hex(f.ImageEntryRva) << "\n";
    }
    // BuildNumber holds a value only when a version section was read.
    if (f.BuildNumber) {
      out << "      version " << *f.BuildNumber << " \"" << f.Version << "\"\n";
    }
  }
  // Free space runs from the first erased header to the volume's end.
  out << "  free space " << where(v.FreeSpaceOffset) << ", " << Hex(v.Length - v.FreeSpaceOffset)
      << " bytes\n";
  return out.str();
}

}  // namespace formats::fv
