// PchEarlyInit's register programming on the virtual board through the PEI foundation: decode
// ranges, interrupt routing, PM event clean-up, power-failure status, RTC repair, the state
// after power loss, and the memory-discovered and end-of-PEI callbacks.
#include <memory>
#include <string>
#include <vector>

#include "ChipsetAccess.h"
#include "CommonTypes.h"
#include "Guids.h"
#include "PchBoardFixture.h"
#include "PchEarlyDecode.h"
#include "PchEarlyInit.h"
#include "PchPolicy.h"
#include "PeiHarness.h"

namespace pch_test {
namespace {

using host::board::Board;
using host::board::MachineDescription;
using host::board::TraceFilter;

constexpr uint16_t kLptHId = 0x8C44;
constexpr uint16_t kLptLpId = 0x9C43;
constexpr uint64_t kRcba = 0xFED1C000;

constexpr uint16_t kPowerFailure = 0x0002, kRtcPowerStatus = 0x0004, kResetStatus = 0x0200;
constexpr uint16_t kWake = 0x8000, kButtonOverride = 0x0800, kRtcWake = 0x0400;

MachineDescription Machine(uint16_t pchDeviceId) {
  MachineDescription m = host::board::DefaultMachine();
  m.pchDeviceId = pchDeviceId;
  return m;
}

// A strict board of the chosen machine, a variable store and the PEI foundation.
class DecodeTest : public ::testing::Test {
 protected:
  DecodeTest() { Use(Machine(kLptHId)); }
  ~DecodeTest() override { host::board::AttachBoard(nullptr); }

  void Use(const MachineDescription& m) {
    host::board::AttachBoard(nullptr);
    pei.reset();
    board = std::make_unique<Board>(m);
    host::board::AttachBoard(board.get());
    host::board::testing::MakeStrict(*board);
    pei = std::make_unique<host::pei::PeiFoundation>(&nvram);
  }

  const EFI_PEI_SERVICES** Services() { return pei->Services(); }

  // Opens the decode ranges as the entry does before the later steps, then starts a fresh
  // trace and log.
  void Decoded() {
    PchEarlyDecodeInit(Services());
    Fresh();
  }
  void Fresh() {
    board->GetTrace().Clear();
    pei->ClearLog();
  }

  // The recorded accesses (without configuration address latches) that match the filter.
  std::vector<Access> Accesses(const TraceFilter& filter = {}) const {
    std::vector<Access> out;
    for (const auto& r : board->GetTrace().Records()) {
      if ((r.kind == AccessKind::IoWrite || r.kind == AccessKind::IoRead) && r.address == 0xCF8)
        continue;
      if (!filter.Matches(r)) continue;
      for (uint32_t i = 0; i < r.count; ++i) out.push_back({r.kind, r.width, r.address, r.value});
    }
    return out;
  }
  std::vector<Access> Writes() const { return Accesses(TraceFilter::Writes()); }
  // Everything but the PM timer reads of the waits.
  std::vector<Access> WithoutTimer() const {
    std::vector<Access> out;
    for (const Access& a : Accesses())
      if (!(a.Kind == AccessKind::IoRead && a.Address == 0x1808)) out.push_back(a);
    return out;
  }

  uint16_t GenPmCon3() const { return static_cast<uint16_t>(board->PeekConfig(0, 31, 0, 0xA4, 2)); }
  void SetGenPmCon3(uint16_t v) { board->SetConfig(0, 31, 0, 0xA4, 2, v); }

  host::nvram::VariableStore nvram;
  std::unique_ptr<Board> board;
  std::unique_ptr<host::pei::PeiFoundation> pei;
};

// ---- Decode ranges ----

TEST_F(DecodeTest, EarlyDecodeWritesTheNineBasesAndEnables) {
  Fresh();
  EXPECT_EQ(PchEarlyDecodeInit(Services()), EFI_SUCCESS);

  const std::vector<Access> expected = {
      CfgWr(4, 31, 0, 0xF0, 0xFED1C001), CfgWr(4, 22, 0, 0x10, 0xFEDB0000),
      CfgWr(2, 22, 0, 0x04, 0x0006),     CfgWr(4, 22, 1, 0x10, 0xFEDC0000),
      CfgWr(2, 22, 1, 0x04, 0x0006),     CfgWr(2, 31, 0, 0x40, 0x1800),
      CfgWr(1, 31, 0, 0x44, 0x80),       CfgWr(2, 31, 0, 0x48, 0x1C00),
      CfgWr(1, 31, 0, 0x4C, 0x10),
  };
  EXPECT_EQ(Accesses(), expected);

  // The ranges answer now (the strict board fails the test on an unclaimed access).
  PortRead32(0x1C00);
  PortRead16(0x1800);
  MmioRead32(0xFEDB0000);
  MmioRead32(0xFEDC0000);
  EXPECT_TRUE(board->Violations().empty());
}

// ---- Interrupt routing ----

struct RouteCase {
  const char* Name;
  uint16_t DeviceId;
  bool LowPower;
};

class InterruptRouteTest : public DecodeTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(InterruptRouteTest, WritesPinsAndRoutesInOrder) {
  const RouteCase& c = GetParam();
  Use(Machine(c.DeviceId));
  // Bits already set in the three OR registers must survive.
  board->SetRcbaRegister(0x31FE, 2, 0x0001);
  board->SetRcbaRegister(0x3410, 4, 0x00000400);
  board->SetRcbaRegister(0x3428, 4, 0x00000010);
  Decoded();

  PchInterruptRouteInit(Services());

  struct Row {
    uint16_t Offset;
    unsigned Width;
    uint32_t Value;
    bool LpOnly;
  };
  const Row rows[] = {
      {0x31FE, 2, 0x0301, false},     {0x3410, 4, 0x00000460, false},
      {0x3428, 4, 0x00000011, false}, {0x3100, 4, 0x03243200, false},
      {0x3108, 4, 0x00014321, false}, {0x310C, 4, 0x43214321, false},
      {0x3110, 4, 0x00000001, false}, {0x3114, 4, 0x00004321, false},
      {0x3118, 4, 0x00000001, false}, {0x3124, 2, 0x2321, false},
      {0x3128, 4, 0x00000001, false}, {0x3140, 2, 0x0230, false},
      {0x3144, 2, 0x2037, false},     {0x3146, 2, 0x3210, false},
      {0x3148, 2, 0x3216, false},     {0x314C, 2, 0x3250, false},
      {0x3150, 2, 0x7654, false},     {0x3158, 2, 0x0006, true},
      {0x315C, 2, 0x1230, false},     {0x3164, 2, 0x5544, true},
      {0x3160, 2, 0x3210, false},     {0x3168, 2, 0x0007, true},
  };
  std::vector<Access> expected;
  for (const Row& r : rows)
    if (!r.LpOnly || c.LowPower) expected.push_back(MemWr(r.Width, kRcba + r.Offset, r.Value));
  EXPECT_EQ(Writes(), expected);
  for (const Row& r : rows)
    if (!r.LpOnly || c.LowPower) {
      SCOPED_TRACE(r.Offset);
      EXPECT_EQ(board->RcbaRegister(r.Offset, r.Width), r.Value);
    }
  // The OR rows read the register first: exactly three reads precede their writes.
  const auto all = Accesses(TraceFilter::Memory(kRcba, kRcba + 0x3FFF));
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], MemRd(2, kRcba + 0x31FE, 0x0001));
}

INSTANTIATE_TEST_SUITE_P(Generations, InterruptRouteTest,
                         ::testing::Values(RouteCase{"LptH", kLptHId, false},
                                           RouteCase{"LptLp", kLptLpId, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- PM events ----

struct PmEventCase {
  const char* Name;
  uint16_t DeviceId;
  EFI_BOOT_MODE Mode;
  bool FailGetBootMode;
  std::vector<Access> Expected;  // I/O writes
};

class PmEventTest : public DecodeTest, public ::testing::WithParamInterface<PmEventCase> {};

const PmEventCase kPmEventCases[] = {
    {"LptHFullBoot",
     kLptHId,
     BOOT_WITH_FULL_CONFIGURATION,
     false,
     {IoWr(2, 0x1802, 0), IoWr(4, 0x1828, 0), IoWr(4, 0x182C, 0), IoWr(2, 0x183A, 0xFFFF)}},
    {"LptHS3Resume",
     kLptHId,
     BOOT_ON_S3_RESUME,
     false,
     {IoWr(4, 0x1828, 0), IoWr(4, 0x182C, 0), IoWr(2, 0x183A, 0xFFFF)}},
    {"LptHRecovery",
     kLptHId,
     BOOT_IN_RECOVERY_MODE,
     false,
     {IoWr(2, 0x1802, 0), IoWr(4, 0x1828, 0), IoWr(4, 0x182C, 0), IoWr(2, 0x183A, 0xFFFF)}},
    {"LptLpFullBoot",
     kLptLpId,
     BOOT_WITH_FULL_CONFIGURATION,
     false,
     {IoWr(2, 0x1802, 0), IoWr(4, 0x189C, 0), IoWr(4, 0x1C50, 0xFFFFFFFF)}},
    {"LptLpS3Resume",
     kLptLpId,
     BOOT_ON_S3_RESUME,
     false,
     {IoWr(4, 0x189C, 0), IoWr(4, 0x1C50, 0xFFFFFFFF)}},
    // A boot mode that cannot be read counts as a full boot.
    {"UnreadableModeOnS3",
     kLptHId,
     BOOT_ON_S3_RESUME,
     true,
     {IoWr(2, 0x1802, 0), IoWr(4, 0x1828, 0), IoWr(4, 0x182C, 0), IoWr(2, 0x183A, 0xFFFF)}},
};

TEST_P(PmEventTest, SwitchesEventsOffAndClearsStatus) {
  const PmEventCase& c = GetParam();
  Use(Machine(c.DeviceId));
  const bool lp = c.DeviceId == kLptLpId;
  board->SetPmRegister(0x02, 2, 0x0521);
  if (lp) {
    board->SetPmRegister(0x9C, 4, 0x0000FFFF);
    board->SetGpioRegister(0x50, 4, 0x00008001);
  } else {
    board->SetPmRegister(0x28, 4, 0x12345678);
    board->SetPmRegister(0x2C, 4, 0x9ABCDEF0);
    board->SetPmRegister(0x3A, 2, 0x00F0);
  }
  pei->SetBootModeDirect(c.Mode);
  if (c.FailGetBootMode) pei->FailService("GetBootMode", EFI_DEVICE_ERROR);
  Decoded();

  PchPmEventInit(Services());

  EXPECT_EQ(Writes(), c.Expected);
  const bool pm1Off = c.Mode != BOOT_ON_S3_RESUME || c.FailGetBootMode;
  EXPECT_EQ(board->PmRegister(0x02, 2), pm1Off ? 0u : 0x0521u);
  if (lp) {
    EXPECT_EQ(board->PmRegister(0x9C, 4), 0u);
    EXPECT_EQ(board->GpioRegister(0x50, 4), 0u);
  } else {
    EXPECT_EQ(board->PmRegister(0x28, 4), 0u);
    EXPECT_EQ(board->PmRegister(0x2C, 4), 0u);
    EXPECT_EQ(board->PmRegister(0x3A, 2), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PmEventTest, ::testing::ValuesIn(kPmEventCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Power-failure status ----

struct PowerFailureCase {
  const char* Name;
  uint16_t GenPmCon3;  // as found
  uint16_t Pm1Status;
  uint8_t GenPmCon2;
  bool Clears;               // general PM configuration 3 and PM1 are cleaned up
  uint16_t GenPmCon3After;   // as left
  bool WritesGenPmCon2;      //
  uint8_t GenPmCon2Written;  // the byte written
  uint8_t GenPmCon2After;    // as left
};

const PowerFailureCase kPowerFailureCases[] = {
    {"NothingPending", 0x0000, 0x0000, 0x00, false, 0x0000, false, 0, 0x00},
    {"PowerFailure", kPowerFailure, kWake, 0x00, true, 0x0000, false, 0, 0x00},
    {"ResetStatus", kResetStatus | 0x0001, 0x0000, 0x00, true, 0x0001, false, 0, 0x00},
    {"ButtonOverride", 0x0000, kButtonOverride | kWake, 0x00, true, 0x0000, false, 0, 0x00},
    // The RTC power status is cleared by writing zero: written back as read, it stays for the
    // RTC repair to see.
    {"BatteryLostKeepsRtcStatus", kPowerFailure | kRtcPowerStatus, 0x0000, 0x00, true,
     kRtcPowerStatus, false, 0, 0x00},
    // SYS_PWROK failure is cleared by writing it as one; the other status bits (0 and 3)
    // survive, the setting in bit 7 is written as read.
    {"SysPwrOkFailureAlone", 0x0000, 0x0000, 0x02, false, 0x0000, true, 0x02, 0x00},
    {"SysPwrOkFailureAmongOthers", 0x0000, 0x0000, 0x8B, false, 0x0000, true, 0x82, 0x89},
    {"OtherGenPmCon2StatusLeftAlone", 0x0000, 0x0000, 0x19, false, 0x0000, false, 0, 0x19},
};

class PowerFailureTest : public DecodeTest,
                         public ::testing::WithParamInterface<PowerFailureCase> {};

TEST_P(PowerFailureTest, ClearsWhatThePowerLossLeft) {
  const PowerFailureCase& c = GetParam();
  SetGenPmCon3(c.GenPmCon3);
  board->SetPmRegister(0x00, 2, c.Pm1Status);
  board->SetPmRegister(0x04, 4, 0x00001401);  // sleep type S3, SCI enable
  board->SetConfig(0, 31, 0, 0xA2, 1, c.GenPmCon2);
  Decoded();

  EXPECT_EQ(PchPowerFailureStatusClear(Services()), EFI_SUCCESS);

  std::vector<Access> expected = {CfgRd(2, 31, 0, 0xA4, c.GenPmCon3)};
  if (!(c.GenPmCon3 & 0x0202)) expected.push_back(IoRd(2, 0x1800, c.Pm1Status));
  if (c.Clears) {
    expected.push_back(CfgWr(2, 31, 0, 0xA4, c.GenPmCon3));
    expected.push_back(IoWr(2, 0x1800, 0x0800));
    expected.push_back(IoWr(2, 0x1800, 0x8000));
    expected.push_back(IoRd(2, 0x1804, 0x1401));
    expected.push_back(IoWr(2, 0x1804, 0x0001));
  }
  expected.push_back(CfgRd(1, 31, 0, 0xA2, c.GenPmCon2));
  if (c.WritesGenPmCon2) expected.push_back(CfgWr(1, 31, 0, 0xA2, c.GenPmCon2Written));
  EXPECT_EQ(Accesses(), expected);

  EXPECT_EQ(GenPmCon3(), c.GenPmCon3After);
  EXPECT_EQ(board->PeekConfig(0, 31, 0, 0xA2, 1), c.GenPmCon2After);
  if (c.Clears) {
    EXPECT_EQ(board->PmRegister(0x00, 2) & (kWake | kButtonOverride), 0u);
    EXPECT_EQ(board->PmRegister(0x04, 4), 0x00000001u);
  } else {
    EXPECT_EQ(board->PmRegister(0x04, 4), 0x00001401u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerFailureTest, ::testing::ValuesIn(kPowerFailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- RTC ----

class RtcTest : public DecodeTest {
 protected:
  std::vector<Access> Cmos() const { return Accesses(TraceFilter::Port(0x70, 0x71)); }
  uint64_t Elapsed() const { return board->NowMicroseconds() - startUs; }
  void Start() {
    Decoded();
    startUs = board->NowMicroseconds();
  }
  uint64_t startUs = 0;
};

// The divider restart, as the CMOS ports see it, after the polls.
std::vector<Access> DividerRestart(uint8_t regB) {
  return {IoWr(1, 0x70, 0x8A),        IoWr(1, 0x71, 0x66), IoWr(1, 0x70, 0x8B),
          IoRd(1, 0x71, regB),        IoWr(1, 0x70, 0x8B), IoWr(1, 0x71, regB | 0x80),
          IoWr(1, 0x70, 0x8A),        IoWr(1, 0x71, 0x26), IoWr(1, 0x70, 0x8B),
          IoRd(1, 0x71, regB | 0x80), IoWr(1, 0x70, 0x8B), IoWr(1, 0x71, regB & 0x7F)};
}

TEST_F(RtcTest, HealthyClockIsLeftAlone) {
  const uint8_t hours = board->Cmos(0x04), day = board->Cmos(0x07);
  Start();

  RtcRecover(Services());

  EXPECT_EQ(Cmos(), (std::vector<Access>{IoWr(1, 0x70, 0x8A), IoRd(1, 0x71, 0x26)}));
  EXPECT_TRUE(Writes().size() == 1u) << "only the index write";
  EXPECT_LT(Elapsed(), 1000u);
  EXPECT_EQ(board->Cmos(0x04), hours);
  EXPECT_EQ(board->Cmos(0x07), day);
}

// An update cycle in progress at the first poll is not a stuck clock: the next poll, 3 ms
// later, finds the bit clear.
TEST_F(RtcTest, UpdateInProgressOnceIsNotStuck) {
  board->AdvanceMicroseconds(500000 - 100);  // inside the 244 us before the first update
  ASSERT_TRUE(board->RtcUpdateInProgress());
  Start();

  EXPECT_FALSE(RtcIsStuck(Services()));

  EXPECT_EQ(Cmos(), (std::vector<Access>{IoWr(1, 0x70, 0x8A), IoRd(1, 0x71, 0xA6),
                                         IoWr(1, 0x70, 0x8A), IoRd(1, 0x71, 0x26)}));
  EXPECT_GE(Elapsed(), 3000u);
  EXPECT_LT(Elapsed(), 3100u);
}

TEST_F(RtcTest, StuckClockRestartsTheDividerAfterFivehundredPolls) {
  board->SetRtcStuck(true);
  const uint8_t hours = board->Cmos(0x04), day = board->Cmos(0x07), regB = board->Cmos(0x0B);
  const uint16_t genPmCon3 = GenPmCon3();
  Start();

  RtcRecover(Services());

  const std::vector<Access> cmos = Cmos();
  ASSERT_EQ(cmos.size(), 2 * 500u + 12u);
  for (size_t i = 0; i < 500; ++i) {
    ASSERT_EQ(cmos[2 * i], IoWr(1, 0x70, 0x8A)) << i;
    ASSERT_EQ(cmos[2 * i + 1].Kind, AccessKind::IoRead) << i;
    ASSERT_NE(cmos[2 * i + 1].Value & 0x80, 0u) << i;
  }
  EXPECT_EQ(std::vector<Access>(cmos.begin() + 1000, cmos.end()), DividerRestart(regB));
  // 500 waits of 3 ms.
  EXPECT_GE(Elapsed(), 1500000u);
  EXPECT_LT(Elapsed(), 1510000u);
  // Time kept, RTC status register untouched, the clock runs again.
  EXPECT_EQ(board->Cmos(0x04), hours);
  EXPECT_EQ(board->Cmos(0x07), day);
  EXPECT_TRUE(Accesses(TraceFilter::Config(0, 31, 0, 0xA4)).size() == 1u);
  EXPECT_EQ(GenPmCon3(), genPmCon3);
  EXPECT_FALSE(board->RtcUpdateInProgress());
  EXPECT_EQ(board->Cmos(0x0A) & 0x7F, 0x26);
  EXPECT_EQ(board->Cmos(0x0B) & 0x80, 0);
}

TEST_F(RtcTest, LostBatteryInvalidatesTheTimeAndRestartsTheDivider) {
  board->PullRtcBattery();  // RTC power status and power failure set
  const uint16_t found = GenPmCon3();
  ASSERT_EQ(found & (kRtcPowerStatus | kPowerFailure), kRtcPowerStatus | kPowerFailure);
  const uint8_t regB = board->Cmos(0x0B);
  Start();

  RtcRecover(Services());

  // Bit 2 cleared by writing zero; the pending power-failure status is not written as one,
  // so it is still there for its own clean-up.
  EXPECT_EQ(
      Accesses(TraceFilter::Config(0, 31, 0, 0xA4)),
      (std::vector<Access>{CfgRd(2, 31, 0, 0xA4, found), CfgWr(2, 31, 0, 0xA4, found & ~0x0206)}));
  EXPECT_EQ(GenPmCon3(), found & ~kRtcPowerStatus);

  std::vector<Access> expected = {IoWr(1, 0x70, 0x8A), IoRd(1, 0x71, 0x26), IoWr(1, 0x70, 0x87),
                                  IoWr(1, 0x71, 0xFF), IoWr(1, 0x70, 0x84), IoWr(1, 0x71, 0xFF)};
  for (const Access& a : DividerRestart(regB)) expected.push_back(a);
  EXPECT_EQ(Cmos(), expected);
  EXPECT_EQ(board->Cmos(0x04), 0xFF);
  EXPECT_EQ(board->Cmos(0x07), 0xFF);
  EXPECT_LT(Elapsed(), 1000u) << "no 1.5 s wait when the clock is not stuck";
}

TEST_F(RtcTest, LostBatteryAndStuckClock) {
  board->PullRtcBattery();
  board->SetRtcStuck(true);
  Start();

  RtcRecover(Services());

  EXPECT_GE(Elapsed(), 1500000u);
  EXPECT_EQ(GenPmCon3() & kRtcPowerStatus, 0);
  EXPECT_EQ(board->Cmos(0x04), 0xFF);
  EXPECT_EQ(board->Cmos(0x07), 0xFF);
  EXPECT_FALSE(board->RtcUpdateInProgress());
}

// ---- State after G3 ----

TEST_F(DecodeTest, StateAfterG3SetsOrClearsBitZeroOnly) {
  struct Case {
    uint8_t Policy;
    uint16_t Found;
    uint16_t Written;
  };
  // Pending power-failure and reset status go out as zero (they are cleared by writing one)
  // and stay; the RTC power status goes out as read (it is cleared by writing zero) and stays.
  const Case cases[] = {
      {0, 0x0000, 0x0001},
      {0, 0x0001, 0x0001},
      {1, 0x0001, 0x0000},
      {2, 0x0001, 0x0000},
      {0xFF, 0x0000, 0x0000},
      {0, kPowerFailure | kResetStatus | kRtcPowerStatus, 0x0005},
      {2, kPowerFailure | kRtcPowerStatus | 0x0001, 0x0004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "policy " << int(c.Policy) << " found 0x" << std::hex << c.Found);
    SetGenPmCon3(c.Found);
    Fresh();
    PchPolicy policy{};
    policy.StateAfterG3 = c.Policy;

    EXPECT_EQ(ApplyStateAfterG3(Services(), &policy), EFI_SUCCESS);

    EXPECT_EQ(Accesses(), (std::vector<Access>{CfgRd(2, 31, 0, 0xA4, c.Found),
                                               CfgWr(2, 31, 0, 0xA4, c.Written)}));
    EXPECT_EQ(GenPmCon3(), (c.Found & 0x0206) | (c.Policy == 0 ? 0x0001 : 0x0000));
  }
}

// ---- Callbacks ----

constexpr uint64_t kAslBuffer = 0x20000000;
// The platform creates the variable for boot time only: the operating system cannot rewrite it.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The memory map as memory initialisation leaves it in the host bridge: 2 GiB of low DRAM with
// 8 MiB of TSEG (SMRAM) and the graphics stolen memory at its top.
constexpr uint32_t kTsegBase = 0x7F000000;
constexpr uint32_t kTolud = 0x80000000;

class MemoryDiscoveredTest : public DecodeTest {
 protected:
  MemoryDiscoveredTest() { Prepare(); }

  // After Use(): RAM for the shared buffer, the variable pointing at it, CF9 global reset on.
  void Prepare() {
    buffer = board->AddRam(kAslBuffer, 0x1000);
    buffer[0] = 0xA4;
    buffer[1] = 0x5A;
    PutPointer({0x00, 0x00, 0x00, 0x20});
    board->SetConfig(0, 31, 0, 0xAC, 4, 0x80100000);
    board->SetConfig(0, 0, 0, 0xB8, 4, kTsegBase | 1);
    board->SetConfig(0, 0, 0, 0xBC, 4, kTolud | 1);
  }
  void PutPointer(std::vector<UINT8> bytes, UINT32 attributes = kVariableAttributes) {
    nvram.Put(SbAslBufferPtrVarName, SbAslBufferPtrVarGuid, attributes, std::move(bytes));
  }
  void PutAddress(uint32_t address, UINT32 attributes = kVariableAttributes) {
    PutPointer({UINT8(address), UINT8(address >> 8), UINT8(address >> 16), UINT8(address >> 24)},
               attributes);
  }

  host::pei::PhaseOutcome Run(EFI_BOOT_MODE mode) {
    pei->SetBootModeDirect(mode);
    Decoded();
    return host::pei::RunNotify(*board, *pei, &MemoryDiscoveredNotifyDescriptor, nullptr);
  }

  std::vector<std::string> ServiceNames() const {
    std::vector<std::string> names;
    for (const auto& c : pei->Log()) names.push_back(c.Service);
    return names;
  }

  uint8_t* buffer = nullptr;
};

TEST_F(MemoryDiscoveredTest, ReportsProgressAndRegistersEndOfPeiLast) {
  for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME,
                             BOOT_WITH_DEFAULT_SETTINGS, BOOT_ON_S4_RESUME}) {
    SCOPED_TRACE(mode);
    board->SetConfig(0, 31, 0, 0xAC, 4, 0x80100000);
    const auto outcome = Run(mode);
    ASSERT_TRUE(outcome.Returned());
    EXPECT_EQ(outcome.Status, EFI_SUCCESS);

    const auto names = ServiceNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "ReportStatusCode");
    EXPECT_EQ(names.back(), "NotifyPpi");
    const auto& code = pei->StatusCodes().back();
    EXPECT_EQ(code.Type, EFI_PROGRESS_CODE);
    EXPECT_EQ(code.Value, 0x00068002u);
    EXPECT_EQ(code.Instance, 0u);
    EXPECT_FALSE(code.HasCallerId);
    EXPECT_TRUE(code.Data.empty());
    EXPECT_EQ(pei->Notifications().back(), &EndOfPeiNotifyDescriptor);

    // CF9 global reset off, the CF9 lock bit kept; the last register access of the callback.
    const auto pmInit = Accesses(TraceFilter::Config(0, 31, 0, 0xAC));
    EXPECT_EQ(pmInit, (std::vector<Access>{CfgRd(4, 31, 0, 0xAC, 0x80100000),
                                           CfgWr(4, 31, 0, 0xAC, 0x80000000)}));
    EXPECT_EQ(Accesses().back(), CfgWr(4, 31, 0, 0xAC, 0x80000000));
  }
}

TEST_F(MemoryDiscoveredTest, S3RecordsWhetherTheRtcAlarmWoke) {
  for (bool rtcWake : {true, false}) {
    SCOPED_TRACE(rtcWake);
    board->SetPmRegister(0x00, 2, kWake | (rtcWake ? kRtcWake : 0));
    buffer[0] = rtcWake ? 0xA4 : 0xA5;

    ASSERT_TRUE(Run(BOOT_ON_S3_RESUME).Returned());

    EXPECT_EQ(buffer[0], rtcWake ? 0xA5 : 0xA4) << "only bit 0 changes";
    EXPECT_EQ(buffer[1], 0x5A);
    std::vector<Access> expected = {MemRd(1, kAslBuffer, rtcWake ? 0xA4 : 0xA5),
                                    MemWr(1, kAslBuffer, 0xA4), MemRd(1, kAslBuffer, 0xA4)};
    if (rtcWake) {
      expected.push_back(MemRd(1, kAslBuffer, 0xA4));
      expected.push_back(MemWr(1, kAslBuffer, 0xA5));
      expected.push_back(MemRd(1, kAslBuffer, 0xA5));
    }
    EXPECT_EQ(Accesses(TraceFilter::Memory(kAslBuffer, kAslBuffer + 0xFFF)), expected);
    const auto reads = pei->CallsOf("GetVariable");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].Arguments.find("SbAslBufferPtrVar"), std::string::npos);
  }
}

TEST_F(MemoryDiscoveredTest, OtherBootsLeaveTheBufferAndVariableAlone) {
  board->SetPmRegister(0x00, 2, kRtcWake);
  for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S4_RESUME,
                             BOOT_WITH_DEFAULT_SETTINGS, BOOT_IN_RECOVERY_MODE}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Run(mode).Returned());
    EXPECT_EQ(buffer[0], 0xA4);
    EXPECT_TRUE(Accesses(TraceFilter::Memory(kAslBuffer, kAslBuffer + 0xFFF)).empty());
    EXPECT_TRUE(pei->CallsOf("GetVariable").empty());
  }
}

// Without a usable address the step is skipped; the rest of the callback still runs.
TEST_F(MemoryDiscoveredTest, UnusableAddressVariableSkipsTheBuffer) {
  enum class Fault { NoVariablePpi, NoVariable, Larger, Shorter, ReadFails };
  const struct {
    const char* Name;
    Fault Kind;
  } cases[] = {
      {"NoVariablePpi", Fault::NoVariablePpi},
      {"NoVariable", Fault::NoVariable},
      {"LargerThanAnAddress", Fault::Larger},
      // A short variable would leave the upper bytes of the address unset.
      {"ShorterThanAnAddress", Fault::Shorter},
      {"ReadFails", Fault::ReadFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Use(Machine(kLptHId));
    Prepare();
    board->SetPmRegister(0x00, 2, kWake | kRtcWake);
    switch (c.Kind) {
      case Fault::NoVariablePpi:
        pei->HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
        break;
      case Fault::NoVariable:
        nvram.Remove(SbAslBufferPtrVarName, SbAslBufferPtrVarGuid);
        break;
      case Fault::Larger:
        PutPointer({0x00, 0x00, 0x00, 0x20, 0x00, 0x00});
        break;
      case Fault::Shorter:
        PutPointer({0x00, 0x00});
        break;
      case Fault::ReadFails:
        pei->FailService("GetVariable", EFI_DEVICE_ERROR);
        break;
    }

    ASSERT_TRUE(Run(BOOT_ON_S3_RESUME).Returned());

    EXPECT_EQ(buffer[0], 0xA4);
    EXPECT_TRUE(Accesses(TraceFilter::Memory(kAslBuffer, kAslBuffer + 0xFFF)).empty());
    EXPECT_EQ(board->PeekConfig(0, 31, 0, 0xAC, 4), 0x80000000u);
    EXPECT_EQ(pei->Notifications().back(), &EndOfPeiNotifyDescriptor);
  }
}

// The address comes from a variable: it is used only when the operating system cannot have
// written it and when it names plain system memory. Anything else (no address, all ones, SMRAM,
// the stolen memory above it, MMIO and the chipset's fixed ranges, the legacy video window)
// gets no access at all; the strict board fails the test on any access that is not RAM.
TEST_F(MemoryDiscoveredTest, OnlyABootTimeAddressInSystemMemoryIsUsed) {
  constexpr UINT32 kRuntime = kVariableAttributes | EFI_VARIABLE_RUNTIME_ACCESS;
  const struct {
    const char* Name;
    uint32_t Address;
    UINT32 Attributes;
    uint32_t Tolud, TsegBase;  // host bridge boundaries
    bool Used;
  } cases[] = {
      {"BootTimeInDram", 0x20000000, kVariableAttributes, kTolud, kTsegBase, true},
      {"LastByteBelowTseg", kTsegBase - 1, kVariableAttributes, kTolud, kTsegBase, true},
      {"WrittenWithRuntimeAccess", 0x20000000, kRuntime, kTolud, kTsegBase, false},
      {"Zero", 0x00000000, kVariableAttributes, kTolud, kTsegBase, false},
      {"AllOnes", 0xFFFFFFFF, kVariableAttributes, kTolud, kTsegBase, false},
      {"Smram", kTsegBase, kVariableAttributes, kTolud, kTsegBase, false},
      {"StolenMemoryBelowTolud", kTolud - 0x1000, kVariableAttributes, kTolud, kTsegBase, false},
      {"AtTolud", kTolud, kVariableAttributes, kTolud, kTsegBase, false},
      {"LegacyVideoWindow", 0x000A0000, kVariableAttributes, kTolud, kTsegBase, false},
      {"Rcba", 0xFED1C000, kVariableAttributes, kTolud, kTsegBase, false},
      // Boundaries that claim all of the 4 GiB still leave the chipset's own ranges out.
      {"ConfigWindowWithWildBoundaries", 0xF8000000, kVariableAttributes, 0xFFF00000, 0xFFF00000,
       false},
      {"FlashWithWildBoundaries", 0xFFFFFF00, kVariableAttributes, 0xFFF00000, 0xFFF00000, false},
      // Memory initialisation has not set the boundaries: nothing counts as system memory.
      {"BoundariesNotSet", 0x20000000, kVariableAttributes, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Use(Machine(kLptHId));
    Prepare();
    uint8_t* ram = c.Address == kAslBuffer ? buffer : nullptr;
    if (c.Used && ram == nullptr) {
      ram = board->AddRam(c.Address, 1);
      ram[0] = 0xA4;
    }
    board->SetConfig(0, 0, 0, 0xBC, 4, c.Tolud);
    board->SetConfig(0, 0, 0, 0xB8, 4, c.TsegBase);
    PutAddress(c.Address, c.Attributes);
    board->SetPmRegister(0x00, 2, kWake | kRtcWake);

    ASSERT_TRUE(Run(BOOT_ON_S3_RESUME).Returned());

    const auto touched = Accesses(TraceFilter::Memory(c.Address, c.Address));
    EXPECT_EQ(touched.size(), c.Used ? 6u : 0u);
    if (ram != nullptr) {
      EXPECT_EQ(ram[0], c.Used ? 0xA5 : 0xA4);
    }
    EXPECT_TRUE(board->Violations().empty());
    EXPECT_EQ(board->PeekConfig(0, 31, 0, 0xAC, 4), 0x80000000u);
    EXPECT_EQ(pei->Notifications().back(), &EndOfPeiNotifyDescriptor);
  }
}

// The EHCI legacy-support SMI status and enables: cleared on every boot but S3, on both EHCI
// controllers of LptH and the one of LptLp.
TEST_F(MemoryDiscoveredTest, EhciSmiClearedExceptOnS3) {
  struct Case {
    uint16_t DeviceId;
    EFI_BOOT_MODE Mode;
    std::vector<unsigned> Devices;
  };
  const Case cases[] = {
      {kLptHId, BOOT_WITH_FULL_CONFIGURATION, {29, 26}},
      {kLptHId, BOOT_ON_S4_RESUME, {29, 26}},
      {kLptHId, BOOT_ON_S3_RESUME, {}},
      {kLptLpId, BOOT_WITH_FULL_CONFIGURATION, {29}},
      {kLptLpId, BOOT_ON_S3_RESUME, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.DeviceId << " mode " << c.Mode);
    Use(Machine(c.DeviceId));
    Prepare();
    const bool lp = c.DeviceId == kLptLpId;
    board->SetConfig(0, 29, 0, 0x6C, 4, 0xE000003F);
    if (!lp) board->SetConfig(0, 26, 0, 0x6C, 4, 0xA0002001);

    ASSERT_TRUE(Run(c.Mode).Returned());

    std::vector<Access> expected;
    for (unsigned d : c.Devices) expected.push_back(CfgWr(4, d, 0, 0x6C, 0xE0000000));
    std::vector<Access> got;
    for (const Access& a : Writes())
      if (a.Kind == AccessKind::CfgWrite && host::board::CfgOffset(a.Address) == 0x6C)
        got.push_back(a);
    EXPECT_EQ(got, expected);
    const bool cleared = c.Mode != BOOT_ON_S3_RESUME;
    EXPECT_EQ(board->PeekConfig(0, 29, 0, 0x6C, 4), cleared ? 0u : 0xE000003Fu);
    if (!lp) {
      EXPECT_EQ(board->PeekConfig(0, 26, 0, 0x6C, 4), cleared ? 0u : 0xA0002001u);
    }
  }
}

struct RecoveryCase {
  const char* Name;
  uint16_t DeviceId;
  uint8_t Fuse;            // LptH port-count fuse
  unsigned BoardPorts;     // port registers the controller has
  unsigned ExpectedPorts;  // port registers switched off
};

class XhciRecoveryTest : public MemoryDiscoveredTest,
                         public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(XhciRecoveryTest, SwitchesOffThePortsThenReleasesTheController) {
  const RecoveryCase& c = GetParam();
  MachineDescription m = Machine(c.DeviceId);
  m.xhciPortFuse = c.Fuse;
  m.xhciMaxPorts = static_cast<uint8_t>(c.BoardPorts);
  Use(m);
  Prepare();
  board->SetConfig(0, 20, 0, 0xD0, 4, 0x00007FFF);

  ASSERT_TRUE(Run(BOOT_IN_RECOVERY_MODE).Returned());

  constexpr uint64_t kBar = 0xFE400000, kPorts = kBar + 0x80 + 0x400;
  const std::vector<Access> xhci = Accesses(TraceFilter::Function(0, 20, 0));
  const std::vector<Access> expectedCfg = {
      CfgRd(2, 20, 0, 0x00, 0x8086), CfgWr(4, 20, 0, 0x10, 0xFE400000), CfgWr(1, 20, 0, 0x04, 0x06),
      CfgWr(1, 20, 0, 0xD8, 0x3F),   CfgWr(2, 20, 0, 0xD0, 0x0000),     CfgWr(1, 20, 0, 0xD8, 0x00),
      CfgWr(1, 20, 0, 0x04, 0x00),   CfgWr(4, 20, 0, 0x10, 0x00000000),
  };
  EXPECT_EQ(xhci, expectedCfg);

  // Capability length, then the port count (the fuse on LptH, the maximum port number
  // otherwise), then one read-modify-write per port.
  const auto mmio = Accesses(TraceFilter::Memory(kBar, kBar + 0xFFFF));
  const bool lp = c.DeviceId == kLptLpId;
  ASSERT_EQ(mmio.size(), 2 + 3 * c.ExpectedPorts);
  EXPECT_EQ(mmio[0], MemRd(1, kBar, 0x80));
  EXPECT_EQ(mmio[1], lp ? MemRd(1, kBar + 7, c.BoardPorts) : MemRd(1, kBar + 0xE0, c.Fuse << 3));
  for (unsigned i = 0; i < c.ExpectedPorts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mmio[2 + 3 * i + 1], MemWr(4, kPorts + 0x10 * i, 0x000000A0));
  }
  for (unsigned i = 0; i < c.BoardPorts; ++i)
    EXPECT_EQ(board->XhciRegister(0x80 + 0x400 + 0x10 * i, 4) & 0x200,
              i < c.ExpectedPorts ? 0u : 0x200u)
        << i;

  // Half a second between opening the controller and reading it.
  const auto& records = board->GetTrace().Records();
  std::vector<uint64_t> opened, reads;
  for (const auto& r : records) {
    if (r.kind == AccessKind::CfgWrite && r.address == host::board::CfgAddress(0, 20, 0, 0xD8))
      opened.push_back(r.time);
    if (r.kind == AccessKind::MemRead && r.address == kBar) reads.push_back(r.time);
  }
  ASSERT_FALSE(opened.empty());
  ASSERT_FALSE(reads.empty());
  EXPECT_GE(reads.front() - opened.front(), Board::MicrosecondsToTicks(500000));

  // The controller is left closed.
  EXPECT_EQ(board->PeekConfig(0, 20, 0, 0x10, 4) & ~0xFu, 0u);
  EXPECT_EQ(board->PeekConfig(0, 20, 0, 0x04, 1) & 0x06, 0u);
  EXPECT_EQ(board->PeekConfig(0, 20, 0, 0xD0, 2), 0u);
  EXPECT_EQ(board->PeekConfig(0, 20, 0, 0xD8, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, XhciRecoveryTest,
                         ::testing::Values(RecoveryCase{"LptHFuse10b", kLptHId, 2, 21, 17},
                                           RecoveryCase{"LptHFuse00b", kLptHId, 0, 21, 21},
                                           RecoveryCase{"LptHFuse11b", kLptHId, 3, 15, 15},
                                           RecoveryCase{"LptLpMaxPorts", kLptLpId, 0, 12, 12}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The port loop runs only on a controller that answers and whose capability length and port
// count make sense: an absent controller is not opened at all, and implausible registers (all
// ones from a controller that did not come up, a capability length shorter than the
// capability registers or not dword aligned, no ports or more than the family has) switch no
// port off. A controller that was opened is closed again either way.
TEST_F(MemoryDiscoveredTest, XhciPortLoopOnlyOnAPlausibleController) {
  const struct {
    const char* Name;
    uint16_t DeviceId;
    bool Present;
    int CapLength;  // -1: as the board has it
    int MaxPorts;   // LptLp's port count; -1: as the board has it
  } cases[] = {
      {"Absent", kLptHId, false, -1, -1},
      {"CapLengthAllOnes", kLptHId, true, 0xFF, -1},
      {"CapLengthShort", kLptHId, true, 0x10, -1},
      {"CapLengthUnaligned", kLptHId, true, 0x82, -1},
      {"LpMaxPortsAllOnes", kLptLpId, true, -1, 0xFF},
      {"LpMaxPortsZero", kLptLpId, true, -1, 0},
      {"LpMaxPortsAboveTheFamily", kLptLpId, true, -1, 22},
  };
  constexpr uint64_t kBar = 0xFE400000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MachineDescription m = Machine(c.DeviceId);
    m.xhciPresent = c.Present;
    Use(m);
    Prepare();
    if (c.CapLength >= 0) board->SetXhciRegister(0x00, 1, uint32_t(c.CapLength));
    if (c.MaxPorts >= 0) board->SetXhciRegister(0x07, 1, uint32_t(c.MaxPorts));

    ASSERT_TRUE(Run(BOOT_IN_RECOVERY_MODE).Returned());

    EXPECT_TRUE(board->Violations().empty());
    const auto mmio = Accesses(TraceFilter::Memory(kBar, kBar + 0xFFFF));
    const auto cfg = Accesses(TraceFilter::Function(0, 20, 0));
    if (!c.Present) {
      EXPECT_TRUE(mmio.empty());
      EXPECT_EQ(cfg, (std::vector<Access>{CfgRd(2, 20, 0, 0x00, 0xFFFF)}));
      continue;
    }
    // Capability length and port count are read; nothing is written.
    EXPECT_EQ(mmio.size(), 2u);
    for (const Access& a : mmio) EXPECT_EQ(a.Kind, AccessKind::MemRead);
    EXPECT_EQ(cfg.back(), CfgWr(4, 20, 0, 0x10, 0x00000000));
    EXPECT_EQ(board->PeekConfig(0, 20, 0, 0x04, 1) & 0x06, 0u);
  }
}

TEST_F(MemoryDiscoveredTest, XhciUntouchedOutsideRecovery) {
  for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Run(mode).Returned());
    EXPECT_TRUE(Accesses(TraceFilter::Function(0, 20, 0)).empty());
  }
}

// A boot mode that cannot be read counts as a full boot: no S3 buffer work, EHCI cleared.
TEST_F(MemoryDiscoveredTest, UnreadableBootModeCountsAsFullBoot) {
  board->SetConfig(0, 29, 0, 0x6C, 4, 0xE0000000);
  pei->FailService("GetBootMode", EFI_DEVICE_ERROR);

  ASSERT_TRUE(Run(BOOT_ON_S3_RESUME).Returned());

  EXPECT_TRUE(pei->CallsOf("GetVariable").empty());
  EXPECT_EQ(board->PeekConfig(0, 29, 0, 0x6C, 4), 0u);
  EXPECT_EQ(pei->Notifications().back(), &EndOfPeiNotifyDescriptor);
}

TEST_F(DecodeTest, EndOfPeiProgramsCounterOne) {
  Fresh();
  const auto outcome = host::pei::RunNotify(*board, *pei, &EndOfPeiNotifyDescriptor, nullptr);
  ASSERT_TRUE(outcome.Returned());
  EXPECT_EQ(outcome.Status, EFI_SUCCESS);
  EXPECT_EQ(Accesses(), (std::vector<Access>{IoWr(1, 0x43, 0x54), IoWr(1, 0x41, 0x12)}));
  EXPECT_EQ(board->Pit8254(1).control, 0x54);
  EXPECT_EQ(board->Pit8254(1).count, 0x12);
}

// End of PEI is awaited only from memory discovery on: its installation before that finds no
// callback, afterwards exactly one.
TEST_F(MemoryDiscoveredTest, EndOfPeiFiresOnlyAfterMemoryDiscovered) {
  const EFI_PEI_PPI_DESCRIPTOR memory = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &EFI_PEI_MEMORY_DISCOVERED_PPI_GUID, nullptr};
  const EFI_PEI_PPI_DESCRIPTOR endOfPei = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &EFI_PEI_END_OF_PEI_PHASE_PPI_GUID, nullptr};
  Decoded();
  ASSERT_EQ(pei->NotifyPpi(&MemoryDiscoveredNotifyDescriptor), EFI_SUCCESS);
  Fresh();

  auto outcome = host::pei::RunInPhase(*board, *pei, [&] { return pei->InstallPpi(&memory); });
  ASSERT_TRUE(outcome.Returned());
  EXPECT_TRUE(Accesses(TraceFilter::Port(0x40, 0x43)).empty());

  outcome = host::pei::RunInPhase(*board, *pei, [&] { return pei->InstallPpi(&endOfPei); });
  ASSERT_TRUE(outcome.Returned());
  EXPECT_EQ(Accesses(TraceFilter::Port(0x40, 0x43)),
            (std::vector<Access>{IoWr(1, 0x43, 0x54), IoWr(1, 0x41, 0x12)}));
}

// ---- Through the entry point ----

// A cold boot after the battery was pulled: the steps together leave no power-failure or RTC
// status behind, the time invalid, and the after-G3 state of the default policy (power on).
TEST_F(DecodeTest, EntryRepairsAfterBatteryLoss) {
  board->PullRtcBattery();
  board->SetConfig(0, 31, 0, 0xA2, 1, 0x02);
  Fresh();

  const auto outcome = host::pei::RunPeim(*board, *pei, PchEarlyInitEntry);
  ASSERT_TRUE(outcome.Returned());

  EXPECT_EQ(pei->BootMode(), BOOT_WITH_DEFAULT_SETTINGS);
  EXPECT_EQ(GenPmCon3() & 0x0207, 0u);
  EXPECT_EQ(board->PeekConfig(0, 31, 0, 0xA2, 1), 0u);
  EXPECT_EQ(board->Cmos(0x04), 0xFF);
  EXPECT_EQ(board->Cmos(0x07), 0xFF);
  EXPECT_EQ(board->PmRegister(0x02, 2), 0u);
  EXPECT_TRUE(board->Violations().empty());
}

}  // namespace
}  // namespace pch_test
