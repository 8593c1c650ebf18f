// Port, configuration, memory-mapped and indexed-port access on the virtual board.
#include <gtest/gtest.h>

#include <cstring>

#include "BoardTestSupport.h"
#include "ChipsetAccess.h"

namespace {

using host::board::AccessKind;
using host::board::CfgAddress;
using host::board::CfgPath;
using host::board::TraceRecord;

// Every test starts from an empty trace, so the index of a record counts from the test's own first
// access.
class RegisterAccessTest : public host::board::testing::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Cleared after the base SetUp, so accesses made while the board is prepared never show up in
    // Records().
    board().GetTrace().Clear();
  }
  const std::vector<TraceRecord>& Records() { return board().GetTrace().Records(); }
};

// Offsets below 0x100 go through the ports: a 4-byte write of the dword address to 0xCF8, then the
// data access at an offset aligned down to the width (0xFF at width 2 reaches 0xFE, and 0x3F at
// width 4 reaches 0x3C). From 0x100 on, only one window access is recorded.
TEST_F(RegisterAccessTest, ConfigurationTakesPortsBelow0x100AndTheWindowFrom0x100) {
  struct Case {
    unsigned width;
    UINT16 offset;
    UINT32 cf8;         // value written to 0xCF8, 0 when the window is used
    unsigned dataByte;  // offset of the register that the data access reaches
  };
  // SATA controller, bus 0 device 31 function 2.
  const Case cases[] = {
      {1, 0x00, 0x8000FA00, 0x00}, {1, 0x0B, 0x8000FA08, 0x0B}, {2, 0x02, 0x8000FA00, 0x02},
      {2, 0xFF, 0x8000FAFC, 0xFE}, {4, 0xFC, 0x8000FAFC, 0xFC}, {4, 0x3F, 0x8000FA3C, 0x3C},
      {1, 0x100, 0, 0x100},        {2, 0x100, 0, 0x100},        {4, 0xFFC, 0, 0xFFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "width " << c.width << " offset 0x" << std::hex << c.offset);
    // Cleared for each case so that r[0] is this case's first access.
    board().GetTrace().Clear();
    UINT32 value = 0;
    switch (c.width) {
      case 1:
        value = PciCfgRead8(0, 31, 2, c.offset);
        break;
      case 2:
        value = PciCfgRead16(0, 31, 2, c.offset);
        break;
      default:
        value = PciCfgRead32(0, 31, 2, c.offset);
    }
    const std::vector<TraceRecord>& r = Records();
    // Two records for the port path (the address write and the data access), one for the window.
    ASSERT_EQ(r.size(), c.cf8 ? 2u : 1u);
    if (c.cf8) {
      EXPECT_EQ(r[0].kind, AccessKind::IoWrite);
      EXPECT_EQ(r[0].address, 0xCF8u);
      EXPECT_EQ(r[0].width, 4);
      EXPECT_EQ(r[0].value, c.cf8);
    }
    const TraceRecord& data = r.back();
    EXPECT_EQ(data.kind, AccessKind::CfgRead);
    EXPECT_EQ(data.path, c.cf8 ? CfgPath::Ports : CfgPath::Window);
    EXPECT_EQ(data.width, c.width);
    EXPECT_EQ(data.address, CfgAddress(0, 31, 2, c.dataByte));
    // The value must be what the board itself holds at the aligned offset, not at the offset that
    // was asked for.
    EXPECT_EQ(value, board().PeekConfig(0, 31, 2, c.dataByte, c.width));
  }
}

TEST_F(RegisterAccessTest, WindowAddressesCombineBusDeviceFunctionAndOffset) {
  PciCfgRead16(0, 31, 2, 0x100);
  // The recorded address packs bus<<20, device<<15 and function<<12 with the offset: 31<<15 is
  // 0xF8000 and 2<<12 is 0x2000, so 0xFA000 + 0x100 gives 0xFA100.
  EXPECT_EQ(0xF8000000u + Records().back().address, 0xF80FA100u);
  PciCfgRead8(1, 0, 0, 0x100);  // no bus 1 behind any bridge: all ones, no device
  // The address is formed and recorded even though nothing answers there.
  EXPECT_EQ(Records().back().address, CfgAddress(1, 0, 0, 0x100));
}

// A port write selects the register's dword at 0xCF8, then stores on the byte lanes of the data
// port that the offset names, at the routine's width.
TEST_F(RegisterAccessTest, PortWritesReachTheAddressedBytes) {
  struct Case {
    unsigned width;
    UINT16 offset;
    UINT32 value;
    UINT32 cf8;
    unsigned dataByte;
  };
  // Writes align like reads: a 16-bit write at 0x47 selects dword 0x44 and stores at 0x46, and a
  // 32-bit write at 0x4A stores at 0x48.
  const Case cases[] = {
      {1, 0x41, 0x5A, 0x8000FA40, 0x41},       {1, 0x43, 0xA5, 0x8000FA40, 0x43},
      {2, 0x42, 0xBEEF, 0x8000FA40, 0x42},     {2, 0x47, 0x1234, 0x8000FA44, 0x46},
      {4, 0x44, 0xCAFEF00D, 0x8000FA44, 0x44}, {4, 0x4A, 0x01020304, 0x8000FA48, 0x48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "width " << c.width << " offset 0x" << std::hex << c.offset);
    board().GetTrace().Clear();
    UINT32 result = 0;
    switch (c.width) {
      case 1:
        result = PciCfgWrite8(0, 31, 2, c.offset, UINT8(c.value));
        break;
      case 2:
        result = PciCfgWrite16(0, 31, 2, c.offset, UINT16(c.value));
        break;
      default:
        result = PciCfgWrite32(0, 31, 2, c.offset, c.value);
    }
    // The port path returns the value it was given, with no read-back.
    EXPECT_EQ(result, c.value);
    const std::vector<TraceRecord>& r = Records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, AccessKind::IoWrite);
    EXPECT_EQ(r[0].address, 0xCF8u);
    EXPECT_EQ(r[0].value, c.cf8);
    EXPECT_EQ(r[1].kind, AccessKind::CfgWrite);
    EXPECT_EQ(r[1].path, CfgPath::Ports);
    EXPECT_EQ(r[1].width, c.width);
    EXPECT_EQ(r[1].address, CfgAddress(0, 31, 2, c.dataByte));
    EXPECT_EQ(r[1].value, c.value);
  }
}

TEST_F(RegisterAccessTest, WritesReturnWrittenValueByPortsAndReadBackByWindow) {
  // Precondition: device 5 is absent, so any value read back would differ from the one written.
  ASSERT_FALSE(board().FunctionAnswers(0, 5, 0));
  // Through the ports a write returns what was written, even where nothing takes it.
  EXPECT_EQ(PciCfgWrite8(0, 5, 0, 0x40, 0x5A), 0x5A);
  // The write returns 0x1234 although the register keeps its value, as the next line shows.
  EXPECT_EQ(PciCfgWrite16(0, 31, 0, 0x00, 0x1234), 0x1234);  // vendor id is read-only
  EXPECT_EQ(board().PeekConfig(0, 31, 0, 0x00, 2), 0x8086u);
  // Through the window the register is read back right after the write.
  board().GetTrace().Clear();
  // The window path returns the read-back, and the absent function reads all ones (0xFF), not
  // 0x5A.
  EXPECT_EQ(PciCfgWrite8(0, 5, 0, 0x140, 0x5A), 0xFF);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0].kind, AccessKind::CfgWrite);
  EXPECT_EQ(Records()[1].kind, AccessKind::CfgRead);
  EXPECT_EQ(Records()[1].address, Records()[0].address);
  // On a present function the read-back equals the written value. The 16-bit write at 0x144 must
  // leave the dword at 0x140 untouched.
  EXPECT_EQ(PciCfgWrite32(0, 31, 0, 0x140, 0xA5A55A5A), 0xA5A55A5Au);
  EXPECT_EQ(PciCfgWrite16(0, 31, 0, 0x144, 0xBEEF), 0xBEEF);
  EXPECT_EQ(PciCfgRead32(0, 31, 0, 0x140), 0xA5A55A5Au);
}

// The set mask is applied after the clear mask: (0xFF & ~0x0F) | 0x01 = 0xF1, so a bit named in
// both masks ends up set.
TEST_F(RegisterAccessTest, MmioSetClearLoadsStoresAndLoadsAgain) {
  constexpr UINT64 kReg = 0x10000000;
  UINT8* ram = board().AddRam(kReg, 0x1000);
  struct Case {
    UINT32 before, set, clear, after;
  };
  const Case cases[] = {
      {0x02000001, 0x4024, 0, 0x02004025},      // set only
      {0x02004025, 0, 0x02000000, 0x00004025},  // clear only bit 25
      {0x000000FF, 0x01, 0x0F, 0x000000F1},     // a bit in both masks ends up set
  };
  for (const Case& c : cases) {
    std::memcpy(ram, &c.before, 4);
    board().GetTrace().Clear();
    EXPECT_EQ(MmioSetClear32(kReg, c.set, c.clear), c.after);
    const std::vector<TraceRecord>& r = Records();
    // A read, the modified write, then a read-back whose value is the one returned.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].kind, AccessKind::MemRead);
    EXPECT_EQ(r[1].kind, AccessKind::MemWrite);
    EXPECT_EQ(r[1].value, c.after);
    EXPECT_EQ(r[2].kind, AccessKind::MemRead);
    for (const TraceRecord& t : r) EXPECT_EQ(t.width, 4);
  }
  ram[4] = 0x0F;
  // (0x0F & ~0x03) | 0x80 = 0x8C.
  EXPECT_EQ(MmioSetClear8(kReg + 4, 0x80, 0x03), 0x8C);
  ram[6] = 0x00;
  ram[7] = 0xFF;
  // Bytes 6 and 7 form 0xFF00 in little-endian order. Clearing 0x8000 gives 0x7F00, and setting
  // 0x0001 gives 0x7F01.
  EXPECT_EQ(MmioSetClear16(kReg + 6, 0x0001, 0x8000), 0x7F01);
  EXPECT_EQ(Records().back().width, 2);
}

TEST_F(RegisterAccessTest, StoresAndPlainAccessUseTheLow32AddressBits) {
  constexpr UINT64 kBase = 0x10000000;
  UINT8* ram = board().AddRam(kBase, 0x1000);
  EXPECT_EQ(MmioStore32(kBase, 0x11223344), 0x11223344u);
  // A store is a write followed by a read-back, two records in that order.
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0].kind, AccessKind::MemWrite);
  EXPECT_EQ(Records()[1].kind, AccessKind::MemRead);
  EXPECT_EQ(MmioStore16(kBase + 0x10, 0xBEEF), 0xBEEF);
  // Little-endian: the high byte 0xBE of 0xBEEF sits at offset 0x11.
  EXPECT_EQ(ram[0x11], 0xBE);
  // Bit 32 is dropped, so this reads the same RAM that the store wrote at kBase.
  EXPECT_EQ(MmioRead32(0x100000000ull | kBase), 0x11223344u);
  EXPECT_EQ(MmioWrite8(kBase + 0x20, 0x7E), 0x7E);
  EXPECT_EQ(MmioRead8(kBase + 0x20), 0x7E);
  MmioWrite16(kBase + 0x22, 0x1234);
  MmioWrite32(kBase + 0x24, 0xCAFEF00D);
  EXPECT_EQ(MmioRead16(kBase + 0x22), 0x1234);
  EXPECT_EQ(MmioRead32(kBase + 0x24), 0xCAFEF00Du);
}

TEST_F(RegisterAccessTest, PortsAndTheIndexedPair) {
  EXPECT_EQ(PortWrite8(0x80, 0x5A), 0x5A);
  // A byte written to port 0x80 is captured as a POST code.
  EXPECT_EQ(board().PostCodes().back(), 0x5A);
  EXPECT_EQ(PortWrite32(0x1804, 0x00001C00), 0x1C00u);  // PM1 control (PMBASE 0x1800)
  EXPECT_EQ(PortRead16(0x1804), 0x1C00);
  EXPECT_EQ(PortRead32(0x1804) & 0x1C00, 0x1C00u);
  EXPECT_EQ(PortWrite16(0x1802, 0), 0);
  // Port 0x80 reads back the last byte written to it.
  EXPECT_EQ(PortRead8(0x80), 0x5A);

  // CMOS: the index goes out as given, NMI-disable bit included.
  board().SetCmos(0x0E, 0xC0);
  // Cleared so the two records of the indexed read are r[0] and r[1].
  board().GetTrace().Clear();
  // 0x8E is register 0x0E with bit 7 set. It is written to port 0x70 unchanged, and the data comes
  // from port 0x71.
  EXPECT_EQ(IndexedPortRead8(0x70, 0x8E), 0xC0);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0].kind, AccessKind::IoWrite);
  EXPECT_EQ(Records()[0].address, 0x70u);
  EXPECT_EQ(Records()[0].value, 0x8Eu);
  EXPECT_EQ(Records()[1].kind, AccessKind::IoRead);
  EXPECT_EQ(Records()[1].address, 0x71u);
  // Bit 7 of the index left NMI disabled.
  EXPECT_TRUE(board().NmiDisabled());
  // An index without bit 7 enables NMI again.
  IndexedPortWrite8(0x70, 0x0E, 0x00);
  EXPECT_EQ(board().Cmos(0x0E), 0x00);
  EXPECT_FALSE(board().NmiDisabled());
}

}  // namespace
