/*
 * Runs the port, MSR, CPUID and time-stamp routines on the host board model from BoardTest, whose
 * trace records each access with its kind, width, address and value. The port test writes three
 * registers of different widths, reads them back, and checks that the trace holds exactly six
 * records in order, so an access that was split or had the wrong width would show. The MSR and
 * CPUID tests install a MachineDescription through UseMachine before reading. The counter test
 * advances virtual time between two reads.
 */
#include <gtest/gtest.h>

#include "BoardTestSupport.h"
#include "DxeSupport.h"

namespace {

using host::board::AccessKind;
using host::board::TraceRecord;

class ProcessorTest : public host::board::testing::BoardTest {};

// Registers of the ACPI block at PMBASE 0x1800, as the board comes out of reset.
constexpr UINT16 GpeControl = 0x1842;  // 8 bits
constexpr UINT16 Pm1Enable = 0x1802;   // 16 bits
constexpr UINT16 Gpe0Enable = 0x1828;  // 32 bits

TEST_F(ProcessorTest, PortRoutinesMakeOneAccessOfTheirWidth) {
  // Clearing the trace leaves only this test's accesses in it.
  board().GetTrace().Clear();
  // Each write routine returns the value it wrote.
  EXPECT_EQ(PortWrite8(GpeControl, 0x5A), 0x5A);
  EXPECT_EQ(PortWrite16(Pm1Enable, 0x0121), 0x0121);
  EXPECT_EQ(PortWrite32(Gpe0Enable, 0xA5A5F00F), 0xA5A5F00Fu);
  // The reads get back the values written above, so the board keeps register contents between
  // accesses.
  EXPECT_EQ(PortRead8(GpeControl), 0x5A);
  EXPECT_EQ(PortRead16(Pm1Enable), 0x0121);
  EXPECT_EQ(PortRead32(Gpe0Enable), 0xA5A5F00Fu);

  struct Expected {
    AccessKind Kind;
    UINT8 Width;
    UINT16 Port;
    UINT32 Value;
  };
  const Expected expected[] = {
      {AccessKind::IoWrite, 1, GpeControl, 0x5A},
      {AccessKind::IoWrite, 2, Pm1Enable, 0x0121},
      {AccessKind::IoWrite, 4, Gpe0Enable, 0xA5A5F00F},
      {AccessKind::IoRead, 1, GpeControl, 0x5A},
      {AccessKind::IoRead, 2, Pm1Enable, 0x0121},
      {AccessKind::IoRead, 4, Gpe0Enable, 0xA5A5F00F},
  };
  const auto& records = board().GetTrace().Records();
  // Exactly six records: one access per call.
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].kind, expected[i].Kind) << i;
    EXPECT_EQ(records[i].width, expected[i].Width) << i;
    EXPECT_EQ(records[i].address, expected[i].Port) << i;
    EXPECT_EQ(records[i].value, expected[i].Value) << i;
  }
}

TEST_F(ProcessorTest, ReadMsrReturnsTheWholeRegister) {
  host::board::MachineDescription m;
  // The shift and mask below expect temperatureTarget in bits 23:16 of MSR 0x1A2.
  m.temperatureTarget = 95;
  m.msrs[0xCE] = 0x0000'0C00'1234'5678ull;
  UseMachine(m);
  EXPECT_EQ((ReadMsr(0x1A2) >> 16) & 0xFF, 95u);
  // All 64 bits come back, including the nonzero upper half.
  EXPECT_EQ(ReadMsr(0xCE), 0x0000'0C00'1234'5678ull);
}

TEST_F(ProcessorTest, ReadCpuidTakesTheSubLeafFromEcxAndSkipsNullResults) {
  host::board::MachineDescription m;
  m.cpuid.push_back({4, 0, {0x40, 0x41, 0x42, 0x43}});
  m.cpuid.push_back({4, 1, {0x50, 0x51, 0x52, 0x53}});
  UseMachine(m);

  // ECX holds 1 on input and selects sub-leaf 1, whose entry starts 0x50.
  UINT32 eax = 0, ebx = 0, ecx = 1, edx = 0;
  // The return value is the EAX result.
  EXPECT_EQ(ReadCpuid(4, &eax, &ebx, &ecx, &edx), 0x50u);
  EXPECT_EQ(eax, 0x50u);
  EXPECT_EQ(ebx, 0x51u);
  EXPECT_EQ(ecx, 0x52u);
  EXPECT_EQ(edx, 0x53u);

  // Without an ECX pointer the sub-leaf is 0; NULL results are not written.
  ebx = 0;
  // EAX is still returned when its pointer is null, and with no ECX pointer sub-leaf 0 gives 0x40.
  EXPECT_EQ(ReadCpuid(4, nullptr, &ebx, nullptr, nullptr), 0x40u);
  EXPECT_EQ(ebx, 0x41u);
  edx = 0;
  EXPECT_EQ(ReadCpuid(4, nullptr, nullptr, nullptr, &edx), 0x40u);
  EXPECT_EQ(edx, 0x43u);
}

TEST_F(ProcessorTest, ReadTimeStampCounterFollowsVirtualTime) {
  const UINT64 before = ReadTimeStampCounter();
  board().AdvanceMicroseconds(1000);
  const UINT64 after = ReadTimeStampCounter();
  // After 1000 virtual microseconds the counter must have grown.
  EXPECT_GT(after, before);
  // The last trace record shows that the read went through the board's TSC model.
  const TraceRecord& last = board().GetTrace().Records().back();
  EXPECT_EQ(last.kind, AccessKind::TscRead);
}

}  // namespace
