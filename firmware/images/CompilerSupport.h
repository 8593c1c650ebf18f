// The routines a freestanding compiler may call on its own: block copy, fill and compare for
// structure copies and large initialisations, and on IA32 the 64-bit division that the
// processor has no instruction for. The images carry no C runtime, so these are ours; the
// extern "C" entry points that the compiler calls (memcpy, __udivdi3, ...) are in
// CompilerSupport.cpp and forward here.
//
// The file that defines the entry points is compiled with -fno-tree-loop-distribute-patterns:
// otherwise the compiler may recognise the loops below as a copy or fill and turn them into a
// call to memcpy or memset, which would then call itself.
#pragma once

#include <cstddef>

#include "Base.h"

namespace compiler_support {

// Copies count bytes; the ranges may overlap (the copy runs backwards when the destination
// lies above the source), so this serves as memcpy and memmove alike.
inline void* CopyBytes(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<UINT8*>(destination);
  const auto* from = static_cast<const UINT8*>(source);
  if (to == from || count == 0) return destination;
  if (reinterpret_cast<UINTN>(to) < reinterpret_cast<UINTN>(from) ||
      reinterpret_cast<UINTN>(to) >= reinterpret_cast<UINTN>(from) + count) {
    for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
  } else {
    for (std::size_t i = count; i > 0; --i) to[i - 1] = from[i - 1];
  }
  return destination;
}

inline void* SetBytes(void* destination, int value, std::size_t count) {
  auto* to = static_cast<UINT8*>(destination);
  for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<UINT8>(value);
  return destination;
}

// memcmp: the sign of the difference of the first differing bytes, compared as unsigned.
inline int CompareBytes(const void* left, const void* right, std::size_t count) {
  const auto* a = static_cast<const UINT8*>(left);
  const auto* b = static_cast<const UINT8*>(right);
  for (std::size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Unsigned 64-bit division with remainder, without the 64-bit divide that IA32 lacks (the
// compiler would turn a `/` here back into a call to __udivdi3). Division by zero does not
// fault: the quotient has all bits set and the remainder is the dividend, so firmware that
// divides by a zero it read from hardware keeps running with a value that is plainly wrong.
constexpr UINT64 DivModU64(UINT64 dividend, UINT64 divisor, UINT64* remainder) {
  UINT64 quotient = 0;
  UINT64 rest = 0;
  if (divisor == 0) {
    quotient = ~UINT64(0);
    rest = dividend;
  } else if ((dividend >> 32) == 0 && (divisor >> 32) == 0) {
    // Both fit in 32 bits: one native 32-bit divide.
    quotient = UINT32(dividend) / UINT32(divisor);
    rest = UINT32(dividend) % UINT32(divisor);
  } else if ((divisor >> 63) != 0) {
    // A divisor with the top bit set goes into any dividend at most once; handled apart so
    // that the shifted partial remainder below never overflows.
    quotient = dividend >= divisor ? 1 : 0;
    rest = dividend - (quotient != 0 ? divisor : 0);
  } else {
    // Restoring shift-and-subtract, one quotient bit per step. rest < divisor < 2^63 before
    // each shift, so the shift cannot overflow.
    for (int bit = 63; bit >= 0; --bit) {
      rest = (rest << 1) | ((dividend >> bit) & 1);
      if (rest >= divisor) {
        rest -= divisor;
        quotient |= UINT64(1) << bit;
      }
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

// Signed 64-bit division as C++ defines it: the quotient rounds towards zero and the remainder
// takes the sign of the dividend. INT64_MIN / -1 wraps to INT64_MIN (C++ leaves it undefined;
// the result is at least deterministic). Division by zero: see DivModU64, with the signs
// applied.
constexpr INT64 DivModS64(INT64 dividend, INT64 divisor, INT64* remainder) {
  const bool negativeDividend = dividend < 0;
  const bool negativeDivisor = divisor < 0;
  // Magnitudes computed in unsigned arithmetic, so INT64_MIN needs no special case.
  const UINT64 n = negativeDividend ? UINT64(0) - UINT64(dividend) : UINT64(dividend);
  const UINT64 d = negativeDivisor ? UINT64(0) - UINT64(divisor) : UINT64(divisor);
  UINT64 rest = 0;
  UINT64 quotient = DivModU64(n, d, &rest);
  if (negativeDividend != negativeDivisor) quotient = UINT64(0) - quotient;
  if (negativeDividend) rest = UINT64(0) - rest;
  if (remainder != nullptr) *remainder = static_cast<INT64>(rest);
  return static_cast<INT64>(quotient);
}

}  // namespace compiler_support
