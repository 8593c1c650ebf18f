// 64-bit division and multiplication by 32-bit numbers, and the byte fill.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ChipsetAccess.h"

namespace {

TEST(U64DivideBy32, MatchesNativeDivisionForEveryDivisorRange) {
  // The dividends include zero, values just below and at 2^32, and all ones, and each one is
  // paired with every divisor.
  const UINT64 dividends[] = {0,           1,          0xFFFFFFFF,         0x100000000ull,
                              92180480ull, 2000000ull, 0x123456789ABCDEF0, ~0ull};
  // Divisors at and above 2^31 make the loop rely on the bit carried out of R's top.
  const UINT32 divisors[] = {1, 2, 3, 7, 1000, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
  // A fixed seed makes a failing random pair the same on every run.
  std::mt19937_64 random(42);
  std::vector<std::pair<UINT64, UINT32>> pairs;
  for (UINT64 d : dividends)
    for (UINT32 s : divisors) pairs.push_back({d, s});
  for (int i = 0; i < 2000; ++i) pairs.push_back({random(), UINT32(random() >> (random() % 32))});
  for (auto [dividend, divisor] : pairs) {
    // Native division by 0 is undefined, so a zero divisor that comes out of the random pairs is
    // skipped; that case has its own test below.
    if (divisor == 0) continue;
    // This sentinel makes a remainder that was never written show up as a mismatch.
    UINT32 remainder = 0xDEAD;
    EXPECT_EQ(U64DivideBy32(dividend, divisor, &remainder), dividend / divisor)
        << dividend << " / " << divisor;
    EXPECT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
  }
  // With a null pointer nothing is stored, and 1000001 / 1000 still gives 1000 (remainder 1).
  EXPECT_EQ(U64DivideBy32(1000001, 1000, nullptr), 1000u);  // remainder not wanted
}

TEST(U64DivideBy32, DivisorZeroGivesAllOnesAndTheLowWord) {
  UINT32 remainder = 0;
  EXPECT_EQ(U64DivideBy32(0x123456789ABCDEF0, 0, &remainder), ~0ull);
  EXPECT_EQ(remainder, 0x9ABCDEF0u);
  EXPECT_EQ(U64DivideBy32(0, 0, &remainder), ~0ull);
  EXPECT_EQ(remainder, 0u);
}

TEST(U64MultiplyBy32, LowSixtyFourBitsOfTheProduct) {
  struct Case {
    UINT64 multiplicand;
    UINT32 multiplier;
    UINT64 product;
  };
  const Case cases[] = {
      {6121, 4096, 25071616},
      {0x100000000ull, 0x10, 0x1000000000ull},
      {0xFFFFFFFFFFFFFFFFull, 2, 0xFFFFFFFFFFFFFFFEull},           // wraps
      {0x123456789ABCDEF0ull, 0xFFFFFFFF, 0x8888887765432110ull},  // both halves carry
      {0xFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFE00000001ull},
  };
  for (const Case& c : cases) EXPECT_EQ(U64MultiplyBy32(c.multiplicand, c.multiplier), c.product);
}

// Every start alignment and count up to a few words: exactly the requested bytes change.
TEST(FillBytes, FillsExactlyTheRange) {
  // The alignment makes start the byte offset from a word boundary, so starts 0 to 7 cover every
  // path of the fill's alignment loop.
  alignas(8) UINT8 buffer[64];
  for (UINT32 start = 0; start < 8; ++start) {
    for (UINT32 count = 0; count <= 40; ++count) {
      // The buffer is refilled on each round so that bytes left from an earlier round cannot hide
      // a byte that was missed.
      std::memset(buffer, 0x11, sizeof(buffer));
      FillBytes(buffer + start, count, 0xA7);
      for (UINT32 i = 0; i < sizeof(buffer); ++i) {
        const bool inside = i >= start && i < start + count;
        ASSERT_EQ(buffer[i], inside ? 0xA7 : 0x11)
            << "start " << start << " count " << count << " byte " << i;
      }
    }
  }
}

}  // namespace
