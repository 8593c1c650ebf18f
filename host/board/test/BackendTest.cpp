// The Hw* primitives on the attached board, and phases ended by resets.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "HwPrimitives.h"

namespace host::board {
namespace {

using BackendTest = testing::BoardTest;

TEST_F(BackendTest, PrimitivesReachTheAttachedBoard) {
  HwIoWrite32(0xCF8, 0x8000F800);  // 0:31.0, offset 0
  EXPECT_EQ(HwIoRead16(0xCFE), 0x8C44);
  EXPECT_EQ(HwMemRead16(0xF80F8002), 0x8C44);
  EXPECT_EQ(HwReadMsr(0x1A2) >> 16 & 0xFF, 100u);
  UINT32 regs[4];
  HwCpuid(0, 0, regs);
  EXPECT_EQ(regs[1], 0x756E6547u);  // "Genu"
  EXPECT_EQ(board().GetTrace().Records().size(), 5u);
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
    board().Reset();
    bool after = false;
    PhaseEnd end = testing::RunPhase([&] {
      HwIoWrite8(0xCF9, c.first);
      HwIoWrite8(0xCF9, c.second);
      after = true;
    });
    EXPECT_EQ(end, c.expected);
    EXPECT_FALSE(after);
  }
}

TEST_F(BackendTest, SleepEnableWithS5PowersOff) {
  PhaseEnd end = testing::RunPhase([] {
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
  EXPECT_DEATH(HwDeadLoop(), "no phase-end handler");
  AttachBoard(nullptr);
}

}  // namespace
}  // namespace host::board
