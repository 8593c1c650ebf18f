/*
 * Checks that the factory Setup image compiled into the driver is exactly one SetupData record and
 * holds the expected values. Two kinds of check work together: spot checks at the offsets that
 * other modules read or that the defaults hooks rewrite, and FNV-1a sums that cover every byte of
 * the runs SaEarlyInit copies, and of the whole image. ImageAsRecord reads the bytes back through
 * the struct, so the wide fields are checked as typed values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "SetupData.h"
#include "SetupDefaultImage.h"

namespace {

// The bytes are copied into the record instead of being cast in place, so the record's alignment
// need not match that of the byte array. The copy is sizeof(SetupData) bytes, which
// IsOneWholeRecord proves equals the image size.
SetupData ImageAsRecord() {
  SetupData s;
  std::memcpy(&s, SetupDefaultImage, sizeof s);
  return s;
}

// The two size checks catch different faults: the first catches a table of the wrong length, and
// the second catches a SetupData layout that has drifted from SetupDataSize through padding or
// changed fields.
TEST(SetupDefaultImage, IsOneWholeRecord) {
  EXPECT_EQ(sizeof(SetupDefaultImage), SetupDataSize);
  EXPECT_EQ(sizeof(SetupDefaultImage), sizeof(SetupData));
  // First and last rows of the factory table, so a shifted or truncated transcription shows.
  const UINT8 head[8] = {0x36, 0x10, 0x78, 0x8C, 0x01, 0x00, 0x00, 0x03};
  EXPECT_EQ(std::memcmp(SetupDefaultImage, head, sizeof head), 0);
  const UINT8 tail[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(SetupDefaultImage + SetupDataSize - 6, tail, sizeof tail), 0);
  EXPECT_EQ(SetupDefaultImage[1099], 0x02);
}

// Every byte that a module of this firmware reads or the defaults hooks rewrite, by field.
struct ByteCase {
  const char* Field;
  std::size_t Offset;
  std::vector<UINT8> Expected;
};

// Offsets taken with offsetof follow the SetupData declaration, so moving a field in the header
// moves the byte checked. Bare numbers such as 29, 101, 137, 927 and 1083 are fixed positions with
// no named field here. The length of Expected is the number of consecutive bytes compared.
const ByteCase kReadBytes[] = {
    {"UsbModeSource", offsetof(SetupData, UsbModeSource), {1}},
    {"byte 29", 29, {1}},
    {"OemStringSetting", offsetof(SetupData, OemStringSetting), {1}},
    {"byte 101", 101, {2}},
    {"PchGenerationValueH", offsetof(SetupData, PchGenerationValueH), {1}},
    {"PchGenerationValueLp", offsetof(SetupData, PchGenerationValueLp), {1}},
    {"byte 137", 137, {0}},
    {"ThermalSetting", offsetof(SetupData, ThermalSetting), {8}},
    {"StrapGatedFlag", offsetof(SetupData, StrapGatedFlag), {0}},
    {"RootPortEnable", offsetof(SetupData, RootPortEnable), {1, 0, 1, 1, 0, 1, 1, 1}},
    {"RootPortSpeed", offsetof(SetupData, RootPortSpeed), std::vector<UINT8>(8, 0)},
    {"RootPortProbe", offsetof(SetupData, RootPortProbe), std::vector<UINT8>(8, 0)},
    {"StateAfterG3", offsetof(SetupData, StateAfterG3), {0}},
    {"InfoSelector", offsetof(SetupData, InfoSelector), {0}},
    {"UsbConfigure", offsetof(SetupData, UsbConfigure), {0}},
    {"UsbMode", offsetof(SetupData, UsbMode), {3}},
    {"UsbEnableA/B", offsetof(SetupData, UsbEnableA), {1, 1}},
    {"UsbPerPortControl", offsetof(SetupData, UsbPerPortControl), {1}},
    {"Usb2PortEnable", offsetof(SetupData, Usb2PortEnable), std::vector<UINT8>(14, 1)},
    {"UsbModeBit2/5/6", offsetof(SetupData, UsbModeBit2), {1, 1, 1}},
    {"Usb2PortByteMode", offsetof(SetupData, Usb2PortByteMode), {1}},
    {"Usb2PortByte", offsetof(SetupData, Usb2PortByte), std::vector<UINT8>(14, 0)},
    {"Usb3PortByteMode", offsetof(SetupData, Usb3PortByteMode), {2}},
    {"Usb3PortByte", offsetof(SetupData, Usb3PortByte), std::vector<UINT8>(6, 0)},
    {"AuxConfigEnable", offsetof(SetupData, AuxConfigEnable), {0}},
    {"PegPortSetting", offsetof(SetupData, PegPortSetting), {1, 1, 1}},
    {"PegPortMode", offsetof(SetupData, PegPortMode), {0}},
    {"PegSignalEnable", offsetof(SetupData, PegSignalEnable), {1}},
    {"DisplayMode", offsetof(SetupData, DisplayMode), {4}},
    {"PegCardDetect", offsetof(SetupData, PegCardDetect), {0}},
    {"MemoryControllerOption", offsetof(SetupData, MemoryControllerOption), {1}},
    {"MemoryCeilingCode", offsetof(SetupData, MemoryCeilingCode), {0}},
    {"DdrFrequencyCode", offsetof(SetupData, DdrFrequencyCode), {0}},
    {"MemoryProfile", offsetof(SetupData, MemoryProfile), {0}},
    {"bytes 927, 928", 927, {0, 1}},
    {"bytes 1083..1086", 1083, {2, 1, 1, 1}},
    {"StrapGateOverride", offsetof(SetupData, StrapGateOverride), {0}},
};

TEST(SetupDefaultImage, HoldsTheFactoryValuesAtTheBytesTheSystemReads) {
  for (const ByteCase& c : kReadBytes) {
    // This stops before a range is built past the image, because Offset plus the run length must
    // fit. For example, bytes 1083..1086 need 1087 <= SetupDataSize.
    ASSERT_LE(c.Offset + c.Expected.size(), SetupDataSize) << c.Field;
    const std::vector<UINT8> actual(SetupDefaultImage + c.Offset,
                                    SetupDefaultImage + c.Offset + c.Expected.size());
    EXPECT_EQ(actual, c.Expected) << c.Field << " at byte " << c.Offset;
  }
}

// SaEarlyInit copies bytes 751-925 and 927-1019 into its policy by position, and the defaults
// provider hands out the whole image, so every byte of them counts, named or not. The sums are
// 32-bit FNV-1a values taken from the factory table.
uint32_t Fnv1a(std::size_t first, std::size_t last) {
  // These are the standard 32-bit FNV-1a offset basis and prime. Each byte is XORed in before the
  // multiply, and unsigned wraparound keeps the value modulo 2^32. The range includes last, so
  // 751..925 hashes 175 bytes.
  uint32_t hash = 0x811C9DC5u;
  for (std::size_t i = first; i <= last; ++i) hash = (hash ^ SetupDefaultImage[i]) * 0x01000193u;
  return hash;
}

TEST(SetupDefaultImage, EveryByteOfTheCopiedRunsAndTheWholeImage) {
  const struct {
    const char* Name;
    std::size_t First, Last;
    uint32_t Hash;
  } runs[] = {
      {"SaEarlyInit bytes 751..925", 751, 925, 0x380C9CC0u},
      {"SaEarlyInit bytes 927..1019", 927, 1019, 0x325C3D1Eu},
      {"whole image", 0, SetupDataSize - 1, 0x80310356u},
  };
  // The sums cover every byte of the run, including bytes with no named check, so a change to any
  // single byte of the table fails here.
  for (const auto& r : runs) EXPECT_EQ(Fnv1a(r.First, r.Last), r.Hash) << r.Name;
  // The bytes that SaEarlyInit widens or copies as 16-bit values.
  EXPECT_EQ(SetupDefaultImage[760], 22);
  EXPECT_EQ(SetupDefaultImage[761], 0);
  // The low byte sits first. A value of 1000 needs 0xE8 at byte 789 and 0x03 at byte 790, and
  // bytes 760/761 read as 22 and 0 give a 16-bit value of 22.
  EXPECT_EQ(SetupDefaultImage[789] | SetupDefaultImage[790] << 8, 1000);
  EXPECT_EQ(SetupDefaultImage[796] | SetupDefaultImage[797] << 8, 1);
}

TEST(SetupDefaultImage, WideFieldsAreLittleEndian) {
  const SetupData s = ImageAsRecord();
  // This goes through the struct's UINT16 fields, so the stored bytes must decode in host byte
  // order. For 1333 (0x0535) that means 0x35 followed by 0x05.
  EXPECT_EQ(s.DdrFrequencyOverride, 1333);
  const UINT16 timings[13] = {4, 3, 3, 9, 5, 15, 4, 3, 4, 15, 10, 5, 1};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(s.MemoryTimingOverride[i], timings[i]) << i;
}

}  // namespace
