// The Hw* primitives on the attached board, and phases ended by resets.
#include <gtest/gtest.h>

#include <functional>

#include "BoardTestSupport.h"
#include "HwPrimitives.h"

namespace host::board {
namespace {

using BackendTest = testing::BoardTest;

// 0x8000F800 selects 0:31.0, and 0xCFE is the upper word of dword 0. The window address is
// 0xF8000000 + (31 << 15) + 2. These five accesses leave five records.
TEST_F(BackendTest, PrimitivesReachTheAttachedBoard) {
  HwIoWrite32(0xCF8, 0x8000F800);  // 0:31.0, offset 0
  EXPECT_EQ(HwIoRead16(0xCFE), 0x8C44);
  EXPECT_EQ(HwMemRead16(0xF80F8002), 0x8C44);
  // The test expects 100 in bits 23..16 of MSR 0x1A2.
  EXPECT_EQ(HwReadMsr(0x1A2) >> 16 & 0xFF, 100u);
  UINT32 regs[4];
  HwCpuid(0, 0, regs);
  EXPECT_EQ(regs[1], 0x756E6547u);  // "Genu"
  EXPECT_EQ(board().GetTrace().Records().size(), 5u);
}

// PM-timer polls through the primitive, which answers most of them without the full road, leave
// the value, the clock, the trace and the overflow status exactly as the board's own I/O read
// does, whatever changes between them.
TEST_F(BackendTest, TimerPollsThroughThePrimitiveMatchTheBoard) {
  // It flips bit 0 of every answer and counts calls, so each poll can be seen to pass through it.
  struct Source : ReadSource {
    unsigned reads = 0;
    uint64_t Answer(uint64_t boardValue, unsigned) override {
      ++reads;
      return boardValue ^ 1;
    }
  };
  struct Step {
    const char* what;
    std::function<void(Board&)> before;  // applied to both boards before the polls
    uint16_t port;
  };
  Source source;
  bool sourceOn = false;
  const Step steps[] = {
      {"a run of polls", [](Board&) {}, 0x1808},
      {"another I/O read between two runs", [](Board& b) { b.IoRead(0x1800, 2); }, 0x1808},
      {"the timer's bit 23 toggling inside the run",
       [](Board& b) { b.Advance(0x7FFFFF - 100 - (b.Now() & 0x7FFFFF)); }, 0x1808},
      {"the trace switched off", [](Board& b) { b.GetTrace().SetEnabled(false); }, 0x1808},
      {"the trace switched on again", [](Board& b) { b.GetTrace().SetEnabled(true); }, 0x1808},
      {"the trace cleared", [](Board& b) { b.GetTrace().Clear(); }, 0x1808},
      {"PMBASE moved by the host under a run",
       [](Board& b) { b.SetConfig(0, 31, 0, 0x40, 4, 0x401); }, 0x1808},
      {"the timer at its new port", [](Board&) {}, 0x408},
      {"ACPI decode off under a run", [](Board& b) { b.SetConfig(0, 31, 0, 0x44, 1, 0); }, 0x408},
      {"ACPI decode on again", [](Board& b) { b.SetConfig(0, 31, 0, 0x44, 1, 0x80); }, 0x408},
      {"a read source installed",
       [&](Board&) {
         SetReadSource(&source);
         sourceOn = true;
       },
       0x408},
  };
  board().SetStrict(false);  // the moved and switched-off decode leaves unclaimed polls
  Board reference;           // read through Board::IoRead only
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before(board());
    step.before(reference);
    for (int i = 0; i < 8; ++i) {
      const unsigned sourceReads = source.reads;
      // The reference's own IoRead is not passed through the source, so once the source is on the
      // expected value has bit 0 flipped.
      const uint32_t expected = reference.IoRead(step.port, 4) ^ (sourceOn ? 1 : 0);
      EXPECT_EQ(HwIoRead32(step.port), expected) << "poll " << i;
      EXPECT_EQ(source.reads, sourceReads + (sourceOn ? 1 : 0)) << "the source sees every poll";
      EXPECT_EQ(board().Now(), reference.Now());
    }
    // Equal trace text shows the primitive's polls fold into the same records as the board's.
    EXPECT_EQ(board().GetTrace().Format(), reference.GetTrace().Format());
    EXPECT_EQ(board().PmRegister(0, 2), reference.PmRegister(0, 2));
  }
  SetReadSource(nullptr);
}

TEST_F(BackendTest, ResetWriteEndsThePhase) {
  struct Case {
    uint8_t first, second;
    PhaseEnd expected;
  };
  const Case cases[] = {
      {0x02, 0x06, PhaseEnd::ColdReset},
      {0x00, 0x04, PhaseEnd::WarmReset},
      {0x0A, 0x0E, PhaseEnd::GlobalReset},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset board, so the previous case's writes to 0xCF9 carry nothing
    // over.
    board().Reset();
    bool after = false;
    PhaseEnd end = testing::RunPhase([&] {
      HwIoWrite8(0xCF9, c.first);
      HwIoWrite8(0xCF9, c.second);
      after = true;
    });
    EXPECT_EQ(end, c.expected);
    // The phase ends inside the second write, so the lambda never reaches its last line.
    EXPECT_FALSE(after);
  }
}

TEST_F(BackendTest, SleepEnableWithS5PowersOff) {
  PhaseEnd end = testing::RunPhase([] {
    // 0x1C00 sets bits 12..10; 0x3C00 keeps them and adds bit 13, the write expected to end the
    // phase in power-off.
    HwIoWrite32(0x1804, 0x1C00);
    HwIoWrite32(0x1804, 0x3C00);
  });
  EXPECT_EQ(end, PhaseEnd::PowerOff);
}

TEST_F(BackendTest, DeadLoopEndsThePhase) {
  EXPECT_EQ(testing::RunPhase([] { HwDeadLoop(); }), PhaseEnd::DeadLoop);
}

TEST(BackendDeathTest, DeadLoopWithoutHandlerAborts) {
  Board b;
  AttachBoard(&b);
  SetPhaseEndHandler(nullptr);
  // EXPECT_DEATH runs the call in a child process, so the parent still detaches the board on the
  // next line.
  EXPECT_DEATH(HwDeadLoop(), "no phase-end handler");
  AttachBoard(nullptr);
}

}  // namespace
}  // namespace host::board
