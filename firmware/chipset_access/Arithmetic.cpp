// 64-bit arithmetic by 32-bit numbers and a byte fill, for 32-bit code without a runtime
// library (a 64-bit division would otherwise call one).
#include "ChipsetAccess.h"

UINT64 U64DivideBy32(UINT64 dividend, UINT32 divisor, UINT32* remainder) {
  // Restoring division: shift the 96-bit value R:Q left one bit at a time; whenever R reaches
  // the divisor, subtract it and set the quotient bit. The bit shifted out of R's top is kept,
  // so divisors above 2^31 divide exactly too. A divisor of 0 sets every quotient bit and
  // leaves the dividend's low 32 bits in R.
  UINT32 r = 0;
  UINT64 q = dividend;
  for (int step = 0; step < 64; ++step) {
    const bool carry = (r >> 31) != 0;
    r = (r << 1) | UINT32(q >> 63);
    q <<= 1;
    if (carry || r >= divisor) {
      r -= divisor;
      q |= 1;
    }
  }
  if (remainder != nullptr) *remainder = r;
  return q;
}

UINT64 U64MultiplyBy32(UINT64 multiplicand, UINT32 multiplier) {
  const UINT64 low = UINT64(UINT32(multiplicand)) * multiplier;
  const UINT64 high = UINT64(UINT32(UINT32(multiplicand >> 32) * multiplier));
  return low + (high << 32);
}

// Kept as explicit stores: the compiler must not turn the loops into a call of memset, which
// the images implement themselves.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void FillBytes(void* buffer, UINT32 count, UINT8 value) {
  using AliasedWord = UINT32 __attribute__((may_alias));
  auto* p = static_cast<UINT8*>(buffer);
  if (count >= 4) {
    while ((reinterpret_cast<UINTN>(p) & 3) != 0) {
      *p++ = value;
      --count;
    }
    const UINT32 word = UINT32(value) * 0x01010101u;
    for (; count >= 4; count -= 4, p += 4) *reinterpret_cast<AliasedWord*>(p) = word;
  }
  while (count-- != 0) *p++ = value;
}
