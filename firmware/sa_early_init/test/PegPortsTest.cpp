// The graphics-port work: probing the three functions for cards (the state HOB, which empty
// functions are switched off), the callback after silicon initialisation (its policy, the LPC
// bit, the watchdog, VGA routing) and the end-of-PEI tidy-up on S3 resume. Each case describes
// its board: which functions answer, what sits behind them and how its link trains.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "BoardTestSupport.h"
#include "Guids.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "SaDefaultImage.h"
#include "SaEarlyInit.h"
#include "SaPegPorts.h"
#include "SaPolicy.h"
#include "SetupData.h"
#include "VariableStore.h"
#include "Watchdog.h"

namespace sa_test {
namespace {

using host::board::AccessKind;
using host::board::CfgBus;
using host::board::CfgDevice;
using host::board::CfgFunction;
using host::board::CfgOffset;
using host::board::TraceFilter;
using host::board::TraceRecord;

// Setup bytes that land in the graphics-port fields of SaPolicy.
constexpr size_t kSetupPegPortSetting = 779;  // three bytes: functions 0, 1, 2
constexpr size_t kSetupPegPortMode = 782;
constexpr size_t kSetupDisplayMode = 874;
constexpr size_t kSetupPegCardDetect = 877;

constexpr UINT32 kSetupAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A network controller with a power-management event pending.
constexpr const char* kNetworkCard =
    R"({"slot": "peg0", "classCode": "0x020000", "vendorId": "0x8086", "deviceId": "0x10D3",
        "pmCapability": true, "pmeStatus": true})";

class SaPegPortsTest : public ::testing::Test {
 protected:
  void SetUp() override { UseMachine("{}"); }
  void TearDown() override { host::board::AttachBoard(nullptr); }

  // A fresh board from this description, and a fresh PEI foundation in front of it.
  void UseMachine(const std::string& json, bool strict = true) {
    pei.reset();
    host::board::AttachBoard(nullptr);
    std::string error;
    board = host::board::Board::FromJson(json, &error);
    ASSERT_TRUE(board) << error;
    if (strict) host::board::testing::MakeStrict(*board);
    host::board::AttachBoard(board.get());
    pei = std::make_unique<host::pei::PeiFoundation>(&nvram);
  }

  void PutSetup(const std::vector<std::pair<size_t, UINT8>>& bytes) {
    std::vector<UINT8> setup(SetupDataSize, 0);
    for (const auto& [offset, value] : bytes) setup[offset] = value;
    nvram.Put(u"Setup", SetupVariableGuid, kSetupAttributes, std::move(setup));
  }

  // The default policy with card detection on, this mode and these port settings.
  static SaPolicy PolicyWith(UINT8 mode, std::array<UINT8, 3> settings = {0x11, 0x22, 0x33}) {
    SaPolicy policy;
    std::memcpy(&policy, kSaDefaultImage.data(), SaPolicySize);
    policy.PegCardDetect = 1;
    policy.PegPortMode = mode;
    std::memcpy(policy.PegPortSetting, settings.data(), 3);
    return policy;
  }

  // Runs firmware code on the board with a clean log and trace; it must return.
  EFI_STATUS Run(const std::function<EFI_STATUS()>& body) {
    pei->ClearLog();
    board->GetTrace().Clear();
    const host::pei::PhaseOutcome outcome = host::pei::RunInPhase(*board, *pei, body);
    EXPECT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);
    return outcome.Status;
  }
  EFI_STATUS RunCallback(const EFI_PEI_NOTIFY_DESCRIPTOR& notify) {
    return Run([&] { return notify.Notify(pei->Services(), nullptr, nullptr); });
  }
  EFI_STATUS RunSaInitDone() { return RunCallback(SaNotifyList[1]); }
  EFI_STATUS RunEndOfPei() { return RunCallback(SaNotifyList[2]); }

  std::vector<PegPortStateHob*> StateHobs() const {
    std::vector<PegPortStateHob*> out;
    for (EFI_HOB_GUID_TYPE* h : pei->GuidHobs(PegPortStateHobGuid))
      out.push_back(reinterpret_cast<PegPortStateHob*>(h));
    return out;
  }

  std::vector<TraceRecord> Writes(unsigned bus, unsigned device, unsigned function,
                                  unsigned offset) const {
    std::vector<TraceRecord> out;
    for (const TraceRecord& r :
         board->GetTrace().Select(TraceFilter::Config(bus, device, function, offset)))
      if (r.kind == AccessKind::CfgWrite) out.push_back(r);
    return out;
  }

  // The graphics-port functions, in probing order, written at this offset with these bits.
  std::vector<unsigned> PortsWritten(unsigned offset, uint32_t bits) const {
    std::vector<unsigned> out;
    for (unsigned fn : {2u, 1u, 0u})
      for (const TraceRecord& r : Writes(0, 1, fn, offset))
        if ((r.value & bits) == bits) {
          out.push_back(fn);
          break;
        }
    return out;
  }

  // Every port that was given bus numbers has them taken back: its last write is 0.
  void ExpectBusNumbersReturned() const {
    for (unsigned fn = 0; fn < 3; ++fn) {
      const auto writes = Writes(0, 1, fn, 0x18);
      if (!writes.empty()) {
        EXPECT_EQ(writes.back().value, 0u) << "0:1." << fn;
      }
    }
  }

  std::unique_ptr<host::board::Board> board;
  host::nvram::VariableStore nvram;
  std::unique_ptr<host::pei::PeiFoundation> pei;
};

// ---- DetectPegCards ----

TEST_F(SaPegPortsTest, ProbingRecordsCardsAndSwitchesOffEmptyFunctions) {
  struct Case {
    const char* Name;
    const char* Machine;
    UINT8 Mode;
    std::array<UINT8, 3> State;            // HOB state bytes of functions 0, 1, 2
    std::vector<unsigned> SpeedLimited;    // given 0x01 at 0xD0 (probing order 2, 1, 0)
    std::vector<unsigned> Disabled;        // link disable and 0xD10 bit 0
    std::optional<uint32_t> DeviceEnable;  // host bridge 0x54 afterwards; none: not written
  };
  const Case cases[] = {
      {"no card, all functions answer", "{}", 0, {0x11, 0x22, 0x33}, {2, 1, 0}, {2, 1, 0}, 0x11},
      {"mode above 2 switches off like mode 0",
       "{}",
       3,
       {0x11, 0x22, 0x33},
       {2, 1, 0},
       {2, 1, 0},
       0x11},
      {"card on function 1 only: function 2 off, the pass stops at function 0",
       R"({"cards": [{"slot": "peg1"}]})",
       0,
       {0x11, 0x22, 0x33},
       {2, 0},
       {2},
       0x1D},
      {"card on function 0 only",
       R"({"cards": [{"slot": "peg0"}]})",
       0,
       {0x11, 0x22, 0x33},
       {2, 1},
       {2, 1},
       0x19},
      {"card shows only after the link is held to 2.5 GT/s: state 0, kept on",
       R"({"cards": [{"slot": "peg2", "training": "after-d0-write"}]})",
       0,
       {0x11, 0x22, 0x00},
       {2, 1, 0},
       {1},
       0x1B},
      {"card that trains only at 2.5 GT/s",
       R"({"cards": [{"slot": "peg1", "training": "gen1-only"}]})",
       0,
       {0x11, 0x00, 0x33},
       {2, 1, 0},
       {2},
       0x1D},
      {"presence without a link counts as no card",
       R"({"cards": [{"slot": "peg1", "training": "never"}]})",
       0,
       {0x11, 0x22, 0x33},
       {2, 1, 0},
       {2, 1, 0},
       0x11},
      {"mode 1: HOB filled, nothing switched off, device enable untouched",
       "{}",
       1,
       {0x11, 0x22, 0x33},
       {2, 1, 0},
       {},
       std::nullopt},
      {"only function 0 answers",
       R"({"graphicsPort": {"functions": [true, false, false]}})",
       0,
       {0x11, 0x22, 0x33},
       {0},
       {0},
       0x11},
      {"no function answers: device enable written back unchanged",
       R"({"graphicsPort": {"functions": [false, false, false]}})",
       0,
       {0x11, 0x22, 0x33},
       {},
       {},
       0x11},
      {"function 1 absent, card on function 2: function 0 stays on",
       R"({"graphicsPort": {"functions": [true, false, true]}, "cards": [{"slot": "peg2"}]})",
       0,
       {0x11, 0x22, 0x33},
       {0},
       {},
       0x1B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UseMachine(c.Machine);
    const SaPolicy policy = PolicyWith(c.Mode);

    Run([&] {
      DetectPegCards(pei->Services(), &policy);
      return EFI_SUCCESS;
    });

    const auto hobs = StateHobs();
    ASSERT_EQ(hobs.size(), 1u);
    EXPECT_EQ(hobs[0]->Header.Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(
        (std::array<UINT8, 3>{hobs[0]->PortState[0], hobs[0]->PortState[1], hobs[0]->PortState[2]}),
        c.State);
    EXPECT_EQ(PortsWritten(0xD0, 0x01), c.SpeedLimited);
    EXPECT_EQ(PortsWritten(0xB0, 0x10), c.Disabled);
    EXPECT_EQ(PortsWritten(0xD10, 0x01), c.Disabled);
    const auto deviceEnable = Writes(0, 0, 0, 0x54);
    if (c.DeviceEnable) {
      ASSERT_EQ(deviceEnable.size(), 1u);
      EXPECT_EQ(deviceEnable[0].width, 2u);
      EXPECT_EQ(board->PeekConfig(0, 0, 0, 0x54, 4), *c.DeviceEnable);
    } else {
      EXPECT_TRUE(deviceEnable.empty());
      EXPECT_TRUE(board->GetTrace().Select(TraceFilter::Config(0, 0, 0, 0x54)).empty());
    }
    ExpectBusNumbersReturned();
    // A switched-off function is gone from configuration space, its link down.
    for (unsigned fn : c.Disabled) EXPECT_FALSE(board->FunctionAnswers(0, 1, fn)) << fn;
  }
}

// One port at a time borrows bus 1, in the order 2, 1, 0, and gives it back before the next;
// the card is looked for only after the link has had its time.
TEST_F(SaPegPortsTest, ProbeLendsBusOneToOnePortAtATime) {
  UseMachine(R"({"cards": [{"slot": "peg1"}]})");
  const SaPolicy policy = PolicyWith(1);

  Run([&] {
    DetectPegCards(pei->Services(), &policy);
    return EFI_SUCCESS;
  });

  std::vector<std::pair<unsigned, uint64_t>> busNumbers;
  std::optional<uint64_t> lentAt;
  unsigned lookups = 0;
  for (const TraceRecord& r : board->GetTrace().Records()) {
    if (r.kind != AccessKind::CfgRead && r.kind != AccessKind::CfgWrite) continue;
    const unsigned bus = CfgBus(r.address), dev = CfgDevice(r.address), fn = CfgFunction(r.address),
                   offset = CfgOffset(r.address);
    if (r.kind == AccessKind::CfgWrite && bus == 0 && dev == 1 && offset == 0x18) {
      busNumbers.push_back({fn, r.value});
      lentAt = r.value ? std::optional<uint64_t>(r.time) : std::nullopt;
    }
    if (bus == 1) {
      ASSERT_TRUE(lentAt.has_value()) << "bus 1 used while no port holds it";
      if (r.kind == AccessKind::CfgRead) {
        ++lookups;
        EXPECT_GE(r.time - *lentAt, host::board::Board::MicrosecondsToTicks(4000));
      }
    }
  }
  const std::vector<std::pair<unsigned, uint64_t>> expected = {
      {2, 0x00010100}, {2, 0}, {1, 0x00010100}, {1, 0}, {0, 0x00010100}, {0, 0}};
  EXPECT_EQ(busNumbers, expected);
  EXPECT_GE(lookups, 1u);
}

TEST_F(SaPegPortsTest, WithoutTheHobNothingIsProbedOrSwitchedOff) {
  pei->FailService("CreateHob", EFI_OUT_OF_RESOURCES);
  const SaPolicy policy = PolicyWith(0);

  Run([&] {
    DetectPegCards(pei->Services(), &policy);
    return EFI_SUCCESS;
  });

  EXPECT_TRUE(StateHobs().empty());
  EXPECT_TRUE(board->GetTrace().Records().empty());
  EXPECT_EQ(board->PeekConfig(0, 0, 0, 0x54, 4), 0x1Fu);
}

// ---- OnSaInitDone ----

TEST_F(SaPegPortsTest, CallbackProbesOnlyWhenSetupAsksForCardDetection) {
  struct Case {
    const char* Name;
    std::optional<std::pair<UINT8, UINT8>> Setup;  // card detection, mode; none: no Setup
    bool Probes;
    std::optional<uint32_t> DeviceEnable;  // none: not written
  };
  const Case cases[] = {
      {"no Setup: detection off by default", std::nullopt, false, std::nullopt},
      {"detection off, mode 0", std::pair<UINT8, UINT8>{0, 0}, false, std::nullopt},
      {"detection off, mode 1", std::pair<UINT8, UINT8>{0, 1}, false, std::nullopt},
      {"detection off, mode 2", std::pair<UINT8, UINT8>{0, 2}, false, std::nullopt},
      {"detection on, mode 2: switched off before, not probed", std::pair<UINT8, UINT8>{1, 2},
       false, std::nullopt},
      {"detection on, mode 0", std::pair<UINT8, UINT8>{1, 0}, true, 0x11},
      {"detection on, mode 1", std::pair<UINT8, UINT8>{1, 1}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    nvram.Clear();
    UseMachine("{}");
    if (c.Setup)
      PutSetup({{kSetupPegCardDetect, c.Setup->first},
                {kSetupPegPortMode, c.Setup->second},
                {kSetupPegPortSetting + 0, 5},
                {kSetupPegPortSetting + 1, 6},
                {kSetupPegPortSetting + 2, 7}});
    host::components::Watchdog watchdog;
    watchdog.Install(pei->Services());

    EXPECT_EQ(RunSaInitDone(), EFI_SUCCESS);

    const auto hobs = StateHobs();
    ASSERT_EQ(hobs.size(), c.Probes ? 1u : 0u);
    if (c.Probes)
      EXPECT_EQ((std::vector<UINT8>(hobs[0]->PortState, hobs[0]->PortState + 3)),
                (std::vector<UINT8>{5, 6, 7}));
    else
      EXPECT_TRUE(board->GetTrace().Select(TraceFilter::Function(0, 1, 0)).empty());
    const auto deviceEnable = Writes(0, 0, 0, 0x54);
    EXPECT_EQ(deviceEnable.size(), c.DeviceEnable ? 1u : 0u);
    if (c.DeviceEnable) {
      EXPECT_EQ(board->PeekConfig(0, 0, 0, 0x54, 4), *c.DeviceEnable);
    }
    // The callback builds its own record.
    ASSERT_EQ(pei->CallsOf("AllocatePool").size(), 1u);
    EXPECT_EQ(pei->CallsOf("AllocatePool")[0].Arguments, "Size=387");
  }
}

// On LptLp the entry point's record has every graphics-port function switched off; the
// callback's fresh record keeps the mode that Setup chose, so it probes. The low-power board
// has no graphics port: only the HOB results.
TEST_F(SaPegPortsTest, CallbackOnLptLpKeepsTheModeOfSetup) {
  UseMachine(R"({"pch": {"deviceId": "0x9C43", "revision": 4},
                 "hostBridge": {"deviceId": "0x0A04", "revision": 9},
                 "graphicsPort": {"functions": [false, false, false]},
                 "integratedGraphics": {"present": true, "deviceId": "0x0A16"}})");
  PutSetup({{kSetupPegCardDetect, 1},
            {kSetupPegPortMode, 0},
            {kSetupPegPortSetting + 0, 9},
            {kSetupPegPortSetting + 1, 8},
            {kSetupPegPortSetting + 2, 7}});
  const uint32_t deviceEnableBefore = board->PeekConfig(0, 0, 0, 0x54, 4);

  RunSaInitDone();

  const auto hobs = StateHobs();
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ((std::vector<UINT8>(hobs[0]->PortState, hobs[0]->PortState + 3)),
            (std::vector<UINT8>{9, 8, 7}));
  for (unsigned fn = 0; fn < 3; ++fn)
    for (const TraceRecord& r : board->GetTrace().Select(TraceFilter::Function(0, 1, fn)))
      EXPECT_EQ(r.kind, AccessKind::CfgRead) << "0:1." << fn << " written";
  EXPECT_EQ(board->PeekConfig(0, 0, 0, 0x54, 4), deviceEnableBefore);
}

// General PM configuration 2 gains bit 7 only when it lacks it; its write-one-to-clear
// status bits (4..0) go out as zero, so a pending status survives.
TEST_F(SaPegPortsTest, CallbackSetsTheLpcBitOnlyWhenClear) {
  struct Case {
    uint8_t Before;
    std::optional<uint8_t> Written;
    uint8_t After;
  };
  for (const Case& c : {Case{0x00, 0x80, 0x80}, Case{0x60, 0xE0, 0xE0}, Case{0x1A, 0x80, 0x9A},
                        Case{0x80, std::nullopt, 0x80}, Case{0xE5, std::nullopt, 0xE5}}) {
    SCOPED_TRACE(::testing::Message() << "0xA2 before 0x" << std::hex << int(c.Before));
    board->SetConfig(0, 31, 0, 0xA2, 1, c.Before);

    RunSaInitDone();

    const auto writes = Writes(0, 31, 0, 0xA2);
    ASSERT_EQ(writes.size(), c.Written ? 1u : 0u);
    if (c.Written) {
      EXPECT_EQ(writes[0].width, 1u);
      EXPECT_EQ(writes[0].value, *c.Written);
    }
    EXPECT_EQ(board->PeekConfig(0, 31, 0, 0xA2, 1), c.After);
  }
}

// Without a running PM timer the probe's waits do not happen: a port whose card does not
// answer at once is left as it was (not sped down, not switched off) and reported; a card that
// answers at once is still found. Such a port may hold a card, so function 0 stays on for it as
// it does for a card found on function 1 or 2, even when the timer runs again by then.
TEST_F(SaPegPortsTest, ProbeWithoutATimerLeavesUnansweredPortsAsTheyWere) {
  // The timer port answers nothing (all ones) while this function holds the probe bus.
  struct TimerDownWhileProbing : host::board::ReadSource {
    TimerDownWhileProbing(host::board::Board& b, unsigned fn) : board(b), function(fn) {}
    uint64_t Answer(uint64_t value, unsigned width) override {
      const TraceRecord& read = board.GetTrace().Records().back();
      const bool timer = width == 4 && read.kind == AccessKind::IoRead && read.address == 0x1808;
      return timer && board.PeekConfig(0, 1, function, 0x18, 4) != 0 ? 0xFFFFFFFF : value;
    }
    host::board::Board& board;
    unsigned function;
  };
  struct Case {
    const char* Name;
    const char* Machine;
    std::optional<unsigned> DownFor;  // the timer answers nothing for this function; none: ever
    std::vector<UINT32> Reported;     // status-code instances: the function numbers + 1
    std::vector<unsigned> SpeedLimited, Disabled;  // probing order
    uint32_t DeviceEnable;                         // host bridge 0x54 afterwards
  };
  const Case cases[] = {
      {"no card", "{}", std::nullopt, {3, 2, 1}, {}, {}, 0x1F},
      {"card on function 1 answers at once",
       R"({"cards": [{"slot": "peg1"}]})",
       std::nullopt,
       {3, 1},
       {},
       {},
       0x1F},
      {"no wait for function 2 only: function 1 off, function 0 on",
       "{}",
       2,
       {3},
       {1, 0},
       {1},
       0x1B},
      {"no wait for function 1 only: function 2 off, function 0 on",
       "{}",
       1,
       {2},
       {2, 0},
       {2},
       0x1D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UseMachine(c.Machine, /*strict=*/false);  // reads of a timer that answers nothing
    std::optional<TimerDownWhileProbing> down;
    if (c.DownFor) {
      down.emplace(*board, *c.DownFor);
      host::board::SetReadSource(&*down);
    } else {
      board->SetConfig(0, 31, 0, 0x44, 1, 0);  // ACPI I/O decode off
    }
    const SaPolicy policy = PolicyWith(0);

    Run([&] {
      DetectPegCards(pei->Services(), &policy);
      return EFI_SUCCESS;
    });
    host::board::SetReadSource(nullptr);

    const auto hobs = StateHobs();
    ASSERT_EQ(hobs.size(), 1u);
    EXPECT_EQ(
        (std::array<UINT8, 3>{hobs[0]->PortState[0], hobs[0]->PortState[1], hobs[0]->PortState[2]}),
        (std::array<UINT8, 3>{0x11, 0x22, 0x33}));
    EXPECT_EQ(PortsWritten(0xD0, 0x01), c.SpeedLimited);
    EXPECT_EQ(PortsWritten(0xB0, 0x10), c.Disabled);
    EXPECT_EQ(PortsWritten(0xD10, 0x01), c.Disabled);
    EXPECT_EQ(board->PeekConfig(0, 0, 0, 0x54, 4), c.DeviceEnable);
    ExpectBusNumbersReturned();
    std::vector<UINT32> reported;
    for (const auto& code : pei->StatusCodes()) {
      EXPECT_EQ(code.Type, 0x40000002u);
      EXPECT_EQ(code.Value, 0x00060000u);
      reported.push_back(code.Instance);
    }
    EXPECT_EQ(reported, c.Reported);
  }
}

// The watchdog is stopped when it is there; the callback returns what locating it returned,
// and does the rest of its work either way.
TEST_F(SaPegPortsTest, CallbackStopsTheWatchdogAndReturnsWhetherItWasFound) {
  struct Case {
    const char* Name;
    bool Installed, Hidden, WithoutInterface;
    EFI_STATUS Status;
  };
  static constexpr EFI_PEI_PPI_DESCRIPTOR kEmpty = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &WatchdogTimerPpiGuid,
      nullptr};
  for (const Case& c : {Case{"watchdog present", true, false, false, EFI_SUCCESS},
                        Case{"no watchdog", false, false, false, EFI_NOT_FOUND},
                        Case{"watchdog not located", true, true, false, EFI_NOT_FOUND},
                        // found first, with nothing to call: nothing is stopped
                        Case{"watchdog without interface", false, false, true, EFI_NOT_FOUND}}) {
    SCOPED_TRACE(c.Name);
    nvram.Clear();
    UseMachine("{}");
    PutSetup({{kSetupPegCardDetect, 1}});
    host::components::Watchdog watchdog;
    if (c.WithoutInterface) {
      ASSERT_EQ(pei->InstallPpi(&kEmpty), EFI_SUCCESS);
    }
    if (c.Installed) {
      watchdog.Install(pei->Services());
      watchdog.Ppi().StartWatchdog(60);
    }
    if (c.Hidden) pei->HidePpi(WatchdogTimerPpiGuid);

    EXPECT_EQ(RunSaInitDone(), c.Status);

    const bool stopped = c.Installed && !c.Hidden;
    EXPECT_EQ(watchdog.Count(host::components::Watchdog::Call::Stop), stopped ? 1u : 0u);
    EXPECT_EQ(watchdog.Armed(), c.Installed && !stopped);
    EXPECT_EQ(Writes(0, 31, 0, 0xA2).size(), 1u);
    EXPECT_EQ(StateHobs().size(), 1u);
  }
}

// In the dual-graphics arrangement, with integrated graphics answering, every answering port
// that detects a card loses VGA enable (bridge control bit 3) and keeps its other bits.
TEST_F(SaPegPortsTest, CallbackClearsVgaRoutingOnPortsWithACard) {
  struct Case {
    const char* Name;
    bool IntegratedGraphics;
    UINT8 DisplayMode, CardDetect;
    std::vector<unsigned> Cleared;  // probing order
  };
  const Case cases[] = {
      {"dual graphics: every port with presence", true, 4, 0, {2, 1}},
      {"dual graphics after probing: the switched-off port is skipped", true, 4, 1, {1}},
      {"other display mode", true, 3, 0, {}},
      {"integrated graphics absent", false, 4, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    nvram.Clear();
    // A card on function 1, and presence without a link on function 2.
    UseMachine(std::string(R"({"integratedGraphics": {"present": )") +
               (c.IntegratedGraphics ? "true" : "false") +
               R"(}, "cards": [{"slot": "peg1"}, {"slot": "peg2", "training": "never"}]})");
    PutSetup({{kSetupDisplayMode, c.DisplayMode},
              {kSetupPegCardDetect, c.CardDetect},
              {kSetupPegPortSetting + 0, 1},
              {kSetupPegPortSetting + 1, 1},
              {kSetupPegPortSetting + 2, 1}});
    for (unsigned fn = 0; fn < 3; ++fn) board->SetConfig(0, 1, fn, 0x3E, 2, 0x000C);

    RunSaInitDone();

    EXPECT_EQ(PortsWritten(0x3E, 0), c.Cleared);
    for (unsigned fn : c.Cleared) {
      const auto writes = Writes(0, 1, fn, 0x3E);
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].width, 1u);
      EXPECT_EQ(writes[0].value, 0x04u);
      EXPECT_EQ(board->PeekConfig(0, 1, fn, 0x3E, 2), 0x0004u);
    }
    ExpectBusNumbersReturned();
  }
}

// ---- OnSaEndOfPei ----

class SaEndOfPeiTest : public SaPegPortsTest {
 protected:
  // A network controller behind 0:1.0 and a graphics card behind 0:1.1, both with a power
  // management event pending; nothing behind 0:1.2.
  void UseS3Machine(bool strict = true) {
    UseMachine(std::string(R"({"cards": [)") + kNetworkCard +
                   R"(, {"slot": "peg1", "pmCapability": true, "pmeStatus": true}]})",
               strict);
    pei->SetBootModeDirect(BOOT_ON_S3_RESUME);
  }
  void SetBuses(unsigned fn, uint8_t secondary, uint8_t subordinate) {
    board->SetConfig(0, 1, fn, 0x19, 1, secondary);
    board->SetConfig(0, 1, fn, 0x1A, 1, subordinate);
  }
};

TEST_F(SaEndOfPeiTest, S3ClearsPmeOfNetworkControllersBehindPortsWithACard) {
  UseS3Machine();
  SetBuses(0, 2, 3);
  SetBuses(1, 4, 4);
  // Power state D3 and PME enable, with PME status set.
  board->SetConfig(2, 0, 0, 0x44, 2, 0x8103);

  EXPECT_EQ(RunEndOfPei(), EFI_SUCCESS);

  EXPECT_EQ(board->PeekConfig(2, 0, 0, 0x44, 2), 0x0103u);
  EXPECT_EQ(board->PeekConfig(4, 0, 0, 0x44, 2), 0x8000u) << "not a network controller";
  EXPECT_EQ(board->PeekConfig(0, 1, 0, 0xC2, 1), 0x02u);
  EXPECT_EQ(board->PeekConfig(0, 1, 1, 0xC2, 1), 0x02u);
  EXPECT_EQ(board->PeekConfig(0, 1, 2, 0xC2, 1), 0x00u);
  EXPECT_TRUE(Writes(0, 1, 2, 0xC2).empty()) << "no presence on 0:1.2";
  // Bus 3 is walked too, and everything goes through the memory-mapped window but the read of
  // the window's own register in the host bridge.
  EXPECT_FALSE(board->GetTrace().Select(TraceFilter::Config(3, 0, 0, 0x0B)).empty());
  for (const TraceRecord& r : board->GetTrace().Records())
    if ((r.kind == AccessKind::CfgRead || r.kind == AccessKind::CfgWrite) &&
        host::board::CfgDevice(uint32_t(r.address)) != 0) {
      EXPECT_EQ(r.path, host::board::CfgPath::Window) << host::board::FormatRecord(r);
    }
}

// A network controller without the power-management capability has no event to clear; the
// port is tidied all the same.
TEST_F(SaEndOfPeiTest, S3PassesOverANetworkControllerWithoutPowerManagement) {
  UseMachine(R"({"cards": [{"slot": "peg0", "classCode": "0x020000", "pmCapability": false}]})");
  pei->SetBootModeDirect(BOOT_ON_S3_RESUME);
  SetBuses(0, 2, 2);

  EXPECT_EQ(RunEndOfPei(), EFI_SUCCESS);

  EXPECT_FALSE(board->GetTrace().Select(TraceFilter::Config(2, 0, 0, 0x0B)).empty());
  for (const TraceRecord& r : board->GetTrace().Records())
    if (r.kind == AccessKind::CfgWrite) {
      EXPECT_NE(CfgBus(r.address), 2u) << host::board::FormatRecord(r);
    }
  EXPECT_EQ(board->PeekConfig(0, 1, 0, 0xC2, 1), 0x02u);
}

TEST_F(SaEndOfPeiTest, SecondaryBusAboveSubordinateIsNotWalked) {
  UseS3Machine();
  SetBuses(0, 3, 2);

  RunEndOfPei();

  for (const TraceRecord& r : board->GetTrace().Records())
    if (r.kind == AccessKind::CfgRead || r.kind == AccessKind::CfgWrite) {
      EXPECT_EQ(CfgBus(r.address), 0u) << host::board::FormatRecord(r);
    }
  EXPECT_EQ(board->PeekConfig(0, 1, 0, 0xC2, 1), 0x02u);
}

// A port claiming buses up to 255 is walked only over the buses that the host bridge's
// configuration window decodes: past its end lie the I/O APIC, HPET, local APIC and flash.
TEST_F(SaEndOfPeiTest, WalkStaysInsideTheDecodedConfigurationWindow) {
  struct Case {
    const char* name;
    uint32_t pciExpressBar;  // host bridge 0x60
    unsigned lastBus;        // the last bus walked; 0: none
    uint32_t high = 0;       // host bridge 0x64: the window's address above 4 GiB
  };
  const Case cases[] = {
      {"64MiBAsLeftBeforePei", 0xF8000005, 63},
      {"128MiB", 0xF8000003, 127},
      {"WindowOff", 0xF8000004, 0},
      {"ReservedLength", 0xF8000007, 0},
      {"WindowElsewhere", 0xE0000005, 0},
      {"WindowAbove4GiB", 0xF8000005, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseS3Machine();
    board->SetConfig(0, 0, 0, 0x60, 4, c.pciExpressBar);
    board->SetConfig(0, 0, 0, 0x64, 4, c.high);
    SetBuses(0, 60, 255);
    // A window elsewhere or off leaves nothing at the ports' addresses: those reads are unclaimed.
    if (c.lastBus == 0) board->SetStrict(false);

    EXPECT_EQ(RunEndOfPei(), EFI_SUCCESS);

    // Inside the window every access is a configuration access; any memory access would be
    // outside it (and is recorded as one).
    unsigned highestBus = 0;
    for (const TraceRecord& r : board->GetTrace().Records()) {
      if (r.kind == AccessKind::CfgRead || r.kind == AccessKind::CfgWrite)
        highestBus = std::max(highestBus, CfgBus(uint32_t(r.address)));
      if (r.kind != AccessKind::MemRead && r.kind != AccessKind::MemWrite) continue;
      EXPECT_EQ(c.lastBus, 0u) << host::board::FormatRecord(r);
      EXPECT_LT(r.address, 0xF8000000u + (1u << 20)) << host::board::FormatRecord(r);
    }
    EXPECT_EQ(highestBus, c.lastBus);
    if (c.lastBus != 0) {
      EXPECT_EQ(board->PeekConfig(0, 1, 0, 0xC2, 1), 0x02u);
      EXPECT_TRUE(board->Violations().empty());
    }
  }
}

TEST_F(SaEndOfPeiTest, OtherBootModesTouchNothing) {
  for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_WITH_DEFAULT_SETTINGS,
                             BOOT_ON_S4_RESUME, BOOT_ON_FLASH_UPDATE, BOOT_IN_RECOVERY_MODE}) {
    SCOPED_TRACE(::testing::Message() << "boot mode 0x" << std::hex << mode);
    UseS3Machine();
    SetBuses(0, 2, 2);
    pei->SetBootModeDirect(mode);

    EXPECT_EQ(RunEndOfPei(), EFI_SUCCESS);

    EXPECT_TRUE(board->GetTrace().Records().empty());
    EXPECT_EQ(board->PeekConfig(2, 0, 0, 0x44, 2), 0x8000u);
  }
  // A boot mode that cannot be read is no S3 resume either.
  UseS3Machine();
  pei->FailService("GetBootMode", EFI_INVALID_PARAMETER);
  EXPECT_EQ(RunEndOfPei(), EFI_SUCCESS);
  EXPECT_TRUE(board->GetTrace().Records().empty());
}

}  // namespace
}  // namespace sa_test
