// The entry point's sequence: the progress code first, the CPU HOB, the policy record in pool,
// the host bridge's SMRAM enable, the service PPIs in one list, the notifications in one list,
// and how the entry goes on when services or the "Setup" variable fail it.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Guids.h"
#include "PeiHarness.h"
#include "SaBoardFixture.h"
#include "SaDefaultImage.h"
#include "SaEarlyInit.h"
#include "SaMemoryInitPolicy.h"
#include "SaPegPorts.h"
#include "SaPolicy.h"
#include "SaServicePpis.h"

namespace sa_test {
namespace {

using host::board::AccessKind;
using host::board::TraceFilter;

// The SMRAM control value the board holds when InstallPpi is first called.
EFI_PEI_SERVICES gOriginal;
std::vector<uint32_t>* gSmramAtInstall = nullptr;

EFI_STATUS EFIAPI SpyInstallPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_PPI_DESCRIPTOR* list) {
  gSmramAtInstall->push_back(host::board::AttachedBoard()->PeekConfig(0, 0, 0, 0x88, 1));
  return gOriginal.InstallPpi(ps, list);
}

class SaEntryTest : public SaBoardFixture {
 protected:
  SaEntryTest() {
    gSmramAtInstall = &smramAtInstall;
    gOriginal = pei.Table();
    pei.Table().InstallPpi = SpyInstallPpi;
  }
  ~SaEntryTest() override { gSmramAtInstall = nullptr; }

  EFI_STATUS RunEntry() {
    pei.ClearLog();
    board.GetTrace().Clear();
    const host::pei::PhaseOutcome outcome = host::pei::RunPeim(board, pei, SaEarlyInitEntry);
    EXPECT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);
    return outcome.Status;
  }

  std::vector<EFI_HOB_CPU*> CpuHobs() const {
    std::vector<EFI_HOB_CPU*> out;
    for (EFI_HOB_GENERIC_HEADER* h : pei.Hobs())
      if (h->HobType == EFI_HOB_TYPE_CPU) out.push_back(reinterpret_cast<EFI_HOB_CPU*>(h));
    return out;
  }

  // The policy record: the buffer that SetMem cleared with the record's size.
  const UINT8* PolicyRecord() const {
    for (const auto& c : pei.CallsOf("SetMem")) {
      if (c.Arguments.find(" Size=387 Value=0x0") == std::string::npos) continue;
      const auto at = c.Arguments.find("Buffer=0x");
      return reinterpret_cast<const UINT8*>(std::stoull(c.Arguments.substr(at + 9), nullptr, 16));
    }
    return nullptr;
  }

  // Reads of "Setup" (the policy reads further variables).
  size_t SetupReads() const {
    size_t n = 0;
    for (const auto& c : pei.CallsOf("GetVariable"))
      if (c.Arguments.rfind("Name=Setup ", 0) == 0) ++n;
    return n;
  }
  // The clears of the SaPolicy record.
  std::vector<host::pei::ServiceCall> PolicyClears() const {
    std::vector<host::pei::ServiceCall> out;
    for (const auto& c : pei.CallsOf("SetMem"))
      if (c.Arguments.find(" Size=387 ") != std::string::npos) out.push_back(c);
    return out;
  }

  std::vector<uint32_t> smramAtInstall;
};

TEST_F(SaEntryTest, RunsItsStepsInOrder) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  // The entry's own steps, then the memory-initialisation policy: the variable service, its
  // fourteen records each cleared after allocation, the watchdog, the ceiling under both
  // GUIDs, the S3 data's size, the preset data's buffer and read, and the PPI.
  std::vector<std::string> expected = {
      "ReportStatusCode", "CreateHob",  "AllocatePool", "SetMem",    "LocatePpi",
      "GetVariable",      "InstallPpi", "NotifyPpi",    "LocatePpi",
  };
  for (int i = 0; i < 14; ++i) {
    expected.push_back("AllocatePool");
    expected.push_back("SetMem");
  }
  for (const char* s : {"LocatePpi", "GetVariable", "GetVariable", "GetVariable", "AllocatePool",
                        "GetVariable", "InstallPpi"})
    expected.push_back(s);
  EXPECT_EQ(TopLevelServices(), expected);

  ASSERT_EQ(pei.StatusCodes().size(), 1u);
  const auto& code = pei.StatusCodes().front();
  EXPECT_EQ(code.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(code.Value, 0x00068001u);
  EXPECT_EQ(code.Instance, 0u);
  EXPECT_FALSE(code.HasCallerId);
  EXPECT_TRUE(code.Data.empty());

  const auto hob = pei.CallsOf("CreateHob");
  ASSERT_EQ(hob.size(), 1u);
  EXPECT_EQ(hob[0].Arguments, "Type=6 Length=16");
  const auto pool = pei.CallsOf("AllocatePool");
  ASSERT_FALSE(pool.empty());
  EXPECT_EQ(pool[0].Arguments, "Size=387");
  const auto read = pei.CallsOf("GetVariable");
  ASSERT_FALSE(read.empty());
  EXPECT_NE(read[0].Arguments.find("Name=Setup "), std::string::npos) << read[0].Arguments;
  EXPECT_NE(read[0].Arguments.find("DataSize=1126"), std::string::npos) << read[0].Arguments;
}

TEST_F(SaEntryTest, CpuHobDescribesTheAddressSpaces) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  const auto hobs = CpuHobs();
  ASSERT_EQ(hobs.size(), 1u);
  const auto* bytes = reinterpret_cast<const UINT8*>(hobs[0]);
  // Header: type 6, length 16; then memory 36 bits, I/O 16 bits, six reserved zeros (the
  // foundation hands out poisoned memory, so a skipped byte shows).
  const std::vector<UINT8> expected = {0x06, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x24, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 16), expected);
}

TEST_F(SaEntryTest, HostBridgeGainsSmramEnableBeforeThePpisAppear) {
  struct Case {
    uint8_t Before, After;
  };
  for (const Case& c : {Case{0x00, 0x08}, Case{0x72, 0x7A}, Case{0x08, 0x08}, Case{0xF7, 0xFF}}) {
    SCOPED_TRACE(::testing::Message() << "SMRAMC before 0x" << std::hex << int(c.Before));
    smramAtInstall.clear();
    board.SetConfig(0, 0, 0, 0x88, 1, c.Before);

    ASSERT_EQ(RunEntry(), EFI_SUCCESS);

    const auto accesses = board.GetTrace().Select(TraceFilter::Config(0, 0, 0, 0x88));
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0].kind, AccessKind::CfgRead);
    EXPECT_EQ(accesses[0].width, 1u);
    EXPECT_EQ(accesses[1].kind, AccessKind::CfgWrite);
    EXPECT_EQ(accesses[1].width, 1u);
    EXPECT_EQ(accesses[1].value, c.After);
    EXPECT_EQ(board.PeekConfig(0, 0, 0, 0x88, 1), c.After);
    ASSERT_FALSE(smramAtInstall.empty());
    EXPECT_EQ(smramAtInstall.front(), c.After);
  }
}

TEST_F(SaEntryTest, InstallsTheSevenPpisInOneListThenRegistersThreeNotifications) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  // The seven in one list; the memory-initialisation policy comes last, on its own.
  const auto installs = pei.CallsOf("InstallPpi");
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0].Arguments,
            "MemoryErrorReportPpiGuid, MemoryErrorStatusPpiGuid, SaMemoryTypeInfoPpiGuid, "
            "SaGraphicsMemoryInfoPpiGuid, SaOemHookPpiGuid, SaOemCallbackPpiGuid, "
            "SaMarkerPpiGuid");
  EXPECT_EQ(installs[1].Arguments, "SaMemoryInitPolicyPpiGuid");
  const auto& installed = pei.InstalledPpis();
  const auto first = std::find(installed.begin(), installed.end(), &SaServicePpiList[0]);
  ASSERT_LE(first + SaServicePpiCount, installed.end());
  for (UINTN i = 0; i < SaServicePpiCount; ++i) EXPECT_EQ(first[i], &SaServicePpiList[i]);

  const auto notifies = pei.CallsOf("NotifyPpi");
  ASSERT_EQ(notifies.size(), 1u);
  const auto& registered = pei.Notifications();
  const auto n = std::find(registered.begin(), registered.end(), &SaNotifyList[0]);
  ASSERT_LE(n + SaNotifyCount, registered.end());
  for (UINTN i = 0; i < SaNotifyCount; ++i) EXPECT_EQ(n[i], &SaNotifyList[i]);
  // Nothing they wait for is installed yet: no callback ran.
  EXPECT_TRUE(pei.CallsOf("NotifyCallback").empty());
}

TEST_F(SaEntryTest, DescriptorsAndInterfaces) {
  struct Expect {
    UINTN Flags;
    const EFI_GUID* Guid;
    const void* Ppi;
  };
  const Expect ppis[SaServicePpiCount] = {
      {0x00000010, &MemoryErrorReportPpiGuid, &SaMemoryErrorReport},
      {0x00000010, &MemoryErrorStatusPpiGuid, &SaMemoryErrorStatus},
      {0x00000010, &SaMemoryTypeInfoPpiGuid, &SaMemoryTypeInfo},
      {0x00000010, &SaGraphicsMemoryInfoPpiGuid, &SaGraphicsMemoryInfo},
      {0x00000010, &SaOemHookPpiGuid, &SaOemHook},
      {0x00000010, &SaOemCallbackPpiGuid, &SaOemCallback},
      {0x80000010, &SaMarkerPpiGuid, &SaMarkerValue},
  };
  for (UINTN i = 0; i < SaServicePpiCount; ++i) {
    SCOPED_TRACE(host::pei::FormatGuid(*ppis[i].Guid));
    EXPECT_EQ(SaServicePpiList[i].Flags, ppis[i].Flags);
    EXPECT_EQ(*SaServicePpiList[i].Guid, *ppis[i].Guid);
    EXPECT_EQ(SaServicePpiList[i].Ppi, ppis[i].Ppi);
  }

  // The interfaces slot by slot, as the silicon code reads them: 32-bit words.
  auto slots = [](const void* p, size_t n) {
    std::vector<uint32_t> out(n);
    std::memcpy(out.data(), p, n * 4);
    return out;
  };
  auto address = [](auto* f) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f)); };
  EXPECT_EQ(slots(&SaMemoryErrorReport, 3),
            (std::vector<uint32_t>{0, address(ReportMemoryError), 0}));
  EXPECT_EQ(slots(&SaMemoryErrorStatus, 1), (std::vector<uint32_t>{address(MapMemoryError)}));
  EXPECT_EQ(slots(&SaMemoryTypeInfo, 1), (std::vector<uint32_t>{address(BuildMemoryTypeInfo)}));
  EXPECT_EQ(slots(&SaGraphicsMemoryInfo, 1),
            (std::vector<uint32_t>{address(GetGraphicsMemoryInfo)}));
  EXPECT_EQ(slots(&SaOemHook, 1), (std::vector<uint32_t>{address(SaOemHookNoOp)}));
  EXPECT_EQ(slots(&SaOemCallback, 1), (std::vector<uint32_t>{address(SaOemCallbackNoOp)}));
  EXPECT_EQ(SaMarkerValue, 1u);

  struct ExpectNotify {
    UINTN Flags;
    const EFI_GUID* Guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
  };
  const ExpectNotify notifies[SaNotifyCount] = {
      {0x00000020, &SaReservedNotifyPpiGuid, OnSaReservedNotify},
      {0x00000020, &SaInitDonePpiGuid, OnSaInitDone},
      {0x80000020, &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, OnSaEndOfPei},
  };
  for (UINTN i = 0; i < SaNotifyCount; ++i) {
    SCOPED_TRACE(host::pei::FormatGuid(*notifies[i].Guid));
    EXPECT_EQ(SaNotifyList[i].Flags, notifies[i].Flags);
    EXPECT_EQ(*SaNotifyList[i].Guid, *notifies[i].Guid);
    EXPECT_EQ(SaNotifyList[i].Notify, notifies[i].Notify);
  }
}

TEST_F(SaEntryTest, EmptyHooksAndTheReservedNotificationDoNothing) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  pei.ClearLog();
  board.GetTrace().Clear();

  // The board hooks are called with whatever arguments the silicon code has.
  using HookWithArguments = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES**, const void*, UINT32);
  using CallbackWithArguments = void(EFIAPI*)(const EFI_PEI_SERVICES**, const void*);
  // (Through the generic function-pointer type, which says the signature change is meant.)
  using AnyFunction = void (*)();
  EXPECT_EQ(reinterpret_cast<HookWithArguments>(reinterpret_cast<AnyFunction>(SaOemHook.Hook))(
                Services(), &SaOemHook, 7),
            EFI_SUCCESS);
  reinterpret_cast<CallbackWithArguments>(reinterpret_cast<AnyFunction>(SaOemCallback.Callback))(
      Services(), &SaOemCallback);

  // Installing the PPI that N1 waits for runs its callback, which does nothing.
  const EFI_PEI_PPI_DESCRIPTOR reserved = {0x80000010, &SaReservedNotifyPpiGuid, nullptr};
  const auto outcome = host::pei::RunInPhase(board, pei, [&] { return pei.InstallPpi(&reserved); });
  ASSERT_TRUE(outcome.Returned());
  const auto callbacks = pei.CallsOf("NotifyCallback");
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].Status, EFI_SUCCESS);

  EXPECT_EQ(TopLevelServices(), (std::vector<std::string>{"InstallPpi"}));
  EXPECT_TRUE(board.GetTrace().Records().empty());
}

TEST_F(SaEntryTest, WithoutSetupThePolicyRecordHoldsTheDefaults) {
  struct Case {
    const char* Name;
    bool HideVariablePpi;
  };
  for (const Case& c : {Case{"no Setup variable", false}, Case{"no variable PPI", true}}) {
    SCOPED_TRACE(c.Name);
    pei.ClearFaults();
    if (c.HideVariablePpi) pei.HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);

    ASSERT_EQ(RunEntry(), EFI_SUCCESS);

    const UINT8* record = PolicyRecord();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::vector<UINT8>(record, record + SaPolicySize), kSaDefaultImage);
    EXPECT_EQ(SetupReads(), c.HideVariablePpi ? 0u : 1u);
    EXPECT_EQ(pei.CallsOf("InstallPpi").size(), 2u);
    EXPECT_EQ(pei.CallsOf("NotifyPpi").size(), 1u);
  }
}

TEST_F(SaEntryTest, SetupReachesThePolicyRecord) {
  std::vector<UINT8> setup(SetupDataSize, 0);
  setup[874] = 4;      // DisplayMode
  setup[1018] = 0x5A;  // policy byte 0
  PutSetup(setup);

  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  const UINT8* record = PolicyRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record[0], 0x5A);
  EXPECT_EQ(record[214], 4);
}

// A failing service skips its own step only; the entry still returns EFI_SUCCESS.
TEST_F(SaEntryTest, FailingServicesSkipOnlyTheirStep) {
  for (const char* service : {"ReportStatusCode", "CreateHob", "AllocatePool", "LocatePpi",
                              "GetVariable", "InstallPpi", "NotifyPpi"}) {
    SCOPED_TRACE(service);
    pei.ClearFaults();
    pei.FailService(service, EFI_OUT_OF_RESOURCES);
    const size_t cpuHobsBefore = CpuHobs().size();

    EXPECT_EQ(RunEntry(), EFI_SUCCESS);

    const std::string failed = service;
    EXPECT_EQ(CpuHobs().size() - cpuHobsBefore, failed == "CreateHob" ? 0u : 1u);
    // The policy is built and the host bridge programmed whatever failed.
    EXPECT_EQ(board.GetTrace().Select(TraceFilter::Config(0, 0, 0, 0x88)).size(), 2u);
    EXPECT_EQ(PolicyClears().size(), 1u);
    EXPECT_EQ(pei.CallsOf("NotifyPpi").size(), 1u);
    EXPECT_EQ(SetupReads(), failed == "LocatePpi" ? 0u : 1u);
    // The service PPIs are always offered; the memory-initialisation policy too, unless pool
    // for its interface is missing.
    const auto installs = pei.CallsOf("InstallPpi");
    ASSERT_FALSE(installs.empty());
    EXPECT_EQ(installs[0].Arguments.rfind("MemoryErrorReportPpiGuid, ", 0), 0u);
    EXPECT_EQ(installs.size(), failed == "AllocatePool" ? 1u : 2u);
  }
}

TEST_F(SaEntryTest, WithoutPoolThePolicyIsBuiltOnTheStack) {
  pei.FailService("AllocatePool", EFI_OUT_OF_RESOURCES);
  std::vector<UINT8> setup(SetupDataSize, 0);
  setup[874] = 4;
  PutSetup(setup);

  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  // SetMem clears a real record, not a null or stale pointer.
  const auto clears = PolicyClears();
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].Status, EFI_SUCCESS);
  EXPECT_EQ(clears[0].Arguments.find("Buffer=0x0 "), std::string::npos) << clears[0].Arguments;
  EXPECT_EQ(SetupReads(), 1u);
  // Without pool there is no memory-initialisation policy to publish: the failure is reported
  // and the entry ends as usual.
  EXPECT_EQ(pei.CallsOf("InstallPpi").size(), 1u);
  EXPECT_TRUE(pei.FindPpis(SaMemoryInitPolicyPpiGuid).empty());
  ASSERT_FALSE(pei.StatusCodes().empty());
  EXPECT_EQ(pei.StatusCodes().back().Type, SaPolicyOutOfResourcesType);
  EXPECT_EQ(pei.StatusCodes().back().Value, SaPolicyOutOfResourcesCode);
}

// The silicon code asks the graphics-memory PPI for the graphics memory size; with the
// integrated VGA disabled, the answer follows the graphics choice that the entry published in
// the memory-initialisation policy (Setup byte 879, default 2).
TEST_F(SaEntryTest, GraphicsMemoryPpiReadsItsChoiceFromThePublishedPolicy) {
  struct Case {
    const char* Name;
    std::optional<UINT8> Choice;  // Setup byte 879; none: no Setup
    UINT32 Out3;
  };
  for (const Case& c : {Case{"default choice 2", std::nullopt, 0}, Case{"choice 1", 1, 64 + 4},
                        Case{"choice 0", 0, 0}}) {
    SCOPED_TRACE(c.Name);
    host::nvram::VariableStore store;
    host::pei::PeiFoundation local(&store);
    if (c.Choice) {
      std::vector<UINT8> setup(SetupDataSize, 0);
      setup[879] = *c.Choice;
      store.Put(u"Setup", SetupVariableGuid, kSetupAttributes, setup);
    }
    board.SetConfig(0, 0, 0, 0x50, 2, 0x020A);  // VGA disabled, 32 MB, 2 MB table
    ASSERT_TRUE(host::pei::RunPeim(board, local, SaEarlyInitEntry).Returned());

    const auto policies = local.FindPpis(SaMemoryInitPolicyPpiGuid);
    ASSERT_EQ(policies.size(), 1u);
    const auto* policy = static_cast<const SaMemoryInitPolicy*>(policies[0]);
    EXPECT_EQ(policy->GraphicsConfig->GraphicsChoice, c.Choice.value_or(2));

    void* ppi = nullptr;
    ASSERT_EQ(local.LocatePpi(&SaGraphicsMemoryInfoPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    const auto* graphics = static_cast<const SaGraphicsMemoryInfoPpi*>(ppi);
    std::array<UINT32, 4> out{};
    ASSERT_TRUE(host::pei::RunInPhase(board, local, [&] {
                  return graphics->GetGraphicsMemoryInfo(local.Services(), graphics, &out[0],
                                                         &out[1], &out[2], &out[3]);
                }).Returned());
    EXPECT_EQ(out[2], c.Out3);
  }
}

}  // namespace
}  // namespace sa_test
