// Machine descriptions: the boards of boards/, and refusal of bad descriptions.
#include <gtest/gtest.h>

#include "Board.h"

namespace host::board {
namespace {

// Each listed file under boards/ must load through Board::FromFile, and the description's name
// must equal the file's base name. The path is relative, so the test needs a working directory
// that holds boards/.
TEST(MachineTest, EveryBoardFileBuilds) {
  const char* files[] = {"default",        "lpt-lp",    "peg1-card", "rp2-gen1-device",
                         "rtc-power-lost", "rtc-stuck", "s3-resume"};
  for (const char* f : files) {
    std::string error;
    std::unique_ptr<Board> b = Board::FromFile(std::string("boards/") + f + ".json", &error);
    EXPECT_TRUE(b) << f << ": " << error;
    // EXPECT_TRUE does not stop the loop, so the name is only read when the board was built; a
    // refused file reports its error and moves on.
    if (b) {
      EXPECT_EQ(b->Machine().name, f);
    }
  }
}

// The file is compared with DefaultMachine() on these fields only, and it must plug no cards.
TEST(MachineTest, DefaultFileSpellsOutTheBuiltInBoard) {
  std::string error;
  std::optional<MachineDescription> file = LoadMachineFile("boards/default.json", &error);
  ASSERT_TRUE(file) << error;
  MachineDescription built = DefaultMachine();
  EXPECT_EQ(file->pchDeviceId, built.pchDeviceId);
  EXPECT_EQ(file->hostBridgeDeviceId, built.hostBridgeDeviceId);
  EXPECT_EQ(file->graphicsControl, built.graphicsControl);
  EXPECT_EQ(file->pegFunctions, built.pegFunctions);
  EXPECT_EQ(file->pchStraps, built.pchStraps);
  EXPECT_EQ(file->temperatureTarget, built.temperatureTarget);
  EXPECT_EQ(file->pmTimerQuantum, built.pmTimerQuantum);
  EXPECT_EQ(file->cards.size(), 0u);
}

TEST(MachineTest, VariantsShowTheirFacts) {
  std::string error;
  // Each variant file must show its one distinguishing fact through the board's registers, read
  // with PeekConfig(bus, device, function, offset, width) or the board's own inspection calls.
  auto lp = Board::FromFile("boards/lpt-lp.json", &error);
  ASSERT_TRUE(lp) << error;
  EXPECT_TRUE(lp->IsLowPower());
  // A config read of all ones means nothing answers there: with root ports at functions 0..5,
  // function 6 is absent, and devices 26 and 1 are absent too on this board.
  EXPECT_EQ(lp->PeekConfig(0, 28, 6, 0, 2), 0xFFFFu);  // six root ports
  EXPECT_EQ(lp->PeekConfig(0, 26, 0, 0, 2), 0xFFFFu);
  EXPECT_EQ(lp->PeekConfig(0, 1, 0, 0, 2), 0xFFFFu);

  auto lost = Board::FromFile("boards/rtc-power-lost.json", &error);
  ASSERT_TRUE(lost) << error;
  // These are the same bits that pulling the RTC battery sets: bits 2..1 of config offset 0xA4 on
  // device 31, and bits 7..6 of CMOS 0x0E.
  EXPECT_EQ(lost->PeekConfig(0, 31, 0, 0xA4, 2) & 0x6, 0x6u);
  EXPECT_EQ(lost->Cmos(0x0E) & 0xC0, 0xC0u);

  auto stuck = Board::FromFile("boards/rtc-stuck.json", &error);
  ASSERT_TRUE(stuck) << error;
  EXPECT_TRUE(stuck->RtcUpdateInProgress());

  auto s3 = Board::FromFile("boards/s3-resume.json", &error);
  ASSERT_TRUE(s3) << error;
  // Bits 12..10 of PM register 0x04 hold the sleep type: 0x1400 >> 10 is 5. Bit 15 of PM status at
  // 0x00 marks the wake.
  EXPECT_EQ(s3->PmRegister(0x04, 2) & 0x1C00, 0x1400u);
  EXPECT_EQ(s3->PmRegister(0x00, 2) & 0x8000, 0x8000u);

  auto gen1 = Board::FromFile("boards/rp2-gen1-device.json", &error);
  ASSERT_TRUE(gen1) << error;
  // Presence is detected at offset 0x5A bit 6 even though the link never comes up.
  EXPECT_FALSE(gen1->LinkUp(Slot::RootPort2));
  EXPECT_EQ(gen1->PeekConfig(0, 28, 2, 0x5A, 2) & 0x40, 0x40u);

  auto peg = Board::FromFile("boards/peg1-card.json", &error);
  ASSERT_TRUE(peg) << error;
  EXPECT_TRUE(peg->LinkUp(Slot::Peg1));
  EXPECT_FALSE(peg->LinkUp(Slot::Peg0));
}

// Every bad description must be refused by ParseMachine with a message that starts with the given
// text, and Board::FromJson must refuse it as well.
TEST(MachineTest, BadDescriptionsAreRefusedNamingTheKey) {
  struct Case {
    const char* json;
    const char* key;  // the message starts with it
  };
  const Case cases[] = {
      {R"({"pch": {"deviceID": "0x8C44"}})", "pch.deviceID: unknown key"},
      {R"({"colour": "red"})", "colour: unknown key"},
      {R"({"pch": {"deviceId": "0x18C44"}})", "pch.deviceId: value 0x18C44 out of range"},
      {R"({"pch": {"deviceId": -1}})", "pch.deviceId: must not be negative"},
      {R"({"pch": {"deviceId": "abc"}})", "pch.deviceId: not an integer"},
      {R"({"pch": {"deviceId": true}})", "pch.deviceId: expected an integer"},
      {R"({"pch": []})", "pch: expected an object"},
      {R"({"rtc": {"stuck": 1}})", "rtc.stuck: expected true or false"},
      {R"({"rtc": {"time": "2014-13-01 00:00:00"}})", "rtc.time: date or time out of range"},
      {R"({"rtc": {"time": "2015-02-29 00:00:00"}})", "rtc.time: date or time out of range"},
      {R"({"rtc": {"time": "2014-04-31 00:00:00"}})", "rtc.time: date or time out of range"},
      {R"({"graphicsPort": {"functions": [true, true]}})", "graphicsPort.functions: expected 3"},
      {R"({"cards": [{"slot": "peg3"}]})", "cards[0].slot: unknown slot"},
      {R"({"cards": [{"vendorId": 1}]})", "cards[0].slot: missing"},
      {R"({"cards": [{"slot": "rp1", "training": "later"}]})", "cards[0].training: unknown"},
      {R"({"cards": [{"slot": "rp1", "training": "after-d0-write"}]})",
       "cards[0].training: after-d0-write applies to graphics-port slots only"},
      {R"({"cards": [{"slot": "rp1"}, {"slot": "rp1"}]})", "cards[1].slot: slot already"},
      {R"({"cards": [{"slot": "rp1", "pmeStatus": true}]})", "cards[0].pmeStatus: needs"},
      {R"({"pch": {"deviceId": "0x9C43"}, "cards": [{"slot": "rp6"}]})", "cards[0].slot: an LptLp"},
      {R"({"graphicsPort": {"functions": [true, false, true]}, "cards": [{"slot": "peg1"}]})",
       "cards: card in peg1"},
      {R"({"cmos": {"bytes": {"0x05": 1}}})", "cmos.bytes.0x05: value 0x5 out of range"},
      {R"({"xhci": {"portFuse": 4}})", "xhci.portFuse: value 0x4 out of range"},
      {R"({"clock": {"pmTimerQuantum": 0}})", "clock.pmTimerQuantum: value 0x0 out of range"},
      {R"({"power": {"sleepType": 8}})", "power.sleepType: value 0x8 out of range"},
      {R"({"memory": [{"base": "0xFFFFF000", "size": "0x2000"}]})",
       "memory[0].size: region passes"},
      {R"({"processor": {"cpuid": [{"eax": 1}]}})", "processor.cpuid[0].leaf: missing"},
      {R"({"smbios": {"version": 3}})", "smbios.version: expected a string"},
      {R"([1, 2])", "(top level): expected an object"},
      {R"({"pch": )", "not valid JSON"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseMachine(c.json, &error)) << c.json;
    // rfind(prefix, 0) can only match at position 0, so a result of 0 means the error starts with
    // the prefix.
    EXPECT_EQ(error.rfind(c.key, 0), 0u) << c.json << "\n  gave: " << error;
    EXPECT_FALSE(Board::FromJson(c.json, &error)) << c.json;
  }
}

// An integer may be a JSON number or text in decimal or 0x hex; 35907 is 0x8C43. MSR keys are
// integer text too.
TEST(MachineTest, IntegersTakeNumbersAndStrings) {
  std::string error;
  auto m = ParseMachine(R"({"pch": {"deviceId": 35907, "revision": "0x04"},
                            "processor": {"msrs": {"0x35": "0x00080004"}}})",
                        &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->pchDeviceId, 35907);
  EXPECT_EQ(m->pchRevision, 4);
  EXPECT_EQ(m->msrs.at(0x35), 0x00080004u);
  // A board built from the description reads a listed MSR from it. MSRs the description leaves out
  // keep the built-in values.
  Board b(*m);
  EXPECT_EQ(b.ReadMsr(0x35), 0x00080004u);
  EXPECT_EQ(b.ReadMsr(0xCE), 0x2200u);  // the defaults stay
}

// 2016 is a leap year, so its February 29 is accepted, while the same day in 2015 is refused
// above.
TEST(MachineTest, LeapDayIsADate) {
  std::string error;
  EXPECT_TRUE(ParseMachine(R"({"rtc": {"time": "2016-02-29 23:59:59"}})", &error)) << error;
}

}  // namespace
}  // namespace host::board
