// The service PPIs: stall, reset, SMM control and the IDE channels, on the virtual board.
#include <functional>
#include <string>
#include <vector>

#include "Guids.h"
#include "PchBoardFixture.h"
#include "PchServicePpis.h"
#include "PeiHarness.h"
#include "Watchdog.h"

namespace pch_test {
namespace {

using host::board::PhaseEnd;

// ---- Stall ----

class StallTest : public PchBoardFixture {};

TEST_F(StallTest, WaitsOnThePmTimer) {
  for (UINTN us : {UINTN(0), UINTN(1), UINTN(1000), UINTN(70000)}) {
    SCOPED_TRACE(us);
    board.GetTrace().Clear();
    const uint64_t start = board.Now();

    EXPECT_EQ(PchStallPpi.Stall(Services(), &PchStallPpi, us), EFI_SUCCESS);

    EXPECT_GE(board.Now() - start, host::board::Board::MicrosecondsToTicks(us));
    // The timer arithmetic runs 0.013 % long; the last read may overshoot by a quantum.
    EXPECT_LE(board.Now() - start, host::board::Board::MicrosecondsToTicks(us + us / 5000 + 20));
    for (const auto& r : board.GetTrace().Records()) EXPECT_EQ(r.address, 0x1808u);
  }
}

TEST_F(StallTest, ZeroReadsTheTimerOnce) {
  EXPECT_EQ(Stall(Services(), &PchStallPpi, 0), EFI_SUCCESS);
  ASSERT_EQ(board.GetTrace().Records().size(), 1u);
  EXPECT_EQ(board.GetTrace().Records()[0].count, 1u);
}

// Beyond what the timer arithmetic holds in 32 bits (1,199,711,535 us) the wait still lasts
// as long as asked. A coarse clock keeps the run short.
TEST(StallLongTest, RequestsBeyondTheTickRangeAreServedInFull) {
  host::board::MachineDescription machine = host::board::DefaultMachine();
  machine.pmTimerQuantum = (1u << 22) - 12345;  // about 1.2 s per timer read
  host::board::Board board(machine);
  host::board::AttachBoard(&board);
  host::pei::PeiFoundation pei;

  const UINTN us = 1300000000;  // 21 minutes and 40 seconds
  EXPECT_EQ(Stall(pei.Services(), &PchStallPpi, us), EFI_SUCCESS);

  EXPECT_GE(board.NowMicroseconds(), us);
  EXPECT_LT(board.NowMicroseconds(), us + 10 * 1000000ull);
  host::board::AttachBoard(nullptr);
}

// A long request is served in pieces; the first piece that fails (a timer that does not run)
// ends the stall with its error, and no later piece starts. 3,000,000,000 us are three pieces.
TEST_F(StallTest, FirstFailedPieceEndsTheStall) {
  struct Frozen : host::board::ReadSource {
    uint64_t Answer(uint64_t, unsigned) override { return 0x00123456; }
  };
  struct Case {
    const char* Name;
    bool DecodeOff;   // nothing answers at the timer port: each piece gives up at its first read
    UINT64 Reads;     // of the timer in all
  };
  for (const Case& c : {Case{"nothing decoded", true, 1}, Case{"stopped counter", false, 1001}}) {
    SCOPED_TRACE(c.Name);
    Frozen frozen;
    board.SetStrict(false);
    if (c.DecodeOff) board.SetConfig(0, 31, 0, 0x44, 1, 0);
    else host::board::SetReadSource(&frozen);
    board.GetTrace().Clear();

    const EFI_STATUS status = PchStallPpi.Stall(Services(), &PchStallPpi, 3000000000u);
    host::board::SetReadSource(nullptr);

    EXPECT_EQ(status, EFI_DEVICE_ERROR);
    UINT64 reads = 0;
    for (const auto& r : board.GetTrace().Records())
      if (r.address == 0x1808) reads += r.count;
    EXPECT_EQ(reads, c.Reads);
  }
}

// ---- Reset ----

class ResetTest : public PchBoardFixture {
 protected:
  // Runs call until the board ends the phase (the reset write, or the dead loop after it);
  // PhaseEnd::None when call returns.
  PhaseEnd RunToPhaseEnd(const std::function<void()>& call) {
    return host::pei::RunInPhase(board, pei,
                                 [&] {
                                   call();
                                   return EFI_SUCCESS;
                                 })
        .End;
  }
};

std::vector<EFI_RESET_TYPE>* gHookCalls = nullptr;
size_t* gTraceAtHook = nullptr;
UINT32 FirstHook(EFI_RESET_TYPE type) {
  gHookCalls->push_back(type);
  *gTraceAtHook = host::board::AttachedBoard()->GetTrace().Records().size();
  return 0;
}
UINT32 SecondHook(EFI_RESET_TYPE type) {
  gHookCalls->push_back(static_cast<EFI_RESET_TYPE>(type + 100));
  return 1;
}
constexpr PchResetHook kHooks[] = {FirstHook, SecondHook, nullptr};

TEST_F(ResetTest, BoardHasNoResetHooks) {
  EXPECT_EQ(ResetHookList[0], nullptr);
}

struct ResetCase {
  const char* Name;
  EFI_RESET_TYPE Type;
  PhaseEnd End;
};

TEST_F(ResetTest, HooksRunThenThePortSequence) {
  const ResetCase cases[] = {
      {"Cold", EfiResetCold, PhaseEnd::ColdReset},
      {"Warm", EfiResetWarm, PhaseEnd::WarmReset},
      {"Shutdown", EfiResetShutdown, PhaseEnd::PowerOff},
      {"PlatformSpecific", EfiResetPlatformSpecific, PhaseEnd::None},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.Name);
    board.Reset();
    board.GetTrace().Clear();
    std::vector<EFI_RESET_TYPE> calls;
    size_t traceAtHook = 99;
    gHookCalls = &calls;
    gTraceAtHook = &traceAtHook;

    EXPECT_EQ(RunToPhaseEnd([&] { PchResetWithHooks(kHooks, c.Type); }), c.End);

    EXPECT_EQ(calls,
              (std::vector<EFI_RESET_TYPE>{c.Type, static_cast<EFI_RESET_TYPE>(c.Type + 100)}));
    EXPECT_EQ(traceAtHook, 0u) << "hooks run before the reset";
    if (c.End == PhaseEnd::None) {
      EXPECT_TRUE(Accesses().empty());
    }
  }
  gHookCalls = nullptr;
}

TEST_F(ResetTest, ColdAndWarmPortSequences) {
  const struct {
    EFI_RESET_TYPE Type;
    PhaseEnd End;
    uint8_t Arm, Go;
  } cases[] = {{EfiResetCold, PhaseEnd::ColdReset, 0x02, 0x06},
               {EfiResetWarm, PhaseEnd::WarmReset, 0x00, 0x04}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Type));
    board.Reset();
    board.GetTrace().Clear();

    EXPECT_EQ(RunToPhaseEnd([&] { PchReset(c.Type); }), c.End);

    EXPECT_EQ(Accesses(), (std::vector<Access>{IoWr(1, 0xCF9, c.Arm), IoWr(1, 0xCF9, c.Go)}));
  }
}

TEST_F(ResetTest, ShutdownEntersS5) {
  board.SetPmRegister(0x04, 4, 0x00000001);  // SCI enable stays
  const uint32_t acpiControl = board.PeekConfig(0, 31, 0, 0x44, 1);
  board.GetTrace().Clear();

  EXPECT_EQ(RunToPhaseEnd([] { PchReset(EfiResetShutdown); }), PhaseEnd::PowerOff);

  EXPECT_EQ(board.PendingSleepType(), 7u);
  EXPECT_EQ(Accesses(), (std::vector<Access>{
                            CfgRd(1, 31, 0, 0x44, acpiControl),
                            CfgWr(1, 31, 0, 0x44, acpiControl | 0x80),
                            IoWr(4, 0x1828, 0),
                            IoWr(2, 0x182C, 0),
                            IoWr(2, 0x1834, 0x0100),
                            IoRd(4, 0x1804, 0x00000001),
                            IoWr(4, 0x1804, 0x00001C01),
                            IoWr(4, 0x1804, 0x00003C01),
                        }));
}

TEST_F(ResetTest, ResetSystemAnnouncesToTheWatchdogThenResetsCold) {
  host::components::Watchdog dog;
  ASSERT_EQ(dog.Install(Services()), EFI_SUCCESS);
  board.GetTrace().Clear();

  EXPECT_EQ(RunToPhaseEnd([&] { PchResetPpi.ResetSystem(Services()); }), PhaseEnd::ColdReset);

  EXPECT_EQ(dog.Calls(), std::vector<host::components::Watchdog::Call>{
                             host::components::Watchdog::Call::AnnounceReset});
  EXPECT_EQ(Accesses(), (std::vector<Access>{IoWr(1, 0xCF9, 0x02), IoWr(1, 0xCF9, 0x06)}));
}

TEST_F(ResetTest, ResetSystemWithoutAWatchdogStillResets) {
  EXPECT_EQ(RunToPhaseEnd([&] { PchResetPpi.ResetSystem(Services()); }), PhaseEnd::ColdReset);
  const auto locates = pei.CallsOf("LocatePpi");
  ASSERT_EQ(locates.size(), 1u);
  EXPECT_EQ(locates[0].Status, EFI_NOT_FOUND);
}

// A watchdog PPI installed without an interface has no AnnounceReset to call: the reset goes on.
TEST_F(ResetTest, ResetSystemWithAnEmptyWatchdogPpiStillResets) {
  static constexpr EFI_PEI_PPI_DESCRIPTOR kEmptyWatchdog = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &WatchdogTimerPpiGuid,
      nullptr};
  ASSERT_EQ(pei.InstallPpi(&kEmptyWatchdog), EFI_SUCCESS);
  board.GetTrace().Clear();

  EXPECT_EQ(RunToPhaseEnd([&] { PchResetPpi.ResetSystem(Services()); }), PhaseEnd::ColdReset);
  EXPECT_EQ(Accesses(), (std::vector<Access>{IoWr(1, 0xCF9, 0x02), IoWr(1, 0xCF9, 0x06)}));
}

// ---- SMM control ----

constexpr uint16_t kSmiEnable = 0x1830;
constexpr uint16_t kSmiStatus = 0x1834;

class SmmControlTest : public PchBoardFixture {
 protected:
  EFI_STATUS Trigger(INT8* buffer, UINTN* size, BOOLEAN periodic = FALSE) {
    return PchSmmControlPpi.Trigger(Services(), &PchSmmControlPpi, buffer, size, periodic, 0);
  }
  EFI_STATUS Clear(BOOLEAN periodic = FALSE) {
    return PchSmmControlPpi.Clear(Services(), &PchSmmControlPpi, periodic);
  }
  uint8_t SmiEnable() const { return static_cast<uint8_t>(board.PmRegister(0x30, 1)); }
};

TEST_F(SmmControlTest, RefusedBeforeAnyAccess) {
  INT8 command[2] = {0x44, 0};
  UINTN one = 1, two = 2, zero = 0;
  const struct {
    const char* Name;
    bool IsTrigger;
    INT8* Buffer;
    UINTN* Size;
    BOOLEAN Periodic;
  } cases[] = {
      {"PeriodicTrigger", true, command, &one, TRUE},
      {"PeriodicTriggerWithoutBuffer", true, nullptr, nullptr, TRUE},
      {"BufferOfTwo", true, command, &two, FALSE},
      {"BufferOfZero", true, command, &zero, FALSE},
      {"BufferWithoutSize", true, command, nullptr, FALSE},
      {"PeriodicClear", false, nullptr, nullptr, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    board.GetTrace().Clear();
    const EFI_STATUS status =
        c.IsTrigger ? Trigger(c.Buffer, c.Size, c.Periodic) : Clear(c.Periodic);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Accesses().empty());
  }
  EXPECT_TRUE(board.SoftwareSmis().empty());
  EXPECT_EQ(two, 2u);
}

TEST_F(SmmControlTest, TriggerRaisesTheCommand) {
  INT8 command[1] = {static_cast<INT8>(0xA5)};
  UINTN one = 1, seven = 7;
  const struct {
    const char* Name;
    INT8* Buffer;
    UINTN* Size;
    uint8_t Command;
  } cases[] = {
      {"CommandByte", command, &one, 0xA5},
      {"NoBufferMeans0xFF", nullptr, &seven, 0xFF},  // the size is not looked at
      {"NoBufferNoSize", nullptr, nullptr, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    board.SetPmRegister(0x30, 4, 0x00000003);  // global SMI enable and end of SMI
    board.SetPmRegister(0x34, 4, 0);
    board.GetTrace().Clear();

    EXPECT_EQ(Trigger(c.Buffer, c.Size), EFI_SUCCESS);

    EXPECT_EQ(Accesses(), (std::vector<Access>{IoRd(1, kSmiEnable, 0x03), IoWr(1, kSmiEnable, 0x23),
                                               IoWr(1, 0xB2, c.Command), IoRd(1, 0xED, 0xFF),
                                               IoWr(1, 0xED, c.Command), IoRd(1, 0xED, 0xFF)}));
    ASSERT_FALSE(board.SoftwareSmis().empty());
    EXPECT_EQ(board.SoftwareSmis().back().command, c.Command);
    EXPECT_TRUE(board.SoftwareSmis().back().signalled);
    EXPECT_EQ(board.PmRegister(0x34, 1) & 0x20, 0x20u) << "APM status";
  }
  // Nothing is written back to the caller.
  EXPECT_EQ(command[0], static_cast<INT8>(0xA5));
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(seven, 7u);
}

TEST_F(SmmControlTest, ClearAcknowledgesTheSmi) {
  board.SetPmRegister(0x30, 4, 0x00000003);
  ASSERT_EQ(Trigger(nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(SmiEnable() & 0x02, 0) << "the SMI took end of SMI away";
  board.GetTrace().Clear();

  EXPECT_EQ(Clear(), EFI_SUCCESS);

  // End of SMI sticks at once: one status write, one read-modify-write, one read.
  EXPECT_EQ(Accesses(),
            (std::vector<Access>{IoWr(1, kSmiStatus, 0x20), IoRd(1, kSmiEnable, 0x21),
                                 IoWr(1, kSmiEnable, 0x23), IoRd(1, kSmiEnable, 0x23)}));
  EXPECT_EQ(board.PmRegister(0x34, 1) & 0x20, 0u);
  EXPECT_EQ(SmiEnable(), 0x23);

  // The next command is signalled again.
  ASSERT_EQ(Trigger(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(board.SoftwareSmis().back().signalled);
}

TEST_F(SmmControlTest, ClearRetriesWhenEndOfSmiDoesNotStick) {
  // A TCO SMI (enable and status bit 13) is still pending when the APM SMI is acknowledged, so
  // setting end of SMI raises the next SMI at once and end of SMI reads back clear.
  board.SetPmRegister(0x30, 4, 0x00002003);
  ASSERT_EQ(Trigger(nullptr, nullptr), EFI_SUCCESS);
  board.SetPmRegister(0x34, 4, board.PmRegister(0x34, 4) | 0x00002000);
  board.GetTrace().Clear();

  EXPECT_EQ(Clear(), EFI_SUCCESS);

  // Global enable off, end of SMI on (it sticks while SMIs are off), global enable on again.
  EXPECT_EQ(Accesses(),
            (std::vector<Access>{IoWr(1, kSmiStatus, 0x20), IoRd(1, kSmiEnable, 0x21),
                                 IoWr(1, kSmiEnable, 0x23), IoRd(1, kSmiEnable, 0x21),
                                 IoRd(1, kSmiEnable, 0x21), IoWr(1, kSmiEnable, 0x20),
                                 IoRd(1, kSmiEnable, 0x20), IoWr(1, kSmiEnable, 0x22),
                                 IoRd(1, kSmiEnable, 0x22), IoWr(1, kSmiEnable, 0x23)}));
  EXPECT_EQ(board.PmRegister(0x34, 1) & 0x20, 0u) << "APM status cleared";
  // Re-enabling SMIs with the TCO source pending raises its SMI, as the hardware does.
  EXPECT_EQ(SmiEnable(), 0x21);
}

// ---- IDE channels ----

constexpr uint32_t kRcba = 0xFED1C000;
constexpr uint32_t kFunctionDisable = 0x3418;
constexpr uint32_t kSataDisabled = 0x02000000;

class IdeChannelTest : public PchBoardFixture {
 protected:
  IdeChannelTest() {
    board.SetConfig(0, 31, 0, 0xF0, 4, kRcba | 1);  // RCBA decoded, as the entry leaves it
    board.SetRcbaRegister(kFunctionDisable, 4, kSataDisabled | 0x1);
    board.SetConfig(0, 31, 2, 0x90, 1, 0xE0);  // AHCI mode selected
  }
  EFI_STATUS Enable(UINT8 mask) {
    return PchIdeChannelEnablePpi.EnableChannels(Services(), &PchIdeChannelEnablePpi, mask);
  }
  uint32_t Sata(unsigned offset, unsigned width) const {
    return board.PeekConfig(0, 31, 2, offset, width);
  }
  size_t SataAccesses(unsigned offset) const {
    return board.GetTrace().Select(host::board::TraceFilter::Config(0, 31, 2, offset)).size();
  }
};

TEST_F(IdeChannelTest, OpensTheMaskedChannels) {
  for (UINT8 mask = 0; mask <= 3; ++mask) {
    SCOPED_TRACE(int(mask));
    board.Reset();
    board.SetConfig(0, 31, 0, 0xF0, 4, kRcba | 1);
    board.SetRcbaRegister(kFunctionDisable, 4, kSataDisabled | 0x1);
    board.SetConfig(0, 31, 2, 0x90, 1, 0xE0);
    board.GetTrace().Clear();
    pei.ClearLog();
    const uint64_t start = board.Now();

    EXPECT_EQ(Enable(mask), EFI_SUCCESS);

    EXPECT_EQ(Sata(0x90, 1), 0x00u) << "IDE mode";
    EXPECT_EQ(board.RcbaRegister(kFunctionDisable, 4), 0x1u) << "SATA enabled, others kept";
    EXPECT_EQ(Sata(0x09, 1) & 0x05, 0u) << "both channels in legacy mode";
    EXPECT_EQ(Sata(0x04, 2) & 0x0001, 1u) << "I/O decode";
    EXPECT_EQ(Sata(0x92, 2) & 0x000F, 0x000Fu) << "ports 0 to 3 enabled";
    EXPECT_EQ(Sata(0x10, 2) & 0xFFF8, 0x1400u);
    EXPECT_EQ(Sata(0x14, 2) & 0xFFFC, 0x1480u);
    EXPECT_EQ(Sata(0x18, 2) & 0xFFF8, 0x1500u);
    EXPECT_EQ(Sata(0x1C, 2) & 0xFFFC, 0x1580u);
    // Channel decode for the masked channels only, set twice; the others are not touched.
    const struct {
      UINT8 Bit;
      unsigned Offset;
    } channels[] = {{1, 0x40}, {2, 0x42}};
    for (const auto& ch : channels) {
      const bool on = mask & ch.Bit;
      EXPECT_EQ(Sata(ch.Offset, 2), on ? 0x8000u : 0u) << ch.Offset;
      EXPECT_EQ(SataAccesses(ch.Offset), on ? 4u : 0u) << ch.Offset;
    }
    // The controller settles for 1 ms before the addresses are published.
    EXPECT_GE(board.Now() - start, host::board::Board::MicrosecondsToTicks(1000));
    const auto installs = pei.CallsOf("InstallPpi");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].Arguments, "IdeChannelAddressPpi");
  }
}

TEST_F(IdeChannelTest, RegisterOrder) {
  board.GetTrace().Clear();
  ASSERT_EQ(Enable(IdeChannelPrimary | IdeChannelSecondary), EFI_SUCCESS);

  // Configuration writes of the SATA function and the RCBA write, in order (offset, width).
  std::vector<std::pair<uint64_t, unsigned>> writes;
  for (const auto& r : board.GetTrace().Select(host::board::TraceFilter::Writes()))
    if (r.address != 0xCF8) writes.push_back({r.address, r.width});
  auto sata = [](unsigned offset, unsigned width) {
    return std::pair<uint64_t, unsigned>{host::board::CfgAddress(0, 31, 2, offset), width};
  };
  const std::vector<std::pair<uint64_t, unsigned>> expected = {
      sata(0x90, 1), {kRcba + kFunctionDisable, 4},
      sata(0x09, 1), sata(0x04, 2),
      sata(0x40, 2), sata(0x42, 2),
      sata(0x92, 2), sata(0x10, 2),
      sata(0x14, 2), sata(0x18, 2),
      sata(0x1C, 2), sata(0x04, 2),
      sata(0x40, 2), sata(0x42, 2),
      sata(0x92, 2)};
  EXPECT_EQ(writes, expected);
}

TEST_F(IdeChannelTest, PublishesTheChannelAddresses) {
  ASSERT_EQ(Enable(IdeChannelPrimary), EFI_SUCCESS);
  ASSERT_EQ(Enable(IdeChannelPrimary), EFI_SUCCESS);  // a second call installs again

  void* ppi = nullptr;
  ASSERT_EQ(pei.LocatePpi(&IdeChannelAddressPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  const auto* addresses = static_cast<const IdeChannelAddressPpi*>(ppi);
  EXPECT_EQ(addresses->PrimaryCommandBase, 0x1400);
  EXPECT_EQ(addresses->PrimaryControl, 0x1482);
  EXPECT_EQ(addresses->SecondaryCommandBase, 0x1500);
  EXPECT_EQ(addresses->SecondaryControl, 0x1582);
  EXPECT_EQ(pei.FindPpis(IdeChannelAddressPpiGuid).size(), 2u);
  EXPECT_EQ(Sata(0x40, 2), 0x8000u);
}

TEST_F(IdeChannelTest, InstallationFailureIsReturned) {
  pei.FailService("InstallPpi", EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Enable(IdeChannelSecondary), EFI_OUT_OF_RESOURCES);

  // The controller is programmed all the same.
  EXPECT_EQ(Sata(0x42, 2), 0x8000u);
  EXPECT_EQ(Sata(0x90, 1), 0x00u);
  EXPECT_TRUE(pei.FindPpis(IdeChannelAddressPpiGuid).empty());
}

}  // namespace
}  // namespace pch_test
