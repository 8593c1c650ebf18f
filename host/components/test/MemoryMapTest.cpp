/*
 * Checks the low memory layout that the memory map code derives from the DRAM top and the graphics
 * control word: the TSEG base and TOLUD. It also checks that ProgramLowMemoryMap writes both
 * values into the host bridge's configuration space on an attached board, and touches nothing when
 * there is no DRAM.
 */
#include <gtest/gtest.h>

#include <string>

#include "Backend.h"
#include "Board.h"
#include "MemoryMap.h"

namespace host::components {
namespace {

TEST(MemoryMap, LayoutFromDramTopAndGraphicsControl) {
  struct Case {
    const char* name;
    uint64_t dramTop;
    uint16_t graphicsControl;
    uint32_t tseg, tolud;
  };
  // In these cases the TSEG base is the DRAM top rounded up to 1 MiB (0x7FF01000 gives
  // 0x80000000), and TOLUD adds 8 MiB plus the stolen graphics sizes. No DRAM, or a layout that
  // does not fit, gives zero for both.
  const Case cases[] = {
      {"NoDram", 0, 0x0228, 0, 0},
      // 2 MiB translation table, 5 x 32 MiB graphics memory
      {"DefaultGraphics", 0x7FF01000, 0x0228, 0x80000000, 0x80000000 + (8u + 2 + 160) * (1u << 20)},
      {"NoStolenMemory", 0x00100000, 0x0000, 0x00100000, 0x00900000},
      {"Select0x11Is1024MiB", 0x40000000, 0x0188, 0x40000000, 0x40000000 + (8u + 1 + 1024) * (1u << 20)},
      {"DoesNotFitBelowTheWindow", 0xF0000000, 0x0228, 0, 0},
  };
  for (const Case& c : cases) {
    // Tags each failure with the case's name.
    SCOPED_TRACE(c.name);
    const LowMemoryMap map = LayOutLowMemory(c.dramTop, c.graphicsControl);
    EXPECT_EQ(map.TsegBase, c.tseg);
    EXPECT_EQ(map.Tolud, c.tolud);
  }
}

TEST(MemoryMap, ProgrammedIntoTheHostBridgeThroughConfigurationCycles) {
  std::string error;
  auto board = host::board::Board::FromJson(
      R"({"hostBridge": {"graphicsControl": "0x0100"}, "memory": [{"base": "0x1000", "size": 16}]})",
      &error);
  ASSERT_TRUE(board) << error;
  // The configuration cycles reach only the attached board. Detaching afterwards keeps this board
  // out of later tests.
  host::board::AttachBoard(board.get());
  const LowMemoryMap map = ProgramLowMemoryMap(board->Machine().DramTop());
  host::board::AttachBoard(nullptr);
  EXPECT_EQ(map.TsegBase, 0x00100000u);
  EXPECT_EQ(board->PeekConfig(0, 0, 0, kHostBridgeTsegBase, 4), 0x00100000u);
  EXPECT_EQ(board->PeekConfig(0, 0, 0, kHostBridgeTolud, 4), 0x00A00000u);  // + 8 MiB + 1 MiB
  EXPECT_TRUE(board->Violations().empty());

  // Without DRAM nothing is touched.
  board->GetTrace().Clear();
  host::board::AttachBoard(board.get());
  EXPECT_EQ(ProgramLowMemoryMap(0).Tolud, 0u);
  host::board::AttachBoard(nullptr);
  EXPECT_TRUE(board->GetTrace().Records().empty());
}

}  // namespace
}  // namespace host::components
