// The bus: configuration by both roads, the address latch, decode windows, unclaimed accesses.
#include <gtest/gtest.h>

#include "Board.h"
#include "BoardTestSupport.h"

namespace host::board {
namespace {

constexpr uint32_t CfgPort(unsigned bus, unsigned dev, unsigned fn, unsigned off) {
  return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (off & 0xFC);
}

class BusTest : public testing::BoardTest {
 protected:
  uint32_t PortCfgRead(unsigned bus, unsigned dev, unsigned fn, unsigned off, unsigned width) {
    board().IoWrite(0xCF8, 4, CfgPort(bus, dev, fn, off));
    return board().IoRead(static_cast<uint16_t>(0xCFC + (off & 3)), width);
  }
  void PortCfgWrite(unsigned bus, unsigned dev, unsigned fn, unsigned off, unsigned width,
                    uint32_t v) {
    board().IoWrite(0xCF8, 4, CfgPort(bus, dev, fn, off));
    board().IoWrite(static_cast<uint16_t>(0xCFC + (off & 3)), width, v);
  }
  static uint64_t Window(unsigned bus, unsigned dev, unsigned fn, unsigned off) {
    return Board::kConfigWindowBase + CfgAddress(bus, dev, fn, off);
  }
};

TEST_F(BusTest, BothConfigurationRoadsReachTheSameRegister) {
  EXPECT_EQ(PortCfgRead(0, 31, 0, 0x02, 2), 0x8C44u);
  EXPECT_EQ(board().MemRead(Window(0, 31, 0, 0x02), 2), 0x8C44u);
  EXPECT_EQ(board().MemRead(Window(0, 0, 0, 0x00), 4), 0x0C008086u);

  // Written through the ports, read through the window, and the other way round.
  PortCfgWrite(0, 31, 0, 0x48, 2, 0x1C00);
  EXPECT_EQ(board().MemRead(Window(0, 31, 0, 0x48), 4), 0x1C01u);  // bit 0: I/O space, RO
  board().MemWrite(Window(0, 31, 0, 0x4C), 1, 0x10);
  EXPECT_EQ(PortCfgRead(0, 31, 0, 0x4C, 1), 0x10u);

  // Byte lanes of the data port: 0xCFE reads the upper word of the dword.
  EXPECT_EQ(PortCfgRead(0, 31, 0, 0x02, 2), PortCfgRead(0, 31, 0, 0x00, 4) >> 16);

  auto writes = board().GetTrace().Select(TraceFilter::Config(0, 31, 0, 0x48));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].path, CfgPath::Ports);
  EXPECT_EQ(writes[1].path, CfgPath::Window);
}

TEST_F(BusTest, AddressLatchTakesOnlyDwordWritesAndMasksReservedBits) {
  board().IoWrite(0xCF8, 4, 0xFFFFFFFF);
  EXPECT_EQ(board().IoRead(0xCF8, 4), 0x80FFFFFCu);
  board().IoWrite(0xCF8, 4, 0);
  // Configuration cycles are off: the data port is nobody's.
  board().SetStrict(false);
  EXPECT_EQ(board().IoRead(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(board().Violations().size(), 1u);
}

TEST_F(BusTest, AbsentFunctionsReadAllOnesWithoutViolation) {
  EXPECT_EQ(PortCfgRead(0, 5, 0, 0x00, 4), 0xFFFFFFFFu);
  EXPECT_EQ(board().MemRead(Window(3, 0, 0, 0x00), 2), 0xFFFFu);
  EXPECT_TRUE(board().Violations().empty());
  EXPECT_TRUE(board().GetTrace().Records().back().noDevice);
}

TEST_F(BusTest, WindowFollowsPciExpressBar) {
  // Earlier firmware leaves 64 MiB at 0xF8000000: bus 63 is in, bus 64 is not.
  EXPECT_EQ(board().MemRead(Window(63, 0, 0, 0), 4), 0xFFFFFFFFu);
  EXPECT_TRUE(board().Violations().empty());
  // Closing the window (host bridge 0x60 bit 0) makes the range unclaimed memory.
  board().SetStrict(false);
  board().MemWrite(Window(0, 0, 0, 0x60), 4, 0xF8000002);
  EXPECT_EQ(board().MemRead(Window(0, 31, 0, 0x00), 4), 0xFFFFFFFFu);
  EXPECT_EQ(board().Violations().size(), 1u);
  // Reopened elsewhere.
  PortCfgWrite(0, 0, 0, 0x60, 4, 0xE0000003);
  EXPECT_EQ(board().MemRead(0xE0000000 + CfgAddress(0, 31, 0, 0x02), 2), 0x8C44u);
  // Only buses 0..127 lie in a 128 MiB window.
  EXPECT_EQ(board().MemRead(0xE0000000 + (128u << 20), 4), 0xFFFFFFFFu);
  EXPECT_EQ(board().Violations().size(), 2u);
  // A window that reaches over RCBA leaves RCBA answering.
  PortCfgWrite(0, 31, 0, 0xF0, 4, 0xFED1C001);
  PortCfgWrite(0, 0, 0, 0x60, 4, 0xF0000001);  // 256 MiB: up to 4 GiB
  EXPECT_EQ(board().MemRead(0xFED1F804, 2) & 0x4000, 0x4000u);
  EXPECT_EQ(board().GetTrace().Records().back().kind, AccessKind::MemRead);
}

TEST_F(BusTest, PmBaseAnswersOnlyWithAcpiDecode) {
  // Earlier firmware leaves 0x1800 decoded.
  uint32_t t0 = board().IoRead(0x1808, 4);
  EXPECT_EQ(board().IoRead(0x1808, 4), t0 + board().Machine().pmTimerQuantum);
  board().SetConfig(0, 31, 0, 0x44, 1, 0x00);  // ACPI decode off
  board().SetStrict(false);
  EXPECT_EQ(board().IoRead(0x1808, 4), 0xFFFFFFFFu);
  EXPECT_FALSE(board().Violations().empty());
  EXPECT_FALSE(board().GetTrace().Records().back().claimed);
}

TEST_F(BusTest, UnclaimedAccessFailsStrictMode) {
  std::vector<std::string> seen;
  board().SetViolationHandler([&](const Violation& v) { seen.push_back(v.message); });
  board().IoRead(0x1234, 1);
  board().MemWrite(0x40000000, 4, 1);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(board().Violations().size(), 2u);
  // Not strict: recorded, not reported.
  board().SetStrict(false);
  board().IoRead(0x1234, 1);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(board().Violations().size(), 3u);
}

}  // namespace
}  // namespace host::board
