/*
 * Tests for RebaseImage. They check the values written at each fix-up and the new ImageBase, and
 * that no other byte changes. They also check that rebases chain and can be undone exactly, that
 * DIR64 sums carry into the upper 32 bits, and that images that cannot be rebased are refused with
 * empty output.
 */
#include <gtest/gtest.h>

#include "PeBuilder.h"
#include "Rebase.h"

namespace formats::pe::test {
namespace {

// Reads width bytes at offset at as a little-endian unsigned value.
std::uint64_t Read(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b[at + i]) << (8 * i);
  return v;
}

// Rebasing changes the fix-up targets by the difference of the bases and ImageBase, and no
// other byte; a second rebase starts from the base the first one left.
TEST(Rebase, AddsTheBaseDifferenceAtEveryFixUpAndNowhereElse) {
  PeSpec spec = ValidSpec(ImageKind::Pei);
  // .rdata holds two 32-bit little-endian addresses: 0x230 at 0x220 and 0x210 at 0x224.
  FindSection(spec, ".rdata")->Data = {0x30, 0x02, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00};
  // A HIGHLOW fix-up at 0x220, ABSOLUTE padding, and a HIGHLOW at 0x224.
  SectionSpec& reloc = *FindSection(spec, ".reloc");
  reloc.Data = RelocBlock(0, {0x3220, 0x0000, 0x3224, 0x0000});
  reloc.VirtualSize = std::uint32_t(reloc.Data.size());
  spec.Directories[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = reloc.VirtualSize;
  const std::vector<std::uint8_t> original = Build(spec);

  // The base moves from 0 to 0xFFFE0080, so that is the delta. 0x230 becomes 0xFFFE02B0 and 0x210
  // becomes 0xFFFE0290.
  const RebaseResult high = RebaseImage(original, 0xFFFE0080);
  ASSERT_TRUE(high.Ok()) << high.Error;
  EXPECT_EQ(high.FixUps, 2u);
  EXPECT_EQ(Read(high.Bytes, 0x220, 4), 0xFFFE02B0u);
  EXPECT_EQ(Read(high.Bytes, 0x224, 4), 0xFFFE0290u);
  EXPECT_EQ(Read(high.Bytes, OptionalAt + 28, 4), 0xFFFE0080u);
  for (std::size_t i = 0; i < original.size(); ++i) {
    // Only the two 4-byte targets at 0x220..0x227 and the 4-byte PE32 ImageBase may differ.
    const bool patched = (i >= 0x220 && i < 0x228) || (i >= OptionalAt + 28 && i < OptionalAt + 32);
    if (!patched) {
      EXPECT_EQ(high.Bytes[i], original[i]) << "byte " << i;
    }
  }

  // The delta is taken from the current ImageBase: 0xFFFE02B0 - 0xFFFE0080 + 0x100000 = 0x100230.
  const RebaseResult low = RebaseImage(high.Bytes, 0x00100000);
  ASSERT_TRUE(low.Ok()) << low.Error;
  EXPECT_EQ(Read(low.Bytes, 0x220, 4), 0x00100230u);
  // Rebasing back to base 0 must restore the original image byte for byte.
  EXPECT_EQ(RebaseImage(low.Bytes, 0).Bytes, original);
}

TEST(Rebase, Dir64FixUpsCarryIntoTheHighHalf) {
  PeSpec spec = ValidSpec(ImageKind::Dxe);
  // .rdata holds 0x2010 as a 64-bit value, at the DXE DIR64 fix-up target (file offset 0x220).
  FindSection(spec, ".rdata")->Data = {0x10, 0x20, 0, 0, 0, 0, 0, 0};
  // 0x2010 + 0x1FFFFF000 = 0x200001010, which carries past bit 32 into the upper half.
  const RebaseResult r = RebaseImage(Build(spec), 0x1FFFFF000ull);
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(Read(r.Bytes, 0x220, 8), 0x200001010ull);
  EXPECT_EQ(Read(r.Bytes, OptionalAt + 24, 8), 0x1FFFFF000ull);
}

TEST(Rebase, RefusesWhatCannotBeRebasedNamingTheCause) {
  struct Case {
    const char* Name;
    std::uint16_t Entry;  // in the page at RVA 0
    std::uint16_t Characteristics;
    std::uint64_t Base;
    const char* Expect;
  };
  // The 0x4220 entry is type 4 (HIGHADJ). The 0x323E entry writes 4 bytes ending at 0x242, past
  // the .rdata raw data, which ends at 0x240. A base of 0xFFFFFF00 plus the 0x260 image size goes
  // past 4 GiB.
  const Case cases[] = {
      {"HIGHADJ fix-up", 0x4220, IMAGE_FILE_EXECUTABLE_IMAGE, 0x1000, "is neither HIGHLOW"},
      {"fix-up in the zero-filled tail", 0x323E, IMAGE_FILE_EXECUTABLE_IMAGE, 0x1000,
       "RVA 0x23E is not within the raw data"},
      {"past 4 GiB", 0x3220, IMAGE_FILE_EXECUTABLE_IMAGE, 0xFFFFFF00, "does not end below 4 GiB"},
      {"relocations stripped", 0x3220, IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_RELOCS_STRIPPED,
       0x1000, "relocations stripped"},
  };
  for (const Case& c : cases) {
    PeSpec spec = ValidSpec(ImageKind::Pei);
    spec.Characteristics = c.Characteristics;
    FindSection(spec, ".reloc")->Data = RelocBlock(0, {c.Entry});
    const RebaseResult r = RebaseImage(Build(spec), c.Base);
    EXPECT_FALSE(r.Ok()) << c.Name;
    EXPECT_NE(r.Error.find(c.Expect), std::string::npos) << c.Name << ": " << r.Error;
    // A refused rebase returns no bytes at all, not a partly patched image.
    EXPECT_TRUE(r.Bytes.empty()) << c.Name;
  }
}

}  // namespace
}  // namespace formats::pe::test
