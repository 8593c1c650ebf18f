/*
 * Checks the byte routines MoveBytes, CompareBytes and FillBytes against memmove, a signed-byte
 * difference and memset. It also checks AsciiLength and AllocateBootPool. Each copy or fill test
 * runs the routine on one Arena and the library function on a second Arena with the same pattern,
 * then compares all 256 bytes, so a stray write outside the range fails as surely as a wrong byte
 * inside it. The offset loops shift source and destination across word boundaries to reach the
 * aligned and unaligned paths. AllocateBootPool runs on the fixture core, which counts pool in use
 * and can fail a service on demand.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DxeSupportFixture.h"

namespace {

// A buffer whose start is 8-byte aligned, so offsets 0..15 cover every alignment of source and
// destination against the 8-byte words.
struct alignas(8) Arena {
  UINT8 Bytes[256];
  // Byte i holds i*7+1 truncated to 8 bits (bytes 0, 1, 2 are 1, 8, 15), so neighbouring bytes
  // differ and a misplaced copy shows up.
  void Pattern() {
    for (size_t i = 0; i < sizeof Bytes; ++i) Bytes[i] = static_cast<UINT8>(i * 7 + 1);
  }
};

TEST(MoveBytes, MatchesMemmoveForEveryOverlapAndAlignment) {
  // Destination above and below the source, near and far, overlapping and apart, with lengths
  // around the word size: every path of the routine against the reference.
  Arena arena, reference;
  // Base 64 plus offsets up to 23 and lengths up to 40 reach at most byte 127, leaving untouched
  // bytes on both sides within the 256.
  for (size_t src = 0; src < 24; ++src) {
    for (size_t dst = 0; dst < 24; ++dst) {
      for (size_t len = 0; len <= 40; ++len) {
        arena.Pattern();
        reference.Pattern();
        MoveBytes(arena.Bytes + 64 + dst, arena.Bytes + 64 + src, len);
        std::memmove(reference.Bytes + 64 + dst, reference.Bytes + 64 + src, len);
        ASSERT_EQ(std::memcmp(arena.Bytes, reference.Bytes, sizeof arena.Bytes), 0)
            << "source +" << src << ", destination +" << dst << ", length " << len;
      }
    }
  }
}

TEST(MoveBytes, LongOverlappingMovesBothWays) {
  // Shifts of 3 and 9 overlap at odd offsets and 8 overlaps by whole words. A negative shift puts
  // the destination below the source; the 100 bytes span bytes 55 to 172.
  for (int shift : {3, -3, 8, -8, 9, -9}) {
    Arena arena, reference;
    arena.Pattern();
    reference.Pattern();
    MoveBytes(arena.Bytes + 64 + shift, arena.Bytes + 64, 100);
    std::memmove(reference.Bytes + 64 + shift, reference.Bytes + 64, 100);
    EXPECT_EQ(std::memcmp(arena.Bytes, reference.Bytes, sizeof arena.Bytes), 0) << shift;
  }
}

TEST(CompareBytes, IsFirstMinusSecondOfTheFirstDifferenceAsSignedBytes) {
  const UINT8 a[] = {0x80};
  const UINT8 b[] = {0x01};
  // 0x80 read as a signed byte is -128.
  EXPECT_EQ(CompareBytes(a, b, 1), -129);  // -128 - 1
  EXPECT_EQ(CompareBytes(b, a, 1), 129);
  // A zero length compares nothing and gives 0, even though the bytes differ.
  EXPECT_EQ(CompareBytes(a, b, 0), 0);
  const UINT8 c[] = {1, 2, 0x7F, 4};
  const UINT8 d[] = {1, 2, 0xFF, 0};
  // 0xFF as a signed byte is -1, so the result is 127 + 1 = 128; the later pair 4 and 0 is never
  // reached.
  EXPECT_EQ(CompareBytes(c, d, 4), 0x7F - (-1));  // the first difference decides
}

TEST(CompareBytes, FindsEveryDifferenceAcrossWordsAndAlignments) {
  Arena x, y;
  // Offsets 0 to 8 from byte 100 with lengths 1, 4, …, 40 place the differing byte in every
  // position of a word.
  for (size_t offA = 0; offA < 9; ++offA) {
    for (size_t offB = 0; offB < 9; ++offB) {
      for (size_t len = 1; len <= 40; len += 3) {
        x.Pattern();
        std::memcpy(y.Bytes + 100 + offB, x.Bytes + 100 + offA, len);
        ASSERT_EQ(CompareBytes(x.Bytes + 100 + offA, y.Bytes + 100 + offB, len), 0);
        for (size_t at = 0; at < len; ++at) {
          UINT8& changed = y.Bytes[100 + offB + at];
          const UINT8 saved = changed;
          // XOR with 0x81 always changes the byte, including its sign bit, so the expected
          // difference is never zero.
          changed = static_cast<UINT8>(saved ^ 0x81);
          const INTN expected =
              static_cast<INT8>(x.Bytes[100 + offA + at]) - static_cast<INT8>(changed);
          ASSERT_EQ(CompareBytes(x.Bytes + 100 + offA, y.Bytes + 100 + offB, len), expected)
              << "offsets " << offA << "/" << offB << ", length " << len << ", at " << at;
          // Restoring the byte means each position is tested as the only difference.
          changed = saved;
        }
      }
    }
  }
}

TEST(FillBytes, FillsExactlyTheRange) {
  // Lengths start at 0, so an empty fill must leave every byte as it was.
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len <= 20; ++len) {
      Arena arena, reference;
      arena.Pattern();
      reference.Pattern();
      FillBytes(arena.Bytes + 8 + off, len, 0xA5);
      std::memset(reference.Bytes + 8 + off, 0xA5, len);
      ASSERT_EQ(std::memcmp(arena.Bytes, reference.Bytes, sizeof arena.Bytes), 0)
          << "offset " << off << ", length " << len;
    }
  }
}

TEST(AsciiLength, CountsBytesBeforeTheNul) {
  EXPECT_EQ(AsciiLength(""), 0u);
  EXPECT_EQ(AsciiLength("Setup"), 5u);
  // The embedded NUL ends the count; the bytes after it are not counted.
  EXPECT_EQ(AsciiLength("PZ\0tail"), 2u);
}

class AllocateBootPoolTest : public DxeSupportTest {};

TEST_F(AllocateBootPoolTest, ReturnsBootServicesPoolOrNull) {
  VOID* p = AllocateBootPool(40);
  ASSERT_NE(p, nullptr);
  // The core's accounting shows exactly the requested 40 bytes in use.
  EXPECT_EQ(core_.PoolBytesInUse(), 40u);
  EXPECT_EQ(core_.Log().back().Service, "AllocatePool");
  EXPECT_EQ(core_.Log().back().Arguments, "type 4, 40 bytes");  // EfiBootServicesData
  core_.BootServices()->FreePool(p);

  // The next AllocatePool fails; AllocateBootPool must return nullptr, and no block stays in use
  // because p was freed above.
  core_.FailService("AllocatePool", EFI_OUT_OF_RESOURCES, 1);
  EXPECT_EQ(AllocateBootPool(40), nullptr);
  EXPECT_EQ(core_.PoolBlocksInUse(), 0u);
}

}  // namespace
