/*
 * Tests the dependency-expression encoder and decoder. Each expression in the firmware file table
 * must decode to its expected text, and nested expressions must print with their grouping.
 * Malformed byte strings must fail with an error containing a given phrase. DecodeDepex takes the
 * phase so that it can refuse DXE-only opcodes in PEI.
 */
#include <gtest/gtest.h>

#include "Depex.h"
#include "FfsFormat.h"
#include "FirmwareFiles.h"
#include "Guids.h"

namespace formats::fv {
namespace {

// Lets cases be written as opcode lists rather than raw bytes.
std::vector<std::uint8_t> Bytes(std::initializer_list<DepexOp> ops) {
  const std::vector<DepexOp> list(ops);
  return EncodeDepex(list);
}

TEST(Depex, OurModulesDecodeToWhatTheyWaitFor) {
  struct Case {
    const char* Module;
    const char* Text;
  };
  const Case cases[] = {
      {"PchEarlyInit", "EFI_PEI_READ_ONLY_VARIABLE2_PPI"},
      {"SaEarlyInit", "EFI_PEI_READ_ONLY_VARIABLE2_PPI AND PchEarlyInitDonePpiGuid"},
      {"VarDefaultsProvider", "TRUE"},
      {"FboDataSmm", "EFI_SMM_BASE_PROTOCOL"},
      {"PortExclusionList", "TRUE"},
  };
  // Equal counts mean every module in FirmwareFiles has a case.
  ASSERT_EQ(FirmwareFiles().size(), std::size(cases));
  for (const Case& c : cases) {
    const FirmwareFile* f = FindFirmwareFile(c.Module);
    ASSERT_NE(f, nullptr) << c.Module;
    // Files of the PEI volume decode as PEI expressions, all others as DXE; each expression goes
    // through an encode and decode round trip.
    const DepexPhase phase = f->Volume == VolumeKind::Pei ? DepexPhase::Pei : DepexPhase::Dxe;
    const DecodedDepex d = DecodeDepex(EncodeDepex(f->Depex), phase);
    EXPECT_TRUE(d.Ok()) << c.Module << ": " << d.Error;
    EXPECT_EQ(d.Text, c.Text) << c.Module;
  }
}

TEST(Depex, NestedExpressionsKeepTheirGrouping) {
  const EFI_GUID a = EFI_PEI_STALL_PPI_GUID, b = EFI_PEI_RESET_PPI_GUID;
  const EFI_GUID unknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  const auto bytes = Bytes({{EFI_DEP_PUSH, a},
                            {EFI_DEP_PUSH, b},
                            {EFI_DEP_OR, {}},
                            {EFI_DEP_PUSH, unknown},
                            {EFI_DEP_NOT, {}},
                            {EFI_DEP_AND, {}},
                            {EFI_DEP_END, {}}});
  // Each PUSH is one opcode byte plus a 16-byte GUID, 17 bytes; OR, NOT, AND and END are one byte
  // each: 3 × 17 + 4 = 55.
  EXPECT_EQ(bytes.size(), 3 * 17 + 4u);
  // Known GUIDs print by name and unknown ones in registry form. An operand that is itself an
  // operation is put in parentheses.
  EXPECT_EQ(DecodeDepex(bytes, DepexPhase::Pei).Text,
            "(EFI_PEI_STALL_PPI OR EFI_PEI_RESET_PPI) AND (NOT "
            "01234567-89AB-CDEF-0102-030405060708)");
  EXPECT_EQ(DecodeDepex(Bytes({{EFI_DEP_AFTER, a}, {EFI_DEP_END, {}}}), DepexPhase::Dxe).Text,
            "AFTER EFI_PEI_STALL_PPI");
  EXPECT_EQ(DecodeDepex(Bytes({{EFI_DEP_SOR, {}}, {EFI_DEP_TRUE, {}}, {EFI_DEP_END, {}}}),
                        DepexPhase::Dxe)
                .Text,
            "SOR TRUE");
}

TEST(Depex, MalformedExpressionsAreRefused) {
  const EFI_GUID g = EFI_PEI_STALL_PPI_GUID;
  struct Case {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    DepexPhase Phase;
    const char* Expect;
  };
  // cut keeps the PUSH opcode and 9 of the 16 GUID bytes.
  std::vector<std::uint8_t> cut = Bytes({{EFI_DEP_PUSH, g}});
  cut.resize(10);
  const Case cases[] = {
      {"empty", {}, DepexPhase::Pei, "no END"},
      {"no END", Bytes({{EFI_DEP_TRUE, {}}}), DepexPhase::Pei, "no END"},
      {"GUID cut off", cut, DepexPhase::Pei, "GUID is cut off"},
      {"unknown opcode", {0x0A, EFI_DEP_END}, DepexPhase::Dxe, "0x0A at byte 0"},
      {"BEFORE in PEI", Bytes({{EFI_DEP_BEFORE, g}, {EFI_DEP_END, {}}}), DepexPhase::Pei,
       "DXE-only"},
      {"SOR in PEI", {EFI_DEP_SOR, EFI_DEP_TRUE, EFI_DEP_END}, DepexPhase::Pei, "DXE-only"},
      {"SOR not first", {EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}, DepexPhase::Dxe, "not the first"},
      {"AFTER with more", Bytes({{EFI_DEP_AFTER, g}, {EFI_DEP_TRUE, {}}, {EFI_DEP_END, {}}}),
       DepexPhase::Dxe, "followed by more"},
      {"AND of one", {EFI_DEP_TRUE, EFI_DEP_AND, EFI_DEP_END}, DepexPhase::Pei, "two operands"},
      {"NOT of none", {EFI_DEP_NOT, EFI_DEP_END}, DepexPhase::Pei, "no operand"},
      {"two values left",
       {EFI_DEP_TRUE, EFI_DEP_FALSE, EFI_DEP_END},
       DepexPhase::Pei,
       "leaves 2 values"},
      {"nothing pushed", {EFI_DEP_END}, DepexPhase::Pei, "leaves 0 values"},
      {"bytes after END", {EFI_DEP_TRUE, EFI_DEP_END, 0}, DepexPhase::Pei, "follow END"},
  };
  // Only a phrase of each message is checked, so messages can gain detail without breaking a case.
  for (const Case& c : cases) {
    const DecodedDepex d = DecodeDepex(c.Bytes, c.Phase);
    EXPECT_FALSE(d.Ok()) << c.Name;
    EXPECT_NE(d.Error.find(c.Expect), std::string::npos) << c.Name << ": " << d.Error;
  }
}

}  // namespace
}  // namespace formats::fv
