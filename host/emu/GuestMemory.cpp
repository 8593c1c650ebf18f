/*
 * Maps the fixed guest block at its own address in this process and hands out zero-filled pieces
 * of its regions through one bump routine, each region ending where the next begins. The stack
 * area is refilled with a marker byte, so the lowest changed byte gives the stack's high-water
 * mark.
 */
#include "GuestMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace host::emu {

namespace {

// Rounds *next up to align, which must be a power of two for the mask: next 0x11001234 with align
// 0x10000 gives 0x11010000. Comparing end - at with size avoids overflowing at + size; on failure
// *next is left as it was.
uint64_t Bump(uint64_t* next, uint64_t end, uint64_t size, uint64_t align) {
  const uint64_t at = (*next + align - 1) & ~(align - 1);
  if (at > end || end - at < size) return 0;
  *next = at + size;
  std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), 0, size);
  return at;
}

}  // namespace

GuestMemory::GuestMemory() {
  // MAP_FIXED_NOREPLACE fails rather than replace a mapping already at Base.
  void* p = mmap(reinterpret_cast<void*>(Base), Size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that takes the flag only as a hint may map elsewhere; that mapping is dropped, since
  // guest addresses must equal host ones.
  if (p == MAP_FAILED || p != reinterpret_cast<void*>(Base)) {
    if (p != MAP_FAILED) munmap(p, Size);
    error_ = "cannot map the guest memory at 0x10000000: " + std::string(std::strerror(errno));
    return;
  }
  host_ = static_cast<uint8_t*>(p);
  ResetStack();
}

GuestMemory::~GuestMemory() {
  if (host_) munmap(host_, Size);
}

uint64_t GuestMemory::AllocImage(uint64_t size) {
  return Bump(&nextImage_, SmramBase, size, 0x10000);
}

uint64_t GuestMemory::AllocSmram(uint64_t size) {
  return Bump(&nextSmram_, SmramBase + SmramSize, size, 0x10000);
}

uint64_t GuestMemory::AllocTable(uint64_t size, uint64_t align) {
  return Bump(&nextTable_, PoolBase, size, align);
}

uint64_t GuestMemory::AllocPool(uint64_t size) {
  return Bump(&nextPool_, StackBase, size, 16);
}

void GuestMemory::ResetStack() {
  std::memset(At(StackBase), StackFill, StackTop - StackBase);
}

uint64_t GuestMemory::LowestStackUse() const {
  const uint8_t* p = At(StackBase);
  const uint64_t size = StackTop - StackBase;
  // The stack grows down, so the first byte from StackBase upward that differs from StackFill is
  // the deepest one written; StackTop when none changed.
  for (uint64_t i = 0; i < size; ++i)
    if (p[i] != StackFill) return StackBase + i;
  return StackTop;
}

}  // namespace host::emu
