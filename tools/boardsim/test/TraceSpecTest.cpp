// The --trace filter text: what each form selects, and the texts that are refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "TraceSpec.h"
#include "Trace.h"

namespace {

using host::board::AccessKind;
using host::board::CfgAddress;
using host::board::TraceRecord;

// Only kind, width and address vary from record to record; every other field is the same for each,
// so a filter can tell these records apart by those three alone.
TraceRecord Access(AccessKind kind, unsigned width, uint64_t address) {
  return TraceRecord{kind, static_cast<uint8_t>(width), {}, true, false, address, 0, 0, 0, 1};
}

TEST(TraceSpecTest, FiltersSelectTheAccessesTheyName) {
  const TraceRecord cmosIndex = Access(AccessKind::IoWrite, 1, 0x70);
  const TraceRecord cmosRead = Access(AccessKind::IoRead, 1, 0x71);
  const TraceRecord resetWrite = Access(AccessKind::IoWrite, 1, 0xCF9);
  const TraceRecord rcbaRead = Access(AccessKind::MemRead, 4, 0xFED1C000);
  const TraceRecord rcbaWrite = Access(AccessKind::MemWrite, 4, 0xFED1F000);
  const TraceRecord lpcRead = Access(AccessKind::CfgRead, 2, CfgAddress(0, 31, 0, 0x0A));
  const TraceRecord lpcWrite = Access(AccessKind::CfgWrite, 1, CfgAddress(0, 31, 0, 0x44));
  const TraceRecord satWrite = Access(AccessKind::CfgWrite, 1, CfgAddress(0, 31, 2, 0x44));
  const TraceRecord msr = Access(AccessKind::MsrRead, 0, 0x1A2);
  // The order here matters: each case's expected list must follow it, because the loop below
  // collects matches by walking this vector in order.
  const std::vector<TraceRecord> all = {cmosIndex, cmosRead, resetWrite, rcbaRead, rcbaWrite,
                                        lpcRead,   lpcWrite, satWrite,   msr};

  // Kind terms join one another ("mem,msr" takes both kinds), while "writes" and a range narrow
  // the result ("cfg,writes" keeps only the two config writes). Numbers may be decimal:
  // "port:3321" is 0xCF9 and selects the reset write. The second group spells each register the
  // way the trace names it (pci:00:1f.0:0x044, with upper or lower case and a 0x prefix on bus or
  // device also accepted), and it must select the same accesses as the short forms.
  const struct {
    const char* text;
    std::vector<TraceRecord> selected;
  } cases[] = {
      {"all", all},
      {"io", {cmosIndex, cmosRead, resetWrite}},
      {"mem,msr", {rcbaRead, rcbaWrite, msr}},
      {"writes", {cmosIndex, resetWrite, rcbaWrite, lpcWrite, satWrite}},
      {"port:0x70-0x71", {cmosIndex, cmosRead}},
      {"writes,port:0x70-0x71", {cmosIndex}},
      {"port:3321", {resetWrite}},
      {"mem:0xFED1C000-0xFED1CFFF", {rcbaRead}},
      {"pci:0:31.0", {lpcRead, lpcWrite}},
      {"pci:0:31.0,writes", {lpcWrite}},
      {"pci:0:31.0:0x44", {lpcWrite}},
      {"pci:0:31.0:0x0a-0x44,writes", {lpcWrite}},
      {"cfg,writes", {lpcWrite, satWrite}},
      // A register's one name, as the record and the trace write it, selects that register.
      {"io:0x0cf9", {resetWrite}},
      {"io:0x0070-0x0071", {cmosIndex, cmosRead}},
      {"writes,io:0x70-0x71", {cmosIndex}},
      {"mmio:0xfed1c000", {rcbaRead}},
      {"mmio:0xfed1c000-0xfed1ffff,writes", {rcbaWrite}},
      {"pci:00:1f.0:0x044", {lpcWrite}},
      {"pci:00:1f.0:0x00a-0x044,writes", {lpcWrite}},
      {"pci:00:1f.0", {lpcRead, lpcWrite}},
      {"pci:00:1F.2", {satWrite}},
      {"pci:0x0:0x1f.2", {satWrite}},
      {"msr:0x000001a2", {msr}},
      {"msr:0x1a0-0x1af", {msr}},
  };
  // Each case is compared as the list of addresses in the order of all, so a filter that selects
  // the right records in a different order, or one record twice, fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto filter = boardsim::ParseTraceFilter(c.text, &error);
    ASSERT_TRUE(filter) << error;
    std::vector<uint64_t> got, want;
    for (const TraceRecord& r : all)
      if (filter->Matches(r)) got.push_back(r.address);
    for (const TraceRecord& r : c.selected) want.push_back(r.address);
    EXPECT_EQ(got, want);
  }
}

// Each refused text must give a null filter and an error that contains the reason and begins with
// "--trace ". Note that an offset past the config space or a reversed offset range is reported as
// "bad function".
TEST(TraceSpecTest, BadTextsAreRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "empty"},
      {"ports", "unknown term \"ports\""},
      {"port:0x10000", "bad port range"},
      {"port:0x80-0x70", "bad port range"},
      {"port:-1", "bad port range"},
      {"port:0x70,mem:0x1000", "only one"},
      {"mem:zz", "bad address range"},
      {"pci:0:32.0", "bad function"},
      {"pci:0.31:0", "bad function"},
      {"pci:0:31.0:0x1000", "bad function"},
      {"pci:0:31.0:0x44-0x40", "bad function"},
      {"msr,port:0x70", "exclude the range"},
      {"msr,writes", "no writes"},
      {"bus:0x70", "unknown term"},
      {"io:0x10000", "bad port range"},
      {"mmio:0x10-0x0f", "bad address range"},
      {"msr:0x100000000", "bad MSR range"},
      {"io:0x70,pci:00:1f.0", "only one"},
      {"pci:00:20.0", "bad function"},   // device 0x20 past 31
      {"pci:00:1f.8", "bad function"},
      {"pci:00:1f.0:", "bad function"},
      {"pci:00:1g.0", "bad function"},
      {"msr,msr:0x1b,writes", "no writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(boardsim::ParseTraceFilter(c.text, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.rfind("--trace ", 0), 0u) << error;
  }
}

}  // namespace

namespace {

// Every register name the trace writes is a filter that selects exactly that access.
TEST(TraceSpecTest, EachRegisterNameSelectsItsRegister) {
  // One access of each kind, with widths from 1 to 4 bytes and an MSR width of 0. A config read on
  // bus 3 is included so that a name carrying a bus other than 0 is exercised.
  const TraceRecord accesses[] = {
      Access(AccessKind::IoWrite, 1, 0x70),
      Access(AccessKind::IoRead, 4, 0x1c00),
      Access(AccessKind::MemWrite, 4, 0xFED1F418),
      Access(AccessKind::CfgWrite, 2, CfgAddress(0, 31, 0, 0xA4)),
      Access(AccessKind::CfgRead, 4, CfgAddress(3, 0, 0, 0x00)),
      Access(AccessKind::MsrRead, 0, 0x1B),
  };
  // A name produced by RegisterName, fed back into the parser, must match its own element and no
  // other. Identity is checked by element address, so two equal records would still count as
  // different.
  for (const TraceRecord& r : accesses) {
    const std::string name = host::board::RegisterName(r);
    SCOPED_TRACE(name);
    std::string error;
    const auto filter = boardsim::ParseTraceFilter(name, &error);
    ASSERT_TRUE(filter) << error;
    for (const TraceRecord& other : accesses)
      EXPECT_EQ(filter->Matches(other), &other == &r) << host::board::RegisterName(other);
  }
  // Device 31 is written as 1f, the config offset takes three hex digits and the MSR number eight.
  EXPECT_EQ(host::board::RegisterName(accesses[3]), "pci:00:1f.0:0x0a4");
  EXPECT_EQ(host::board::RegisterName(accesses[5]), "msr:0x0000001b");
}

}  // namespace
