/*
 * Tests that the DXE core's runtime services use the NVRAM VariableStore the test owns. A buffer
 * that is too small gets EFI_BUFFER_TOO_SMALL along with the size it needs. SetVariable writes to
 * the store and to the core's call log, and the runtime table the SMST publishes reaches the same
 * store from SMM. The tests also check that the boot-time runtime services fail, and are recorded
 * as SMM violations, only while RunInSmm runs. CoreOptions can turn off both the poisoning and the
 * SMM table.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DxeCore.h"
#include "Guids.h"

namespace host::dxe {
namespace {

// The services take non-const GUID pointers, but the GUID constants are const, so this drops the
// const for the call.
EFI_GUID* G(const EFI_GUID& guid) {
  return const_cast<EFI_GUID*>(&guid);
}
// These attributes are used for every variable in these tests.
constexpr UINT32 NvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A 32-byte variable is seeded into the store before the core is built, so the core sees data it
// did not write.
TEST(Variables, RuntimeServicesReachTheSharedStoreWithItsSizeRules) {
  host::nvram::VariableStore store;
  store.Put(u"UsbSupport", SetupVariableGuid, NvBsRt, std::vector<UINT8>(32, 0x11));
  DxeCore core(store);
  EFI_RUNTIME_SERVICES* rt = core.RuntimeServices();

  UINT8 small[8];
  UINTN size = sizeof small;
  EXPECT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"UsbSupport"), G(SetupVariableGuid), nullptr,
                            &size, small),
            EFI_BUFFER_TOO_SMALL);
  // On EFI_BUFFER_TOO_SMALL the size is rewritten to the stored length, which is the 32 bytes put
  // in the store above.
  EXPECT_EQ(size, 32u);

  UINT8 data[3] = {1, 2, 3};
  EXPECT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"DualFBODevData"), G(SetupVariableGuid), NvBsRt,
                            sizeof data, data),
            EFI_SUCCESS);
  const auto* stored = store.Find(u"DualFBODevData", SetupVariableGuid);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Data, (std::vector<UINT8>{1, 2, 3}));
  // Each service call is logged. The last entry's arguments name the variable, name its GUID and
  // give the data size.
  EXPECT_EQ(core.Log().back().Arguments, "\"DualFBODevData\" SetupVariableGuid, 3 bytes");

  // The SMM-side table, as SMM finds it, reaches the same store.
  ASSERT_EQ(core.Smst()->NumberOfTableEntries, 1u);
  // The core installs one SMM configuration table, keyed by SmmRuntimeTableGuid, whose VendorTable
  // is a runtime services table.
  EXPECT_EQ(core.Smst()->SmmConfigurationTable[0].VendorGuid, SmmRuntimeTableGuid);
  auto* smmRt =
      static_cast<EFI_RUNTIME_SERVICES*>(core.Smst()->SmmConfigurationTable[0].VendorTable);
  UINT8 back[3] = {};
  size = sizeof back;
  // This GetVariable goes through the SMM table inside RunInSmm. The log entry is marked InSmm
  // and, unlike a call through the boot-time table, records no violation.
  core.RunInSmm([&] {
    EXPECT_EQ(smmRt->GetVariable(const_cast<CHAR16*>(u"DualFBODevData"), G(SetupVariableGuid),
                                 nullptr, &size, back),
              EFI_SUCCESS);
  });
  EXPECT_EQ(back[2], 3);
  EXPECT_EQ(core.Log().back().Service, "SmmRuntime.GetVariable");
  EXPECT_TRUE(core.Log().back().InSmm);
  EXPECT_TRUE(core.SmmViolations().empty());
}

TEST(Variables, BootTimeRuntimeServicesArePoisonedWhileSmramCodeRuns) {
  host::nvram::VariableStore store;
  store.Put(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {1, 0});
  DxeCore core(store);
  EFI_RUNTIME_SERVICES* rt = core.RuntimeServices();
  UINT8 data[2];
  UINTN size = sizeof data;
  auto get = [&] {
    size = sizeof data;
    return rt->GetVariable(const_cast<CHAR16*>(u"Timeout"), G(EFI_GLOBAL_VARIABLE), nullptr, &size,
                           data);
  };

  EFI_STATUS inside = EFI_SUCCESS;
  // A call through the boot-time table while in SMM gets an error status and records one violation
  // naming the service.
  core.RunInSmm([&] { inside = get(); });
  EXPECT_TRUE(EFI_ERROR(inside));
  EXPECT_EQ(core.SmmViolations(), (std::vector<std::string>{"GetVariable"}));
  // The same call outside RunInSmm succeeds again, and the violation list does not grow.
  EXPECT_EQ(get(), EFI_SUCCESS);  // restored on the way out
  EXPECT_EQ(core.SmmViolations().size(), 1u);
}

TEST(Variables, PoisoningAndTheSmmTableFollowTheOptions) {
  host::nvram::VariableStore store;
  store.Put(u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {1, 0});
  CoreOptions options;
  options.PoisonBootRuntimeInSmm = false;
  options.SmmRuntimeTable = false;
  DxeCore core(store, options);
  // With SmmRuntimeTable off, no SMM configuration table is installed.
  EXPECT_EQ(core.Smst()->NumberOfTableEntries, 0u);
  UINT8 data[2];
  UINTN size = sizeof data;
  EFI_STATUS inside = EFI_DEVICE_ERROR;
  core.RunInSmm([&] {
    inside = core.RuntimeServices()->GetVariable(const_cast<CHAR16*>(u"Timeout"),
                                                 G(EFI_GLOBAL_VARIABLE), nullptr, &size, data);
  });
  // With poisoning off, the boot-time table works inside SMM and records no violation.
  EXPECT_EQ(inside, EFI_SUCCESS);
  EXPECT_TRUE(core.SmmViolations().empty());
}

}  // namespace
}  // namespace host::dxe
