// The walk over published records: sub-records by their pointer fields, several of one layout
// numbered in pointer order, and pointers that lead outside the known regions reported and
// never followed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "PeiRecords.h"

namespace {

using boardsim::DecodeRecords;
using boardsim::MemoryRegion;
using boardsim::RecordRoot;

// A block of "PEI memory" with records placed at chosen offsets.
class Arena {
 public:
  Arena() : bytes_(4096, 0) {}
  uintptr_t At(size_t offset) { return reinterpret_cast<uintptr_t>(bytes_.data() + offset); }
  void Put(size_t offset, const std::vector<uint8_t>& b) {
    std::memcpy(bytes_.data() + offset, b.data(), b.size());
  }
  void Pointer(size_t record, size_t field, uintptr_t target) {
    const uint32_t p = static_cast<uint32_t>(target);
    std::memcpy(bytes_.data() + record + field, &p, 4);
  }
  std::vector<MemoryRegion> Regions() { return {{At(0), At(0) + bytes_.size(), "PEI memory"}}; }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(PeiRecords, SignalDescriptorsAreNumberedInPointerOrder) {
  Arena a;
  // SaMemoryInitPolicy at 0 with its seven records; the peg signal descriptor first (through
  // SaPegConfig), then the four of the GPU signal configuration.
  const size_t policy = 0, platform = 64, graphics = 128, memory = 160, peg = 400, aux = 512,
               gpu = 544, pegSignal = 576;
  const size_t descriptors[] = {600, 608, 616, 624, 632};
  a.Put(policy, {15});
  a.Pointer(policy, 1, a.At(platform));
  a.Pointer(policy, 5, a.At(graphics));
  a.Pointer(policy, 9, a.At(memory));
  a.Pointer(policy, 13, a.At(peg));
  a.Pointer(policy, 17, a.At(aux));
  a.Pointer(policy, 26, a.At(gpu));
  a.Pointer(peg, 76, a.At(pegSignal));
  a.Pointer(pegSignal, 1, a.At(descriptors[0]));
  for (unsigned k = 0; k < 4; ++k) a.Pointer(gpu, 1 + 4 * k, a.At(descriptors[k + 1]));
  for (unsigned k = 0; k < 5; ++k) a.Put(descriptors[k], {uint8_t(0x30 + k), uint8_t(k & 1)});

  const auto out = DecodeRecords(
      {{"SaMemoryInitPolicy", "SaMemoryInitPolicy", a.At(policy), "the policy PPI"}}, a.Regions(),
      0);
  EXPECT_TRUE(out.Errors.empty()) << out.Errors.front();
  for (const char* name :
       {"SaMemoryInitPolicy", "SaPlatformData", "SaGraphicsConfig", "SaMemoryConfig", "SaPegConfig",
        "SaPegSignalConfig", "SaAuxConfig", "SaGpuSignalConfig"})
    EXPECT_TRUE(out.Records.count(name)) << name;
  EXPECT_EQ(out.Records.at("SaMemoryConfig").size(), 200u);
  for (unsigned k = 0; k < 5; ++k)
    EXPECT_EQ(out.Records.at("SaSignalDescriptor." + std::to_string(k)),
              (std::vector<uint8_t>{uint8_t(0x30 + k), uint8_t(k & 1)}));
  EXPECT_FALSE(out.Records.count("MrcS3Resume")) << "a null saved-data pointer means none";
  EXPECT_FALSE(out.Records.count("SaSignalDescriptor"));
}

TEST(PeiRecords, PointersOutsideTheRegionsAreReportedNotFollowed) {
  Arena a;
  const size_t info = 0;
  // Every sub-record in place but the USB block, which points past the arena's end, and the
  // HPET block, which is null.
  const size_t places[] = {0x0C, 0x10, 0x1C, 0x20, 0x24, 0x28};
  size_t next = 256;
  for (size_t field : places) {
    a.Pointer(info, field, a.At(next));
    next += 64;
  }
  a.Pointer(256 + 64, 0, a.At(next));        // IndirectFlags -> FlagsTriple
  a.Pointer(256 + 128, 4, a.At(next + 64));  // GenerationBlock -> FixedSettingsBlock
  a.Pointer(info, 0x2C, a.At(4096 - 100));   // UsbBlock: 200 bytes do not fit
  a.Put(info, {4});

  const auto out = DecodeRecords({{"PchPlatformInfo", "PchPlatformInfo", a.At(info), ""},
                                  {"PchPlatformInfoAlt", "PchPlatformInfo", a.At(info), ""}},
                                 a.Regions(), 0);
  EXPECT_FALSE(out.Records.count("UsbBlock"));
  EXPECT_FALSE(out.Records.count("HpetBlock"));
  EXPECT_TRUE(out.Records.count("FlagsTriple"));
  EXPECT_TRUE(out.Records.count("FixedSettingsBlock"));
  EXPECT_TRUE(out.Records.count("PchPlatformInfoAlt"));
  EXPECT_FALSE(out.Records.count("RootPortTable.1")) << "one record reached twice is listed once";
  bool usb = false, hpet = false;
  for (const std::string& e : out.Errors) {
    usb |= e.rfind("PchPlatformInfo.UsbBlock: ", 0) == 0 && e.find("not followed") != e.npos;
    hpet |= e == "PchPlatformInfo.HpetBlock: null pointer";
  }
  EXPECT_TRUE(usb);
  EXPECT_TRUE(hpet);

  // A root outside every region is not read at all.
  const auto outside = DecodeRecords({{"PchSmbusPolicy", "PchSmbusPolicy", 0x10, ""}}, a.Regions(), 0);
  EXPECT_TRUE(outside.Records.empty());
  ASSERT_EQ(outside.Errors.size(), 1u);
  EXPECT_EQ(outside.Errors[0].rfind("PchSmbusPolicy: 0x00000010", 0), 0u) << outside.Errors[0];
}

TEST(PeiRecords, CountedSubRecordTakesItsSizeFromTheParent) {
  Arena a;
  a.Put(0, {0x80, 0x05, 0, 0, 0, 0x03, 0x1F, 0, 3, 0, 0, 0});
  a.Pointer(0, 12, a.At(32));
  a.Put(32, {0xA0, 0xA2, 0xA4, 0xA6});
  auto out = DecodeRecords({{"PchSmbusPolicy", "PchSmbusPolicy", a.At(0), ""}}, a.Regions(), 0);
  EXPECT_EQ(out.Records.at("ReservedAddresses"), (std::vector<uint8_t>{0xA0, 0xA2, 0xA4}));
  EXPECT_EQ(out.Sources.at("ReservedAddresses"), "through PchSmbusPolicy.ReservedAddresses");
  // The bytes are read when the walk runs: a record changed after it was published shows the
  // change.
  a.Put(33, {0xB2});
  out = DecodeRecords({{"PchSmbusPolicy", "PchSmbusPolicy", a.At(0), ""}}, a.Regions(), 0);
  EXPECT_EQ(out.Records.at("ReservedAddresses"), (std::vector<uint8_t>{0xA0, 0xB2, 0xA4}));
  // An absurd count is not followed.
  a.Put(8, {0xFF, 0xFF, 0xFF, 0x7F});
  out = DecodeRecords({{"PchSmbusPolicy", "PchSmbusPolicy", a.At(0), ""}}, a.Regions(), 0);
  EXPECT_FALSE(out.Records.count("ReservedAddresses"));
  EXPECT_EQ(out.Errors.size(), 1u);
}

// What the fault sweep compares between runs: a record's fields. The same fields with the
// sub-record elsewhere compare equal; another field value, or a pointer that became null, do
// not. Roots are named by their PPI, one GUID with two records numbered.
TEST(PeiRecords, ContentsCompareFieldsNotWhereSubRecordsLie) {
  Arena a, b;
  for (Arena* arena : {&a, &b}) arena->Put(0, {0x80, 0x05, 0, 0, 0, 0x03, 0x1F, 0, 1, 0, 0, 0});
  a.Pointer(0, 12, a.At(32));
  b.Pointer(0, 12, b.At(640));
  const auto contents = [](Arena& arena) {
    const auto out = DecodeRecords({{"PchSmbusPolicy", "PchSmbusPolicy", arena.At(0), ""}},
                                   arena.Regions(), 0);
    return boardsim::RecordContents("PchSmbusPolicy", out.Records.at("PchSmbusPolicy"));
  };
  EXPECT_EQ(contents(a), "8005000000031f0001000000********");
  EXPECT_EQ(contents(a), contents(b));
  b.Put(5, {0x04});
  EXPECT_NE(contents(a), contents(b));
  b.Put(5, {0x03});
  b.Pointer(0, 12, 0);
  EXPECT_EQ(contents(b), "8005000000031f000100000000000000");
  // A record without pointer fields: its bytes.
  EXPECT_EQ(boardsim::RecordContents("HpetBlock", {1, 0xd0}), "01d0");

  const auto roots = boardsim::PpiRecordRoots({{"PchPlatformInfoPpiGuid", 0x100},
                                               {"SaMarkerPpiGuid", 0x200},
                                               {"PchPlatformInfoPpiGuid", 0x100},
                                               {"PchPlatformInfoAltPpiGuid", 0x300},
                                               {"PchPlatformInfoAltPpiGuid", 0x400}});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].Name, "PchPlatformInfo");
  EXPECT_EQ(roots[1].Name, "PchPlatformInfoAlt.0");
  EXPECT_EQ(roots[2].Name, "PchPlatformInfoAlt.1");
  EXPECT_EQ(roots[2].Layout, "PchPlatformInfo");
  EXPECT_EQ(roots[2].Address, 0x400u);
}

}  // namespace
