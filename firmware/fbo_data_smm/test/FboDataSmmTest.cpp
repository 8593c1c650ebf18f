// FboDataSmm loaded by the host DXE core: its boot-time copy registers the image into SMRAM,
// the SMRAM copy installs the device-data protocol, and SMM callers read and write the two
// variables through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "DxeCore.h"
#include "FboDevDataSmmProtocol.h"
#include "Guids.h"

namespace {

using host::dxe::CoreOptions;
using host::dxe::DxeCore;
using Bytes = std::vector<UINT8>;
using Sequence = std::vector<std::string>;

// Equal to the attributes SetFboDevData writes with, so a variable seeded with them can be
// rewritten through the driver; SetErrorsComeBackUnchanged seeds one with other attributes to see
// such a rewrite refused.
constexpr UINT32 NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Consecutive byte values from first, wrapping through the UINT8 cast; Pattern(3, 0xFE) gives FE
// FF 00. Distinct patterns per test make it plain which write or read a buffer came from.
Bytes Pattern(size_t size, UINT8 first) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<UINT8>(first + i);
  return bytes;
}

// What one GetFboDevData call handed back.
struct ReadResult {
  // Preset by Get to a value the call must replace.
  EFI_STATUS Status;
  VOID* Data;
  // Preset to 0xDEAD, a size no path of GetFboDevData reports, so a check on it catches an
  // operation that left the cell untouched.
  UINTN Size;
};

// Each test gets a fresh variable store and DXE core, so state from one test never reaches
// another.
class FboDataSmmTest : public ::testing::Test {
 protected:
  // store_ is declared before core_, so it is constructed before the core that is handed it. The
  // subclasses below pass their own options to turn services off.
  explicit FboDataSmmTest(CoreOptions options = {}) : core_(store_, options) {}

  // Runs the driver as the DXE dispatcher does and returns the interface the SMRAM copy
  // installed (nullptr when none).
  FboDevDataSmmProtocol* Load() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void;
    // callers assert on the returned pointer instead. ClearLog drops the loading calls, so later
    // Log() checks see only the operations' own service calls.
    EXPECT_EQ(core_.RunDriver(image_), EFI_SUCCESS) << core_.LastImageError();
    core_.ClearLog();
    return Protocol();
  }

  FboDevDataSmmProtocol* Protocol() const {
    return static_cast<FboDevDataSmmProtocol*>(core_.FindProtocol(FboDevDataSmmProtocolGuid));
  }

  // The protocol's operations, called as SMM code calls them: inside SMM.
  ReadResult Get(FboDevDataSmmProtocol* fbo, UINT32 index) {
    ReadResult r{EFI_SUCCESS, nullptr, 0xDEAD};
    // Run inside SMM because the tests check that every variable-service call made by an operation
    // is marked InSmm.
    core_.RunInSmm([&] { r.Status = fbo->GetFboDevData(index, &r.Data, &r.Size); });
    return r;
  }

  // bytes is taken by value, so data points at a copy that lives until the call returns; the
  // operation receives the address of the pointer and of the size, as its variadic form expects.
  EFI_STATUS Set(FboDevDataSmmProtocol* fbo, UINT32 index, Bytes bytes) {
    VOID* data = bytes.data();
    UINTN size = bytes.size();
    EFI_STATUS status = EFI_SUCCESS;
    core_.RunInSmm([&] { status = fbo->SetFboDevData(index, &data, &size); });
    return status;
  }

  // The bytes behind a pointer that GetFboDevData handed out.
  static Bytes At(VOID* data, size_t size) {
    // Copies size bytes from the handed-out pointer; callers keep size at or below
    // FboDevDataBufferSize so the read stays inside the driver's buffer.
    const auto* p = static_cast<const UINT8*>(data);
    return Bytes(p, p + size);
  }

  // Reads the store directly, bypassing the driver; nullptr when the variable does not exist,
  // which lets tests prove that a write never landed.
  const Bytes* Stored(const char16_t* name) const {
    const host::nvram::Variable* v = store_.Find(name, SetupVariableGuid);
    return v == nullptr ? nullptr : &v->Data;
  }

  host::nvram::VariableStore store_;
  DxeCore core_;
  // Absolute, because the tests compare it with the File the core records for each image.
  const std::string image_ = std::filesystem::absolute(FBO_DATA_SMM_IMAGE).string();
};

// ---- Loading ----

TEST_F(FboDataSmmTest, BootTimeCopyRegistersTheImageAndOnlyTheSmramCopyInstallsTheProtocol) {
  EFI_HANDLE bootHandle = nullptr;
  ASSERT_EQ(core_.RunDriver(image_, &bootHandle), EFI_SUCCESS) << core_.LastImageError();

  // The SMRAM copy's entry point runs nested inside SmmBase.Register, so the protocol is installed
  // before the boot-time copy frees its pool block and returns.
  EXPECT_EQ(core_.CallSequence(),
            (Sequence{"Dispatcher.LoadImage", "Dispatcher.StartImage",
                      // the boot-time copy's entry point
                      "LocateProtocol", "SmmBase.InSmm", "HandleProtocol", "HandleProtocol",
                      "AllocatePool", "SmmBase.Register",
                      // the SMRAM copy's entry point, inside Register
                      "LocateProtocol", "SmmBase.InSmm", "SmmBase.GetSmstLocation",
                      "InstallMultipleProtocolInterfaces",
                      // back in the boot-time copy
                      "FreePool"}));
  // Registration is given the image's file name.
  EXPECT_EQ(core_.CallsOf("SmmBase.Register")[0].Arguments,
            std::filesystem::path(image_).filename().string());
  EXPECT_EQ(core_.Images().back().File, image_);
  EXPECT_TRUE(core_.Images().back().InSmram);
  const auto install = core_.CallsOf("InstallMultipleProtocolInterfaces");
  ASSERT_EQ(install.size(), 1u);
  EXPECT_TRUE(install[0].InSmm);
  // The block from AllocatePool is freed again: no pool left behind by either copy.
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);

  const auto images = core_.Images();
  // Exactly two images: the one the dispatcher loaded and the SMRAM copy.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].Handle, bootHandle);
  EXPECT_FALSE(images[0].InSmram);
  EXPECT_TRUE(images[1].InSmram);
  EXPECT_EQ(images[1].File, image_);
  EXPECT_EQ(images[1].EntryStatus, EFI_SUCCESS);

  // One instance, on the SMRAM copy's handle, and it lives in that copy.
  EXPECT_EQ(core_.HandlesWith(FboDevDataSmmProtocolGuid),
            std::vector<EFI_HANDLE>{images[1].Handle});
  auto* fbo = Protocol();
  ASSERT_NE(fbo, nullptr);
  const auto* base = static_cast<const UINT8*>(images[1].ImageBase);
  const auto* at = reinterpret_cast<const UINT8*>(fbo);
  // The interface lies within the SMRAM copy's image, so the pointer stays valid for SMM callers
  // after the boot-time copy is gone.
  EXPECT_TRUE(at >= base && at + sizeof *fbo <= base + images[1].ImageSize);

  EXPECT_EQ(fbo->Reserved, 0u);
  EXPECT_NE(fbo->GetFboDevData, nullptr);
  EXPECT_NE(fbo->SetFboDevData, nullptr);
  EXPECT_NE(fbo->FboDevDataReserved, nullptr);
  EXPECT_TRUE(core_.SmmViolations().empty());
}

TEST_F(FboDataSmmTest, SmramCopyInstallationFailureIsTheDriversResult) {
  // Installation in the SMRAM copy fails, and that status comes back through the boot-time copy's
  // registration as the driver's result, with its pool block still freed.
  core_.FailService("InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.RunDriver(image_), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Protocol(), nullptr);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

TEST_F(FboDataSmmTest, RegistrationFailureIsTheDriversResult) {
  // With registration refused no SMRAM copy is ever created, so only the loaded image exists.
  core_.FailService("SmmBase.Register", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.RunDriver(image_), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.Images().size(), 1u);
  EXPECT_EQ(Protocol(), nullptr);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

class FboDataSmmWithoutSmmBaseTest : public FboDataSmmTest {
 protected:
  static CoreOptions Options() {
    CoreOptions o;
    o.SmmBase = false;
    return o;
  }
  FboDataSmmWithoutSmmBaseTest() : FboDataSmmTest(Options()) {}
};

TEST_F(FboDataSmmWithoutSmmBaseTest, DriverFailsWithTheLocateErrorAndInstallsNothing) {
  // The first LocateProtocol fails, and the sequence ends there: nothing is allocated and nothing
  // registered.
  EXPECT_EQ(core_.RunDriver(image_), EFI_NOT_FOUND);
  EXPECT_EQ(core_.CallSequence(),
            (Sequence{"Dispatcher.LoadImage", "Dispatcher.StartImage", "LocateProtocol"}));
  EXPECT_EQ(core_.Images().size(), 1u);
  EXPECT_EQ(Protocol(), nullptr);
}

// ---- GetFboDevData ----

TEST_F(FboDataSmmTest, GetReadsEachVariableThroughTheSmmRuntimeServicesIntoOneBuffer) {
  // 40 bytes fit the 128-byte buffer; the 128-byte variable fills it exactly.
  store_.Put(u"DefaultFBODevData", SetupVariableGuid, NvBsRt, Pattern(40, 0x10));
  store_.Put(u"DualFBODevData", SetupVariableGuid, NvBsRt, Pattern(128, 0x80));
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);

  const ReadResult first = Get(fbo, FboDefaultDevDataIndex);
  EXPECT_EQ(first.Status, EFI_SUCCESS);
  // GetFboDevData offers the full 128 bytes and the service shrinks the size cell to the 40 it
  // wrote.
  EXPECT_EQ(first.Size, 40u);
  EXPECT_EQ(At(first.Data, 40), Pattern(40, 0x10));

  // The buffer is the SMRAM copy's own, and the full 128 bytes fit.
  const auto smram = core_.Images()[1];
  const auto* base = static_cast<const UINT8*>(smram.ImageBase);
  const auto* data = static_cast<const UINT8*>(first.Data);
  EXPECT_TRUE(data >= base && data + FboDevDataBufferSize <= base + smram.ImageSize);

  const ReadResult second = Get(fbo, FboDualDevDataIndex);
  EXPECT_EQ(second.Status, EFI_SUCCESS);
  EXPECT_EQ(second.Size, 128u);
  // Both reads hand out the same address, so the second read overwrites the first one's data; a
  // caller must copy the bytes before the next GetFboDevData.
  EXPECT_EQ(second.Data, first.Data);
  EXPECT_EQ(At(second.Data, 128), Pattern(128, 0x80));

  // Load cleared the log, so only the two reads' calls remain.
  const auto calls = core_.Log();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Service, "SmmRuntime.GetVariable");
    EXPECT_TRUE(call.InSmm);
  }
  EXPECT_NE(calls[0].Arguments.find("\"DefaultFBODevData\""), std::string::npos);
  EXPECT_NE(calls[0].Arguments.find("SetupVariableGuid"), std::string::npos);
  EXPECT_NE(calls[1].Arguments.find("\"DualFBODevData\""), std::string::npos);
  EXPECT_TRUE(core_.SmmViolations().empty());
}

TEST_F(FboDataSmmTest, FailedReadsReportTheSizeTheServiceLeftAndKeepTheBuffer) {
  store_.Put(u"DefaultFBODevData", SetupVariableGuid, NvBsRt, Pattern(40, 0x10));
  // 200 bytes exceed the 128-byte buffer, so a read of this variable cannot succeed.
  store_.Put(u"DualFBODevData", SetupVariableGuid, NvBsRt, Pattern(200, 0x00));
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);
  const ReadResult good = Get(fbo, FboDefaultDevDataIndex);
  ASSERT_EQ(good.Status, EFI_SUCCESS);
  // A snapshot of the whole buffer, to show that no failed read below changes any byte of it.
  const Bytes before = At(good.Data, FboDevDataBufferSize);

  struct Case {
    const char* What;
    UINT32 Index;
    EFI_STATUS Injected;  // into the SMM-side GetVariable, or EFI_SUCCESS for none
    EFI_STATUS Status;
    UINTN Size;
  };
  // First case: the service reports 200, the size the variable needs. Second: the injected error
  // leaves the size cell at the 128 that GetFboDevData put there before the call.
  const Case cases[] = {
      {"longer than the buffer", FboDualDevDataIndex, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, 200},
      {"device error", FboDefaultDevDataIndex, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Injected != EFI_SUCCESS) core_.FailService("SmmRuntime.GetVariable", c.Injected, 1);
    const ReadResult r = Get(fbo, c.Index);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Data, good.Data);
    EXPECT_EQ(r.Size, c.Size);
    EXPECT_EQ(At(r.Data, FboDevDataBufferSize), before);
  }

  store_.Remove(u"DualFBODevData", SetupVariableGuid);
  // A deleted variable gives EFI_NOT_FOUND and, like the device error, the 128 preset by
  // GetFboDevData.
  const ReadResult missing = Get(fbo, FboDualDevDataIndex);
  EXPECT_EQ(missing.Status, EFI_NOT_FOUND);
  EXPECT_EQ(missing.Data, good.Data);
  EXPECT_EQ(missing.Size, 128u);
  EXPECT_EQ(At(missing.Data, FboDevDataBufferSize), before);
}

// An index that selects no variable is refused, but the outputs are set as for any read: the
// buffer as it is, and the buffer size.
TEST_F(FboDataSmmTest, GetOfAnotherIndexIsRefusedAndHandsOutTheBufferAsItIs) {
  store_.Put(u"DefaultFBODevData", SetupVariableGuid, NvBsRt, Pattern(40, 0x10));
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);

  // Before any read: zeros.
  const ReadResult fresh = Get(fbo, 2);
  // Index 2 is the first past the two variables.
  EXPECT_EQ(fresh.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh.Size, 128u);
  // The buffer is a zero-initialised global, and no read has filled it yet.
  EXPECT_EQ(At(fresh.Data, FboDevDataBufferSize), Bytes(FboDevDataBufferSize, 0));

  // After a read: its data, with the size cell back at the buffer size.
  ASSERT_EQ(Get(fbo, FboDefaultDevDataIndex).Status, EFI_SUCCESS);
  // 0xFFFFFFFF is refused by the same single comparison against the variable count as 2.
  for (UINT32 index : {2u, 0xFFFFFFFFu}) {
    const ReadResult r = Get(fbo, index);
    EXPECT_EQ(r.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(r.Data, fresh.Data);
    EXPECT_EQ(r.Size, 128u);
    // The 40 bytes of the earlier read are still there.
    EXPECT_EQ(At(r.Data, 40), Pattern(40, 0x10));
  }
  // The one call is the successful read; refused indexes never reach the variable service.
  EXPECT_EQ(core_.CountCalls("SmmRuntime.GetVariable"), 1u);
}

TEST_F(FboDataSmmTest, GetWithoutAPlaceForItsResultsIsRefused) {
  store_.Put(u"DefaultFBODevData", SetupVariableGuid, NvBsRt, Pattern(40, 0x10));
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);
  VOID* data = nullptr;
  UINTN size = 0;
  core_.RunInSmm([&] {
    EXPECT_EQ(fbo->GetFboDevData(0, nullptr, &size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fbo->GetFboDevData(0, &data, nullptr), EFI_INVALID_PARAMETER);
    // Pointers are checked before the index, so even an index that selects no variable fails here
    // without touching the outputs.
    EXPECT_EQ(fbo->GetFboDevData(2, nullptr, nullptr), EFI_INVALID_PARAMETER);
  });
  EXPECT_EQ(data, nullptr);
  // size stays 0: a refused call returns before writing either output.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(core_.CountCalls("SmmRuntime.GetVariable"), 0u);
}

// ---- SetFboDevData ----

TEST_F(FboDataSmmTest, SetWritesTheSelectedVariableNonVolatileThroughTheSmmRuntimeServices) {
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);

  EXPECT_EQ(Set(fbo, FboDefaultDevDataIndex, Pattern(40, 0x20)), EFI_SUCCESS);
  // A 3-byte write shows no size is imposed by the driver on writes, unlike the 128-byte read
  // buffer.
  EXPECT_EQ(Set(fbo, FboDualDevDataIndex, Pattern(3, 0x90)), EFI_SUCCESS);
  for (const auto& [name, bytes] : {std::pair{u"DefaultFBODevData", Pattern(40, 0x20)},
                                    {u"DualFBODevData", Pattern(3, 0x90)}}) {
    const host::nvram::Variable* v = store_.Find(name, SetupVariableGuid);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Attributes, NvBsRt);
    EXPECT_EQ(v->Data, bytes);
  }
  const auto calls = core_.CallsOf("SmmRuntime.SetVariable");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].Arguments.find("\"DefaultFBODevData\""), std::string::npos);
  // The size logged is *DataSize, passed through unchanged.
  EXPECT_NE(calls[0].Arguments.find("40 bytes"), std::string::npos);
  EXPECT_TRUE(calls[0].InSmm);

  // A rewrite replaces the data, and a read gives it back.
  EXPECT_EQ(Set(fbo, FboDefaultDevDataIndex, Pattern(12, 0x50)), EFI_SUCCESS);
  // The 12 bytes replace the 40 entirely; nothing of the old data remains.
  EXPECT_EQ(*Stored(u"DefaultFBODevData"), Pattern(12, 0x50));
  const ReadResult r = Get(fbo, FboDefaultDevDataIndex);
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  // The read reports 12, so At returns exactly the new data.
  EXPECT_EQ(At(r.Data, r.Size), Pattern(12, 0x50));
  EXPECT_TRUE(core_.SmmViolations().empty());
}

// Data for an index that selects no variable is refused, not dropped with a success.
TEST_F(FboDataSmmTest, SetOfAnotherIndexIsRefusedAndWritesNothing) {
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);
  EXPECT_EQ(Set(fbo, 5, Pattern(8, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(fbo, 2, Pattern(8, 1)), EFI_INVALID_PARAMETER);
  EFI_STATUS status = EFI_UNSUPPORTED;
  // The index is checked before the variadic pointers are read, so null pointers with index 2
  // still fail on the index.
  core_.RunInSmm([&] { status = fbo->SetFboDevData(2, nullptr, nullptr); });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(core_.Log().empty());
  // No variable was created by any refused write.
  EXPECT_TRUE(store_.List().empty());
}

TEST_F(FboDataSmmTest, SetErrorsComeBackUnchanged) {
  // Seeded with boot-service access only, unlike the NvBsRt that SetFboDevData always writes with.
  store_.Put(u"DualFBODevData", SetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 2});
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);

  core_.FailService("SmmRuntime.SetVariable", EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(Set(fbo, FboDefaultDevDataIndex, Pattern(8, 1)), EFI_OUT_OF_RESOURCES);
  // The injected failure is returned as is, and no variable was created.
  EXPECT_EQ(Stored(u"DefaultFBODevData"), nullptr);

  // The store refuses to change the attributes of an existing variable.
  EXPECT_EQ(Set(fbo, FboDualDevDataIndex, Pattern(8, 1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(*Stored(u"DualFBODevData"), (Bytes{1, 2}));

  VOID* data = nullptr;
  UINTN size = 8;
  core_.RunInSmm([&] {
    EXPECT_EQ(fbo->SetFboDevData(0, nullptr, &size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fbo->SetFboDevData(1, &data, nullptr), EFI_INVALID_PARAMETER);
  });
  // The two calls are the injected failure and the refused attribute change; the null-pointer
  // calls never reach the service.
  EXPECT_EQ(core_.CountCalls("SmmRuntime.SetVariable"), 2u);
}

// ---- FboDevDataReserved ----

TEST_F(FboDataSmmTest, ReservedOperationSucceedsWithAnyArgumentsAndDoesNothing) {
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);
  VOID* data = nullptr;
  UINTN size = 0;
  core_.RunInSmm([&] {
    EXPECT_EQ(fbo->FboDevDataReserved(0), EFI_SUCCESS);
    EXPECT_EQ(fbo->FboDevDataReserved(1, &data, &size), EFI_SUCCESS);
    // Extra and null arguments are ignored, since the operation reads none of them.
    EXPECT_EQ(fbo->FboDevDataReserved(0xFFFFFFFF, nullptr, nullptr, 7), EFI_SUCCESS);
  });
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(core_.Log().empty());
  // Nothing logged and nothing stored: the operation touches neither service nor store.
  EXPECT_TRUE(store_.List().empty());
}

// ---- Without SMM-side runtime services ----

class FboDataSmmWithoutSmmRuntimeTableTest : public FboDataSmmTest {
 protected:
  static CoreOptions Options() {
    CoreOptions o;
    // The core offers no SMM-side runtime services table.
    o.SmmRuntimeTable = false;
    return o;
  }
  FboDataSmmWithoutSmmRuntimeTableTest() : FboDataSmmTest(Options()) {}
};

TEST_F(FboDataSmmWithoutSmmRuntimeTableTest, OperationsFailInsideSmramAndNeverLeaveIt) {
  store_.Put(u"DefaultFBODevData", SetupVariableGuid, NvBsRt, Pattern(40, 0x10));
  auto* fbo = Load();
  ASSERT_NE(fbo, nullptr);

  const ReadResult r = Get(fbo, FboDefaultDevDataIndex);
  // The read fails with EFI_UNSUPPORTED, yet the outputs are still set: the buffer's address and
  // the 128 preset before the call.
  EXPECT_EQ(r.Status, EFI_UNSUPPORTED);
  EXPECT_NE(r.Data, nullptr);
  EXPECT_EQ(r.Size, 128u);
  // Still zeros, because no read has ever succeeded.
  EXPECT_EQ(At(r.Data, FboDevDataBufferSize), Bytes(FboDevDataBufferSize, 0));

  EXPECT_EQ(Set(fbo, FboDualDevDataIndex, Pattern(8, 1)), EFI_UNSUPPORTED);
  // The failed write created nothing.
  EXPECT_EQ(Stored(u"DualFBODevData"), nullptr);

  // Nothing reached the boot-time runtime services (poisoned inside SMM) or any other table.
  EXPECT_TRUE(core_.SmmViolations().empty());
  // No service call of any kind was recorded.
  EXPECT_TRUE(core_.Log().empty());
}

}  // namespace
