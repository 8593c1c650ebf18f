// The entry point's sequence: stalls on the virtual clock, the progress code, the order of
// the PPI installations and notifications, and the outside watchdog.
#include <algorithm>
#include <string>
#include <vector>

#include "Guids.h"
#include "PchBoardFixture.h"
#include "PchEarlyDecode.h"
#include "PchEarlyInit.h"
#include "PchServicePpis.h"
#include "PeiHarness.h"
#include "Watchdog.h"

namespace pch_test {
namespace {

// The services that order the entry, as the module called them, with the board's clock.
struct Event {
  std::string Service;
  const void* Argument;  // the list, or the boot mode, or the status-code value
  uint64_t Time;
};

std::vector<Event>* gEvents = nullptr;
EFI_PEI_SERVICES gOriginal;

EFI_STATUS EFIAPI SpyInstallPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_PPI_DESCRIPTOR* list) {
  gEvents->push_back({"InstallPpi", list, host::board::AttachedBoard()->Now()});
  return gOriginal.InstallPpi(ps, list);
}
EFI_STATUS EFIAPI SpyNotifyPpi(const EFI_PEI_SERVICES** ps, const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  gEvents->push_back({"NotifyPpi", list, host::board::AttachedBoard()->Now()});
  return gOriginal.NotifyPpi(ps, list);
}
EFI_STATUS EFIAPI SpySetBootMode(const EFI_PEI_SERVICES** ps, EFI_BOOT_MODE mode) {
  gEvents->push_back({"SetBootMode", nullptr, host::board::AttachedBoard()->Now()});
  return gOriginal.SetBootMode(ps, mode);
}
EFI_STATUS EFIAPI SpyReportStatusCode(const EFI_PEI_SERVICES** ps, EFI_STATUS_CODE_TYPE type,
                                      EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                      const EFI_GUID* caller, const EFI_STATUS_CODE_DATA* data) {
  gEvents->push_back({"ReportStatusCode", nullptr, host::board::AttachedBoard()->Now()});
  return gOriginal.ReportStatusCode(ps, type, value, instance, caller, data);
}

class EntryTest : public PchBoardFixture {
 protected:
  EntryTest() {
    gEvents = &events;
    gOriginal = pei.Table();
    pei.Table().InstallPpi = SpyInstallPpi;
    pei.Table().NotifyPpi = SpyNotifyPpi;
    pei.Table().SetBootMode = SpySetBootMode;
    pei.Table().ReportStatusCode = SpyReportStatusCode;
    // The GPIO step reaches its registers through GPIOBASE: the block is open here as the
    // decode step leaves it (0x1C00, GPIO decode on), so the order checked here does not hang
    // on that step.
    board.SetConfig(0, 31, 0, 0x48, 4, 0x1C01);
    board.SetConfig(0, 31, 0, 0x4C, 1, 0x10);
  }
  ~EntryTest() override { gEvents = nullptr; }

  EFI_STATUS RunEntry() {
    pei.ClearLog();
    board.GetTrace().Clear();
    start = board.Now();
    const host::pei::PhaseOutcome outcome = host::pei::RunPeim(board, pei, PchEarlyInitEntry);
    EXPECT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);
    return outcome.Status;
  }

  // Index of the first event of the service with that argument (any argument when null).
  size_t Find(const std::string& service, const void* argument = nullptr) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].Service == service && (!argument || events[i].Argument == argument)) return i;
    return events.size();
  }
  size_t Count(const std::string& service, const void* argument) const {
    return std::count_if(events.begin(), events.end(), [&](const Event& e) {
      return e.Service == service && e.Argument == argument;
    });
  }

  static uint64_t Ticks(uint64_t microseconds) {
    return host::board::Board::MicrosecondsToTicks(microseconds);
  }

  std::vector<Event> events;
  uint64_t start = 0;
};

TEST_F(EntryTest, WaitsThenReportsProgressFirst) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  // The first service call is the progress code, after 70 ms on the PM timer.
  ASSERT_FALSE(pei.Log().empty());
  EXPECT_EQ(pei.Log().front().Service, "ReportStatusCode");
  ASSERT_EQ(events.front().Service, "ReportStatusCode");
  const uint64_t waited = events.front().Time - start;
  EXPECT_GE(waited, Ticks(70000));
  EXPECT_LT(waited, Ticks(70000 + 100));
  const auto& records = board.GetTrace().Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().address, 0x1808u) << "the wait runs on the PM timer";

  ASSERT_FALSE(pei.StatusCodes().empty());
  const auto& code = pei.StatusCodes().front();
  EXPECT_EQ(code.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(code.Value, 0x00068000u);
  EXPECT_EQ(code.Instance, 0u);
  EXPECT_FALSE(code.HasCallerId);
  EXPECT_TRUE(code.Data.empty());

  // NMI sources off: IOCHK and SERR# disabled.
  const auto nmi = board.GetTrace().Select(host::board::TraceFilter::Port(0x61));
  ASSERT_EQ(nmi.size(), 1u);
  EXPECT_EQ(nmi[0].kind, AccessKind::IoWrite);
  EXPECT_EQ(nmi[0].value, 0x0Cu);
}

TEST_F(EntryTest, PublishesInOrder) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  // The stall service exists before the boot mode is decided.
  const size_t stall = Find("InstallPpi", &StallPpiDescriptor);
  const size_t bootMode = Find("SetBootMode");
  const size_t services = Find("InstallPpi", PchServicePpiList);
  ASSERT_LT(stall, events.size());
  ASSERT_LT(bootMode, events.size());
  ASSERT_LT(services, events.size());
  EXPECT_LT(stall, bootMode);
  EXPECT_LT(bootMode, services);
  EXPECT_EQ(Count("InstallPpi", &StallPpiDescriptor), 1u);

  // 100 ms between the boot-mode decision and the service PPIs.
  EXPECT_GE(events[services].Time - events[bootMode].Time, Ticks(100000));

  // The four service PPIs in one call, in list order.
  EXPECT_EQ(Count("InstallPpi", PchServicePpiList), 1u);
  for (UINTN i = 0; i < PchServicePpiCount; ++i)
    EXPECT_EQ(Count("InstallPpi", &PchServicePpiList[i]), i == 0 ? 1u : 0u);
  const auto& installed = pei.InstalledPpis();
  const auto first = std::find(installed.begin(), installed.end(), &PchServicePpiList[0]);
  ASSERT_LE(first + PchServicePpiCount, installed.end());
  for (UINTN i = 0; i < PchServicePpiCount; ++i) EXPECT_EQ(first[i], &PchServicePpiList[i]);
  const auto ide = pei.CallsOf("InstallPpi");
  EXPECT_NE(std::find_if(ide.begin(), ide.end(),
                         [](const host::pei::ServiceCall& c) {
                           return c.Arguments ==
                                  "IdeChannelEnablePpi, EFI_PEI_SMM_CONTROL_PPI, "
                                  "EFI_PEI_RESET_PPI, PchEarlyInitDonePpiGuid";
                         }),
            ide.end());

  // Then the warm-reset check and memory-discovered notifications, last; end of PEI waits
  // for memory.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].Argument, &WarmResetCheckNotifyDescriptor);
  EXPECT_EQ(events.back().Argument, &MemoryDiscoveredNotifyDescriptor);
  const auto& notes = pei.Notifications();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), &EndOfPeiNotifyDescriptor), 0);
}

TEST_F(EntryTest, DescriptorsAndInterfaces) {
  struct Expect {
    const EFI_PEI_PPI_DESCRIPTOR* Descriptor;
    UINTN Flags;
    const EFI_GUID* Guid;
    const void* Ppi;
  };
  const Expect ppis[] = {
      {&StallPpiDescriptor, 0x80000010, &EFI_PEI_STALL_PPI_GUID, &PchStallPpi},
      {&MasterBootModePpiDescriptor, 0x80000010, &EFI_PEI_MASTER_BOOT_MODE_PPI_GUID, nullptr},
      {&RecoveryModePpiDescriptor, 0x80000010, &EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI_GUID, nullptr},
      {&PchServicePpiList[0], 0x00000010, &IdeChannelEnablePpiGuid, &PchIdeChannelEnablePpi},
      {&PchServicePpiList[1], 0x00000010, &EFI_PEI_SMM_CONTROL_PPI_GUID, &PchSmmControlPpi},
      {&PchServicePpiList[2], 0x00000010, &EFI_PEI_RESET_PPI_GUID, &PchResetPpi},
      {&PchServicePpiList[3], 0x80000010, &PchEarlyInitDonePpiGuid, &PchEarlyInitDoneValue},
      {&IdeChannelAddressPpiDescriptor, 0x80000010, &IdeChannelAddressPpiGuid,
       &PchIdeChannelAddressPpi},
  };
  for (const Expect& e : ppis) {
    SCOPED_TRACE(host::pei::FormatGuid(*e.Guid));
    EXPECT_EQ(e.Descriptor->Flags, e.Flags);
    EXPECT_EQ(*e.Descriptor->Guid, *e.Guid);
    EXPECT_EQ(e.Descriptor->Ppi, e.Ppi);
  }
  EXPECT_EQ(PchEarlyInitDoneValue, 1u);
  EXPECT_EQ(PchStallPpi.Resolution, 1u);

  struct ExpectNotify {
    const EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor;
    const EFI_GUID* Guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
  };
  const ExpectNotify notifies[] = {
      {&WarmResetCheckNotifyDescriptor, &WarmResetCheckPpiGuid, OnWarmResetCheck},
      {&MemoryDiscoveredNotifyDescriptor, &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID, OnMemoryDiscovered},
      {&EndOfPeiNotifyDescriptor, &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, OnEndOfPei},
  };
  for (const ExpectNotify& n : notifies) {
    EXPECT_EQ(n.Descriptor->Flags, 0x80000020u);
    EXPECT_EQ(*n.Descriptor->Guid, *n.Guid);
    EXPECT_EQ(n.Descriptor->Notify, n.Notify);
  }
}

TEST_F(EntryTest, StopsTheWatchdogWhenThereIsOne) {
  host::components::Watchdog dog;
  dog.Ppi().StartWatchdog(10);
  ASSERT_EQ(dog.Install(Services()), EFI_SUCCESS);

  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  EXPECT_FALSE(dog.Armed());
  EXPECT_EQ(dog.Count(host::components::Watchdog::Call::Stop), 1u);
  EXPECT_EQ(dog.Count(host::components::Watchdog::Call::AnnounceReset), 0u);
}

TEST_F(EntryTest, GoesOnWithoutAWatchdog) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  const auto locates = pei.CallsOf("LocatePpi");
  const auto watchdog =
      std::find_if(locates.begin(), locates.end(), [](const host::pei::ServiceCall& c) {
        return c.Arguments.find("WatchdogTimerPpi") != std::string::npos;
      });
  ASSERT_NE(watchdog, locates.end());
  EXPECT_EQ(watchdog->Status, EFI_NOT_FOUND);
  // The rest of the sequence still runs.
  EXPECT_EQ(Count("InstallPpi", PchServicePpiList), 1u);
}

// PI lets a PPI be installed without an interface. A watchdog or variable service installed so
// has nothing to call: the entry treats both as absent, stops no watchdog, reads "Setup" as
// unreadable (the policy keeps its defaults) and runs the rest of its sequence.
TEST_F(EntryTest, PpisWithoutAnInterfaceCountAsAbsent) {
  host::pei::PeiFoundationOptions options;
  options.InstallVariablePpi = false;
  host::pei::PeiFoundation bare(&nvram, options);
  static constexpr EFI_PEI_PPI_DESCRIPTOR kEmpty[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &WatchdogTimerPpiGuid, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, nullptr},
  };
  ASSERT_EQ(bare.InstallPpi(kEmpty), EFI_SUCCESS);
  gOriginal = bare.Table();
  bare.Table().InstallPpi = SpyInstallPpi;
  bare.Table().NotifyPpi = SpyNotifyPpi;

  const host::pei::PhaseOutcome outcome = host::pei::RunPeim(board, bare, PchEarlyInitEntry);

  ASSERT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);
  EXPECT_EQ(outcome.Status, EFI_SUCCESS);
  EXPECT_EQ(Count("InstallPpi", PchServicePpiList), 1u);
  EXPECT_EQ(Count("NotifyPpi", &MemoryDiscoveredNotifyDescriptor), 1u);
}

// Failing services change nothing about the entry's result or the rest of its sequence.
TEST_F(EntryTest, FailingServicesAreIgnored) {
  for (const char* service :
       {"InstallPpi", "NotifyPpi", "SetBootMode", "GetBootMode", "ReportStatusCode", "LocatePpi"}) {
    SCOPED_TRACE(service);
    pei.ClearFaults();
    events.clear();
    pei.FailService(service, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(RunEntry(), EFI_SUCCESS);

    EXPECT_EQ(Count("NotifyPpi", &MemoryDiscoveredNotifyDescriptor), 1u);
    EXPECT_EQ(Count("InstallPpi", PchServicePpiList), 1u);
  }
}

}  // namespace
}  // namespace pch_test
