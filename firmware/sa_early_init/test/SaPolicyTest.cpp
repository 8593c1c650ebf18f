// BuildSaPolicy on the virtual board through the PEI foundation: the default image, the "Setup"
// overlay row by row with its conditional byte, widenings and crossed rows, the override hook,
// and "Setup" variables that cannot be read or read back short.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "Guids.h"
#include "SaBoardFixture.h"
#include "SaDefaultImage.h"
#include "SaPolicy.h"
#include "SetupData.h"

namespace sa_test {
namespace {

// The overlay as rows: policy bytes [Policy, Policy + Count) from Setup bytes [Setup, ...).
struct Row {
  // Policy and Setup are byte offsets into the policy record and the Setup variable, and the Count
  // bytes are copied in order, so policy byte Policy + k takes Setup byte Setup + k.
  std::size_t Policy, Setup, Count;
};
// The rows draw on Setup bytes 751 to 1019 but not in Setup order. Policy 0 and 192 take the last
// two bytes, 1018 and 1019, and the rows at 269/271 and at 215/216 swap their sources. Setup 760,
// 761 and 928 and policy 294 and 356 are in no row and are handled separately.
const Row kRows[] = {
    {0, 1018, 1},   {48, 751, 9},   {72, 762, 23},  {96, 785, 73},  {192, 1019, 1},
    {193, 858, 5},  {203, 863, 12}, {215, 877, 1},  {216, 875, 2},  {218, 878, 12},
    {252, 890, 17}, {269, 909, 2},  {271, 907, 2},  {273, 911, 4},  {280, 915, 8},
    {289, 923, 3},  {293, 927, 1},  {295, 929, 61}, {357, 990, 28},
};
// Widened: policy word = Setup byte.
const Row kWidened[] = {{61, 761, 1}, {63, 760, 1}};
// Values that a short Setup must not cut in two: policy offset and size.
const std::pair<std::size_t, std::size_t> kWideValues[] = {
    {100, 2}, {107, 2}, {254, 2}, {257, 4}, {285, 2}, {305, 2}, {310, 2}, {349, 2},
    {357, 2}, {359, 2}, {361, 2}, {363, 2}, {365, 2}, {367, 2}, {369, 2}, {371, 2},
    {373, 2}, {375, 2}, {377, 2}, {379, 2}, {381, 2}, {383, 2},
};

// Where a policy byte comes from by the rows, or SIZE_MAX.
std::size_t SourceOf(std::size_t policy) {
  // No two rows share a policy byte, so the first match is the only one. For example, policy 270
  // lies in {269, 909, 2} and comes from Setup 909 + 1 = 910.
  for (const Row& r : kRows)
    if (policy >= r.Policy && policy < r.Policy + r.Count) return r.Setup + (policy - r.Policy);
  // This covers the widened words at 61..64 and bytes 294 and 356 as well, which the callers treat
  // apart.
  return SIZE_MAX;
}

// The record expected from a "Setup" whose first `size` bytes are setup[0..size).
std::vector<UINT8> Expected(const std::vector<UINT8>& setup, std::size_t size = SetupDataSize) {
  // Starting from the defaults means a policy byte whose source lies at or past `size` keeps its
  // default, so size 0 yields the default image except for byte 356.
  std::vector<UINT8> p = kSaDefaultImage;
  for (const Row& r : kRows)
    for (std::size_t k = 0; k < r.Count; ++k)
      if (r.Setup + k < size) p[r.Policy + k] = setup[r.Setup + k];
  // The Setup byte goes to the first policy byte and 0 to the second, so Setup 761 = 0xFF gives
  // policy 61 = 0xFF and 62 = 0x00.
  for (const Row& w : kWidened)
    if (w.Setup < size) {
      p[w.Policy] = setup[w.Setup];
      p[w.Policy + 1] = 0;
    }
  // Policy 294 copies Setup 928 only while Setup 927 is nonzero, and is 0 otherwise. With size 928
  // the condition is read but its value is not, so a nonzero 927 leaves 294 at its default while a
  // zero 927 still clears it.
  if (928 < size)
    p[294] = setup[927] != 0 ? setup[928] : 0;
  else if (927 < size && setup[927] == 0)
    p[294] = 0;
  // A wide value whose first source byte was read but whose last was not reverts whole to its
  // default instead of mixing halves. With size 790, offset 100 comes from 789 and 790 is absent,
  // so bytes 100 and 101 stay default. Because first < size is tested first, the wrapping SIZE_MAX
  // + width is never evaluated.
  for (const auto& [offset, width] : kWideValues) {
    const std::size_t first = SourceOf(offset);
    if (first < size && first + width > size)
      for (std::size_t k = 0; k < width; ++k) p[offset + k] = kSaDefaultImage[offset + k];
  }
  // Byte 356 is 0 whatever the Setup holds, because the override hook clears it even when no Setup
  // is passed.
  p[356] = 0;
  return p;
}

// Every byte different from its neighbours and, in 751..1019, from the defaults' values.
std::vector<UINT8> PatternSetup(std::size_t size = SetupDataSize) {
  std::vector<UINT8> s(size);
  // Neighbours differ by 7 modulo 256, never 0, so a byte taken from the wrong neighbour shows.
  // Byte 927 comes out as 0xEA, which turns the conditional byte on. The pattern repeats every 256
  // bytes.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<UINT8>(i * 7 + 0x91);
  return s;
}

// SaBoardFixture supplies the board, the PEI foundation `pei`, Services() and PutSetup used
// throughout.
class SaPolicyTest : public SaBoardFixture {
 protected:
  // The policy is poisoned first, so a byte that BuildSaPolicy never writes shows.
  std::vector<UINT8> Build() {
    SaPolicy policy;
    std::memset(&policy, 0xA5, sizeof policy);
    BuildSaPolicy(Services(), &policy, SaPolicyBuiltInPei);
    const auto* b = reinterpret_cast<const UINT8*>(&policy);
    // Returning the bytes as a vector means a comparison with kSaDefaultImage also checks that
    // sizeof policy equals the image length.
    return {b, b + sizeof policy};
  }
};

// ---- Defaults ----

TEST_F(SaPolicyTest, WithoutSetupEveryByteIsItsDefault) {
  // With no Setup stored, every poisoned byte must have been rewritten with its default.
  EXPECT_EQ(Build(), kSaDefaultImage);
}

// Reading the named fields of an unpoisoned record ties each field to its default, so a field at
// the wrong offset reads a wrong value.
TEST_F(SaPolicyTest, NamedFieldsReadTheirDefaults) {
  SaPolicy policy;
  BuildSaPolicy(Services(), &policy, SaPolicyBuiltInPei);
  EXPECT_EQ(policy.AuxConfigEnable, 0);
  EXPECT_EQ(policy.PegPortSetting[0], 1);
  EXPECT_EQ(policy.PegPortSetting[1], 1);
  EXPECT_EQ(policy.PegPortSetting[2], 1);
  EXPECT_EQ(policy.PegPortMode, 0);
  EXPECT_EQ(policy.PegSignalEnable, 1);
  EXPECT_EQ(policy.DisplayMode, 3);
  EXPECT_EQ(policy.PegCardDetect, 0);
  EXPECT_EQ(policy.MemoryControllerOption, 1);
  EXPECT_EQ(policy.MemoryCeilingCode, 0);
  EXPECT_EQ(policy.DdrFrequencyCode, 0);
  EXPECT_EQ(UINT16{policy.DdrFrequencyOverride}, 1333);
  EXPECT_EQ(policy.MemoryProfile, 0);
  EXPECT_EQ(policy.PlatformWordSelect, 0);
  const UINT16 timings[13] = {4, 3, 3, 9, 5, 15, 4, 3, 4, 1, 10, 5, 1};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(UINT16{policy.MemoryTimingOverride[i]}, timings[i]) << i;
}

// Each of these Setups counts as unreadable, including one only a byte larger than SetupDataSize,
// and none of its pattern bytes may reach the policy.
TEST_F(SaPolicyTest, UnreadableSetupLeavesEveryDefault) {
  struct Case {
    const char* Name;
    std::size_t VariableSize;  // 0: no variable
    bool HideVariablePpi;
    bool FailGetVariable;
  };
  const Case cases[] = {
      {"no variable PPI", SetupDataSize, true, false},
      {"GetVariable fails", SetupDataSize, false, true},
      {"one byte too large", SetupDataSize + 1, false, false},
      {"much too large", 4096, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // All cases share one fixture, so each clears earlier injected faults and stores its own Setup
    // before building.
    pei.ClearFaults();
    PutSetup(PatternSetup(c.VariableSize));
    if (c.HideVariablePpi) pei.HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
    if (c.FailGetVariable) pei.FailService("GetVariable", EFI_DEVICE_ERROR);
    EXPECT_EQ(Build(), kSaDefaultImage);
  }
}

// ---- The Setup overlay ----

TEST_F(SaPolicyTest, FullSetupOverlaysEveryRow) {
  const std::vector<UINT8> setup = PatternSetup();
  PutSetup(setup);
  const std::vector<UINT8> policy = Build();
  EXPECT_EQ(policy, Expected(setup));
  // The model itself, on a few rows: a copied run, a widening and the conditional byte.
  EXPECT_EQ(policy[48], setup[751]);
  // Policy 168 is the last byte of the 73-byte run from Setup 785: 785 + 72 = 857.
  EXPECT_EQ(policy[168], setup[857]);
  EXPECT_EQ(policy[61], setup[761]);
  EXPECT_EQ(policy[62], 0);
  // PatternSetup makes byte 927 0xEA, so the condition is on and 294 copies Setup 928.
  EXPECT_NE(setup[927], 0);
  EXPECT_EQ(policy[294], setup[928]);
  EXPECT_EQ(policy[384], setup[1017]);
  // Policy 384 is the last mapped byte (990 + 27 = 1017); 385 lies past every row and keeps its
  // default.
  EXPECT_EQ(policy[385], kSaDefaultImage[385]);
}

// Each case zeroes the Setup except a few bytes, so a wrong source shows as a wrong value at a
// listed policy byte, and the conditional byte stays off unless 927 is set.
TEST_F(SaPolicyTest, SpecialRows) {
  struct Case {
    const char* Name;
    std::vector<std::pair<std::size_t, UINT8>> Setup;   // Setup byte, value; others 0
    std::vector<std::pair<std::size_t, UINT8>> Policy;  // policy byte, expected value
  };
  const Case cases[] = {
      {"condition off", {{927, 0}, {928, 5}}, {{293, 0}, {294, 0}}},
      {"condition on", {{927, 1}, {928, 5}}, {{293, 1}, {294, 5}}},
      {"condition on, value 0", {{927, 0x80}, {928, 0}}, {{293, 0x80}, {294, 0}}},
      {"widened byte 761", {{761, 0xFF}}, {{61, 0xFF}, {62, 0x00}}},
      {"widened byte 760", {{760, 0x80}}, {{63, 0x80}, {64, 0x00}}},
      {"crossed rows",
       {{907, 1}, {908, 2}, {909, 3}, {910, 4}},
       {{269, 3}, {270, 4}, {271, 1}, {272, 2}}},
      {"card detect before its neighbours",
       {{875, 7}, {876, 8}, {877, 9}},
       {{215, 9}, {216, 7}, {217, 8}}},
      {"first and last policy bytes from the end of the stretch",
       {{1018, 0x11}, {1019, 0x22}},
       {{0, 0x11}, {192, 0x22}}},
      {"byte 926 is not read", {{926, 0x77}}, {{293, 0}, {294, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<UINT8> setup(SetupDataSize, 0);
    for (const auto& [offset, value] : c.Setup) setup[offset] = value;
    PutSetup(setup);
    const std::vector<UINT8> policy = Build();
    for (const auto& [offset, value] : c.Policy) EXPECT_EQ(policy[offset], value) << offset;
    // The whole record is also compared against the model, covering the bytes a case does not
    // list.
    EXPECT_EQ(policy, Expected(setup));
  }
}

// Setup 751..1019 holds every byte the rows, widenings and condition read. Zeroing it while
// filling the rest with 0xEE makes every mapped policy byte 0, and any byte taken from outside the
// stretch would show as 0xEE.
TEST_F(SaPolicyTest, ZeroStretchZeroesEveryMappedByte) {
  std::vector<UINT8> setup(SetupDataSize, 0xEE);
  for (std::size_t i = 751; i <= 1019; ++i) setup[i] = 0;
  PutSetup(setup);
  const std::vector<UINT8> policy = Build();
  for (std::size_t i = 0; i < policy.size(); ++i) {
    // Byte 294 is 0 because 927 is 0, and 356 is cleared by the override, so both count as mapped
    // here.
    bool mapped = SourceOf(i) != SIZE_MAX || i == 294 || i == 356;
    for (const Row& w : kWidened) mapped = mapped || i == w.Policy || i == w.Policy + 1;
    EXPECT_EQ(policy[i], mapped ? 0 : kSaDefaultImage[i]) << "policy byte " << i;
  }
}

// ---- Hooks ----

TEST_F(SaPolicyTest, HookListIsTheOverlayThenTheOverride) {
  // The overlay comes first, then the override, and a null entry ends the list.
  EXPECT_EQ(SaPolicyHookList[0], &ApplySetupToSaPolicy);
  EXPECT_EQ(SaPolicyHookList[1], &SaPolicyOverrideHook);
  EXPECT_EQ(SaPolicyHookList[2], nullptr);
}

// With a null Setup pointer only byte 356 changes, cleared to 0, and the board trace records
// nothing.
TEST_F(SaPolicyTest, HooksWithoutSetupChangeOnlyByte356) {
  SaPolicy policy;
  std::memset(&policy, 0x5A, sizeof policy);
  RunSaPolicyHooks(Services(), &policy, nullptr, SaPolicyBuiltInPei);
  const auto* b = reinterpret_cast<const UINT8*>(&policy);
  for (std::size_t i = 0; i < sizeof policy; ++i)
    EXPECT_EQ(b[i], i == 356 ? 0 : 0x5A) << "policy byte " << i;
  EXPECT_TRUE(board.GetTrace().Records().empty());
}

// Each hook is called directly on a 0x5A-filled record with an all-zero Setup, so every byte the
// overlay writes turns to 0 and every other byte stays 0x5A.
TEST_F(SaPolicyTest, OverlayTouchesOnlyMappedBytesAndOverrideClears356) {
  std::vector<UINT8> setup(SetupDataSize, 0);
  SaPolicy policy;
  std::memset(&policy, 0x5A, sizeof policy);
  const auto* s = reinterpret_cast<const SetupData*>(setup.data());

  ApplySetupToSaPolicy(Services(), &policy, s, SaPolicyBuiltInPei);
  const auto* b = reinterpret_cast<const UINT8*>(&policy);
  EXPECT_EQ(b[356], 0x5A) << "the overlay leaves byte 356 to the override hook";
  for (std::size_t i = 0; i < sizeof policy; ++i) {
    bool mapped = SourceOf(i) != SIZE_MAX || i == 294;
    for (const Row& w : kWidened) mapped = mapped || i == w.Policy || i == w.Policy + 1;
    EXPECT_EQ(b[i], mapped ? 0 : 0x5A) << "policy byte " << i;
  }

  // The override runs after the overlay, in the same order as in SaPolicyHookList.
  SaPolicyOverrideHook(Services(), &policy, s, SaPolicyBuiltInPei);
  EXPECT_EQ(policy.PlatformWordSelect, 0);
}

// ---- Short Setup ----

TEST_F(SaPolicyTest, ShortSetupKeepsTheDefaultsOfFieldsBeyondItsEnd) {
  // Each case truncates the pattern to Size bytes. For example, 908 gives policy 271 its byte from
  // Setup 907 while 272 and 269..270 keep their defaults, and 1018 leaves policy 0 and 192 at
  // their defaults.
  struct Case {
    const char* Name;
    std::size_t Size;
  };
  const Case cases[] = {
      // A variable that exists with no data at all: every field keeps its default.
      {"empty", 0},
      {"one byte", 1},
      {"ends before the stretch", 751},
      {"ends inside the first run", 755},
      {"ends before the widened bytes", 760},
      {"ends between the widened bytes", 761},
      {"cuts word 100 in two", 790},
      {"cuts DdrFrequencyOverride in two", 893},
      {"cuts the dword at 257 in two", 897},
      {"ends between the crossed rows", 908},
      {"reads the condition but not its value", 928},
      {"cuts a timing word in two", 1001},
      {"ends before byte 1018", 1018},
      {"one byte short", SetupDataSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<UINT8> full = PatternSetup();
    // The stored variable is exactly Size bytes, and the model reads the full pattern only below
    // Size.
    PutSetup(std::vector<UINT8>(full.begin(), full.begin() + c.Size));
    EXPECT_EQ(Build(), Expected(full, c.Size));
  }
}

// At size 893 the override word's sources are 892 and 893 and only 892 is returned, so the whole
// word keeps 1333 while DdrFrequencyCode, from 891, is still overlaid.
TEST_F(SaPolicyTest, CutWideValuesKeepTheirDefaultsWhole) {
  const std::vector<UINT8> full = PatternSetup();
  PutSetup(std::vector<UINT8>(full.begin(), full.begin() + 893));  // 892 returned, 893 not
  SaPolicy policy;
  BuildSaPolicy(Services(), &policy, SaPolicyBuiltInPei);
  EXPECT_EQ(UINT16{policy.DdrFrequencyOverride}, 1333);
  EXPECT_EQ(policy.DdrFrequencyCode, full[891]);
}

// A variable service that reports fewer bytes than it wrote: nothing past the reported size
// reaches the policy.
struct OverwritingVariablePpi {
  // Ppi must stay the first member, because GetVariable casts the This pointer back to the whole
  // struct.
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;
  UINTN ReportedSize;

  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16*,
                                       const EFI_GUID*, UINT32*, UINTN* DataSize, void* Data) {
    const auto* self = reinterpret_cast<const OverwritingVariablePpi*>(This);
    // The whole buffer, as large as the caller passed in, is filled before the size is shrunk, so
    // bytes past ReportedSize hold 0x07 and only the reported size marks them as not data.
    std::memset(Data, 0x07, *DataSize);
    *DataSize = self->ReportedSize;
    return EFI_SUCCESS;
  }
};

// This test builds its own board and PEI foundation and leaves out the foundation's variable PPI,
// so the overwriting PPI is the only one that answers.
TEST(SaPolicyShortRead, BytesBeyondTheReturnedSizeAreNeverUsed) {
  host::board::Board board;
  host::board::AttachBoard(&board);
  host::pei::PeiFoundationOptions options;
  options.InstallVariablePpi = false;
  host::nvram::VariableStore nvram;
  host::pei::PeiFoundation pei(&nvram, options);
  // ReportedSize 900 lies past Setup 899 (MemoryProfile) and before the timing words from 990.
  OverwritingVariablePpi variable = {{OverwritingVariablePpi::GetVariable, nullptr}, 900};
  const EFI_PEI_PPI_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, &variable};
  ASSERT_EQ(pei.InstallPpi(&descriptor), EFI_SUCCESS);

  SaPolicy policy;
  BuildSaPolicy(pei.Services(), &policy, SaPolicyBuiltInPei);
  const auto* b = reinterpret_cast<const UINT8*>(&policy);
  // The model gets an all-0x07 Setup cut at 900, so every byte sourced at 900 or beyond must keep
  // its default even though the buffer held 0x07 there.
  const std::vector<UINT8> expected = Expected(std::vector<UINT8>(SetupDataSize, 0x07), 900);
  EXPECT_EQ(std::vector<UINT8>(b, b + sizeof policy), expected);
  // Inside the reported size: MemoryCeilingCode (890) and MemoryProfile (899); beyond it: the
  // timings (990 on).
  EXPECT_EQ(policy.MemoryCeilingCode, 0x07);
  EXPECT_EQ(policy.MemoryProfile, 0x07);
  // The default timing 4 shows that the 0x07 bytes past the reported size were not used.
  EXPECT_EQ(UINT16{policy.MemoryTimingOverride[0]}, 4);
  // The board is detached so that later tests do not find it still attached.
  host::board::AttachBoard(nullptr);
}

}  // namespace
}  // namespace sa_test
