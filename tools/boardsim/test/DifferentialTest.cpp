// The comparison behind boardsim check: every part of the record it promises to compare is
// compared (a change in any one is reported, with its step and place), and what differs by
// nature between the roads is not.
#include <gtest/gtest.h>

#include <functional>

#include "Differential.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Builds one complete boot record. Each case below changes a single part of it, so any difference
// that CompareBoots reports comes from that one change.
json Boot() {
  // This is the only PEI step. Its trace entries, calls, ppis and hobs are the lists that the
  // cases address by position, and the expected places count from 1: trace[1] is "access 2", and
  // calls[0] is "call 1".
  json step = {{"name", "PchEarlyInit"},
               {"kind", "module"},
               {"end", {{"kind", "returned"}}},
               {"bootMode", "0x00"},
               {"trace", {"1 io-write 0x0070 1 0x8E", "1 io-read 0x0071 1 0x00"}},
               {"calls",
                {{{"service", "SetMem"},
                  {"arguments", "Buffer=0x10000040 Size=12 Value=0x0"},
                  {"depth", 0},
                  {"returned", true},
                  {"status", "EFI_SUCCESS"}}}},
               {"ppis", {"EFI_PEI_STALL_PPI"}},
               {"statusCodes", json::array()},
               {"hobs", {{{"type", "0x7"}, {"length", 24}}}}};
  // memoryInit is compared as a whole. Its expected place is empty, and replacing the object with
  // one holding only policyFound=false is reported as "memoryInit".
  step["memoryInit"] = {{"policyFound", true}, {"revision", 1}};
  json pei = {{"steps", {step}},
              {"end", {{"kind", "returned"}}},
              {"bootMode", "0x00"},
              {"statusCodes", json::array()},
              {"ppis", {"EFI_PEI_STALL_PPI"}},
              {"hobs", json::array()},
              {"violations", 0},
              {"virtualMicroseconds", 5},
              {"watchdog", {{"armed", false}}},
              {"components", {{"storageDriver", {{"ran", true}}}}},
              {"peiMemory",
               {{"base", "0x10000000"},
                {"hobList",
                 "0100080000000000"
                 "07001800aaaaaaaa"},
                {"modulePointers", {{{"at", "0x44"}, {"to", "00112233"}}}},
                {"pages", ""}}}};
  // The image path here differs by nature from the other road's file.
  // CallerBufferAddressesAreNotCompared checks that masking makes such paths equal.
  json dxe = {{"drivers",
               {{{"name", "FboDataSmm"},
                 {"image", "/build/images/FboDataSmm.so"},
                 {"result", "returned EFI_SUCCESS"},
                 {"variables", {{{"access", "read"}, {"variable", "Setup"}}}}}}},
              {"end", "returned"},
              {"defaults", json::array()},
              {"components", {{{"name", "SetupStore"}, {"result", {{"stored", {"Setup"}}}}}}}};
  // Every top-level part (pei, dxe, registers, path, nvram) is altered by at least one case below.
  return {{"pei", pei},
          {"dxe", dxe},
          {"registers", {{"io:0x0070", "0x8e"}}},
          {"path", {{"kind", "full-boot"}, {"text", "PEI, then DXE"}}},
          {"nvram", {{"variables", {{{"name", "Setup"}, {"data", "01"}}}}}}};
}

// Two fresh records must give no divergence. Otherwise the reports checked in later tests could
// come from something other than the change made.
TEST(DifferentialTest, EqualRecordsAgree) {
  EXPECT_TRUE(CompareBoots(Boot(), Boot()).empty());
}

TEST(DifferentialTest, EachComparedPartIsReportedWithItsPlace) {
  // Name labels the failure through SCOPED_TRACE. What and Where are the expected description and
  // place of the first divergence reported.
  const struct {
    const char* Name;
    std::function<void(json&)> Change;
    const char* What;
    const char* Where;
  } cases[] = {
      {"access", [](json& b) { b["pei"]["steps"][0]["trace"][1] = "1 io-read 0x0071 1 0x01"; },
       "board access", "access 2"},
      {"missing access", [](json& b) { b["pei"]["steps"][0]["trace"].erase(1); }, "board access",
       "access 2"},
      {"call status",
       [](json& b) { b["pei"]["steps"][0]["calls"][0]["status"] = "EFI_INVALID_PARAMETER"; },
       "service call", "call 1"},
      {"call size",
       [](json& b) {
         // Only Size changes. Buffer stays the same, so the report comes from the size and not
         // from the masked address.
         b["pei"]["steps"][0]["calls"][0]["arguments"] = "Buffer=0x10000040 Size=13 Value=0x0";
       },
       "service call", "call 1"},
      {"ppi", [](json& b) { b["pei"]["steps"][0]["ppis"][0] = "EFI_PEI_RESET_PPI"; }, "ppis",
       "item 1"},
      {"step end", [](json& b) { b["pei"]["steps"][0]["end"]["kind"] = "dead-loop"; }, "end", ""},
      {"hob bytes",
       [](json& b) {
         // Only the hex pair at byte 0xE changes. The expected place gives that byte's offset,
         // 0x6, inside HOB 1, which is reported as type 0x7.
         b["pei"]["peiMemory"]["hobList"] =
             "0100080000000000"
             "07001800aaaaabaa";
       },
       "PEI memory (HOB list)", "byte 0xE (HOB 1 (type 0x7) +0x6)"},
      {"pointee", [](json& b) { b["pei"]["peiMemory"]["modulePointers"][0]["to"] = "00112234"; },
       "PEI memory (pointers into the modules)", "pointer 1"},
      {"virtual time", [](json& b) { b["pei"]["virtualMicroseconds"] = 6; },
       "PEI virtualMicroseconds", ""},
      {"DXE variable", [](json& b) { b["dxe"]["drivers"][0]["variables"][0]["access"] = "write"; },
       "variables", "item 1"},
      {"DXE end", [](json& b) { b["dxe"]["end"] = "cold-reset"; }, "DXE end", ""},
      {"hob length", [](json& b) { b["pei"]["steps"][0]["hobs"][0]["length"] = 32; }, "hobs",
       "item 1"},
      {"memory-init reading",
       [](json& b) {
         // Both dropping revision and flipping policyFound land on the same whole-value report.
         b["pei"]["steps"][0]["memoryInit"] = {{"policyFound", false}};
       },
       "memoryInit", ""},
      {"PEI stand-in", [](json& b) { b["pei"]["components"]["storageDriver"]["ran"] = false; },
       "PEI components", ""},
      {"DXE stand-in",
       [](json& b) { b["dxe"]["components"][0]["result"]["stored"] = json::array(); },
       "DXE components", ""},
      {"register", [](json& b) { b["registers"]["io:0x0070"] = "0x0e"; }, "registers", ""},
      {"boot path", [](json& b) { b["path"]["kind"] = "ended-in-pei"; }, "boot path kind", ""},
      {"NVRAM variable", [](json& b) { b["nvram"]["variables"][0]["data"] = "02"; },
       "NVRAM variables", "variable 1"},
  };
  // Each case edits a fresh copy and compares it against an untouched record. Only found[0] is
  // checked, so the edit must be the first divergence reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    json images = Boot();
    c.Change(images);
    const std::vector<Divergence> found = CompareBoots(Boot(), images);
    // ASSERT stops this case before found[0] is indexed on an empty result.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].What, c.What);
    EXPECT_EQ(found[0].Where, c.Where);
  }
}

// What differs by nature: a HOB's bytes hold pointers into the modules (compared through PEI
// memory, by what they point to), and the recovery steps read records the images road does not
// decode.
TEST(DifferentialTest, HobBytesAndRecoveryStepsAreNotComparedThemselves) {
  // Differing HOB data and a recovery list present on only one side must both pass unreported.
  json host = Boot(), images = Boot();
  host["pei"]["steps"][0]["hobs"][0]["data"] = "dc8fab40";
  images["pei"]["steps"][0]["hobs"][0]["data"] = "9c250011";
  host["path"]["recovery"] = {{{"step", "USB block left empty"}, {"ran", true}}};
  EXPECT_TRUE(CompareBoots(host, images).empty());
}

TEST(DifferentialTest, CallerBufferAddressesAreNotCompared) {
  json images = Boot();
  // Only the buffer address differs from the original. Masking must hide it so that the records
  // agree.
  images["pei"]["steps"][0]["calls"][0]["arguments"] = "Buffer=0x13FFFE0D Size=12 Value=0x0";
  EXPECT_TRUE(CompareBoots(Boot(), images).empty());
  EXPECT_EQ(MaskAddresses("Destination=0x1000 Source=0xAB Length=4"),
            "Destination=<address> Source=<address> Length=4");
  // Address keeps its value, so masking depends on the argument's name and not on every hex
  // number.
  EXPECT_EQ(MaskAddresses("Width=2 Address=0xFED1F804 Count=1"),
            "Width=2 Address=0xFED1F804 Count=1");
  // The driver files of the two roads.
  EXPECT_EQ(MaskAddresses("SmmBase.Register(/b/images/FboDataSmm.so)"),
            MaskAddresses("SmmBase.Register(/b/firmware/FboDataSmm.efi)"));
  // Masking still tells apart drivers that have different names.
  EXPECT_NE(MaskAddresses("/b/images/FboDataSmm.so"), MaskAddresses("/b/images/Other.so"));
}

}  // namespace
}  // namespace boardsim
