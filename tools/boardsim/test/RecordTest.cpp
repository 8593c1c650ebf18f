// The record as an instrument: the same bytes every run on each road this host has, the kept
// form of a record, and the differences between two records in the record's own words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "RecordDiff.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using boardsim_test::Outcome;
using boardsim_test::ReadAll;

// boardsim with these arguments, its output collected.
Outcome BoardSim(const std::vector<std::string>& args) {
  static int serial = 0;
  const std::string base = (fs::temp_directory_path() /
                           ("boardsim-record-test." + std::to_string(getpid()) + "." +
                            std::to_string(serial++)))
                              .string();
  const fs::path out = base + ".out", err = base + ".err";
  const Outcome run = boardsim_test::WaitProgram(
      boardsim_test::StartProgram(BOARDSIM, args, out, err), out, err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// The roads of the 32-bit PEI half that this host has: native where it executes i386 programs,
// emulated where qemu-i386 is installed.
std::vector<std::string> Roads() {
  std::vector<std::string> roads;
  if (std::string(BOARDSIM_PEI_EMULATOR).empty()) roads.push_back("native");
  if (!std::string(BOARDSIM_QEMU_I386).empty()) roads.push_back("emulated");
  return roads;
}

// Two boots of the default board and of three scenarios (a full boot with its boots before, a
// recovery boot, an S3 resume) on each road give the same record, byte for byte, apart from the
// host object; the host object is there and holds what measures the host.
TEST(RecordTest, SameRecordEveryRunOnEachRoad) {
  const std::vector<std::vector<std::string>> boots = {
      {}, {"--scenario", "second-boot"}, {"--scenario", "recovery"}, {"--scenario", "s3"}};
  ASSERT_FALSE(Roads().empty());
  for (const std::string& road : Roads()) {
    for (const std::vector<std::string>& boot : boots) {
      std::string first;
      json firstRecord;
      for (int n = 0; n < 2; ++n) {
        std::vector<std::string> args = {"boot", "--json", "--pei-road", road};
        args.insert(args.end(), boot.begin(), boot.end());
        const Outcome run = BoardSim(args);
        ASSERT_EQ(run.Status, 0) << road << " " << run.Err;
        json record = json::parse(run.Out, nullptr, false);
        ASSERT_TRUE(record.is_object()) << run.Out;
        ASSERT_TRUE(record.contains("host")) << road;
        for (const char* figure : {"milliseconds", "peiProcessMilliseconds", "peiMicroseconds"})
          EXPECT_TRUE(record["host"].contains(figure)) << figure;
        EXPECT_EQ(record["schema"], 3);
        record.erase("host");
        if (n == 0) {
          first = record.dump(2);
          firstRecord = record;
          continue;
        }
        std::string lines;
        for (const std::string& d : boardsim::DiffRecords(firstRecord, record)) lines += d + "\n";
        EXPECT_EQ(first, record.dump(2)) << road << " road, boot " << testing::PrintToString(boot)
                                         << " differs from run to run:\n"
                                         << lines;
      }
    }
  }
}

// The kept form leaves out what measures the host or the build, and names buffers on the
// firmware stack instead of giving their addresses; it keeps the board accesses.
TEST(RecordTest, KeptRecordLeavesOutHostAndBuildFigures) {
  const json record = {
      {"schema", 3},
      {"host", {{"milliseconds", 12}}},
      {"state", "/tmp/x/state.json"},
      {"nvram", {{"file", "/tmp/x/nvram.bin"}, {"variableCount", 0}}},
      {"pei",
       {{"stackRegion", {{"bytes", 0x10000}, {"top", "0xFF11000"}, {"build", "x"}}},
        {"image", {{"base", "0x56555000"}, {"end", "0x56E00000"}}},
        {"records", {{"PchSmbusPolicy", "8005000000031f0004000000c008d056"}}},
        {"steps",
         {{{"name", "PchEarlyInit"},
           {"stackBytes", 900},
           {"stack", json::array()},
           {"trace", {{{"register", "io:0x0070"}, {"value", "0x8e"}}}},
           {"hobs", {{{"type", "0x7"}, {"data", "10000080dc5fd156"}}}},
           {"calls",
            {{{"service", "CopyMem"},
              {"arguments", "Destination=0xFF10CB0 Source=0x56D0A000 Length=16"}},
             {{"service", "SetMem"}, {"arguments", "Buffer=0xFF11000 Size=4"}}}}}}}}},
      {"dxe", {{"stackRegion", {{"bytes", 1}}}, {"drivers", {{{"name", "A"}, {"stackBytes", 5}}}}}}};
  const json kept = boardsim::KeptRecord(record);
  const json expected = {
      {"schema", 3},
      {"nvram", {{"variableCount", 0}}},
      {"pei",
       {{"records", {{"PchSmbusPolicy", "8005000000031f0004000000********"}}},
        {"steps",
         {{{"name", "PchEarlyInit"},
           {"trace", {{{"register", "io:0x0070"}, {"value", "0x8e"}}}},
           {"hobs", {{{"type", "0x7"}, {"data", "10000080********"}}}},
           {"calls",
            {{{"service", "CopyMem"},
              {"arguments", "Destination=<firmware stack> Source=<image> Length=16"}},
             {{"service", "SetMem"}, {"arguments", "Buffer=0xFF11000 Size=4"}}}}}}}}},
      {"dxe", {{"drivers", {{{"name", "A"}}}}}}};
  EXPECT_EQ(kept, expected) << kept.dump(2);
}

// Each kind of difference in the words of the record.
TEST(RecordTest, DiffSpeaksTheRecordsWords) {
  const json a = {
      {"registers", {{"io:0x0cf9", "0x06"}, {"pci:00:1f.0:0x0a4", "0x0000"}}},
      {"pei",
       {{"ppis", {"EFI_PEI_STALL_PPI", "EFI_PEI_RESET_PPI"}},
        {"records", {{"IdeChannelAddressPpi", "f001f403700174037000000000000000"}}},
        {"steps", {{{"name", "PchEarlyInit"}, {"bootMode", "0x00"}}, {{"name", "MemoryInit"}}}},
        {"hobs", {{{"type", "0x4"}}, {{"type", "0x6"}}}}}},
      {"data", std::string(64, '0')}};
  json b = a;
  b["registers"]["pci:00:1f.0:0x0a4"] = "0x0001";
  b["registers"].erase("io:0x0cf9");
  b["registers"]["mmio:0xfed1f100"] = "0x00000001";
  b["pei"]["ppis"] = {"EFI_PEI_STALL_PPI", "EFI_PEI_SMM_CONTROL_PPI"};
  b["pei"]["records"]["IdeChannelAddressPpi"] = "f001f403700174037100000000000000";
  b["pei"]["steps"][0]["bootMode"] = "0x20";
  b["pei"]["steps"].erase(1);
  b["pei"]["hobs"].insert(b["pei"]["hobs"].begin() + 1, json{{"type", "0x7"}});
  b["data"] = std::string(10, '0') + "ff" + std::string(52, '0');
  const std::vector<std::string> lines = boardsim::DiffRecords(a, b);
  const std::vector<std::string> expected = {
      "data byte 0x5: 00 -> ff",
      "pei.hobs[1]: added {\"type\":\"0x7\"}",
      "pei.ppis[1]: gone EFI_PEI_RESET_PPI",
      "pei.ppis[1]: added EFI_PEI_SMM_CONTROL_PPI",
  };
  for (const std::string& e : expected)
    EXPECT_NE(std::find(lines.begin(), lines.end(), e), lines.end()) << e;
  const std::string all = testing::PrintToString(lines);
  for (const char* part :
       {"registers io:0x0cf9: gone (was 0x06)", "registers mmio:0xfed1f100: added 0x00000001",
        "registers pci:00:1f.0:0x0a4: 0x0000 -> 0x0001", "pei.steps[MemoryInit]: gone",
        "pei.steps[PchEarlyInit].bootMode: 0x00 -> 0x20", "pei.records.IdeChannelAddressPpi."})
    EXPECT_NE(all.find(part), std::string::npos) << part << " in " << all;
  EXPECT_TRUE(boardsim::DiffRecords(a, a).empty());
}

}  // namespace
