// Register behaviour of the chipset models that the firmware relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "BoardTestSupport.h"

namespace host::board {
namespace {

class ModelsTest : public testing::BoardTest {
 protected:
  // Configuration access through the ports, as the firmware's routines do it.
  uint32_t Cfg(unsigned bus, unsigned dev, unsigned fn, unsigned off, unsigned width) {
    board().IoWrite(0xCF8, 4, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (off & 0xFC));
    return board().IoRead(static_cast<uint16_t>(0xCFC + (off & 3)), width);
  }
  void SetCfg(unsigned bus, unsigned dev, unsigned fn, unsigned off, unsigned width, uint32_t v) {
    board().IoWrite(0xCF8, 4, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (off & 0xFC));
    board().IoWrite(static_cast<uint16_t>(0xCFC + (off & 3)), width, v);
  }
  int ProbeRootPort2();
  uint8_t CmosRead(uint8_t index) {
    board().IoWrite(0x70, 1, index);
    return static_cast<uint8_t>(board().IoRead(0x71, 1));
  }
  void CmosWrite(uint8_t index, uint8_t value) {
    board().IoWrite(0x70, 1, index);
    board().IoWrite(0x71, 1, value);
  }
};

// ---- Bit behaviours --------------------------------------------------------------------------

TEST_F(ModelsTest, StatusBitsFollowTheirWriteRules) {
  struct Case {
    const char* what;
    std::function<void(Board&)> set;    // hardware-side state before the write
    std::function<void(Board&)> write;  // the firmware's write
    std::function<uint32_t(Board&)> read;
    uint32_t expected;
  };
  const Case cases[] = {
      {"GEN_PMCON_3 written back as read: power failure (W1C) clears, RTC power status (W0C) "
       "stays",
       [](Board& b) { b.SetConfig(0, 31, 0, 0xA4, 2, 0x0206); },
       [](Board& b) { b.MemWrite(0xF80F80A4, 2, 0x0206); },
       [](Board& b) { return b.PeekConfig(0, 31, 0, 0xA4, 2); }, 0x0004},
      {"GEN_PMCON_3 with bit 2 written zero: RTC power status clears",
       [](Board& b) { b.SetConfig(0, 31, 0, 0xA4, 2, 0x0005); },
       [](Board& b) { b.MemWrite(0xF80F80A4, 2, 0x0001); },
       [](Board& b) { return b.PeekConfig(0, 31, 0, 0xA4, 2); }, 0x0001},
      {"GEN_PMCON_2 bit 1 written zero stays set; bit 7 is read-write",
       [](Board& b) { b.SetConfig(0, 31, 0, 0xA2, 1, 0x02); },
       [](Board& b) { b.MemWrite(0xF80F80A2, 1, 0x80); },
       [](Board& b) { return b.PeekConfig(0, 31, 0, 0xA2, 1); }, 0x82},
      {"PM1 status: writing 0x0800 clears only power-button override",
       [](Board& b) { b.SetPmRegister(0x00, 2, 0x8800); },
       [](Board& b) { b.IoWrite(0x1800, 2, 0x0800); },
       [](Board& b) { return b.PmRegister(0x00, 2); }, 0x8000},
      {"alternate-GPI SMI status (LptH 0x3A) clears with ones",
       [](Board& b) { b.SetPmRegister(0x3A, 2, 0x1234); },
       [](Board& b) { b.IoWrite(0x183A, 2, 0xFFFF); },
       [](Board& b) { return b.PmRegister(0x3A, 2); }, 0x0000},
      {"EHCI legacy support: 31..29 clear with ones, enables take the written zeros",
       [](Board& b) { b.SetConfig(0, 29, 0, 0x6C, 4, 0xE000E03F); },
       [](Board& b) { b.MemWrite(0xF80E806C, 4, 0xE0000000); },
       [](Board& b) { return b.PeekConfig(0, 29, 0, 0x6C, 4); }, 0x00000000},
      {"vendor id is read-only", [](Board&) {}, [](Board& b) { b.MemWrite(0xF80F8000, 2, 0x1234); },
       [](Board& b) { return b.PeekConfig(0, 31, 0, 0x00, 2); }, 0x8086},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board().Reset();
    c.set(board());
    c.write(board());
    EXPECT_EQ(c.read(board()), c.expected);
  }
}

// ---- Decode ----------------------------------------------------------------------------------

TEST_F(ModelsTest, GpioBaseAndRcbaAnswerOnlyWhenEnabled) {
  EXPECT_EQ(Cfg(0, 31, 0, 0xF0, 4), 0xFED1C001u);  // early firmware enabled RCBA
  SetCfg(0, 31, 0, 0xF0, 4, 0);
  board().SetStrict(false);
  EXPECT_EQ(board().IoRead(0x1C00, 4), 0xFFFFFFFFu);   // GPIOBASE not programmed
  EXPECT_EQ(board().MemRead(0xFED1F804, 2), 0xFFFFu);  // RCBA off
  EXPECT_EQ(board().Violations().size(), 2u);
  board().SetStrict(true);
  board().ClearViolations();
  SetCfg(0, 31, 0, 0x48, 2, 0x1C00);
  SetCfg(0, 31, 0, 0x4C, 1, 0x10);
  SetCfg(0, 31, 0, 0xF0, 4, 0xFED1C001);
  EXPECT_EQ(board().IoRead(0x1C00, 4), board().Machine().gpioUseSelect[0]);
  EXPECT_EQ(board().MemRead(0xFED1F804, 2) & 0x4000, 0x4000u);  // descriptor valid
}

TEST_F(ModelsTest, DeviceEnableHidesGraphicsFunctions) {
  EXPECT_EQ(Cfg(0, 1, 1, 0x00, 4), 0x0C058086u);
  EXPECT_EQ(Cfg(0, 2, 0, 0x00, 2), 0x8086u);
  uint32_t deven = Cfg(0, 0, 0, 0x54, 2);
  EXPECT_EQ(deven & 0x1F, 0x1Fu);
  SetCfg(0, 0, 0, 0x54, 2, deven & ~0x0004u & ~0x0001u);  // 0:1.1 off; bit 0 is read-only
  EXPECT_EQ(Cfg(0, 0, 0, 0x54, 2) & 0x1F, 0x1Bu);
  EXPECT_EQ(Cfg(0, 1, 1, 0x00, 4), 0xFFFFFFFFu);
  EXPECT_EQ(board().MemRead(0xF8009000, 4), 0xFFFFFFFFu);  // the window agrees
  EXPECT_EQ(Cfg(0, 1, 0, 0x00, 2), 0x8086u);
  EXPECT_TRUE(board().Violations().empty());  // a hidden function is absent, not unclaimed
}

TEST_F(ModelsTest, AbsentGraphicsFunctionsCannotBeEnabled) {
  UseMachine(R"({"graphicsPort": {"functions": [false, false, false]}})");
  SetCfg(0, 0, 0, 0x54, 4, 0xFFFFFFFF);
  EXPECT_EQ(Cfg(0, 0, 0, 0x54, 4), 0x11u);
  EXPECT_EQ(Cfg(0, 1, 0, 0x00, 4), 0xFFFFFFFFu);
}

TEST_F(ModelsTest, BusBehindABridgeAnswersOnlyWhileCovered) {
  board().PlugCard(
      {.slot = Slot::RootPort3, .vendorId = 0x8086, .deviceId = 0x10D3, .classCode = 0x020000});
  EXPECT_EQ(Cfg(1, 0, 0, 0x00, 2), 0xFFFFu);  // no bridge covers bus 1 yet
  SetCfg(0, 28, 3, 0x18, 4, 0x00020200);      // secondary 2, subordinate 2
  EXPECT_EQ(Cfg(1, 0, 0, 0x00, 2), 0xFFFFu);
  EXPECT_EQ(Cfg(2, 0, 0, 0x00, 4), 0x10D38086u);
  EXPECT_EQ(board().MemRead(0xF8200000 + 0x0B, 1), 0x02u);  // class via the window
  EXPECT_EQ(Cfg(2, 1, 0, 0x00, 2), 0xFFFFu);                // a link carries device 0 only
  EXPECT_EQ(Cfg(2, 0, 1, 0x00, 2), 0xFFFFu);
  SetCfg(0, 28, 3, 0x18, 4, 0xFF000000);  // bus numbers released
  EXPECT_EQ(Cfg(2, 0, 0, 0x00, 2), 0xFFFFu);
}

// ---- Links -----------------------------------------------------------------------------------

// The root-port probe sequence on port 2; returns the step after which the device first
// answered: 0 at once, 1 after a retrain, 2 after the speed limit, 3 after the second
// retrain, -1 never.
int ModelsTest::ProbeRootPort2() {
  const unsigned port = 2;
  SetCfg(0, 28, port, 0x19, 1, 1);
  SetCfg(0, 28, port, 0x1A, 1, 1);
  auto answers = [&] { return Cfg(1, 0, 0, 0x00, 2) != 0xFFFF; };
  auto retrain = [&] {
    SetCfg(0, 28, port, 0x50, 1, 0x10);
    board().AdvanceMicroseconds(500);
    SetCfg(0, 28, port, 0x50, 1, 0x20);
    board().AdvanceMicroseconds(400000);
  };
  int step = -1;
  if (answers()) step = 0;
  if (step < 0) retrain(), step = answers() ? 1 : -1;
  if (step < 0) {
    SetCfg(0, 28, port, 0x70, 1, (Cfg(0, 28, port, 0x70, 1) & 0xFD) | 0x01);
    board().AdvanceMicroseconds(200000);
    step = answers() ? 2 : -1;
  }
  if (step < 0) retrain(), step = answers() ? 3 : -1;
  SetCfg(0, 28, port, 0x18, 4, 0xFF000000);
  return step;
}

TEST_F(ModelsTest, RootPortLinkTrainingOutcomes) {
  struct Case {
    LinkTraining training;
    int answersAfterStep;
  };
  const Case cases[] = {
      {LinkTraining::Immediate, 0}, {LinkTraining::AfterRetrain, 1},
      {LinkTraining::Gen1Only, 2},  {LinkTraining::Gen1AfterRetrain, 3},
      {LinkTraining::Never, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkTrainingName(c.training));
    UseMachine(MachineDescription{});
    board().PlugCard({.slot = Slot::RootPort2, .training = c.training});
    EXPECT_EQ(Cfg(0, 28, 2, 0x5A, 2) & 0x40, 0x40u);  // presence detected in every case
    EXPECT_EQ(ProbeRootPort2(), c.answersAfterStep);
    EXPECT_EQ(board().LinkUp(Slot::RootPort2), c.answersAfterStep >= 0);
    // Data link layer active in link status follows the link.
    EXPECT_EQ((Cfg(0, 28, 2, 0x52, 2) >> 13) & 1, c.answersAfterStep >= 0 ? 1u : 0u);
  }
}

TEST_F(ModelsTest, TrainingTakesVirtualTime) {
  board().PlugCard({.slot = Slot::RootPort0,
                    .training = LinkTraining::AfterRetrain,
                    .trainingMicroseconds = 1000});
  SetCfg(0, 28, 0, 0x18, 4, 0x00010100);
  SetCfg(0, 28, 0, 0x50, 1, 0x20);  // retrain
  EXPECT_EQ(Cfg(1, 0, 0, 0, 2), 0xFFFFu);
  EXPECT_EQ(Cfg(0, 28, 0, 0x52, 2) & 0x0800, 0x0800u);  // link training
  board().AdvanceMicroseconds(1000);
  EXPECT_NE(Cfg(1, 0, 0, 0, 2), 0xFFFFu);
  SetCfg(0, 28, 0, 0x50, 1, 0x10);  // link disable takes it down at once
  EXPECT_EQ(Cfg(1, 0, 0, 0, 2), 0xFFFFu);
}

TEST_F(ModelsTest, GraphicsPortCardsAnswerAtOnceOrAfterTheD0Write) {
  struct Case {
    LinkTraining training;
    bool atOnce, afterD0;
  };
  const Case cases[] = {{LinkTraining::Immediate, true, true},
                        {LinkTraining::AfterD0Write, false, true},
                        {LinkTraining::Never, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(LinkTrainingName(c.training));
    UseMachine(MachineDescription{});
    board().PlugCard({.slot = Slot::Peg1, .training = c.training});
    SetCfg(0, 1, 1, 0x18, 4, 0x00010100);
    SetCfg(1, 0, 0, 0x00, 2, 0);  // the probe's write to the card's read-only id
    board().AdvanceMicroseconds(4000);
    EXPECT_EQ(Cfg(0, 1, 1, 0xBA, 1) & 0x40, 0x40u);
    EXPECT_EQ(Cfg(1, 0, 0, 0x00, 2) != 0xFFFF, c.atOnce);
    SetCfg(0, 1, 1, 0xD0, 1, 0x01);
    board().AdvanceMicroseconds(4000);
    EXPECT_EQ(Cfg(1, 0, 0, 0x00, 2) != 0xFFFF, c.afterD0);
    SetCfg(0, 1, 1, 0x18, 4, 0);
  }
  // An empty port has no presence.
  EXPECT_EQ(Cfg(0, 1, 2, 0xBA, 1) & 0x40, 0u);
}

TEST_F(ModelsTest, PmeStatusOfANetworkCardClearsWithOne) {
  board().PlugCard({.slot = Slot::Peg0,
                    .vendorId = 0x8086,
                    .deviceId = 0x10D3,
                    .classCode = 0x020000,
                    .pmCapability = true,
                    .pmeStatus = true});
  board().MemWrite(0xF8008019, 1, 1);
  board().MemWrite(0xF800801A, 1, 1);
  EXPECT_EQ(board().MemRead(0xF8100006, 1) & 0x10, 0x10u);  // capability list
  EXPECT_EQ(board().MemRead(0xF8100034, 1), 0x40u);
  EXPECT_EQ(board().MemRead(0xF8100040, 1), 0x01u);  // power management
  EXPECT_EQ(board().MemRead(0xF8100044, 2), 0x8000u);
  board().MemWrite(0xF8100044, 2, 0x8000);
  EXPECT_EQ(board().MemRead(0xF8100044, 2), 0x0000u);
}

TEST_F(ModelsTest, AcpiBlockLayoutFollowsTheGeneration) {
  // LptLp keeps its GPE0 registers at PMBASE+0x80..0x9F; on LptH the block ends at 0x7F.
  board().SetStrict(false);
  board().IoWrite(0x189C, 4, 0);
  EXPECT_EQ(board().Violations().size(), 1u);
  board().IoWrite(0x182C, 4, 0xFFFFFFFF);
  EXPECT_EQ(board().PmRegister(0x2C, 4), 0xFFFFFFFFu);  // GPE0 enable (63..32)

  UseMachine(
      R"({"pch": {"deviceId": "0x9C43"}, "graphicsPort": {"functions": [false, false, false]}})");
  board().SetPmRegister(0x8C, 4, 0x00000010);
  board().IoWrite(0x188C, 4, 0x00000010);  // GPE0 status (W1C)
  board().IoWrite(0x189C, 4, 0x12345678);
  EXPECT_EQ(board().PmRegister(0x8C, 4), 0u);
  EXPECT_EQ(board().PmRegister(0x9C, 4), 0x12345678u);
}

// ---- PM timer and clock ---------------------------------------------------------------------

TEST_F(ModelsTest, PmTimerCountsVirtualTimeAndWrapsAt24Bits) {
  const uint32_t q = board().Machine().pmTimerQuantum;
  board().Advance(0xFFFFFF - q / 2 - board().Now());
  uint32_t before = board().IoRead(0x1808, 4);
  EXPECT_EQ(before, 0xFFFFFFu - q / 2);
  uint32_t after = board().IoRead(0x1808, 4);
  EXPECT_EQ(after, (before + q) & 0xFFFFFF);  // wrapped to a small value
  EXPECT_LT(after, before);
  EXPECT_EQ(after >> 24, 0u);
  // Bit 23 of the count toggled on the way: timer overflow status in PM1 status.
  EXPECT_EQ(board().PmRegister(0x00, 2) & 1, 1u);
  // Other reads take no time.
  uint64_t now = board().Now();
  board().IoRead(0x1800, 2);
  board().MemRead(0xF80F8000, 4);
  EXPECT_EQ(board().Now(), now);
}

TEST_F(ModelsTest, TscFollowsVirtualTime) {
  uint64_t t0 = board().ReadTsc();
  board().AdvanceMicroseconds(1000);
  EXPECT_NEAR(double(board().ReadTsc() - t0), 3400000.0, 3400.0);  // 1 ms at 3.4 GHz
}

// ---- RTC ---------------------------------------------------------------------------------------

TEST_F(ModelsTest, RtcUpdateInProgressIsSetOnlyBeforeEachUpdate) {
  // Poll register A every 100 us for 3 s: the bit is set for about 244 us once a second.
  int rises = 0, setReads = 0;
  bool last = false;
  for (int i = 0; i < 30000; ++i) {
    bool uip = CmosRead(0x8A) & 0x80;
    setReads += uip;
    rises += uip && !last;
    last = uip;
    board().AdvanceMicroseconds(100);
  }
  EXPECT_EQ(rises, 3);
  EXPECT_GE(setReads, 3 * 2);
  EXPECT_LE(setReads, 3 * 3);
  EXPECT_TRUE(board().NmiDisabled());
  // Three updates passed: seconds went 00 -> 03 (BCD).
  EXPECT_EQ(CmosRead(0x80), 0x03);
}

TEST_F(ModelsTest, StuckRtcStaysBusyUntilTheDividerIsReset) {
  // A clock that is stuck stays stuck when its battery was lost as well.
  for (const char* json :
       {R"({"rtc": {"stuck": true}})", R"({"rtc": {"stuck": true, "powerLost": true}})"}) {
    SCOPED_TRACE(json);
    UseMachine(json);
    for (int i = 0; i < 500; ++i) {
      ASSERT_TRUE(CmosRead(0x8A) & 0x80) << "round " << i;
      board().AdvanceMicroseconds(3000);
    }
    CmosWrite(0x8A, 0x66);  // divider held in reset
    CmosWrite(0x8B, CmosRead(0x8B) | 0x80);
    CmosWrite(0x8A, 0x26);
    CmosWrite(0x8B, CmosRead(0x8B) & 0x7F);
    EXPECT_FALSE(CmosRead(0x8A) & 0x80);
    EXPECT_EQ(CmosRead(0x8A), 0x26);
  }
}

TEST_F(ModelsTest, RtcSetBitHaltsTheClock) {
  uint8_t sec = CmosRead(0x00);
  CmosWrite(0x0B, CmosRead(0x0B) | 0x80);
  board().AdvanceMicroseconds(5000000);
  EXPECT_EQ(CmosRead(0x00), sec);
  EXPECT_FALSE(CmosRead(0x0A) & 0x80);
}

TEST_F(ModelsTest, RtcCarriesIntoTheNextDay) {
  board().SetCmos(0x00, 0x59);
  board().SetCmos(0x02, 0x59);
  board().SetCmos(0x04, 0x23);
  board().SetCmos(0x07, 0x28);
  board().SetCmos(0x08, 0x02);
  board().SetCmos(0x09, 0x15);  // 2015-02-28 23:59:59
  board().AdvanceMicroseconds(1000000);
  EXPECT_EQ(CmosRead(0x00), 0x00);
  EXPECT_EQ(CmosRead(0x04), 0x00);
  EXPECT_EQ(CmosRead(0x07), 0x01);
  EXPECT_EQ(CmosRead(0x08), 0x03);
}

TEST_F(ModelsTest, RtcInspectionSeesTheTimeTheFirmwareWouldRead) {
  // Updates at 0.5 s, 1.5 s and 2.5 s after power-on, with no read in between.
  board().AdvanceMicroseconds(2500000);
  EXPECT_EQ(board().Cmos(0x00), 0x03);
  EXPECT_EQ(board().Persistent().cmos[0x00], 0x03);
  board().IoWrite(0x70, 1, 0x00);
  EXPECT_EQ(board().PeekIo(0x71, 1), 0x03u);
  EXPECT_EQ(board().IoRead(0x71, 1), 0x03u);
  // A time set now counts on from now, not from the updates that passed unread before: set
  // at 3.9 s, it sees only the update at 4.5 s.
  board().AdvanceMicroseconds(1400000);
  board().SetCmos(0x00, 0x10);
  board().AdvanceMicroseconds(800000);
  EXPECT_EQ(CmosRead(0x00), 0x11);
}

// ---- SPI descriptor, xHCI ---------------------------------------------------------------------

TEST_F(ModelsTest, SoftStrapsReadThroughTheObservabilityPair) {
  UseMachine(R"({"flashDescriptor": {"pchStraps": [1, 2, 3, 4, 5, 6, 7, 8, 9, "0x12345678"]}})");
  board().MemWrite(0xFED1F8B0, 4, board().MemRead(0xFED1F8B0, 4) & ~0x7FFCu);
  board().MemWrite(0xFED1F8B0, 4, board().MemRead(0xFED1F8B0, 4) | 0x4024);
  EXPECT_EQ(board().MemRead(0xFED1F8B4, 4), 0x12345678u);
  board().MemWrite(0xFED1F8B0, 4, 0x4000 | 3 << 2);
  EXPECT_EQ(board().MemRead(0xFED1F8B4, 4), 4u);
  board().MemWrite(0xFED1F8B0, 4, 0x4000 | 40 << 2);  // past the straps: erased flash
  EXPECT_EQ(board().MemRead(0xFED1F8B4, 4), 0xFFFFFFFFu);
  board().MemWrite(0xFED1F8B0, 4, 9 << 2);  // dword 9 of section 0: not a strap
  EXPECT_EQ(board().MemRead(0xFED1F8B4, 4), 0xFFFFFFFFu);

  UseMachine(R"({"flashDescriptor": {"valid": false}})");
  EXPECT_EQ(board().MemRead(0xFED1F804, 2) & 0x4000, 0u);
  board().MemWrite(0xFED1F8B0, 4, 0x4024);
  EXPECT_EQ(board().MemRead(0xFED1F8B4, 4), 0xFFFFFFFFu);
}

TEST_F(ModelsTest, XhciPortCountPerGenerationAndFuse) {
  struct Case {
    const char* json;
    unsigned ports;
    int fuseBits;  // bits 4..3 at 0xE0, -1 when the register is not a fuse (LptLp)
  };
  const Case cases[] = {
      {R"({})", 21, 0},
      {R"({"xhci": {"portFuse": 2}})", 17, 2},
      {R"({"xhci": {"portFuse": 3}})", 15, 3},
      {R"({"pch": {"deviceId": "0x9C43"}, "graphicsPort": {"functions": [false, false, false]}})",
       12, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    UseMachine(c.json);
    board().SetStrict(false);
    EXPECT_EQ(board().MemRead(0xFE400000, 1), 0xFFu);  // BAR not yet programmed
    board().SetStrict(true);
    SetCfg(0, 20, 0, 0x10, 4, 0xFE400000);
    SetCfg(0, 20, 0, 0x04, 1, 0x06);
    uint8_t caplength = static_cast<uint8_t>(board().MemRead(0xFE400000, 1));
    EXPECT_EQ(caplength, 0x80);
    EXPECT_EQ(board().MemRead(0xFE400007, 1), c.ports);
    if (c.fuseBits >= 0) {
      EXPECT_EQ((board().MemRead(0xFE4000E0, 1) >> 3) & 3, unsigned(c.fuseBits));
    }
    // Each port's status register has port power set; clearing it sticks.
    for (unsigned i = 0; i < c.ports; ++i) {
      uint64_t portsc = 0xFE400000 + caplength + 0x400 + 0x10 * i;
      uint32_t v = static_cast<uint32_t>(board().MemRead(portsc, 4));
      ASSERT_EQ(v & 0x200, 0x200u) << "port " << i;
      board().MemWrite(portsc, 4, v & ~0x200u);
      EXPECT_EQ(board().MemRead(portsc, 4) & 0x200, 0u);
    }
    SetCfg(0, 20, 0, 0x04, 1, 0x00);  // memory decode off: the BAR no longer answers
    board().SetStrict(false);
    EXPECT_EQ(board().MemRead(0xFE400000, 1), 0xFFu);
  }
}

// ---- Legacy ports, SMI, EC --------------------------------------------------------------------

TEST_F(ModelsTest, EmbeddedControllerPortsNeedTheirDecode) {
  board().SetStrict(false);
  EXPECT_EQ(board().IoRead(0x66, 1), 0xFFu);
  EXPECT_EQ(board().Violations().size(), 1u);  // not decoded: nobody's
  board().SetStrict(true);
  board().ClearViolations();
  SetCfg(0, 31, 0, 0x82, 2, 0x0800);
  EXPECT_EQ(board().IoRead(0x66, 1), 0xFFu);  // decoded, no controller: a legitimate probe
  board().SetEmbeddedController(true);
  EXPECT_EQ(board().IoRead(0x66, 1), 0x00u);
}

TEST_F(ModelsTest, ApmWriteRaisesSoftwareSmiAndEndOfSmiRearms) {
  board().IoWrite(0x1830, 1, board().IoRead(0x1830, 1) | 0x21);  // APM and global SMI enable
  board().IoWrite(0xB2, 1, 0x42);
  ASSERT_EQ(board().SoftwareSmis().size(), 1u);
  EXPECT_EQ(board().SoftwareSmis()[0].command, 0x42);
  EXPECT_TRUE(board().SoftwareSmis()[0].signalled);
  EXPECT_EQ(board().IoRead(0x1834, 1) & 0x20, 0x20u);  // APM status
  EXPECT_EQ(board().IoRead(0x1830, 1) & 0x02, 0u);     // end of SMI cleared by the SMI
  // End of SMI with the status still pending raises the SMI again and will not stick.
  board().IoWrite(0x1830, 1, board().IoRead(0x1830, 1) | 0x02);
  EXPECT_EQ(board().IoRead(0x1830, 1) & 0x02, 0u);
  board().IoWrite(0x1834, 1, 0x20);
  board().IoWrite(0x1830, 1, board().IoRead(0x1830, 1) | 0x02);
  EXPECT_EQ(board().IoRead(0x1830, 1) & 0x02, 0x02u);
  // APM disabled: the write is latched, no SMI.
  board().IoWrite(0x1830, 1, 0x03);
  board().IoWrite(0xB2, 1, 0x43);
  EXPECT_FALSE(board().SoftwareSmis().back().signalled);
  EXPECT_EQ(board().IoRead(0xB2, 1), 0x43u);
}

TEST_F(ModelsTest, LegacyPortsKeepWhatTheFirmwareWrote) {
  board().IoWrite(0x61, 1, 0x0C);
  EXPECT_EQ(board().IoRead(0x61, 1) & 0x0F, 0x0Cu);
  board().IoWrite(0x43, 1, 0x54);
  board().IoWrite(0x41, 1, 0x12);
  EXPECT_EQ(board().Pit8254(1).control, 0x54);
  EXPECT_EQ(board().Pit8254(1).count, 0x12);
  EXPECT_EQ(board().IoRead(0x41, 1), 0x12u);
  board().IoWrite(0x80, 1, 0x55);
  EXPECT_EQ(board().PostCodes().back(), 0x55);
  EXPECT_EQ(board().IoRead(0xED, 1), 0xFFu);  // the delay port: nobody answers, no violation
  board().IoWrite(0xED, 1, 0x42);
  EXPECT_TRUE(board().Violations().empty());
}

TEST_F(ModelsTest, Cf9GlobalResetEnableTurnsResetsGlobal) {
  SetCfg(0, 31, 0, 0xAC, 4, 0x00100000);
  board().IoWrite(0xCF9, 1, 0x06);
  EXPECT_EQ(board().PendingEnd(), PhaseEnd::GlobalReset);
  board().Reset(PhaseEnd::GlobalReset);
  EXPECT_EQ(board().PendingEnd(), PhaseEnd::None);
  SetCfg(0, 31, 0, 0xAC, 4, 0);
  board().IoWrite(0xCF9, 1, 0x06);
  EXPECT_EQ(board().PendingEnd(), PhaseEnd::ColdReset);
}

// ---- GPIO ------------------------------------------------------------------------------------

TEST_F(ModelsTest, GpioLevelsReadInputPins) {
  SetCfg(0, 31, 0, 0x48, 2, 0x1C00);
  SetCfg(0, 31, 0, 0x4C, 1, 0x10);
  board().IoWrite(0x1C04, 4, 0x00000001);  // pin 0 input, pin 1 output
  board().IoWrite(0x1C0C, 4, 0x00000002);  // drive pin 1 high
  board().SetGpioInput(0, true);
  EXPECT_EQ(board().IoRead(0x1C0C, 4) & 3, 3u);
  board().SetGpioInput(0, false);
  EXPECT_EQ(board().IoRead(0x1C0C, 4) & 3, 2u);

  UseMachine(
      R"({"pch": {"deviceId": "0x9C43"}, "graphicsPort": {"functions": [false, false, false]}})");
  SetCfg(0, 31, 0, 0x48, 2, 0x1C00);
  SetCfg(0, 31, 0, 0x4C, 1, 0x10);
  board().SetGpioInput(40, true);
  EXPECT_EQ(board().IoRead(0x1C00 + 0x100 + 8 * 40, 4) & 0x40000000, 0x40000000u);
  EXPECT_EQ(board().IoRead(0x1C50, 4), 0u);  // alternate-GPI SMI status (LptLp)
}

// ---- Power facts and persistence ------------------------------------------------------------

TEST_F(ModelsTest, SleepAndWakeKeepTheSleepType) {
  board().IoWrite(0x1804, 4, 0x1400);
  board().IoWrite(0x1804, 4, 0x3400);
  EXPECT_EQ(board().PendingEnd(), PhaseEnd::Sleep);
  EXPECT_EQ(board().PendingSleepType(), 5u);
  SetCfg(0, 31, 0, 0x48, 2, 0x1C00);
  board().Restart();  // the wake
  EXPECT_EQ(board().PendingEnd(), PhaseEnd::None);
  EXPECT_EQ(board().IoRead(0x1804, 2) & 0x1C00, 0x1400u);
  EXPECT_EQ(board().IoRead(0x1800, 2) & 0x8000, 0x8000u);
  EXPECT_EQ(Cfg(0, 31, 0, 0x48, 2), 0x0001u);  // core-well registers back to reset
}

TEST_F(ModelsTest, PowerFactsSetTheBitsTheFirmwareReads) {
  board().SleptIn(6);
  EXPECT_EQ(board().PmRegister(0x04, 2) & 0x1C00, 0x1800u);
  EXPECT_EQ(board().PmRegister(0x00, 2) & 0x8000, 0x8000u);

  board().FailPower();  // resume well lost
  EXPECT_EQ(board().PmRegister(0x04, 2) & 0x1C00, 0u);
  EXPECT_EQ(board().PmRegister(0x00, 2) & 0x8000, 0u);
  EXPECT_EQ(board().PeekConfig(0, 31, 0, 0xA4, 2) & 0x6, 0x2u);
  EXPECT_EQ(CmosRead(0x8E) & 0xC0, 0u);

  board().PullRtcBattery();
  EXPECT_EQ(board().PeekConfig(0, 31, 0, 0xA4, 2) & 0x6, 0x6u);
  EXPECT_EQ(CmosRead(0x8E) & 0xC0, 0xC0u);  // CMOS contents lost
}

TEST_F(ModelsTest, PersistentStateCrossesProcesses) {
  board().SetCmos(0x40, 0xA5);
  board().IoWrite(0x1804, 4, 0x1400);
  board().IoWrite(0x1804, 4, 0x3400);  // S3
  std::string error;
  std::optional<PersistentState> s =
      PersistentState::FromJson(board().Persistent().ToJson(), &error);
  ASSERT_TRUE(s) << error;
  Board next;  // the next boot, in another process
  next.Restore(*s);
  EXPECT_EQ(next.Cmos(0x40), 0xA5);
  EXPECT_EQ(next.PmRegister(0x04, 2) & 0x1C00, 0x1400u);
  EXPECT_EQ(next.PmRegister(0x00, 2) & 0x8000, 0x8000u);  // it woke
  EXPECT_EQ(next.PeekConfig(0, 31, 0, 0x44, 1) & 0x80, 0x80u);

  // The same through a file, as the simulator hands it from one process to the next.
  // Named per process: the 32-bit and 64-bit runs of this test go at the same time.
  std::string path =
      ::testing::TempDir() + "board-persistent-" + std::to_string(getpid()) + ".json";
  ASSERT_TRUE(board().SavePersistent(path, &error)) << error;
  Board fromFile;
  ASSERT_TRUE(fromFile.LoadPersistent(path, &error)) << error;
  EXPECT_EQ(fromFile.Persistent().ToJson(), next.Persistent().ToJson());
  EXPECT_FALSE(fromFile.LoadPersistent(path + ".missing", &error));

  const char* bad[] = {R"({"cmos": "00"})", "[1]", "{"};
  for (const char* j : bad) EXPECT_FALSE(PersistentState::FromJson(j, &error)) << j;
}

}  // namespace
}  // namespace host::board
