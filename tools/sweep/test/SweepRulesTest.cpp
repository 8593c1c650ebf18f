/*
 * Tests the two per-point judgements of the fault sweeps, when a failed DXE call may create a
 * variable and what a run lost against the clean boot, by feeding them hand-made inputs.
 */
#include <gtest/gtest.h>

#include "SweepReport.h"
#include "SweepRules.h"

namespace {

// Each case changes one input from the first, allowed case; the SMM read still passes because only
// the end of the service name is checked.
TEST(SweepRules, OnlyAVariableFoundAbsentMayBeCreated) {
  constexpr uint64_t kNotFound = 0x800000000000000Eull;
  constexpr uint64_t kDeviceError = 0x8000000000000007ull;
  constexpr uint64_t kBufferTooSmall = 0x8000000000000005ull;
  const std::string read = "Name=UsbSupport Guid=X";
  // This matches the rule's prefix "variable " + read + ","; the "another variable" case has a
  // different name and so fails it.
  const std::string created = "variable " + read + ", DataSize=2";
  struct Case {
    const char* name;
    std::string service;
    uint64_t injected;
    std::string item;
    bool allowed;
  };
  const Case cases[] = {
      {"not found: created", "GetVariable", kNotFound, created, true},
      {"SMM read, not found", "SmmGetVariable", kNotFound, created, true},
      {"device error: not absent", "GetVariable", kDeviceError, created, false},
      {"buffer too small: not absent", "GetVariable", kBufferTooSmall, created, false},
      {"another variable", "GetVariable", kNotFound, "variable Name=Other Guid=X, DataSize=2",
       false},
      {"a protocol", "GetVariable", kNotFound, "protocol Guid=X", false},
      {"another service", "LocateProtocol", kNotFound, created, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sweep::DxeMayPublishAfter(c.service, read, c.injected, c.item), c.allowed);
  }
}

// What a fault took away: the clean boot's items that the run lacks, and those whose contents
// differ; an item the run adds is no loss (the publication rule judges it).
TEST(SweepRules, LossesAreWhatTheCleanBootHasAndTheRunLacksOrChanged) {
  const std::map<std::string, std::string> clean = {
      {"PPI A", ""}, {"HOB B", "0102"}, {"HOB C", "ff"}, {"variable D", "x/7"}};
  const std::map<std::string, std::string> run = {
      {"PPI A", ""}, {"HOB B", "0103"}, {"variable D", "x/7"}, {"PPI E", ""}};
  // Losses walks the clean map in key order: HOB B differs (0102 against 0103), so "HOB B
  // changed"; HOB C is absent. PPI E, only in the run, is not reported.
  EXPECT_EQ(sweep::Losses(clean, run), (std::vector<std::string>{"HOB B changed", "HOB C"}));
  // A boot compared with itself loses nothing.
  EXPECT_TRUE(sweep::Losses(clean, clean).empty());
}

}  // namespace
