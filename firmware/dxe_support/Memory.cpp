// Byte moves, compares and fills, and boot-services pool.
//
// These loops must stay loops: the compiler is told not to turn them into calls of memcpy,
// memmove or memset, which a firmware image may implement with these very routines.
#include "DxeSupport.h"

#define BYTE_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {

// Unaligned 8- and 4-byte accesses: x86 handles them in hardware; the packed wrapper tells
// the compiler so.
struct __attribute__((packed, may_alias)) Unaligned64 {
  UINT64 Value;
};
struct __attribute__((packed, may_alias)) Unaligned32 {
  UINT32 Value;
};

inline UINT64 Load64(const UINT8* p) {
  return reinterpret_cast<const Unaligned64*>(p)->Value;
}
inline void Store64(UINT8* p, UINT64 v) {
  reinterpret_cast<Unaligned64*>(p)->Value = v;
}
inline void Store32(UINT8* p, UINT32 v) {
  reinterpret_cast<Unaligned32*>(p)->Value = v;
}

constexpr UINTN WordBytes = 8;

inline UINTN Offset8(const void* p) {
  return reinterpret_cast<UINTN>(p) & (WordBytes - 1);
}

}  // namespace

VOID* AllocateBootPool(UINTN Size) {
  VOID* buffer = nullptr;
  EFI_STATUS status = DriverGlobals.BootServices->AllocatePool(EfiBootServicesData, Size, &buffer);
  return EFI_ERROR(status) ? nullptr : buffer;
}

BYTE_LOOPS INTN CompareBytes(const VOID* First, const VOID* Second, UINTN Length) {
  const auto* a = static_cast<const UINT8*>(First);
  const auto* b = static_cast<const UINT8*>(Second);
  if (Length >= WordBytes) {
    // Align both first when they can be aligned together.
    if (Offset8(a) == Offset8(b)) {
      while (Offset8(a) != 0 && *a == *b) {
        ++a;
        ++b;
        --Length;
      }
    }
    // Whole words while they match; a differing word is settled bytewise below.
    while (Length >= WordBytes && Load64(a) == Load64(b)) {
      a += WordBytes;
      b += WordBytes;
      Length -= WordBytes;
    }
  }
  for (; Length != 0; --Length, ++a, ++b) {
    if (*a != *b) return static_cast<INTN>(static_cast<INT8>(*a)) - static_cast<INT8>(*b);
  }
  return 0;
}

BYTE_LOOPS void MoveBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* d = static_cast<UINT8*>(Destination);
  const auto* s = static_cast<const UINT8*>(Source);
  const UINTN dAddr = reinterpret_cast<UINTN>(d);
  const UINTN sAddr = reinterpret_cast<UINTN>(s);
  const UINTN distance = dAddr > sAddr ? dAddr - sAddr : sAddr - dAddr;
  // Words move only when a word read from the source cannot overlap the word it is written to.
  const bool words = Length >= WordBytes && distance >= WordBytes;
  const bool alignable = Offset8(d) == Offset8(s);

  // The processor's direction flag is not touched: both directions are explicit loops.
  if (sAddr < dAddr && sAddr + Length >= dAddr) {
    // The source range reaches the destination: copy from the end backwards.
    d += Length;
    s += Length;
    if (words) {
      if (alignable) {
        while (Offset8(s) != 0 && Length != 0) {
          *--d = *--s;
          --Length;
        }
      }
      while (Length >= WordBytes) {
        d -= WordBytes;
        s -= WordBytes;
        Store64(d, Load64(s));
        Length -= WordBytes;
      }
    }
    while (Length != 0) {
      *--d = *--s;
      --Length;
    }
    return;
  }

  if (words) {
    if (alignable) {
      while (Offset8(s) != 0 && Length != 0) {
        *d++ = *s++;
        --Length;
      }
    }
    while (Length >= WordBytes) {
      Store64(d, Load64(s));
      d += WordBytes;
      s += WordBytes;
      Length -= WordBytes;
    }
  }
  while (Length != 0) {
    *d++ = *s++;
    --Length;
  }
}

BYTE_LOOPS void FillBytes(VOID* Buffer, UINTN Length, UINT8 Value) {
  auto* p = static_cast<UINT8*>(Buffer);
  while (Length != 0 && (reinterpret_cast<UINTN>(p) & 3) != 0) {
    *p++ = Value;
    --Length;
  }
  const UINT32 word = Value * 0x01010101u;
  while (Length >= 4) {
    Store32(p, word);
    p += 4;
    Length -= 4;
  }
  while (Length != 0) {
    *p++ = Value;
    --Length;
  }
}

BYTE_LOOPS UINTN AsciiLength(const CHAR8* String) {
  UINTN length = 0;
  while (String[length] != '\0') ++length;
  return length;
}
