// The access trace: records, folding of polling runs, filters.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"

namespace host::board {
namespace {

using TraceTest = testing::BoardTest;

TEST_F(TraceTest, RecordsKindWidthAddressValueAndTime) {
  board().Advance(1000);
  board().IoWrite(0x80, 1, 0x12);
  board().MemRead(0xF80F8002, 2);
  const auto& r = board().GetTrace().Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, AccessKind::IoWrite);
  EXPECT_EQ(r[0].width, 1);
  EXPECT_EQ(r[0].address, 0x80u);
  EXPECT_EQ(r[0].value, 0x12u);
  EXPECT_EQ(r[0].time, 1000u);
  EXPECT_EQ(r[1].kind, AccessKind::CfgRead);
  EXPECT_EQ(r[1].address, CfgAddress(0, 31, 0, 2));
  EXPECT_EQ(r[1].value, 0x8C44u);
  // The text trace: a header naming the columns and the time unit, then one line per record,
  // the register by its one name.
  EXPECT_EQ(board().GetTrace().Format(),
            "   time/us time/ticks kind      register          width value\n"
            "       279       1000 io-write  io:0x0080             1 0x12\n"
            "       279       1000 cfg-read  pci:00:1f.0:0x002     2 0x8c44 (window)\n");
}

TEST_F(TraceTest, IdenticalPollingReadsFold) {
  for (int i = 0; i < 50; ++i) board().IoRead(0x1800, 2);  // unchanged status
  board().SetPmRegister(0x00, 2, 0x8000);
  board().IoRead(0x1800, 2);  // the value changed: a new record
  board().IoRead(0x1804, 2);
  board().IoRead(0x1800, 2);  // another register in between: a new record
  const auto& r = board().GetTrace().Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].count, 50u);
  EXPECT_EQ(r[1].value, 0x8000u);
  EXPECT_EQ(r[1].count, 1u);
}

TEST_F(TraceTest, PmTimerPollingFoldsWithFirstAndLastValue) {
  uint32_t first = board().IoRead(0x1808, 4);
  uint32_t last = first;
  for (int i = 0; i < 999; ++i) last = board().IoRead(0x1808, 4);
  const auto& r = board().GetTrace().Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 1000u);
  EXPECT_EQ(r[0].value, first);
  EXPECT_EQ(r[0].lastValue, last);
  // Writes never fold.
  board().IoWrite(0x80, 1, 1);
  board().IoWrite(0x80, 1, 1);
  EXPECT_EQ(board().GetTrace().Records().size(), 3u);
}

TEST_F(TraceTest, FiltersSelectOneRegisterByEitherRoad) {
  board().IoWrite(0xCF8, 4, 0x8000F8A4);
  board().IoRead(0xCFC, 2);        // 0:31.0 0xA4 through the ports
  board().MemRead(0xF80F80A4, 2);  // the same through the window
  board().MemRead(0xF80F80A2, 1);  // a neighbour
  board().IoRead(0x1800, 2);
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Config(0, 31, 0, 0xA4)).size(), 2u);
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Config(0, 31, 0, 0xA0, 0xA7)).size(), 3u);
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Function(0, 31, 0)).size(), 3u);
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Port(0xCF8)).size(), 1u);
  // A 4-byte access that covers the filtered byte matches.
  board().IoRead(0x1800, 4);
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Port(0x1802)).size(), 1u);
  EXPECT_EQ(board().GetTrace().Select(TraceFilter::Writes()).size(), 1u);
}

TEST_F(TraceTest, DisabledTraceRecordsNothing) {
  board().GetTrace().SetEnabled(false);
  board().IoRead(0x1800, 2);
  EXPECT_TRUE(board().GetTrace().Records().empty());
  board().GetTrace().SetEnabled(true);
  board().IoRead(0x1800, 2);
  board().GetTrace().Clear();
  EXPECT_TRUE(board().GetTrace().Records().empty());
}

}  // namespace
}  // namespace host::board
