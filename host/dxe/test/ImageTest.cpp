#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Backend.h"
#include "Board.h"
#include "DxeCore.h"
#include "Guids.h"
#include "TestDriverProtocol.h"

namespace host::dxe {
namespace {

EFI_GUID* G(const EFI_GUID& guid) {
  return const_cast<EFI_GUID*>(&guid);
}

class ImageTest : public ::testing::Test {
 protected:
  TestDriverProtocol* BootCopy(EFI_HANDLE image) {
    return static_cast<TestDriverProtocol*>(
        core_.FindProtocolOn(image, TestDriverBootProtocolGuid));
  }

  host::nvram::VariableStore store_;
  DxeCore core_{store_};
  const std::string driver_ = std::filesystem::absolute(DXE_TEST_DRIVER).string();
};

TEST_F(ImageTest, EveryLoadOfOneFileIsACopyWithItsOwnGlobals) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(core_.RunDriver(driver_, &first), EFI_SUCCESS) << core_.LastImageError();
  ASSERT_EQ(core_.RunDriver(driver_, &second), EFI_SUCCESS) << core_.LastImageError();
  TestDriverProtocol* a = BootCopy(first);
  TestDriverProtocol* b = BootCopy(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  EXPECT_NE(a->Globals, b->Globals);
  EXPECT_EQ(a->Globals->ImageHandle, first);
  EXPECT_EQ(b->Globals->ImageHandle, second);
  EXPECT_EQ(a->Bump(), 1u);
  EXPECT_EQ(a->Bump(), 2u);
  EXPECT_EQ(b->Bump(), 1u);

  // Each boot-time copy registered an SMRAM copy of its own: four images, four sets.
  const auto images = core_.Images();
  ASSERT_EQ(images.size(), 4u);
  int smram = 0;
  for (const ImageInfo& image : images) {
    EXPECT_EQ(image.File, driver_);
    EXPECT_EQ(image.EntryStatus, EFI_SUCCESS);
    smram += image.InSmram;
  }
  EXPECT_EQ(smram, 2);
  const auto smmHandles = core_.HandlesWith(TestDriverSmmProtocolGuid);
  ASSERT_EQ(smmHandles.size(), 2u);
  auto* s = static_cast<TestDriverProtocol*>(
      core_.FindProtocolOn(smmHandles[0], TestDriverSmmProtocolGuid));
  EXPECT_NE(s->Globals, a->Globals);
  EXPECT_NE(s->Globals, b->Globals);
  EXPECT_EQ(s->Bump(), 1u);
}

// A core that comes after another (the next boot) loads the same file with its globals in
// their initial state again, whatever the earlier core's copies did to theirs.
// (No fixture core here: one core exists at a time.)
TEST(ImageReuseTest, ALaterCoreLoadsTheFileWithFreshGlobals) {
  const std::string driver = std::filesystem::absolute(DXE_TEST_DRIVER).string();
  std::vector<const void*> earlier;
  for (int boot = 0; boot < 3; ++boot) {
    host::nvram::VariableStore store;
    DxeCore core{store};
    EFI_HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(core.RunDriver(driver, &first), EFI_SUCCESS) << core.LastImageError();
    ASSERT_EQ(core.RunDriver(driver, &second), EFI_SUCCESS) << core.LastImageError();
    for (EFI_HANDLE image : {first, second}) {
      auto* copy =
          static_cast<TestDriverProtocol*>(core.FindProtocolOn(image, TestDriverBootProtocolGuid));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->Globals->ImageHandle, image);
      EXPECT_EQ(copy->Bump(), 1u) << "boot " << boot;
      EXPECT_EQ(copy->Bump(), 2u);
      earlier.push_back(copy->Globals);
    }
    EXPECT_NE(earlier[earlier.size() - 1], earlier[earlier.size() - 2]);
  }
}

// A file replaced on disk between loads is loaded as it now stands, not as it was.
TEST(ImageReuseTest, AFileReplacedOnDiskIsLoadedAnew) {
  const std::string driver = std::filesystem::absolute(DXE_TEST_DRIVER).string();
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("dxe-replaced-" + std::to_string(getpid()) + ".so"))
                               .string();
  std::filesystem::copy_file(driver, file, std::filesystem::copy_options::overwrite_existing);
  {
    host::nvram::VariableStore store;
    DxeCore core{store};
    ASSERT_EQ(core.RunDriver(file), EFI_SUCCESS) << core.LastImageError();
  }
  std::ofstream(file, std::ios::trunc) << "no longer an image";
  {
    host::nvram::VariableStore store;
    DxeCore core{store};
    EXPECT_EQ(core.RunDriver(file), EFI_LOAD_ERROR);
  }
  std::filesystem::remove(file);
}

TEST_F(ImageTest, ImageHardwareAccessesReachTheExecutablesBoard) {
  host::board::Board board;
  host::board::AttachBoard(&board);
  board.SetCmos(0x40, 0x5C);
  ASSERT_EQ(core_.RunDriver(driver_), EFI_SUCCESS) << core_.LastImageError();
  auto* copy = static_cast<TestDriverProtocol*>(core_.FindProtocol(TestDriverBootProtocolGuid));
  ASSERT_NE(copy, nullptr);
  board.GetTrace().Clear();
  board.IoWrite(0x70, 1, 0x40);  // CMOS index, from the host side
  EXPECT_EQ(copy->ReadPort8(0x71), 0x5C);
  ASSERT_EQ(board.GetTrace().Records().size(), 2u);
  EXPECT_EQ(board.GetTrace().Records()[1].kind, host::board::AccessKind::IoRead);
  EXPECT_EQ(board.GetTrace().Records()[1].address, 0x71u);
  host::board::AttachBoard(nullptr);
}

TEST_F(ImageTest, ImageHandleNamesTheFileItWasLoadedFrom) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(core_.LoadImage(driver_, &image), EFI_SUCCESS) << core_.LastImageError();
  EFI_BOOT_SERVICES* bs = core_.BootServices();
  VOID* interface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, G(EFI_LOADED_IMAGE_PROTOCOL_GUID), &interface), EFI_SUCCESS);
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
  EXPECT_EQ(loaded->SystemTable, core_.SystemTable());
  EXPECT_NE(loaded->ImageBase, nullptr);
  EXPECT_GT(loaded->ImageSize, 0u);
  ASSERT_EQ(bs->HandleProtocol(loaded->DeviceHandle, G(EFI_DEVICE_PATH_PROTOCOL_GUID), &interface),
            EFI_SUCCESS);

  // The device's path followed by the file's names the file.
  const auto* device = static_cast<const UINT8*>(interface);
  std::vector<UINT8> full(device, device + 20);  // the vendor node, without its end node
  const auto* file = reinterpret_cast<const UINT8*>(loaded->FilePath);
  const UINT16 fileNode = DevicePathNodeLength(*loaded->FilePath);
  full.insert(full.end(), file, file + fileNode + END_DEVICE_PATH_LENGTH);
  // The path names the file by its name on the device alone, wherever the host keeps it.
  const std::string name = std::filesystem::path(driver_).filename().string();
  EXPECT_EQ(DxeCore::FileOfDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(full.data())),
            name);
  // The image handle carries that whole path too, as its loaded-image device path.
  ASSERT_EQ(bs->HandleProtocol(image, G(EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID), &interface),
            EFI_SUCCESS);
  const auto* imagePath = static_cast<const UINT8*>(interface);
  EXPECT_EQ(std::vector<UINT8>(imagePath, imagePath + full.size()), full);
  EXPECT_EQ(DxeCore::FileOfDevicePath(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(interface)),
            name);
  EXPECT_EQ(core_.Images()[0].Name, name);
  EXPECT_EQ(core_.Images()[0].File, driver_);
  // Not started: nothing of the driver ran.
  EXPECT_EQ(core_.FindProtocol(TestDriverBootProtocolGuid), nullptr);
  EXPECT_FALSE(core_.Images()[0].Started);
}

TEST_F(ImageTest, FilesThatAreNotImagesFailToLoad) {
  const std::string notAnImage = (std::filesystem::temp_directory_path() /
                                  ("dxe-not-an-image-" + std::to_string(getpid()) + ".so"))
                                     .string();
  std::ofstream(notAnImage) << "not an image";
  for (const std::string& file : {std::string("/nonexistent/driver.so"), notAnImage}) {
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(core_.LoadImage(file, &image), EFI_LOAD_ERROR) << file;
    EXPECT_NE(core_.LastImageError().find(file), std::string::npos) << core_.LastImageError();
    EXPECT_EQ(image, nullptr);
  }
  std::filesystem::remove(notAnImage);
  EXPECT_TRUE(core_.Images().empty());
}

TEST_F(ImageTest, SmmRegisterLoadsOnlyHostFilesNamedByAPath) {
  EFI_SMM_BASE_PROTOCOL* smm = core_.SmmBase();
  EFI_HANDLE handle = nullptr;
  UINT8 buffer[16] = {};
  std::vector<UINT8> fileOnly = DxeCore::FilePathFor(driver_);  // no device node
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(fileOnly.data());
  struct Case {
    EFI_DEVICE_PATH_PROTOCOL* Path;
    VOID* Source;
    UINTN Size;
    EFI_HANDLE* Out;
    BOOLEAN Legacy;
    EFI_STATUS Expected;
  };
  const Case cases[] = {
      {path, nullptr, 0, &handle, FALSE, EFI_NOT_FOUND},
      {nullptr, buffer, sizeof buffer, &handle, FALSE, EFI_UNSUPPORTED},
      {path, nullptr, 0, &handle, TRUE, EFI_UNSUPPORTED},
      {nullptr, nullptr, 0, &handle, FALSE, EFI_INVALID_PARAMETER},
      {path, nullptr, 0, nullptr, FALSE, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases)
    EXPECT_EQ(smm->Register(smm, c.Path, c.Source, c.Size, c.Out, c.Legacy), c.Expected);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(core_.Images().empty());
}

// ---- The SMRAM boundary ----

class SmramTest : public ImageTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(core_.RunDriver(driver_), EFI_SUCCESS) << core_.LastImageError();
    smram_ = static_cast<TestDriverProtocol*>(core_.FindProtocol(TestDriverSmmProtocolGuid));
    boot_ = static_cast<TestDriverProtocol*>(core_.FindProtocol(TestDriverBootProtocolGuid));
    ASSERT_NE(smram_, nullptr);
    ASSERT_NE(boot_, nullptr);
    core_.ClearLog();
  }
  TestDriverProtocol* smram_ = nullptr;
  TestDriverProtocol* boot_ = nullptr;
};

// SMRAM is where the SMRAM copy and the SMM core's own tables are; the boot-time copy and the
// boot-time tables are outside it.
TEST_F(SmramTest, SmramHoldsTheSmramCopyAndTheSmmTablesOnly) {
  EXPECT_TRUE(core_.InSmram(smram_, sizeof *smram_));
  EXPECT_TRUE(core_.InSmram(reinterpret_cast<const void*>(smram_->Bump)));
  EXPECT_TRUE(core_.InSmram(core_.Smst(), sizeof(EFI_SMM_SYSTEM_TABLE)));
  EXPECT_TRUE(core_.InSmram(core_.SmmRuntimeServices(), sizeof(EFI_RUNTIME_SERVICES)));
  EXPECT_FALSE(core_.InSmram(boot_));
  EXPECT_FALSE(core_.InSmram(reinterpret_cast<const void*>(boot_->Bump)));
  EXPECT_FALSE(core_.InSmram(core_.BootServices()));
  EXPECT_FALSE(core_.InSmram(core_.RuntimeServices()));
  EXPECT_FALSE(core_.InSmram(core_.SystemTable()));
  // A range that starts inside and runs past the end is not inside.
  const auto ranges = core_.SmramRanges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_FALSE(core_.InSmram(reinterpret_cast<const void*>(ranges[0].Base), ranges[0].Size + 1));
}

// Inside a system management interrupt, SMRAM code that calls a boot service is refused and the
// violation recorded; the same call from the boot-time copy, outside SMM, works. The SMRAM copy's
// entry point (registration) used the boot services without a violation.
TEST_F(SmramTest, BootServicesCalledFromAnSmiAreRefused) {
  EXPECT_TRUE(core_.SmmViolations().empty());
  EFI_STATUS status = EFI_SUCCESS;
  core_.RunInSmm([&] { status = smram_->AllocateAndFree(); });
  EXPECT_EQ(status, EFI_ACCESS_DENIED);
  EXPECT_EQ(core_.SmmViolations(), (std::vector<std::string>{"AllocatePool"}));
  EXPECT_EQ(core_.CountCalls("AllocatePool"), 0u);
  EXPECT_EQ(core_.CountCalls("SMM violation: AllocatePool"), 1u);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);

  EXPECT_EQ(boot_->AllocateAndFree(), EFI_SUCCESS);
  EXPECT_EQ(core_.SmmViolations().size(), 1u);
}

// The SMM-side runtime services are all SMRAM code: none of their entries leads to the
// boot-time table.
TEST_F(SmramTest, SmmRuntimeServicesHoldNoBootTimeEntry) {
  EFI_RUNTIME_SERVICES* smm = core_.SmmRuntimeServices();
  EFI_RUNTIME_SERVICES* boot = core_.RuntimeServices();
  EXPECT_NE(smm->GetTime, boot->GetTime);
  EXPECT_NE(smm->ResetSystem, boot->ResetSystem);
  EXPECT_NE(smm->QueryVariableInfo, boot->QueryVariableInfo);
  core_.RunInSmm([&] {
    EXPECT_EQ(smm->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
    smm->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  });
  EXPECT_EQ(core_.CallSequence(),
            (std::vector<std::string>{"SmmRuntime.GetTime", "SmmRuntime.ResetSystem"}));
  EXPECT_TRUE(core_.SmmViolations().empty());
}

// A configuration table installed from SMM must lie in SMRAM: SMM code that later follows it
// must not land in memory that code outside SMRAM can change.
TEST_F(SmramTest, SmmConfigurationTablesFromOutsideSmramAreRefused) {
  constexpr EFI_GUID kTableGuid = {
      0x5B2E0A41, 0x77C3, 0x4F0D, {0x8E, 0x19, 0x2C, 0x64, 0xA1, 0x3F, 0x90, 0xD7}};
  static UINT8 outside[16];
  EFI_STATUS refused = EFI_SUCCESS, accepted = EFI_ACCESS_DENIED;
  core_.RunInSmm([&] {
    refused = smram_->InstallSmmTable(G(kTableGuid), outside);
    accepted = smram_->InstallSmmTable(G(kTableGuid), smram_);
  });
  EXPECT_EQ(refused, EFI_ACCESS_DENIED);
  EXPECT_EQ(accepted, EFI_SUCCESS);
  EXPECT_EQ(core_.SmmViolations(),
            (std::vector<std::string>{"Smst.SmmInstallConfigurationTable: table outside SMRAM"}));
  ASSERT_EQ(core_.Smst()->NumberOfTableEntries, 2u);
  EXPECT_EQ(core_.Smst()->SmmConfigurationTable[1].VendorTable, smram_);
}

}  // namespace
}  // namespace host::dxe
