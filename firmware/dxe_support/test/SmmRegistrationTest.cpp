/*
 * Drives RegisterSelfInSmm in both roles of a driver image. The boot-time copy locates the SMM
 * base protocol, runs its not-in-SMM entry, builds a full path to its own file and registers that
 * file, so the core loads a second copy into SMRAM. The SMRAM copy takes the SMM system table and
 * the SMM runtime services, then runs its in-SMM entry. The test program either plays an image
 * itself, with LocalInSmm and LocalNotInSmm counting calls, or runs the real test driver through
 * RunDriver and reaches each copy through the protocol it installs. Call sequences from the core's
 * log pin down the order of steps. FailingStepTest injects a failure at each step and checks that
 * its status comes back unchanged with no pool left in use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BoardTestSupport.h"
#include "DxeSupportFixture.h"
#include "Guids.h"
#include "TestDriverProtocol.h"
#include "UefiLoadedImage.h"

namespace {

using host::dxe::CoreOptions;
using Sequence = std::vector<std::string>;

// The entry points this program hands to RegisterSelfInSmm when it plays a driver image.
int InSmmCalls;
int NotInSmmCalls;
// Set per test: FailingStepTest sets it to make the not-in-SMM entry fail, and the fixture
// constructor resets it to EFI_SUCCESS.
EFI_STATUS NotInSmmResult;
constexpr EFI_STATUS InSmmResult = EFI_WARN_UNKNOWN_GLYPH;  // told apart from EFI_SUCCESS

EFI_STATUS EFIAPI LocalInSmm(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ++InSmmCalls;
  return InSmmResult;
}

EFI_STATUS EFIAPI LocalNotInSmm(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ++NotInSmmCalls;
  return NotInSmmResult;
}

// The UEFI signatures take non-const pointers, so names and GUIDs held as constants are cast for
// the call.
CHAR16* Name(const char16_t* name) {
  return const_cast<CHAR16*>(name);
}
EFI_GUID* G(const EFI_GUID& guid) {
  return const_cast<EFI_GUID*>(&guid);
}
// The attributes given to the seeded variable and passed back on SetVariable and
// QueryVariableInfo.
constexpr UINT32 NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

CoreOptions WithoutSmmRuntimeTable() {
  CoreOptions o;
  o.SmmRuntimeTable = false;
  return o;
}

CoreOptions WithoutSmmBase() {
  CoreOptions o;
  o.SmmBase = false;
  return o;
}

class RegisterSelfInSmmTest : public DxeSupportTest {
 protected:
  // The call counters are namespace globals, so they are reset for each test. Every test starts
  // with the three-byte variable 5, 6, 7 that the read tests expect.
  explicit RegisterSelfInSmmTest(CoreOptions options = {}) : DxeSupportTest(options) {
    InSmmCalls = NotInSmmCalls = 0;
    NotInSmmResult = EFI_SUCCESS;
    store_.Put(u"DualFBODevData", SetupVariableGuid, NvBsRt, {5, 6, 7});
  }

  // This program as the boot-time copy of the test driver: an image handle that names the
  // driver's file, and globals captured from it.
  EFI_HANDLE PlayBootTimeCopy() {
    // LoadImage gives a handle whose loaded-image protocol names driver_. DriverGlobals are
    // cleared so that RegisterSelfInSmm captures from this handle, and the log is cleared so that
    // CallSequence starts at the call under test.
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(core_.LoadImage(driver_, &image), EFI_SUCCESS) << core_.LastImageError();
    DriverGlobals = {};
    core_.ClearLog();
    return image;
  }

  // The interface of the one driver copy that installed this protocol.
  TestDriverProtocol* Copy(const EFI_GUID& protocol) {
    return static_cast<TestDriverProtocol*>(core_.FindProtocol(protocol));
  }

  EFI_STATUS ReadInSmm(TestDriverProtocol* copy, UINT8 (&data)[8], UINTN* size) {
    EFI_STATUS status = EFI_SUCCESS;
    *size = sizeof data;
    // The read runs inside RunInSmm, so it happens as SMM code would make it.
    core_.RunInSmm([&] {
      status = copy->ReadVariable(Name(u"DualFBODevData"), G(SetupVariableGuid), size, data);
    });
    return status;
  }

  // Made absolute so it compares equal to the File recorded for the image the core loads into
  // SMRAM.
  const std::string driver_ = std::filesystem::absolute(DXE_TEST_DRIVER).string();
};

TEST_F(RegisterSelfInSmmTest, BootTimeCopyLoadsItsOwnFileIntoSmram) {
  EFI_HANDLE image = PlayBootTimeCopy();
  // As the boot-time copy, only the not-in-SMM entry runs; its EFI_SUCCESS is the result.
  EXPECT_EQ(RegisterSelfInSmm(image, core_.SystemTable(), LocalInSmm, LocalNotInSmm), EFI_SUCCESS);
  EXPECT_EQ(NotInSmmCalls, 1);
  EXPECT_EQ(InSmmCalls, 0);
  EXPECT_EQ(core_.CallSequence(),
            (Sequence{"LocateProtocol", "SmmBase.InSmm", "HandleProtocol", "HandleProtocol",
                      "AllocatePool", "SmmBase.Register",
                      // the SMRAM copy's entry point, inside Register
                      "LocateProtocol", "SmmBase.InSmm", "SmmBase.GetSmstLocation",
                      "InstallMultipleProtocolInterfaces",
                      // back in this copy: the full path is freed
                      "FreePool"}));
  // Register was given this image's name on the device, and loaded the same file from it.
  EXPECT_EQ(core_.Log()[5].Arguments, std::filesystem::path(driver_).filename().string());
  // The last image loaded is the SMRAM copy, made from the same file.
  EXPECT_EQ(core_.Images().back().File, driver_);
  EXPECT_TRUE(core_.Images().back().InSmram);
  // FreePool released the full path, so nothing from registration stays in the pool.
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);

  // This copy: registration state, runtime services untouched.
  EXPECT_EQ(DriverGlobals.ImageHandle, image);
  EXPECT_EQ(DriverGlobals.RuntimeServices, core_.RuntimeServices());
  EXPECT_EQ(SmmRegistration.SmmBase, core_.SmmBase());
  // Only the SMRAM copy records an Smst.
  EXPECT_EQ(SmmRegistration.Smst, nullptr);

  // The SMRAM copy: its own globals, SMM runtime services, boot services kept.
  const auto images = core_.Images();
  ASSERT_EQ(images.size(), 2u);
  ASSERT_TRUE(images[1].InSmram);
  TestDriverProtocol* smram = Copy(TestDriverSmmProtocolGuid);
  ASSERT_NE(smram, nullptr);
  // The SMRAM image has its own DriverGlobals object, separate from this program's.
  EXPECT_NE(smram->Globals, &DriverGlobals);
  EXPECT_EQ(smram->Globals->ImageHandle, images[1].Handle);
  EXPECT_EQ(smram->Globals->BootServices, core_.BootServices());
  // The SMRAM copy's runtime services are replaced by the SMM ones, while its boot services stay
  // those of the boot-time table.
  EXPECT_EQ(smram->Globals->RuntimeServices, core_.SmmRuntimeServices());
  EXPECT_EQ(smram->SmmState->Smst, core_.Smst());
  EXPECT_TRUE(core_.SmmViolations().empty());
}

TEST_F(RegisterSelfInSmmTest, BootTimeCopyWithoutNotInSmmEntryGoesStraightToRegister) {
  EFI_HANDLE image = PlayBootTimeCopy();
  // With no not-in-SMM entry, the boot-time copy still registers, and Register succeeds.
  EXPECT_EQ(RegisterSelfInSmm(image, core_.SystemTable(), LocalInSmm, nullptr), EFI_SUCCESS);
  EXPECT_EQ(InSmmCalls, 0);
  EXPECT_EQ(core_.CountCalls("SmmBase.Register"), 1u);
  EXPECT_EQ(core_.CallsOf("SmmBase.Register")[0].Status, EFI_SUCCESS);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

TEST_F(RegisterSelfInSmmTest, SmramCopyTakesTheSmmRuntimeServicesAndRunsInSmmEntry) {
  EFI_STATUS status = EFI_SUCCESS;
  core_.RunSmmEntry([&] {
    status = RegisterSelfInSmm(&imageStandIn_, core_.SystemTable(), LocalInSmm, LocalNotInSmm);
  });
  // The status is whatever the in-SMM entry returned; InSmmResult differs from EFI_SUCCESS, so
  // this shows it was passed through.
  EXPECT_EQ(status, InSmmResult);
  EXPECT_EQ(InSmmCalls, 1);
  EXPECT_EQ(NotInSmmCalls, 0);
  EXPECT_EQ(DriverGlobals.RuntimeServices, core_.SmmRuntimeServices());
  EXPECT_EQ(DriverGlobals.BootServices, core_.BootServices());
  EXPECT_EQ(SmmRegistration.Smst, core_.Smst());
  // The SMRAM copy never registers a further copy.
  EXPECT_EQ(core_.CountCalls("SmmBase.Register"), 0u);
}

TEST_F(RegisterSelfInSmmTest, DriverImageServesVariablesFromSmramThroughTheSmmTable) {
  // The real driver's entry calls RegisterSelfInSmm, which leaves both copies installed.
  ASSERT_EQ(core_.RunDriver(driver_), EFI_SUCCESS) << core_.LastImageError();
  TestDriverProtocol* smram = Copy(TestDriverSmmProtocolGuid);
  ASSERT_NE(smram, nullptr);
  UINT8 data[8] = {};
  UINTN size = 0;
  EXPECT_EQ(ReadInSmm(smram, data, &size), EFI_SUCCESS);
  // Size comes back as the 3 bytes seeded, and the last byte read is 7.
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[2], 7);
  // The read went through the SMM runtime table.
  EXPECT_EQ(core_.Log().back().Service, "SmmRuntime.GetVariable");

  UINT8 update[2] = {9, 9};
  EFI_STATUS written = EFI_SUCCESS;
  core_.RunInSmm([&] {
    written = smram->WriteVariable(Name(u"DualFBODevData"), G(SetupVariableGuid), 2, update);
  });
  EXPECT_EQ(written, EFI_SUCCESS);
  // The two-byte write replaces the whole value.
  EXPECT_EQ(store_.Find(u"DualFBODevData", SetupVariableGuid)->Data, (std::vector<UINT8>{9, 9}));
  EXPECT_TRUE(core_.SmmViolations().empty());
}

class NoSmmRuntimeTableTest : public RegisterSelfInSmmTest {
 protected:
  NoSmmRuntimeTableTest() : RegisterSelfInSmmTest(WithoutSmmRuntimeTable()) {}
};

TEST_F(NoSmmRuntimeTableTest, SmramCopyKeepsNoBootTimeRuntimeServices) {
  EFI_STATUS status = EFI_SUCCESS;
  core_.RunSmmEntry([&] {
    status = RegisterSelfInSmm(&imageStandIn_, core_.SystemTable(), LocalInSmm, LocalNotInSmm);
  });
  EXPECT_EQ(status, InSmmResult);
  EXPECT_NE(DriverGlobals.RuntimeServices, core_.RuntimeServices());
  // Without an SMM runtime table, the SMRAM copy gets SmmUnavailableRuntimeServices rather than
  // keeping the boot-time table.
  EXPECT_EQ(DriverGlobals.RuntimeServices, SmmUnavailableRuntimeServices());

  // Every variable service the driver reaches through it fails cleanly.
  EFI_RUNTIME_SERVICES* rt = DriverGlobals.RuntimeServices;
  UINT8 data[8];
  UINTN size = sizeof data;
  UINTN nameSize = sizeof data;
  CHAR16 name[4] = {};
  EFI_GUID guid{};
  core_.RunInSmm([&] {
    EXPECT_EQ(rt->GetVariable(Name(u"DualFBODevData"), G(SetupVariableGuid), nullptr, &size, data),
              EFI_UNSUPPORTED);
    EXPECT_EQ(rt->SetVariable(Name(u"DualFBODevData"), G(SetupVariableGuid), NvBsRt, 1, data),
              EFI_UNSUPPORTED);
    EXPECT_EQ(rt->GetNextVariableName(&nameSize, name, &guid), EFI_UNSUPPORTED);
    // And so does every other service of the table: none is missing.
    EFI_TIME time{};
    BOOLEAN enabled = FALSE, pending = FALSE;
    UINT32 high = 0;
    UINT64 a = 0, b = 0, c = 0;
    VOID* pointer = nullptr;
    EFI_RESET_TYPE resetType = EfiResetCold;
    EXPECT_EQ(rt->GetTime(&time, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->SetTime(&time), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->GetWakeupTime(&enabled, &pending, &time), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->SetWakeupTime(FALSE, &time), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->SetVirtualAddressMap(0, 0, 0, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->UpdateCapsule(nullptr, 0, 0), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->QueryCapsuleCapabilities(nullptr, 0, &a, &resetType), EFI_UNSUPPORTED);
    EXPECT_EQ(rt->QueryVariableInfo(NvBsRt, &a, &b, &c), EFI_UNSUPPORTED);
  });
  // The failed SetVariable left the stored value as seeded.
  EXPECT_EQ(store_.Find(u"DualFBODevData", SetupVariableGuid)->Data, (std::vector<UINT8>{5, 6, 7}));
  EXPECT_TRUE(core_.SmmViolations().empty());
}

TEST_F(NoSmmRuntimeTableTest, DriverImageVariableCallsFailInSmramAndNeverLeaveIt) {
  ASSERT_EQ(core_.RunDriver(driver_), EFI_SUCCESS) << core_.LastImageError();
  TestDriverProtocol* smram = Copy(TestDriverSmmProtocolGuid);
  TestDriverProtocol* boot = Copy(TestDriverBootProtocolGuid);
  ASSERT_NE(smram, nullptr);
  ASSERT_NE(boot, nullptr);
  UINT8 data[8] = {};
  UINTN size = 0;
  EXPECT_EQ(ReadInSmm(smram, data, &size), EFI_UNSUPPORTED);
  EXPECT_TRUE(core_.SmmViolations().empty());  // nothing reached the poisoned table
  // No boot-time GetVariable was made on behalf of the SMRAM copy.
  EXPECT_EQ(core_.CountCalls("GetVariable"), 0u);

  // The boot-time copy still reads through the boot-time table.
  size = sizeof data;
  EXPECT_EQ(boot->ReadVariable(Name(u"DualFBODevData"), G(SetupVariableGuid), &size, data),
            EFI_SUCCESS);
}

// A reset request must not come back to SMM code that expects none: with no SMM-side runtime
// services the processor stops.
class UnavailableResetTest : public host::board::testing::BoardTest {};

// RunPhase reports how the phase ended; DeadLoop together with returned staying false shows that
// ResetSystem stopped the processor instead of returning.
TEST_F(UnavailableResetTest, ResetSystemDoesNotReturn) {
  bool returned = false;
  const host::board::PhaseEnd end = host::board::testing::RunPhase([&] {
    SmmUnavailableRuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_EQ(end, host::board::PhaseEnd::DeadLoop);
}

class NoSmmBaseTest : public RegisterSelfInSmmTest {
 protected:
  NoSmmBaseTest() : RegisterSelfInSmmTest(WithoutSmmBase()) {}
};

TEST_F(NoSmmBaseTest, DriverFailsWithTheLocateErrorAndRegistersNothing) {
  EFI_HANDLE image = PlayBootTimeCopy();
  // LocateProtocol's EFI_NOT_FOUND comes back unchanged, before the not-in-SMM entry can run.
  EXPECT_EQ(RegisterSelfInSmm(image, core_.SystemTable(), LocalInSmm, LocalNotInSmm),
            EFI_NOT_FOUND);
  EXPECT_EQ(NotInSmmCalls, 0);
  EXPECT_EQ(core_.CallSequence(), (Sequence{"LocateProtocol"}));

  // The driver image itself: its entry point fails the same way.
  EXPECT_EQ(core_.RunDriver(driver_), EFI_NOT_FOUND);
  EXPECT_EQ(core_.FindProtocol(TestDriverBootProtocolGuid), nullptr);
  // The two boot-time loads come from PlayBootTimeCopy and RunDriver.
  EXPECT_EQ(core_.Images().size(), 2u);  // the two boot-time loads, no SMRAM copy
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

TEST_F(RegisterSelfInSmmTest, FullPathThatCannotBeBuiltIsNeitherRegisteredNorFreed) {
  // A loaded image whose file path does not reach an end node.
  const UINT8 badFilePath[] = {0x04, 0x04, 0x00, 0x00};
  EFI_HANDLE real = PlayBootTimeCopy();
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(
      core_.FindProtocolOn(real, EFI_LOADED_IMAGE_PROTOCOL_GUID));
  // A copy of the real loaded image with only FilePath replaced, installed on a new handle so that
  // the real image stays intact for the second half.
  EFI_LOADED_IMAGE_PROTOCOL broken = *loaded;
  broken.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(badFilePath));
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(core_.InstallProtocol(&image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &broken), EFI_SUCCESS);
  core_.ClearLog();

  EXPECT_EQ(RegisterSelfInSmm(image, core_.SystemTable(), LocalInSmm, LocalNotInSmm),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.CountCalls("SmmBase.Register"), 0u);
  // Nothing was built, so nothing is freed.
  EXPECT_EQ(core_.CountCalls("FreePool"), 0u);

  // The same when the pool is exhausted.
  core_.ClearLog();
  // Now the real image, with the next AllocatePool failing.
  core_.FailService("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(RegisterSelfInSmm(real, core_.SystemTable(), LocalInSmm, LocalNotInSmm),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.CountCalls("SmmBase.Register"), 0u);
  EXPECT_EQ(core_.CountCalls("FreePool"), 0u);
  // No FreePool was made on a pointer the pool did not hand out.
  EXPECT_EQ(core_.BadFrees(), 0u);
}

// ---- A failing step ends the registration with its status ----

struct FailingStep {
  const char* Name;
  const char* Service;  // nullptr: NotInSmmEntry fails
  // Which call of Service fails, counting from 1: the DevicePath case fails the second
  // HandleProtocol. Unused when Service is nullptr.
  unsigned Occurrence;
  // Run the call inside RunSmmEntry, taking the SMRAM path.
  bool InSmm;
  Sequence Expected;  // every call made
};

class FailingStepTest : public RegisterSelfInSmmTest,
                        public ::testing::WithParamInterface<FailingStep> {};

TEST_P(FailingStepTest, StatusComesBackUnchangedAndNothingFollows) {
  const FailingStep& step = GetParam();
  // One status is injected at every step, so the result must equal it exactly.
  constexpr EFI_STATUS Injected = EFI_DEVICE_ERROR;
  EFI_HANDLE image = PlayBootTimeCopy();
  if (step.Service != nullptr)
    core_.FailService(step.Service, Injected, step.Occurrence);
  else
    NotInSmmResult = Injected;

  EFI_STATUS status = EFI_SUCCESS;
  auto run = [&] {
    status = RegisterSelfInSmm(image, core_.SystemTable(), LocalInSmm, LocalNotInSmm);
  };
  if (step.InSmm)
    core_.RunSmmEntry(run);
  else
    run();
  EXPECT_EQ(status, Injected);
  // The log ends at the failing call: no later step runs.
  EXPECT_EQ(core_.CallSequence(), step.Expected);
  // Every failing step comes before the in-SMM entry would run.
  EXPECT_EQ(InSmmCalls, 0);
  // Even a failure after AllocatePool leaves no block in use, because the Register case still
  // frees the full path.
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

// Each case's Name becomes the suffix of its test name; only GetSmstLocation runs in SMM.
INSTANTIATE_TEST_SUITE_P(
    RegisterSelfInSmm, FailingStepTest,
    ::testing::Values(
        FailingStep{"Locate", "LocateProtocol", 1, false, {"LocateProtocol"}},
        FailingStep{"InSmm", "SmmBase.InSmm", 1, false, {"LocateProtocol", "SmmBase.InSmm"}},
        FailingStep{"NotInSmmEntry", nullptr, 0, false, {"LocateProtocol", "SmmBase.InSmm"}},
        FailingStep{"LoadedImage",
                    "HandleProtocol",
                    1,
                    false,
                    {"LocateProtocol", "SmmBase.InSmm", "HandleProtocol"}},
        FailingStep{"DevicePath",
                    "HandleProtocol",
                    2,
                    false,
                    {"LocateProtocol", "SmmBase.InSmm", "HandleProtocol", "HandleProtocol"}},
        // The full path is freed even when Register fails.
        FailingStep{"Register",
                    "SmmBase.Register",
                    1,
                    false,
                    {"LocateProtocol", "SmmBase.InSmm", "HandleProtocol", "HandleProtocol",
                     "AllocatePool", "SmmBase.Register", "FreePool"}},
        FailingStep{"GetSmstLocation",
                    "SmmBase.GetSmstLocation",
                    1,
                    true,
                    {"LocateProtocol", "SmmBase.InSmm", "SmmBase.GetSmstLocation"}}),
    [](const ::testing::TestParamInfo<FailingStep>& info) { return info.param.Name; });

}  // namespace
