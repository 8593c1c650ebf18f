// PmTimerStall against the board's virtual clock, which moves on by a fixed quantum at every
// read of the PM timer.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "ChipsetAccess.h"

namespace {

using host::board::AccessKind;

constexpr UINT16 kPmBase = 0x1800;
constexpr UINT16 kPmTimerPort = kPmBase + 8;

class PmTimerStallTest : public host::board::testing::BoardTest {
 protected:
  UINT64 Quantum() { return board().Machine().pmTimerQuantum; }
  // Reads of the PM timer in the trace (folded runs counted in full).
  UINT64 TimerReads() {
    UINT64 n = 0;
    for (const auto& r : board().GetTrace().Records())
      if (r.kind == AccessKind::IoRead && r.address == kPmTimerPort) n += r.count;
    return n;
  }
  // Runs a stall with the timer reading `start` first; returns the virtual ticks it took,
  // counted from that first reading to the last.
  UINT64 Stall(UINT32 microseconds, UINT64 start) {
    board().Advance(start - (board().Now() & 0xFFFFFF) +
                    ((board().Now() & 0xFFFFFF) > start ? 0x1000000 : 0));
    board().GetTrace().Clear();
    const UINT64 before = board().Now();
    EXPECT_EQ(PmTimerStall(microseconds, kPmBase), EFI_SUCCESS);
    return board().Now() - before - Quantum();
  }
};

TEST_F(PmTimerStallTest, ZeroReturnsAfterOneRead) {
  Stall(0, 0x123456);
  EXPECT_EQ(TimerReads(), 1u);
}

// The tick count is 3 + 1/2 + 2/25 ticks per microsecond, rounded down piecewise; the stall
// ends at the first reading at or past the target, which is less than one quantum late.
TEST_F(PmTimerStallTest, WaitsTheTicksOfTheRequest) {
  struct Case {
    UINT32 microseconds;
    UINT64 ticks;
    UINT64 start;
  };
  const Case cases[] = {
      {1, 3, 0x000000},
      {10, 35, 0x000100},
      {25, 89, 0x400000},
      {1000, 3580, 0x7FFF00},
      {70000, 250600, 0x100000},
      {100, 358, 0xFFFF00},           // the target lies past the counter's wrap
      {4686373, 16777214, 0x000000},  // just under one full turn of the counter
      {4686374, 16777218, 0x000000},  // just over: one wrap counted, then 2 more ticks
      {5000000, 17900000, 0xF00000},  // 5 s: one wrap and the rest across a second wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.microseconds);
    const UINT64 took = Stall(c.microseconds, c.start);
    EXPECT_GE(took, c.ticks);
    EXPECT_LT(took, c.ticks + Quantum());
  }
}

// When one step of the counter jumps over the target and wraps, the stall stops at the wrap
// instead of waiting a whole turn.
TEST_F(PmTimerStallTest, StopsWhenTheCounterWrapsPastTheTarget) {
  UseMachine(R"({"clock": {"pmTimerQuantum": "0x100000"}})");
  Stall(1000, 0xF00000);  // target 0xF00DFC; the next reading is 0x000000
  EXPECT_EQ(TimerReads(), 2u);
}

// A timer that does not run ends the stall with EFI_DEVICE_ERROR instead of a wait that never
// ends: a port nothing decodes (all ones), or a counter that has stopped.
TEST_F(PmTimerStallTest, ATimerThatDoesNotRunEndsTheStall) {
  struct Frozen : host::board::ReadSource {
    explicit Frozen(uint64_t v) : value(v) {}
    uint64_t Answer(uint64_t, unsigned) override { return value; }
    uint64_t value;
  };
  const struct {
    uint64_t reading;
    UINT64 reads;  // of the timer before the stall gives up
  } cases[] = {{0xFFFFFFFF, 1}, {0x00123456, 1001}, {0, 1001},
               // bits above the counter are ignored: this counter stands at 0
               {0x01000000, 1001}};
  for (const auto& c : cases) {
    Frozen frozen(c.reading);
    host::board::SetReadSource(&frozen);
    board().GetTrace().Clear();
    const EFI_STATUS status = PmTimerStall(70000, kPmBase);
    host::board::SetReadSource(nullptr);
    EXPECT_EQ(status, EFI_DEVICE_ERROR) << std::hex << c.reading;
    EXPECT_EQ(TimerReads(), c.reads) << std::hex << c.reading;
  }
  // A counter that moves, however slowly, is waited on.
  EXPECT_EQ(PmTimerStall(10, kPmBase), EFI_SUCCESS);
}

// A timer that counts all 32 bits (the board option) is waited on by its low 24 bits, above
// 2^24 ticks and across a wrap of those bits alike.
TEST_F(PmTimerStallTest, A32BitTimerIsWaitedOnByItsLow24Bits) {
  UseMachine(R"({"clock": {"pmTimer32Bit": true}})");
  for (const UINT64 start : {0x12345678ull, 0xA0FFFF00ull}) {
    SCOPED_TRACE(start);
    board().Advance(start - board().Now());
    board().GetTrace().Clear();
    EXPECT_EQ(PmTimerStall(1000, kPmBase), EFI_SUCCESS);
    const UINT64 took = board().Now() - start - Quantum();
    EXPECT_GE(took, 3580u);
    EXPECT_LT(took, 3580u + Quantum());
  }
}

}  // namespace
