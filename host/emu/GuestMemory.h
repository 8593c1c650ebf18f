// The memory that firmware images see under the emulator: one block of the simulated memory
// map, mapped at the same address in this process and in the emulated processor. A pointer
// that the images hand to the PEI foundation or the DXE core is therefore a pointer the host
// can follow as it stands, and one the host hands back needs no translation either. The block
// lies below 2 GiB, so 32-bit images reach all of it.
//
// Layout (fixed, so that both roads of the simulator agree on addresses):
//   PeiMemoryBase  PEI memory: the hand-off HOB, the HOB list and pool, pages from its top
//   ImageBase      the loaded images, each at a 64 KiB boundary
//   SmramBase      the region marked as SMRAM: the copies the SMM base protocol registers
//   TableBase      guest copies of service tables and interfaces, trap stubs, strings
//   PoolBase       DXE pool
//   StackBase      the processor's stack, down from StackTop
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host::emu {

class GuestMemory {
 public:
  static constexpr uint64_t Base = 0x10000000;
  static constexpr uint64_t Size = 0x04000000;  // 64 MiB
  static constexpr uint64_t PeiMemoryBase = Base;
  static constexpr uint64_t PeiMemorySize = 0x00040000;
  static constexpr uint64_t ImageBase = Base + 0x01000000;
  static constexpr uint64_t SmramBase = Base + 0x01800000;
  static constexpr uint64_t SmramSize = 0x00800000;
  static constexpr uint64_t TableBase = Base + 0x02000000;
  static constexpr uint64_t PoolBase = Base + 0x02800000;
  static constexpr uint64_t StackBase = Base + 0x03F00000;
  static constexpr uint64_t StackTop = Base + Size;
  static constexpr uint8_t StackFill = 0xCC;  // untouched stack, for the high-water mark

  // Maps the block; Error() says why when it could not (the address range is taken).
  GuestMemory();
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  bool Ok() const { return host_ != nullptr; }
  const std::string& Error() const { return error_; }
  uint8_t* Host() const { return host_; }

  bool Contains(uint64_t address, uint64_t size = 1) const {
    return address >= Base && size <= Size && address - Base <= Size - size;
  }
  template <typename T = uint8_t>
  T* At(uint64_t address) const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
  }

  // Bump allocators of the regions; zero-filled, aligned; 0 when the region is full.
  uint64_t AllocImage(uint64_t size);
  uint64_t AllocSmram(uint64_t size);
  bool InSmram(uint64_t address) const {
    return address >= SmramBase && address - SmramBase < SmramSize;
  }
  uint64_t AllocTable(uint64_t size, uint64_t align = 16);
  uint64_t AllocPool(uint64_t size);
  uint64_t PoolBytesUsed() const { return nextPool_ - PoolBase; }

  // Forgets every allocation (a new boot: nothing of the previous one is used again).
  void Reset() {
    nextImage_ = ImageBase;
    nextSmram_ = SmramBase;
    nextTable_ = TableBase;
    nextPool_ = PoolBase;
  }

  // Refills the stack with StackFill; LowestStackUse() is then the lowest byte written since.
  void ResetStack();
  uint64_t LowestStackUse() const;

 private:
  uint8_t* host_ = nullptr;
  std::string error_;
  uint64_t nextImage_ = ImageBase;
  uint64_t nextSmram_ = SmramBase;
  uint64_t nextTable_ = TableBase;
  uint64_t nextPool_ = PoolBase;
};

}  // namespace host::emu
