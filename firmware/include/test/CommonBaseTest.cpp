#include <gtest/gtest.h>

#include "Base.h"
#include "Guids.h"
#include "StatusNames.h"

namespace {

TEST(Status, ErrorIsExactlyTheTopBit) {
  EXPECT_EQ(EFI_NOT_FOUND, (UINTN(1) << (sizeof(UINTN) * 8 - 1)) | 14);
  EXPECT_TRUE(EFI_ERROR(EFI_BUFFER_TOO_SMALL));
  EXPECT_FALSE(EFI_ERROR(EFI_SUCCESS));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_UNKNOWN_GLYPH));
  // A value with other high bits but not the top one is not an error.
  EXPECT_FALSE(EFI_ERROR(MAX_BIT >> 1));
}

TEST(Status, NamesAreDistinctAndKnown) {
  for (const StatusNameEntry& a : KnownStatusNames)
    for (const StatusNameEntry& b : KnownStatusNames)
      if (&a != &b) {
        EXPECT_NE(a.Status, b.Status) << a.Name << " and " << b.Name;
      }
  EXPECT_STREQ(KnownStatusName(EFI_NOT_FOUND), "EFI_NOT_FOUND");
  EXPECT_EQ(KnownStatusName(EncodeError(0x7777)), nullptr);
}

TEST(Guids, EveryKnownGuidHasOneName) {
  for (const GuidNameEntry& a : KnownGuidNames) {
    int same = 0;
    for (const GuidNameEntry& b : KnownGuidNames) same += (*a.Guid == *b.Guid);
    EXPECT_EQ(same, 1) << a.Name << " appears more than once";
  }
  EXPECT_STREQ(GuidName(SetupVariableGuid), "SetupVariableGuid");
  EXPECT_STREQ(GuidName(EFI_PEI_STALL_PPI_GUID), "EFI_PEI_STALL_PPI");
  EFI_GUID unknown = SetupVariableGuid;
  unknown.Data4[7] ^= 1;
  EXPECT_EQ(GuidName(unknown), nullptr);
  // A GUID that differs from a known one in its second or third field only is another GUID.
  for (int field = 2; field <= 3; ++field) {
    EFI_GUID other = SetupVariableGuid;
    (field == 2 ? other.Data2 : other.Data3) ^= 0x100;
    EXPECT_FALSE(other == SetupVariableGuid) << field;
    EXPECT_EQ(GuidName(other), nullptr) << field;
  }
}

TEST(Guids, ByteOrderIsLittleEndianFields) {
  // {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9} in memory: 43 D6 87 EC A4 EB B5 4B A1 E5 ...
  const auto* b = reinterpret_cast<const UINT8*>(&SetupVariableGuid);
  const UINT8 expected[16] = {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,
                              0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], expected[i]) << i;
}

}  // namespace
