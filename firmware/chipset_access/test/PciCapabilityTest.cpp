// FindPciCapability on a fixture block in RAM (any 4 KiB block laid out as a configuration
// header will do) and on the board's own functions through the configuration window.
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "ChipsetAccess.h"

namespace {

using host::board::AccessKind;
using host::board::TraceRecord;

constexpr UINT64 kBlock = 0x10000000;
constexpr UINT64 kWindow = 0xF8000000;

class PciCapabilityTest : public host::board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    block = board().AddRam(kBlock, 0x1000);
  }
  // A function with a capability list: status bit 4 set, pointer at 0x34, then id/next pairs.
  void List(std::initializer_list<std::pair<UINT8, UINT8>> entries, UINT8 first) {
    block[0x06] = 0x10;
    block[0x34] = first;
    UINT8 at = first;
    for (auto [id, next] : entries) {
      block[at] = id;
      block[at + 1] = next;
      at = next;
    }
  }
  bool ReadOffset(UINT64 base, UINT64 offset) {
    for (const TraceRecord& r : board().GetTrace().Records())
      if ((r.kind == AccessKind::MemRead && r.address == base + offset) ||
          (r.kind == AccessKind::CfgRead && kWindow + r.address == base + offset))
        return true;
    return false;
  }
  UINT8* block = nullptr;
};

TEST_F(PciCapabilityTest, FindsTheFirstMatchOrNothing) {
  // 0x40: power management, 0x50: PCI Express, 0x60: power management again.
  List({{0x01, 0x50}, {0x10, 0x60}, {0x01, 0x00}}, 0x40);
  EXPECT_EQ(FindPciCapability(kBlock, 0x10), 0x50);
  EXPECT_EQ(FindPciCapability(kBlock, 0x01), 0x40);
  EXPECT_EQ(FindPciCapability(kBlock, 0x05), 0);
  // Pointers are used as read, low bits included.
  List({{0x05, 0x00}}, 0x43);
  EXPECT_EQ(FindPciCapability(kBlock, 0x05), 0x43);
}

TEST_F(PciCapabilityTest, NoListMeansNoPointerRead) {
  struct Case {
    const char* what;
    UINT8 status;
  };
  const Case cases[] = {{"absent function", 0xFF}, {"no capability list", 0xEF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    List({{0x10, 0x00}}, 0x40);
    block[0x06] = c.status;
    board().GetTrace().Clear();
    EXPECT_EQ(FindPciCapability(kBlock, 0x10), 0);
    EXPECT_TRUE(ReadOffset(kBlock, 0x06));
    EXPECT_FALSE(ReadOffset(kBlock, 0x34));
  }
}

TEST_F(PciCapabilityTest, LoopingListEndsInZero) {
  List({{0x01, 0x50}, {0x09, 0x40}}, 0x40);  // 0x40 -> 0x50 -> 0x40 -> ...
  board().GetTrace().Clear();
  EXPECT_EQ(FindPciCapability(kBlock, 0x10), 0);
  EXPECT_LE(board().GetTrace().Records().size(), 2u + 2 * 48);
  List({{0x01, 0x44}}, 0x44);  // a capability that points to itself
  EXPECT_EQ(FindPciCapability(kBlock, 0x10), 0);
}

TEST_F(PciCapabilityTest, BoardFunctionsThroughTheWindow) {
  // An absent function reads all ones: 0 without touching its capability pointer.
  ASSERT_FALSE(board().FunctionAnswers(0, 5, 0));
  const UINT64 absent = kWindow + (5 << 15);
  board().GetTrace().Clear();
  EXPECT_EQ(FindPciCapability(absent, 0x10), 0);
  EXPECT_TRUE(ReadOffset(absent, 0x06));
  EXPECT_FALSE(ReadOffset(absent, 0x34));

  // The first graphics-port function carries a PCI Express capability.
  const UINT64 peg = kWindow + (1 << 15);
  const UINT8 found = FindPciCapability(peg, 0x10);
  ASSERT_NE(found, 0);
  EXPECT_EQ(board().PeekConfig(0, 1, 0, found, 1), 0x10u);
}

}  // namespace
