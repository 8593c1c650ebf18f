// ProgramBoardGpio on the virtual board: the board's table in the bank layout (LptH, and every
// PCH that is not LptLp) and in the per-pin layout (LptLp), the exact register sequences, what
// entries with unused field values do, and where the entry point programs the pins.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "BoardTestSupport.h"
#include "PchBoardFixture.h"
#include "PchEarlyInit.h"
#include "PchGpio.h"
#include "PeiHarness.h"

namespace pch_test {
namespace {

using host::board::MachineDescription;

constexpr uint16_t kLptHId = 0x8C44;
constexpr uint16_t kLptLpId = 0x9C43;
constexpr uint16_t kOtherPchId = 0x8C43;  // next to the LptH ids, but not one of them

constexpr uint16_t kGpioBase = 0x1C00;

// Bank layout: offsets from GPIOBASE.
constexpr uint16_t kUseSelect[3] = {0x00, 0x30, 0x40};
constexpr uint16_t kIoSelect[3] = {0x04, 0x34, 0x44};
constexpr uint16_t kLevel[3] = {0x0C, 0x38, 0x48};
constexpr uint16_t kInvert = 0x2C;

// Per-pin layout: ownership registers and the pin configuration registers.
constexpr uint16_t kOwnership[3] = {0x00, 0x04, 0x08};
constexpr uint16_t PinConfig(unsigned pin) {
  return 0x100 + 8 * pin;
}

// Opens the GPIO block at 0x1C00, as the decode step leaves it.
void OpenGpioDecode(host::board::Board& board) {
  board.SetConfig(0, 31, 0, 0x48, 4, kGpioBase | 1);
  board.SetConfig(0, 31, 0, 0x4C, 1, 0x10);
}

// The accesses of the trace, without the configuration address latch writes to 0xCF8.
std::vector<Access> TraceAccesses(const host::board::Board& board) {
  std::vector<Access> out;
  for (const auto& r : board.GetTrace().Records()) {
    if ((r.kind == AccessKind::IoWrite || r.kind == AccessKind::IoRead) && r.address == 0xCF8)
      continue;
    for (uint32_t i = 0; i < r.count; ++i) out.push_back({r.kind, r.width, r.address, r.value});
  }
  return out;
}

// A machine whose GPIO registers, and the levels driven onto its input pins, all power on as
// the given pattern.
MachineDescription Machine(uint16_t pchDeviceId, uint32_t pattern) {
  MachineDescription m = host::board::DefaultMachine();
  m.pchDeviceId = pchDeviceId;
  m.gpioUseSelect = {pattern, pattern, pattern};
  m.gpioIoSelect = {pattern, pattern, pattern};
  m.gpioLevel = {pattern, pattern, pattern};
  m.gpioInvert = pattern;
  m.gpioInputs = {pattern, pattern, pattern};
  return m;
}

class GpioTest : public host::board::testing::BoardTest {
 protected:
  void UseBoard(const MachineDescription& m) {
    UseMachine(m);
    OpenGpioDecode(board());
    board().GetTrace().Clear();
  }
  std::vector<Access> Accesses() { return TraceAccesses(board()); }
  uint32_t Gpio(uint16_t offset) { return board().GpioRegister(offset, 4); }
};

// ---- The board's table, bank layout ----

// The bits the board's table forces to 1 and to 0 in each bank register.
struct NetEffect {
  uint16_t Offset;
  uint32_t High;
  uint32_t Low;
};
constexpr NetEffect kUseSelectNet[3] = {
    {0x00, 0x3DEFFFFF, 0xC2100000}, {0x30, 0x1BFF4FFE, 0xE400B000}, {0x40, 0x000007FF, 0x00000800}};
constexpr NetEffect kIoSelectNet[3] = {
    {0x04, 0x0182A0FD, 0x3C6D5F02}, {0x34, 0x003100C8, 0x1BCE4F36}, {0x44, 0x00000481, 0x0000037E}};
constexpr NetEffect kLevelNet[3] = {
    {0x0C, 0x3C2D5F02, 0x00400000}, {0x38, 0x1BCE4F06, 0x00000030}, {0x48, 0x0000037E, 0}};
constexpr NetEffect kInvertNet = {0x2C, 0x0000A008, 0x018200F5};

uint32_t Forced(uint32_t before, const NetEffect& n) {
  return (before & ~(n.High | n.Low)) | n.High;
}

// The bank registers as the firmware reads them: a level register shows the output latch for
// outputs and the pin for inputs.
struct BankState {
  uint32_t UseSelect[3], IoSelect[3], Level[3], Invert;
};
BankState ReadView(const MachineDescription& m) {
  BankState s{};
  for (int k = 0; k < 3; ++k) {
    s.UseSelect[k] = m.gpioUseSelect[k];
    s.IoSelect[k] = m.gpioIoSelect[k];
    s.Level[k] = (m.gpioLevel[k] & ~m.gpioIoSelect[k]) | (m.gpioInputs[k] & m.gpioIoSelect[k]);
  }
  s.Invert = m.gpioInvert;
  return s;
}

// On every PCH but LptLp: one identification read, the ten bank registers read in ascending
// offset order, then all ten written back bank by bank (output level, bank 0's input invert,
// direction, use select), each with exactly the table's bits forced. Pin 32, absent from the
// table, keeps its bits.
TEST_F(GpioTest, BoardTableOnTheBankLayout) {
  struct Case {
    const char* Name;
    MachineDescription Machine;
  };
  MachineDescription defaults = host::board::DefaultMachine();
  defaults.gpioInputs = {0x13579BDF, 0x2468ACE0, 0x00000F0F};
  const Case cases[] = {
      {"LptH, all zeros", Machine(kLptHId, 0)},
      {"LptH, all ones", Machine(kLptHId, 0xFFFFFFFF)},
      {"LptH, mixed", Machine(kLptHId, 0xA5C3965A)},
      {"LptH, power-on values", defaults},
      {"OtherPch, mixed", Machine(kOtherPchId, 0x5A3C69A5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UseBoard(c.Machine);
    const BankState before = ReadView(c.Machine);

    ProgramBoardGpio(nullptr);

    BankState after{};
    for (int k = 0; k < 3; ++k) {
      after.UseSelect[k] = Forced(before.UseSelect[k], kUseSelectNet[k]);
      after.IoSelect[k] = Forced(before.IoSelect[k], kIoSelectNet[k]);
      after.Level[k] = Forced(before.Level[k], kLevelNet[k]);
    }
    after.Invert = Forced(before.Invert, kInvertNet);
    auto rd = [](uint16_t offset, uint32_t v) { return IoRd(4, kGpioBase + offset, v); };
    auto wr = [](uint16_t offset, uint32_t v) { return IoWr(4, kGpioBase + offset, v); };
    const std::vector<Access> expected = {
        CfgRd(2, 31, 0, 0x02, c.Machine.pchDeviceId),
        rd(0x00, before.UseSelect[0]),
        rd(0x04, before.IoSelect[0]),
        rd(0x0C, before.Level[0]),
        rd(0x2C, before.Invert),
        rd(0x30, before.UseSelect[1]),
        rd(0x34, before.IoSelect[1]),
        rd(0x38, before.Level[1]),
        rd(0x40, before.UseSelect[2]),
        rd(0x44, before.IoSelect[2]),
        rd(0x48, before.Level[2]),
        wr(0x0C, after.Level[0]),
        wr(0x2C, after.Invert),
        wr(0x04, after.IoSelect[0]),
        wr(0x00, after.UseSelect[0]),
        wr(0x38, after.Level[1]),
        wr(0x34, after.IoSelect[1]),
        wr(0x30, after.UseSelect[1]),
        wr(0x48, after.Level[2]),
        wr(0x44, after.IoSelect[2]),
        wr(0x40, after.UseSelect[2]),
    };
    EXPECT_EQ(Accesses(), expected);

    // What the pins do now: every output of the table drives its level.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(Gpio(kUseSelect[k]), after.UseSelect[k]) << "bank " << k;
      EXPECT_EQ(Gpio(kIoSelect[k]), after.IoSelect[k]) << "bank " << k;
      EXPECT_EQ(Gpio(kLevel[k]) & kLevelNet[k].High & ~after.IoSelect[k], kLevelNet[k].High)
          << "bank " << k;
      EXPECT_EQ(Gpio(kLevel[k]) & kLevelNet[k].Low & ~after.IoSelect[k], 0u) << "bank " << k;
    }
    EXPECT_EQ(Gpio(kInvert), after.Invert);
    EXPECT_EQ(Gpio(0x30) & 1, before.UseSelect[1] & 1) << "pin 32";
    EXPECT_EQ(Gpio(0x34) & 1, before.IoSelect[1] & 1) << "pin 32";
  }
}

// Programming never makes a pin drive a level the table does not give it. After every write the
// board's view of each pin is checked: a pin that drives either drives what it drives once the
// table is applied (the table's level), or is a GPIO output of power-on still driving its
// power-on level, unchanged since before the first write. Among others this covers pins that
// turn from native into GPIOs (53 and 64, inputs, would drive while their direction still read
// output) and outputs whose latch still held the other level (12, 51, 55, 65, 66, 67 on the
// default board).
TEST_F(GpioTest, NoPinEverDrivesALevelTheTableDoesNotGiveIt) {
  MachineDescription defaults = host::board::DefaultMachine();
  const struct {
    const char* Name;
    MachineDescription Machine;
  } cases[] = {
      {"power-on values", defaults},
      {"every pin native, output direction, latch low", Machine(kLptHId, 0)},
      {"every pin a GPIO input, latch high", Machine(kLptHId, 0xFFFFFFFF)},
      {"mixed", Machine(kLptHId, 0xA5C3965A)},
      {"OtherPch, mixed", Machine(kOtherPchId, 0x5A3C69A5)},
  };
  using host::board::GpioPin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UseBoard(c.Machine);
    const std::vector<GpioPin> before = board().GpioPins();
    board().ClearGpioHistory();

    ProgramBoardGpio(nullptr);

    const std::vector<GpioPin> after = board().GpioPins();
    const auto& history = board().GpioHistory();
    ASSERT_EQ(history.size(), 10u);
    std::vector<bool> unchanged(before.size(), true);  // in its power-on state so far
    for (const auto& step : history) {
      for (size_t pin = 0; pin < before.size(); ++pin) {
        const GpioPin now = step.pins[pin];
        unchanged[pin] = unchanged[pin] && now == before[pin];
        if (!host::board::Drives(now) || now == after[pin] || unchanged[pin]) continue;
        ADD_FAILURE() << "pin " << pin << " " << ToString(now) << " after the write of 0x"
                      << std::hex << step.value << " to 0x" << kGpioBase + step.offset << std::dec
                      << " (power-on: " << ToString(before[pin])
                      << ", programmed: " << ToString(after[pin]) << ")";
      }
    }
  }
}

// ---- Single entries, bank layout ----

// One entry and the bits it sets and clears in each register; every other bit and register
// is written back as read.
struct BankChange {
  uint16_t Offset;
  uint32_t Set;
  uint32_t Clear;
};
struct BankCase {
  const char* Name;
  BoardGpioEntry Entry;
  std::vector<BankChange> Changes;
};

TEST_F(GpioTest, BankLayoutEntries) {
  const BankCase cases[] = {
      {"mode 0 changes nothing", {5, 0, BoardGpioInverted, BoardGpioHigh}, {}},
      {"mode 4 changes nothing", {5, 4, BoardGpioInverted, BoardGpioHigh}, {}},
      {"inverted input, bank 0",
       {3, BoardGpioInput, BoardGpioInverted, BoardGpioLow},
       {{0x00, 1u << 3, 0}, {0x04, 1u << 3, 0}, {0x2C, 1u << 3, 0}}},
      {"plain input, bank 0",
       {3, BoardGpioInput, BoardGpioNotInverted, 0},
       {{0x00, 1u << 3, 0}, {0x04, 1u << 3, 0}, {0x2C, 0, 1u << 3}}},
      {"input with invert 0 keeps its inversion",
       {17, BoardGpioInput, 0, 0},
       {{0x00, 1u << 17, 0}, {0x04, 1u << 17, 0}}},
      // Banks 1 and 2 have no invert register: pin 35 must not land on pin 3's invert bit.
      {"inverted input, bank 1",
       {35, BoardGpioInput, BoardGpioInverted, 0},
       {{0x30, 1u << 3, 0}, {0x34, 1u << 3, 0}}},
      {"inverted input, bank 2",
       {70, BoardGpioInput, BoardGpioInverted, 0},
       {{0x40, 1u << 6, 0}, {0x44, 1u << 6, 0}}},
      {"high output, bank 1",
       {40, BoardGpioOutput, BoardGpioInverted, BoardGpioHigh},
       {{0x30, 1u << 8, 0}, {0x34, 0, 1u << 8}, {0x38, 1u << 8, 0}}},
      {"low output, bank 2",
       {72, BoardGpioOutput, 0, BoardGpioLow},
       {{0x40, 1u << 8, 0}, {0x44, 0, 1u << 8}, {0x48, 0, 1u << 8}}},
      {"output with level 0 keeps its latch",
       {9, BoardGpioOutput, 0, 0},
       {{0x00, 1u << 9, 0}, {0x04, 0, 1u << 9}}},
      {"native function",
       {20, BoardGpioNative, BoardGpioInverted, BoardGpioHigh},
       {{0x00, 0, 1u << 20}}},
      // A pin number the hardware lacks is programmed like any other, in the last bank.
      {"pin past the last bank",
       {100, BoardGpioOutput, 0, BoardGpioHigh},
       {{0x40, 1u << 4, 0}, {0x44, 0, 1u << 4}, {0x48, 1u << 4, 0}}},
  };
  constexpr uint16_t kOffsets[] = {0x00, 0x04, 0x0C, 0x2C, 0x30, 0x34, 0x38, 0x40, 0x44, 0x48};
  for (const BankCase& c : cases) {
    for (uint32_t pattern : {0u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(::testing::Message() << c.Name << ", from 0x" << std::hex << pattern);
      UseBoard(Machine(kLptHId, pattern));
      const BoardGpioEntry table[] = {c.Entry, {BoardGpioTableEnd, 0, 0, 0}};

      ProgramGpioBanks(table);

      std::vector<Access> accesses = Accesses();
      ASSERT_EQ(accesses.size(), 20u);
      for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(accesses[i], IoRd(4, kGpioBase + kOffsets[i], pattern));
      for (size_t i = 10; i < 20; ++i) {
        const Access& w = accesses[i];
        ASSERT_EQ(w.Kind, AccessKind::IoWrite);
        uint32_t expected = pattern;
        for (const BankChange& ch : c.Changes)
          if (uint64_t{kGpioBase} + ch.Offset == w.Address)
            expected = (expected & ~ch.Clear) | ch.Set;
        EXPECT_EQ(w.Value, expected) << "register 0x" << std::hex << w.Address;
      }
    }
  }
}

// ---- Per-pin layout ----

// On LptLp the board's table is empty: the three ownership registers are read and written back
// unchanged, and no pin configuration register is touched.
TEST_F(GpioTest, BoardTableOnThePerPinLayout) {
  UseBoard(Machine(kLptLpId, 0x6B5A4C3D));
  const uint32_t ownership[3] = {0x12345678, 0x9ABCDEF0, 0x0BADCAFE};
  for (int k = 0; k < 3; ++k) board().SetGpioRegister(kOwnership[k], 4, ownership[k]);
  std::array<uint32_t, 95> pins{};
  for (unsigned pin = 0; pin < pins.size(); ++pin) pins[pin] = Gpio(PinConfig(pin));

  ProgramBoardGpio(nullptr);

  const std::vector<Access> expected = {
      CfgRd(2, 31, 0, 0x02, kLptLpId),         IoRd(4, kGpioBase + 0x00, ownership[0]),
      IoRd(4, kGpioBase + 0x04, ownership[1]), IoRd(4, kGpioBase + 0x08, ownership[2]),
      IoWr(4, kGpioBase + 0x00, ownership[0]), IoWr(4, kGpioBase + 0x04, ownership[1]),
      IoWr(4, kGpioBase + 0x08, ownership[2]),
  };
  EXPECT_EQ(Accesses(), expected);
  for (unsigned pin = 0; pin < pins.size(); ++pin) EXPECT_EQ(Gpio(PinConfig(pin)), pins[pin]);
}

// Each entry reads its pin's configuration, changes it and writes it back, whatever its mode;
// inputs and outputs leave the GPIO's ownership bit clear, native pins and unknown modes do not
// touch it. The ownership registers are written back last.
TEST_F(GpioTest, PerPinLayoutEntries) {
  struct PinCase {
    BoardGpioEntry Entry;
    uint32_t Before;
    uint32_t After;
  };
  const PinCase cases[] = {
      {{3, BoardGpioInput, BoardGpioInverted, BoardGpioLow}, 0x80000000, 0x8000000D},
      {{4, BoardGpioInput, BoardGpioNotInverted, 0}, 0x00000008, 0x00000005},
      {{5, BoardGpioInput, 0, 0}, 0x00000008, 0x0000000D},
      {{40, BoardGpioOutput, BoardGpioInverted, BoardGpioHigh}, 0x0000000C, 0x80000009},
      {{41, BoardGpioOutput, 0, BoardGpioLow}, 0x80000005, 0x00000001},
      {{42, BoardGpioOutput, 0, 0}, 0x80000004, 0x80000001},
      {{70, BoardGpioNative, BoardGpioInverted, BoardGpioHigh}, 0x8000000D, 0x8000000C},
      {{71, 0, BoardGpioInverted, BoardGpioHigh}, 0x00000005, 0x00000005},
      {{72, BoardGpioInput, BoardGpioInverted, 0}, 0x00000000, 0x0000000D},
  };
  UseBoard(Machine(kLptLpId, 0));
  const uint32_t ownership[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF};
  for (int k = 0; k < 3; ++k) board().SetGpioRegister(kOwnership[k], 4, ownership[k]);
  std::vector<BoardGpioEntry> table;
  for (const PinCase& c : cases) {
    board().SetGpioRegister(PinConfig(c.Entry.GpioNumber), 4, c.Before);
    table.push_back(c.Entry);
  }
  table.push_back({BoardGpioTableEnd, 0, 0, 0});

  ProgramGpioPins(table.data());

  std::vector<Access> expected;
  for (int k = 0; k < 3; ++k) expected.push_back(IoRd(4, kGpioBase + kOwnership[k], ownership[k]));
  for (const PinCase& c : cases) {
    const uint16_t port = kGpioBase + PinConfig(c.Entry.GpioNumber);
    expected.push_back(IoRd(4, port, c.Before));
    expected.push_back(IoWr(4, port, c.After));
  }
  const uint32_t owned[3] = {ownership[0] & ~(1u << 3 | 1u << 4 | 1u << 5),
                             ownership[1] & ~(1u << 8 | 1u << 9 | 1u << 10),
                             ownership[2] & ~(1u << 8)};
  for (int k = 0; k < 3; ++k) expected.push_back(IoWr(4, kGpioBase + kOwnership[k], owned[k]));
  EXPECT_EQ(Accesses(), expected);
  for (const PinCase& c : cases)
    EXPECT_EQ(Gpio(PinConfig(c.Entry.GpioNumber)), c.After) << "pin " << c.Entry.GpioNumber;
}

// ---- In the entry ----

// The entry programs the pins once, after the boot-mode decision, and then waits 100 ms
// before anything else.
class GpioEntryTest : public PchBoardFixture {};

TEST_F(GpioEntryTest, EntryProgramsThePinsBeforeItsWait) {
  OpenGpioDecode(board);
  board.GetTrace().Clear();
  const host::pei::PhaseOutcome outcome = host::pei::RunPeim(board, pei, PchEarlyInitEntry);
  ASSERT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);

  const auto& records = board.GetTrace().Records();
  size_t bootModeRead = records.size(), firstGpio = records.size(), lastGpio = records.size();
  size_t gpioWrites = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    const bool io = r.kind == AccessKind::IoRead || r.kind == AccessKind::IoWrite;
    if (bootModeRead == records.size() && r.kind == AccessKind::IoWrite && r.address == 0x70 &&
        r.value == 0x8E)
      bootModeRead = i;
    if (io && r.address >= kGpioBase && r.address < kGpioBase + 0x80) {
      if (firstGpio == records.size()) firstGpio = i;
      lastGpio = i;
      if (r.kind == AccessKind::IoWrite) gpioWrites += r.count;
    }
  }
  ASSERT_LT(bootModeRead, records.size()) << "the boot-mode decision reads RTC status";
  ASSERT_LT(firstGpio, records.size());
  EXPECT_LT(bootModeRead, firstGpio);
  EXPECT_EQ(gpioWrites, 10u);
  EXPECT_GE(board.Now() - records[lastGpio].time, host::board::Board::MicrosecondsToTicks(100000));
  EXPECT_EQ(board.GpioRegister(0x00, 4) & 0xC2100000, 0u) << "the table's native pins";
}

}  // namespace
}  // namespace pch_test
