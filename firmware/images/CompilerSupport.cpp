// The entry points that the compiler calls in firmware images, where no C runtime exists.
// Compiled only into the images, with -fno-tree-loop-distribute-patterns (see
// CompilerSupport.h).
#include "CompilerSupport.h"

#include <cstddef>

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count) {
  return compiler_support::CopyBytes(destination, source, count);
}

void* memmove(void* destination, const void* source, std::size_t count) {
  return compiler_support::CopyBytes(destination, source, count);
}

void* memset(void* destination, int value, std::size_t count) {
  return compiler_support::SetBytes(destination, value, count);
}

int memcmp(const void* left, const void* right, std::size_t count) {
  return compiler_support::CompareBytes(left, right, count);
}

#if defined(__i386__)

// 64-bit division on IA32: the compiler calls these for `/` and `%` on 64-bit operands.

UINT64 __udivdi3(UINT64 dividend, UINT64 divisor) {
  return compiler_support::DivModU64(dividend, divisor, nullptr);
}

UINT64 __umoddi3(UINT64 dividend, UINT64 divisor) {
  UINT64 remainder = 0;
  compiler_support::DivModU64(dividend, divisor, &remainder);
  return remainder;
}

UINT64 __udivmoddi4(UINT64 dividend, UINT64 divisor, UINT64* remainder) {
  return compiler_support::DivModU64(dividend, divisor, remainder);
}

INT64 __divdi3(INT64 dividend, INT64 divisor) {
  return compiler_support::DivModS64(dividend, divisor, nullptr);
}

INT64 __moddi3(INT64 dividend, INT64 divisor) {
  INT64 remainder = 0;
  compiler_support::DivModS64(dividend, divisor, &remainder);
  return remainder;
}

INT64 __divmoddi4(INT64 dividend, INT64 divisor, INT64* remainder) {
  return compiler_support::DivModS64(dividend, divisor, remainder);
}

#endif

}  // extern "C"
