/*
 * Builds a firmware volume from two execute-in-place PEIMs and one driver with BuildVolume, reads
 * it back with ReadVolume and lists it with ListVolume. The first test checks that the reader's
 * files match the builder's placements, that in-place images were rebased to their flash addresses
 * and that free space is erased. Another checks that BuildVolume refuses requests it cannot meet.
 * The Damaged fixture copies a good volume and breaks one thing per case, mending checksums that
 * would otherwise fail first, and ReadVolume must name the broken field.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FfsFormat.h"
#include "FvBuilder.h"
#include "FvReader.h"
#include "Guids.h"
#include "PeBuilder.h"

namespace formats::fv {
namespace {

namespace pe = formats::pe;

// This is the volume's flash address; in-place images are expected at this plus their offset in
// the volume.
constexpr std::uint64_t Base = 0xFFFE0000;
constexpr EFI_GUID GuidA = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
constexpr EFI_GUID GuidB = {0x66666666, 0x7777, 0x8888, {9, 9, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID GuidC = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xD, 0xD, 0xE, 0xE, 0xE, 0xE, 0xE, 2}};

// The four .rdata bytes hold the little-endian value 0x230. The in-place checks below expect them,
// at image offset 0x220, to read as the image's flash address plus 0x230 once built.
std::vector<std::uint8_t> PeiImage() {
  pe::test::PeSpec spec = pe::test::ValidSpec(pe::ImageKind::Pei);
  pe::test::FindSection(spec, ".rdata")->Data = {0x30, 0x02, 0x00, 0x00};
  return pe::test::Build(spec);
}

// ExecuteInPlace makes BuildVolume place this PEIM's image at its flash address and rebase it
// there.
FileSpec Peim(const std::string& name, const EFI_GUID& guid, std::vector<DepexOp> depex) {
  FileSpec f;
  f.Name = guid;
  f.Type = EFI_FV_FILETYPE_PEIM;
  f.UiName = name;
  f.Depex = EncodeDepex(depex);
  f.DepexSectionType = EFI_SECTION_PEI_DEPEX;
  f.Image = PeiImage();
  f.ExecuteInPlace = true;
  return f;
}

// Without ExecuteInPlace the driver's image keeps its base, which the read-back reports as 0.
FileSpec Driver(const std::string& name, const EFI_GUID& guid) {
  FileSpec f;
  f.Name = guid;
  f.Type = EFI_FV_FILETYPE_DRIVER;
  f.UiName = name;
  f.Depex = EncodeDepex(std::vector<DepexOp>{{EFI_DEP_TRUE, {}}, {EFI_DEP_END, {}}});
  f.DepexSectionType = EFI_SECTION_DXE_DEPEX;
  f.Image = pe::test::Build(pe::test::ValidSpec(pe::ImageKind::Dxe));
  return f;
}

// Two PEIMs executed in place and one driver: the PEIMs' depexes differ in length, so one
// needs the raw filler section and the layout needs pad files.
std::vector<FileSpec> Files() {
  return {Peim("First", GuidA, {{EFI_DEP_PUSH, EFI_PEI_STALL_PPI_GUID}, {EFI_DEP_END, {}}}),
          Peim("Second", GuidB, {{EFI_DEP_TRUE, {}}, {EFI_DEP_END, {}}}), Driver("Third", GuidC)};
}

// The tests read these as a volume of 0x2000 bytes at Base in two 0x1000-byte blocks, with build
// number 7 and version "2.5" in every file.
VolumeSpec Volume() {
  return {Base, 0x2000, 0x1000, 7, "2.5"};
}

// Little-endian 24-bit field such as an FFS or section size: bytes 48 01 00 give 0x148.
std::uint32_t Get24(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
}

TEST(FvVolume, BuildsAVolumeThatReadsBackWithEveryFileInPlace) {
  const BuildResult built = BuildVolume(Volume(), Files());
  ASSERT_TRUE(built.Ok()) << built.Error;
  ASSERT_EQ(built.Bytes.size(), 0x2000u);
  const ReadResult read = ReadVolume(built.Bytes, Base);
  ASSERT_TRUE(read.Volume) << read.Error;
  const VolumeInfo& v = *read.Volume;
  EXPECT_EQ(v.HeaderLength, 72);
  EXPECT_EQ(v.BlockMap, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 0x1000}}));
  EXPECT_EQ(v.Attributes & EFI_FVB2_ERASE_POLARITY, EFI_FVB2_ERASE_POLARITY);
  EXPECT_EQ((v.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT, 12u);

  // The reader finds exactly the files the builder placed, pads included.
  ASSERT_EQ(v.Files.size(), built.Files.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < v.Files.size(); ++i) {
    const FileInfo& f = v.Files[i];
    EXPECT_EQ(f.Offset, built.Files[i].Offset);
    EXPECT_EQ(f.Size, built.Files[i].Size);
    // Every file, pads included, starts on an 8-byte boundary.
    EXPECT_EQ(f.Offset % 8, 0u);
    // A pad file's body after its header is erased flash, all 0xFF.
    if (f.Type == EFI_FV_FILETYPE_FFS_PAD) {
      for (std::size_t at = f.Offset + FfsHeaderSize; at < f.Offset + f.Size; ++at)
        EXPECT_EQ(built.Bytes[at], 0xFF);
      continue;
    }
    names.push_back(f.UiName);
    EXPECT_EQ(f.BuildNumber, 7);
    EXPECT_EQ(f.Version, "2.5");
    // The version section is the last one in each real file.
    EXPECT_EQ(f.Sections.back().Type, EFI_SECTION_VERSION);
  }
  ASSERT_EQ(names, (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_GT(v.Files.size(), 3u) << "this layout needs a pad file";

  for (const FileInfo& f : v.Files) {
    if (f.UiName == "First" || f.UiName == "Second") {
      // In place: on the image's 0x20 alignment, rebased there, marked as fixed.
      EXPECT_EQ(f.Type, EFI_FV_FILETYPE_PEIM);
      EXPECT_EQ(f.ImageOffset % 0x20, 0u) << f.UiName;
      EXPECT_EQ(f.ImageBase, Base + f.ImageOffset) << f.UiName;
      // This reads the 32-bit little-endian value at image offset 0x220, where PeiImage put 0x230.
      const std::uint32_t pointer = built.Bytes[f.ImageOffset + 0x220] |
                                    (built.Bytes[f.ImageOffset + 0x221] << 8) |
                                    (built.Bytes[f.ImageOffset + 0x222] << 16) |
                                    (std::uint32_t(built.Bytes[f.ImageOffset + 0x223]) << 24);
      EXPECT_EQ(pointer, Base + f.ImageOffset + 0x230) << f.UiName;
      EXPECT_NE(f.Attributes & FFS_ATTRIB_FIXED, 0);
      EXPECT_EQ(f.DepexSectionType, EFI_SECTION_PEI_DEPEX);
    }
  }
  // The last file is the driver Third.
  EXPECT_EQ(v.Files[v.Files.size() - 1].Depex, "TRUE");
  EXPECT_EQ(v.Files[v.Files.size() - 1].ImageBase, 0u) << "a driver is loaded, not moved";

  // Everything behind the files is erased.
  for (std::size_t at = v.FreeSpaceOffset; at < built.Bytes.size(); ++at)
    ASSERT_EQ(built.Bytes[at], 0xFF) << at;
}

TEST(FvVolume, RefusesWhatCannotBeBuilt) {
  VolumeSpec small = Volume();
  // Halving the volume and adding four drivers leaves the files too big to fit. The error states
  // in hex the bytes they need, which exceed 0x1000.
  small.Size = 0x1000;
  std::vector<FileSpec> files = Files();
  for (std::uint8_t i = 0; i < 4; ++i) {
    files.push_back(Driver("More", {0x12345678, 0, 0, {i}}));
  }
  EXPECT_NE(BuildVolume(small, files).Error.find("the files need 0x1"), std::string::npos);
  files = Files();
  // Again reuses Second's GUID.
  files.push_back(Driver("Again", GuidB));
  EXPECT_NE(BuildVolume(Volume(), files).Error.find("Second and Again have one name GUID"),
            std::string::npos);
  VolumeSpec offBlock = Volume();
  // An offset of 0x800 is not a multiple of the 0x1000 block size.
  offBlock.Base = Base + 0x800;
  EXPECT_NE(BuildVolume(offBlock, Files()).Error.find("not on a block boundary"),
            std::string::npos);
  std::vector<FileSpec> broken = Files();
  // Cutting Second's image to 0x30 bytes is too short for a PE image.
  broken[1].Image.resize(0x30);
  EXPECT_NE(BuildVolume(Volume(), broken).Error.find("file Second: not a PE image"),
            std::string::npos);
}

// ---- Damaged volumes: each case breaks one thing (mending the checksums that would otherwise
// fire first) and the reader must name it. ----

struct Damaged {
  std::vector<std::uint8_t> Bytes;
  std::vector<PlacedFile> Files;  // real files only, in order

  // This throws for a name the fixture lacks, so a mistyped name fails the case loudly.
  const PlacedFile& File(const std::string& name) const {
    for (const PlacedFile& f : Files)
      if (f.Name == name) return f;
    throw std::runtime_error(name);
  }
  void FixVolumeChecksum() {
    // The 16-bit words of the 72-byte header are summed with the checksum field zeroed. Storing
    // the complement makes the header sum to zero: a sum of 0x1234 stores 0xEDCC.
    Bytes[FvChecksumOffset] = Bytes[FvChecksumOffset + 1] = 0;
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < 72; i += 2)
      sum = std::uint16_t(sum + (Bytes[i] | (Bytes[i + 1] << 8)));
    sum = std::uint16_t(0x10000 - sum);
    Bytes[FvChecksumOffset] = std::uint8_t(sum);
    Bytes[FvChecksumOffset + 1] = std::uint8_t(sum >> 8);
  }
  void FixHeaderChecksum(std::size_t at) {
    // An 8-bit sum over the header that skips the file checksum and State, so changing either
    // leaves it valid. Storing 0x100 - sum makes the total 0 modulo 256.
    Bytes[at + FfsHeaderChecksumOffset] = 0;
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < FfsHeaderSize; ++i)
      if (i != FfsFileChecksumOffset && i != FfsStateOffset)
        sum = std::uint8_t(sum + Bytes[at + i]);
    Bytes[at + FfsHeaderChecksumOffset] = std::uint8_t(0x100 - sum);
  }
  void FixFileChecksum(std::size_t at) {
    // This sums the file's bytes after its header up to its 24-bit Size. No header fix is needed
    // afterwards because the header checksum skips this byte.
    std::uint8_t sum = 0;
    for (std::size_t i = at + FfsHeaderSize; i < at + Get24(Bytes, at + FfsSizeOffset); ++i)
      sum = std::uint8_t(sum + Bytes[i]);
    Bytes[at + FfsFileChecksumOffset] = std::uint8_t(0x100 - sum);
  }
  // Offset of the first section of a type in a file.
  std::size_t Section(const PlacedFile& f, std::uint8_t type) const {
    // Bytes 0..2 of a section header are its size and byte 3 its type, and the next section starts
    // at the end rounded up to 4. Example: a section at 0x60 of size 0x15 is followed by one at
    // 0x78. Callers ask only for types the fixture's file holds.
    std::size_t at = f.Offset + FfsHeaderSize;
    while (Bytes[at + 3] != type) at = (at + Get24(Bytes, at) + 3) / 4 * 4;
    return at;
  }
};

// Pads are dropped so cases can look files up by name.
Damaged Good() {
  const BuildResult built = BuildVolume(Volume(), Files());
  EXPECT_TRUE(built.Ok()) << built.Error;
  Damaged d{built.Bytes, {}};
  for (const PlacedFile& f : built.Files)
    if (f.Type != EFI_FV_FILETYPE_FFS_PAD) d.Files.push_back(f);
  return d;
}

TEST(FvVolume, DamagedVolumesAreRefusedNamingTheFirstBadField) {
  struct Case {
    const char* Name;
    std::function<void(Damaged&)> Damage;
    const char* Expect;
    // Every case reads at Base except the one that checks the flash address.
    std::uint64_t ReadBase = Base;
  };
  const Case cases[] = {
      {"bad header checksum", [](Damaged& d) { d.Bytes[FvChecksumOffset] ^= 1; },
       "Checksum: the header sums to"},
      {"not a volume", [](Damaged& d) { d.Bytes[FvSignatureOffset] = 'X'; }, "Signature:"},
      {"other file system",
       [](Damaged& d) {
         // The GUID change alters the header sum, so the volume checksum is mended to let the
         // FileSystemGuid check fire.
         d.Bytes[FvFileSystemGuidOffset] ^= 0x10;
         d.FixVolumeChecksum();
       },
       "FileSystemGuid:"},
      {"length beyond the file",
       [](Damaged& d) {
         // Byte 1 of FvLength set to 0x30 makes the length 0x3000, beyond the 0x2000-byte file.
         d.Bytes[FvLengthOffset + 1] = 0x30;
         d.FixVolumeChecksum();
       },
       "FvLength: 0x3000"},
      {"block map short of the length",
       [](Damaged& d) {
         // Setting the first block map entry's count to 1 leaves one 0x1000 block for a 0x2000
         // volume.
         d.Bytes[FvBlockMapOffset] = 1;
         d.FixVolumeChecksum();
       },
       "BlockMap: the blocks cover 0x1000"},
      {"bad file header checksum",
       [](Damaged& d) { d.Bytes[d.File("Second").Offset + FfsAttributesOffset] ^= 0x40; },
       "IntegrityCheck.Checksum.Header"},
      {"bad file checksum",
       [](Damaged& d) { d.Bytes[d.File("Second").ImageOffset + 0x200] ^= 0xFF; },
       "IntegrityCheck.Checksum.File"},
      {"file past the volume end",
       [](Damaged& d) {
         const std::size_t at = d.File("Third").Offset;
         // Byte 1 of the 24-bit Size set to 0x40 makes the size at least 0x4000, past the volume
         // end.
         d.Bytes[at + FfsSizeOffset + 1] = 0x40;
         d.FixHeaderChecksum(at);
       },
       "Size: 0x40"},
      {"unknown section type",
       [](Damaged& d) {
         const PlacedFile& f = d.File("First");
         // 0x1A replaces the type of First's user-interface section.
         d.Bytes[d.Section(f, EFI_SECTION_USER_INTERFACE) + 3] = 0x1A;
         d.FixFileChecksum(f.Offset);
       },
       "Type: 0x1A is not a section type"},
      {"misaligned file",
       [](Damaged& d) {
         // The driver written right behind the second PEIM, without the padding to 8 bytes.
         const PlacedFile& prev = d.File("Second");
         const PlacedFile& f = d.File("Third");
         const std::size_t end = prev.Offset + prev.Size;
         ASSERT_NE(end % 8, 0u) << "the fixture needs a file of a size not a multiple of 8";
         std::copy(d.Bytes.begin() + f.Offset, d.Bytes.begin() + f.Offset + f.Size,
                   d.Bytes.begin() + end);
         // The gap between Third's new end and its old end is erased to 0xFF.
         std::fill(d.Bytes.begin() + end + f.Size, d.Bytes.begin() + f.Offset + f.Size, 0xFF);
       },
       "not on an 8-byte boundary"},
      {"unknown file type",
       [](Damaged& d) {
         const std::size_t at = d.File("Third").Offset;
         d.Bytes[at + FfsTypeOffset] = 0x10;
         d.FixHeaderChecksum(at);
       },
       "Type: 0x10 is not a file type"},
      {"file not valid",
       [](Damaged& d) { d.Bytes[d.File("First").Offset + FfsStateOffset] = 0xFC; }, "State: 0xFC"},
      {"broken image",
       [](Damaged& d) {
         const PlacedFile& f = d.File("Third");
         // Overwriting the first byte of the driver's PE image means it no longer reads as a PE
         // image.
         d.Bytes[f.ImageOffset] = 'X';
         d.FixFileChecksum(f.Offset);
       },
       "PE32 section at"},
      {"broken depex",
       [](Damaged& d) {
         const PlacedFile& f = d.File("Second");
         // Second's depex is TRUE then END, and byte 5 is that END after the 4-byte section header
         // and TRUE. AND in its place leaves no END.
         d.Bytes[d.Section(f, EFI_SECTION_PEI_DEPEX) + 5] = EFI_DEP_AND;
         d.FixFileChecksum(f.Offset);
       },
       "PEI_DEPEX section at"},
      {"depex of the wrong phase",
       [](Damaged& d) {
         const PlacedFile& f = d.File("Third");
         // Byte 3 is the section type; Third is a DRIVER, so a PEI_DEPEX section there is refused.
         d.Bytes[d.Section(f, EFI_SECTION_DXE_DEPEX) + 3] = EFI_SECTION_PEI_DEPEX;
         d.FixFileChecksum(f.Offset);
       },
       "belongs in a DRIVER file"},
      {"two files of one name",
       [](Damaged& d) {
         const std::size_t at = d.File("Third").Offset;
         // The name GUID is the first 16 bytes of a file header, so Third takes First's name.
         std::copy_n(d.Bytes.begin() + d.File("First").Offset, 16, d.Bytes.begin() + at);
         d.FixHeaderChecksum(at);
       },
       "Name: 11111111-2222-3333-0404-050505050505 is the name of the file at"},
      {"image not at its flash address", [](Damaged&) {}, "is not the image's flash address",
       Base + 0x1000},
      {"data behind the free space", [](Damaged& d) { d.Bytes[0x1FF8] = 0; }, "free space at"},
  };
  for (const Case& c : cases) {
    Damaged d = Good();
    // The undamaged copy must read, so each failure comes from its damage alone. The case that
    // changes nothing reads at Base + 0x1000, where the in-place images' bases no longer match.
    ASSERT_TRUE(ReadVolume(d.Bytes, Base).Volume) << "fixture";
    c.Damage(d);
    const ReadResult r = ReadVolume(d.Bytes, c.ReadBase);
    EXPECT_FALSE(r.Volume) << c.Name;
    EXPECT_NE(r.Error.find(c.Expect), std::string::npos) << c.Name << ": " << r.Error;
  }
}

TEST(FvVolume, ListingShowsFilesDepexesAndAddresses) {
  const BuildResult built = BuildVolume(Volume(), Files());
  const ReadResult read = ReadVolume(built.Bytes, Base);
  ASSERT_TRUE(read.Volume) << read.Error;
  const std::string text = ListVolume(*read.Volume, Base);
  // The listing must show the volume's size and address, file types, each depex with its section
  // type, the version, in-place marking and each image's machine.
  for (const char* expect :
       {"volume 0x2000 bytes at 0xFFFE0000, FFS2", "PEIM", "First  {11111111-2222-3333-0404",
        "depex (PEI_DEPEX): EFI_PEI_STALL_PPI", "depex (DXE_DEPEX): TRUE", "PAD",
        "version 7 \"2.5\"", "fixed in place", "image IA32 at", "image X64 at"}) {
    EXPECT_NE(text.find(expect), std::string::npos) << expect << "\n" << text;
  }
}

}  // namespace
}  // namespace formats::fv
