// The compiler-support routines of the images, checked against the host compiler's own
// arithmetic and library on the same inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "CompilerSupport.h"

namespace {

using compiler_support::CompareBytes;
using compiler_support::CopyBytes;
using compiler_support::DivModS64;
using compiler_support::DivModU64;
using compiler_support::SetBytes;

TEST(CompilerSupport, CopyBytesIsMemmoveForEveryOverlap) {
  // Every source and destination offset, overlapping or not, in both directions.
  for (int from = 0; from < 12; ++from) {
    for (int to = 0; to < 12; ++to) {
      for (std::size_t count : {0u, 1u, 5u, 8u}) {
        UINT8 ours[20];
        UINT8 reference[20];
        for (int i = 0; i < 20; ++i) ours[i] = reference[i] = UINT8(i * 7 + 1);
        EXPECT_EQ(CopyBytes(ours + to, ours + from, count), ours + to);
        std::memmove(reference + to, reference + from, count);
        EXPECT_EQ(std::memcmp(ours, reference, sizeof(ours)), 0)
            << "from " << from << " to " << to << " count " << count;
      }
    }
  }
}

TEST(CompilerSupport, SetAndCompareBytes) {
  UINT8 buffer[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(SetBytes(buffer + 2, 0x1FF, 3), buffer + 2);  // only the low byte of the value
  const UINT8 expected[8] = {1, 1, 0xFF, 0xFF, 0xFF, 1, 1, 1};
  EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);

  EXPECT_EQ(CompareBytes(buffer, expected, 8), 0);
  EXPECT_EQ(CompareBytes(buffer, expected, 0), 0);
  const UINT8 high[2] = {1, 0x80};
  const UINT8 low[2] = {1, 0x01};
  // Bytes compare as unsigned: 0x80 is greater than 0x01.
  EXPECT_GT(CompareBytes(high, low, 2), 0);
  EXPECT_LT(CompareBytes(low, high, 2), 0);
}

TEST(CompilerSupport, UnsignedDivisionCases) {
  constexpr UINT64 Max = std::numeric_limits<UINT64>::max();
  struct Case {
    UINT64 Dividend, Divisor, Quotient, Remainder;
  };
  const Case cases[] = {
      {100, 7, 14, 2},                                         // both in 32 bits
      {0x1'0000'0000, 1, 0x1'0000'0000, 0},                    // dividend above 32 bits
      {0x1'0000'0005, 0x1'0000'0000, 1, 5},                    // divisor above 32 bits
      {5, 0x1'0000'0000, 0, 5},                                // dividend below divisor
      {Max, 0x8000'0000'0000'0001, 1, 0x7FFF'FFFF'FFFF'FFFE},  // divisor's top bit set
      {0x7FFF'FFFF'FFFF'FFFF, 0x8000'0000'0000'0000, 0, 0x7FFF'FFFF'FFFF'FFFF},
      {Max, Max, 1, 0},
      {Max, 3, 0x5555'5555'5555'5555, 0},
      {Max, 0xFFFF'FFFF, 0x1'0000'0001, 0},
      {123, 0, Max, 123},  // division by zero does not fault
  };
  for (const Case& c : cases) {
    UINT64 remainder = 0xDEAD;
    EXPECT_EQ(DivModU64(c.Dividend, c.Divisor, &remainder), c.Quotient)
        << c.Dividend << " / " << c.Divisor;
    EXPECT_EQ(remainder, c.Remainder) << c.Dividend << " % " << c.Divisor;
  }
  EXPECT_EQ(DivModU64(10, 3, nullptr), 3u);  // the remainder pointer may be null
  static_assert(DivModU64(1000, 10, nullptr) == 100);
}

TEST(CompilerSupport, SignedDivisionTruncatesTowardsZero) {
  constexpr INT64 Min = std::numeric_limits<INT64>::min();
  struct Case {
    INT64 Dividend, Divisor, Quotient, Remainder;
  };
  const Case cases[] = {
      {7, 2, 3, 1},
      {-7, 2, -3, -1},
      {7, -2, -3, 1},
      {-7, -2, 3, -1},
      {Min, 1, Min, 0},
      {Min, Min, 1, 0},
      {Min, 0x1'0000'0000, -INT64(0x8000'0000), 0},
      {Min, -1, Min, 0},  // overflows in C++; wraps here
  };
  for (const Case& c : cases) {
    INT64 remainder = 0xDEAD;
    EXPECT_EQ(DivModS64(c.Dividend, c.Divisor, &remainder), c.Quotient)
        << c.Dividend << " / " << c.Divisor;
    EXPECT_EQ(remainder, c.Remainder) << c.Dividend << " % " << c.Divisor;
  }
  EXPECT_EQ(DivModS64(-10, 3, nullptr), -3);  // the remainder pointer may be null
}

// Operands of every bit length against the host compiler's division (libgcc's on i386).
TEST(CompilerSupport, DivisionAgreesWithTheHostCompiler) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    const UINT64 dividend = random() >> (random() % 64);
    const UINT64 divisor = (random() >> (random() % 64)) | 1;
    UINT64 remainder = 0;
    ASSERT_EQ(DivModU64(dividend, divisor, &remainder), dividend / divisor)
        << dividend << " / " << divisor;
    ASSERT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;

    // Negated in unsigned arithmetic, so every 64-bit pattern (INT64_MIN too) can occur.
    const INT64 a = static_cast<INT64>((random() & 1) ? UINT64(0) - dividend : dividend);
    const INT64 b = static_cast<INT64>((random() & 1) ? UINT64(0) - divisor : divisor);
    if (b == -1 && a == std::numeric_limits<INT64>::min()) continue;
    INT64 signedRemainder = 0;
    ASSERT_EQ(DivModS64(a, b, &signedRemainder), a / b) << a << " / " << b;
    ASSERT_EQ(signedRemainder, a % b) << a << " % " << b;
  }
}

}  // namespace
