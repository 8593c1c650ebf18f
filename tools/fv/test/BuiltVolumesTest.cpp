// The volumes and images the build made: rebasing a PEI image gives exactly what the linker
// makes at that base, and each volume holds every module of its kind once, as the module table
// says, with the images rebased to where they lie.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "FfsFormat.h"
#include "FirmwareFiles.h"
#include "FvReader.h"
#include "Rebase.h"

namespace formats::fv {
namespace {

// A missing file records a failure but goes on with an empty vector, which the size assertions
// then catch.
std::vector<std::uint8_t> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ImagePath(const std::string& module) {
  return std::string(IMAGE_DIR) + "/" + module + ".efi";
}

// For each PEI module, rebasing the build's image must give, byte for byte, the linker's image at
// each reference base. That image is read from "<Name>@<BASE>.efi", with the base in uppercase hex
// and no 0x. More than one fix-up shows that relocations were applied.
TEST(BuiltVolumes, RebasedPeiImagesEqualTheLinkersAtTwoBases) {
  const std::uint64_t bases[] = {REFERENCE_BASE_1, REFERENCE_BASE_2};
  for (const FirmwareFile& module : FirmwareFiles()) {
    if (module.Volume != VolumeKind::Pei) continue;
    const std::vector<std::uint8_t> image = Load(ImagePath(module.Name));
    for (const std::uint64_t base : bases) {
      char suffix[32];
      std::snprintf(suffix, sizeof(suffix), "@%llX.efi", static_cast<unsigned long long>(base));
      const std::vector<std::uint8_t> linked =
          Load(std::string(REFERENCE_DIR) + "/" + module.Name + suffix);
      const formats::pe::RebaseResult rebased = formats::pe::RebaseImage(image, base);
      ASSERT_TRUE(rebased.Ok()) << module.Name << ": " << rebased.Error;
      EXPECT_GT(rebased.FixUps, 1u) << module.Name;
      ASSERT_EQ(rebased.Bytes.size(), linked.size()) << module.Name;
      std::size_t differing = 0;
      // Counts every differing byte rather than stopping at the first, so the message shows how
      // large a mismatch is.
      for (std::size_t i = 0; i < linked.size(); ++i) differing += rebased.Bytes[i] != linked[i];
      EXPECT_EQ(differing, 0u) << module.Name << " at " << std::hex << base;
    }
  }
}

TEST(BuiltVolumes, EachVolumeHoldsItsModulesAsTheTableSays) {
  struct Volume {
    VolumeKind Kind;
    const char* Path;
    std::uint64_t Base;
  };
  const Volume volumes[] = {{VolumeKind::Pei, PEI_VOLUME, PEI_VOLUME_BASE},
                            {VolumeKind::Dxe, DXE_VOLUME, DXE_VOLUME_BASE}};
  std::size_t found = 0;
  for (const Volume& volume : volumes) {
    const std::vector<std::uint8_t> bytes = Load(volume.Path);
    const ReadResult read = ReadVolume(bytes, volume.Base);
    ASSERT_TRUE(read.Volume) << volume.Path << ": " << read.Error;
    std::map<std::string, const FileInfo*> byName;
    for (const FileInfo& f : read.Volume->Files) {
      // Pad files are not modules and are skipped.
      if (f.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
      const FirmwareFile* module = FindFirmwareFile(f.UiName);
      ASSERT_NE(module, nullptr) << f.UiName;
      // emplace fails on a second file with the same UI name.
      EXPECT_TRUE(byName.emplace(f.UiName, &f).second) << f.UiName << " twice";
      EXPECT_EQ(module->Volume, volume.Kind) << f.UiName;
      EXPECT_TRUE(f.Name == module->FileGuid) << f.UiName;
      EXPECT_EQ(f.Type, module->FileType) << f.UiName;
      // The expected depex text is the table's depex, encoded and then decoded for the volume's
      // phase.
      const DecodedDepex depex =
          DecodeDepex(EncodeDepex(module->Depex),
                      volume.Kind == VolumeKind::Pei ? DepexPhase::Pei : DepexPhase::Dxe);
      EXPECT_EQ(f.Depex, depex.Text) << f.UiName;

      const std::vector<std::uint8_t> image = Load(ImagePath(f.UiName));
      std::vector<std::uint8_t> expected = image;
      // A PEI image must sit rebased to its flash address, which is the volume base plus the
      // image's offset; a DXE image must be the unchanged module image.
      if (volume.Kind == VolumeKind::Pei) {
        expected = formats::pe::RebaseImage(image, volume.Base + f.ImageOffset).Bytes;
      }
      ASSERT_EQ(f.ImageSize, expected.size()) << f.UiName;
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + f.ImageOffset))
          << f.UiName << ": the image in the volume is not the (rebased) module image";
    }
    found += byName.size();
  }
  // Each volume checks that its files are table modules of its own kind with no duplicates, so a
  // sum equal to the table size means every module is in exactly one volume.
  EXPECT_EQ(found, FirmwareFiles().size());
}

}  // namespace
}  // namespace formats::fv
