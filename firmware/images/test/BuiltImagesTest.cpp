// The cross-built test images, read back: the image rules hold on what the compiler and our
// linker script really produce, and the check rejects a PEIM with a writable table.
#include <gtest/gtest.h>

#include <set>

#include "ImageCheck.h"
#include "PeImage.h"

namespace {

using namespace formats::pe;

PeImage Read(const char* path) {
  ParseResult parsed = ReadPeImageFile(path);
  EXPECT_TRUE(parsed.Image.has_value()) << path << ": " << parsed.Error;
  return parsed.Image.value_or(PeImage{});
}

std::set<std::string> SectionNames(const PeImage& image) {
  std::set<std::string> names;
  for (const SectionHeader& s : image.Sections) names.insert(s.Name);
  return names;
}

std::size_t Fixups(const PeImage& image, std::uint8_t type) {
  std::size_t count = 0;
  for (const RelocationBlock& b : image.Relocations) {
    for (std::uint16_t e : b.Entries) count += (e >> 12) == type;
  }
  return count;
}

TEST(BuiltImages, ProbePeimIsReadOnlyAndExecutesInPlace) {
  const PeImage image = Read(PROBE_PEI_IMAGE);
  for (const Finding& f : CheckImage(image, {ImageKind::Pei})) {
    ADD_FAILURE() << f.Where << ": " << f.Message;
  }
  // Code, constant data (the PPI descriptor and interface, with their addresses) and the
  // relocations that patch those addresses: nothing writable.
  EXPECT_EQ(SectionNames(image), (std::set<std::string>{".text", ".rdata", ".reloc"}));
  EXPECT_EQ(image.SectionAlignment, 0x20u);
  EXPECT_EQ(image.FileAlignment, 0x20u);
  EXPECT_GE(Fixups(image, IMAGE_REL_BASED_HIGHLOW), 3u);  // descriptor GUID and PPI, PPI function
  EXPECT_TRUE(image.ImportedDlls.empty());
}

TEST(BuiltImages, ProbeDxeDriverPassesWithItsWritableData) {
  const PeImage image = Read(PROBE_DXE_IMAGE);
  for (const Finding& f : CheckImage(image, {ImageKind::Dxe})) {
    ADD_FAILURE() << f.Where << ": " << f.Message;
  }
  EXPECT_TRUE(SectionNames(image).contains(".data"));  // the driver's state
  EXPECT_EQ(image.SectionAlignment, 0x1000u);
  EXPECT_EQ(image.FileAlignment, 0x20u);
  EXPECT_GE(Fixups(image, IMAGE_REL_BASED_DIR64), 3u);  // the table of three functions
}

TEST(BuiltImages, WritableTableFailsTheCheckNamingItsSection) {
  const PeImage image = Read(WRITABLE_TABLE_IMAGE);
  const std::vector<Finding> findings = CheckImage(image, {ImageKind::Pei});
  std::set<std::string> where;
  for (const Finding& f : findings) {
    where.insert(f.Where);
    EXPECT_NE(f.Message.find("writable"), std::string::npos) << f.Where << ": " << f.Message;
  }
  EXPECT_EQ(where, (std::set<std::string>{"section .data"}));
}

}  // namespace
