/*
 * Tests for ParsePeImage and ReadPeImageFile. The tests read back the fields that PeBuilder writes
 * for both the PE32 and PE32+ forms. A table of malformed images checks that each is refused with
 * an error naming the field at fault. Every truncation of a valid image must also fail without
 * reading past the given bytes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PeBuilder.h"
#include "PeImage.h"

namespace formats::pe::test {
namespace {

TEST(PeImage, ReadsTheHeadersOfBothFormats) {
  const ParseResult pe32 = ParsePeImage(Build(ValidSpec(ImageKind::Pei)));
  ASSERT_TRUE(pe32.Image) << pe32.Error;
  EXPECT_EQ(pe32.Image->Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_FALSE(pe32.Image->IsPe32Plus());
  EXPECT_EQ(pe32.Image->AddressOfEntryPoint, 0x200u);
  EXPECT_EQ(pe32.Image->SectionAlignment, 0x20u);
  // NumberOfRvaAndSizes defaults to 16, so every directory slot is read.
  EXPECT_EQ(pe32.Image->DataDirectories.size(), 16u);
  ASSERT_EQ(pe32.Image->Sections.size(), 3u);
  EXPECT_EQ(pe32.Image->Sections[1].Name, ".rdata");
  EXPECT_EQ(pe32.Image->Sections[1].PointerToRawData, 0x220u);
  ASSERT_EQ(pe32.Image->Relocations.size(), 1u);
  // One HIGHLOW fix-up and the ABSOLUTE entry that pads the block to 4 bytes.
  EXPECT_EQ(pe32.Image->Relocations[0].Entries, (std::vector<std::uint16_t>{0x3220, 0x0000}));

  PeSpec spec = ValidSpec(ImageKind::Dxe);
  spec.ImageBase = 0x1'8000'0000;  // above 4 GiB: the 64-bit ImageBase of PE32+
  const ParseResult pe64 = ParsePeImage(Build(spec));
  ASSERT_TRUE(pe64.Image) << pe64.Error;
  EXPECT_TRUE(pe64.Image->IsPe32Plus());
  EXPECT_EQ(pe64.Image->ImageBase, 0x1'8000'0000u);
  EXPECT_EQ(pe64.Image->Subsystem, IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(pe64.Image->Sections[3].VirtualAddress, 0x4000u);
  EXPECT_EQ(pe64.Image->Sections[3].PointerToRawData, 0x260u);
  // .data starts at 0x3000 with a VirtualSize of 0x10. So 0x3010 is outside it, even though its
  // raw size of 0x20 and the 0x1000 alignment would reach further.
  EXPECT_EQ(pe64.Image->SectionAt(0x3008), &pe64.Image->Sections[2]);
  EXPECT_EQ(pe64.Image->SectionAt(0x3010), nullptr);
}

// In each case exactly one of the two break functions is set. The spec break runs before Build and
// the byte break after it.
struct MalformedCase {
  const char* Name;
  std::function<void(PeSpec&)> BreakSpec;                      // applied before building, or
  std::function<void(std::vector<std::uint8_t>&)> BreakBytes;  // applied to the bytes
  const char* ErrorPart;
};

const MalformedCase MalformedCases[] = {
    {"shorter than a DOS header", nullptr, [](auto& b) { b.resize(0x30); }, "DOS header"},
    {"no MZ", nullptr, [](auto& b) { b[0] = 'Z'; }, "e_magic"},
    {"e_lfanew past the end", nullptr, [](auto& b) { Put32(b, LfanewAt, 0xFFFFFFF0); },
     "e_lfanew 0xFFFFFFF0"},
    {"no PE signature", nullptr, [](auto& b) { b[PeAt + 1] = 'X'; }, "Signature"},
    {"unknown optional-header magic", nullptr, [](auto& b) { Put16(b, OptionalAt, 0x107); },
     "Magic: 0x107"},
    {"optional header too small for its magic", nullptr, [](auto& b) { Put16(b, CoffAt + 16, 64); },
     "SizeOfOptionalHeader"},
    {"seventeen data directories", [](PeSpec& s) { s.NumberOfRvaAndSizes = 17; }, nullptr,
     "NumberOfRvaAndSizes"},
    {"section table past the end", nullptr, [](auto& b) { Put16(b, CoffAt + 2, 200); },
     "NumberOfSections"},
    {"raw data past the end", nullptr, [](auto& b) { b.resize(0x230); },
     "section .rdata: raw data at 0x220 size 0x20 runs past the end"},
    {"section beyond SizeOfImage", [](PeSpec& s) { s.SizeOfImage = 0x230; }, nullptr,
     "exceeds SizeOfImage 0x230"},
    {"overlapping sections", [](PeSpec& s) { FindSection(s, ".rdata")->VirtualAddress = 0x208; },
     nullptr, "section .rdata: address 0x208 overlaps"},
    {"relocation block of size 0, which would never end",
     [](PeSpec& s) { Put32(FindSection(s, ".reloc")->Data, 4, 0); }, nullptr, "SizeOfBlock 0x0"},
    {"relocation block longer than the directory",
     [](PeSpec& s) { Put32(FindSection(s, ".reloc")->Data, 4, 0x100); }, nullptr,
     "SizeOfBlock 0x100"},
    {"relocation directory outside the raw data",
     [](PeSpec& s) {
       // A 0x40-byte directory at 0x250 runs to 0x290, beyond the .reloc raw data, which ends at
       // 0x260.
       s.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0x250, 0x40};
     },
     nullptr, "DataDirectory[BASERELOC]"},
    {"import table without a terminator",
     [](PeSpec& s) {
       SectionSpec* rdata = FindSection(s, ".rdata");
       // Filling with 0xAA means no all-zero descriptor appears inside the 20 bytes the directory
       // declares.
       rdata->Data.assign(0x20, 0xAA);
       s.Directories[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x220, 20};
     },
     nullptr, "terminating descriptor"},
};

TEST(PeImage, MalformedImagesAreRefusedWithTheFieldNamed) {
  for (const MalformedCase& c : MalformedCases) {
    PeSpec spec = ValidSpec(ImageKind::Pei);
    if (c.BreakSpec) c.BreakSpec(spec);
    std::vector<std::uint8_t> bytes = Build(spec);
    if (c.BreakBytes) c.BreakBytes(bytes);
    const ParseResult parsed = ParsePeImage(bytes);
    EXPECT_FALSE(parsed.Image.has_value()) << c.Name;
    EXPECT_NE(parsed.Error.find(c.ErrorPart), std::string::npos) << c.Name << ": " << parsed.Error;
  }
}

// Every prefix of a valid image of either kind is refused with an error: the reader never reads
// past the bytes it was given.
TEST(PeImage, EveryTruncationIsRefusedCleanly) {
  // Lengths run from 0 up to one byte short of the whole image, for both kinds.
  for (ImageKind kind : {ImageKind::Pei, ImageKind::Dxe}) {
    const std::vector<std::uint8_t> whole = Build(ValidSpec(kind));
    for (std::size_t length = 0; length < whole.size(); ++length) {
      const ParseResult parsed = ParsePeImage(std::span<const std::uint8_t>(whole.data(), length));
      EXPECT_FALSE(parsed.Image.has_value()) << "length " << length;
      EXPECT_FALSE(parsed.Error.empty()) << "length " << length;
    }
  }
}

TEST(PeImage, ReadsFilesAndReportsMissingOnes) {
  // The path is absolute and never exists, so the open must fail rather than fall back to an empty
  // image.
  const ParseResult missing = ReadPeImageFile("/nonexistent/image.efi");
  EXPECT_FALSE(missing.Image.has_value());
  EXPECT_NE(missing.Error.find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace formats::pe::test
