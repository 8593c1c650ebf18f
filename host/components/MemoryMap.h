// The memory map that the memory-initialisation code programs into the host bridge once DRAM is
// trained: from the bottom, usable DRAM up to TSEG (SMRAM), then the graphics translation
// table's stolen memory and the graphics stolen memory, up to the top of low usable DRAM
// (TOLUD). Firmware after memory initialisation takes "system memory" from these two registers.
#pragma once

#include <cstdint>

namespace host::components {

// Host bridge 0:0.0: TSEG memory base and top of low usable DRAM, the boundary in bits 31..20.
inline constexpr uint32_t kHostBridgeTsegBase = 0xB8;
inline constexpr uint32_t kHostBridgeTolud = 0xBC;
inline constexpr uint32_t kTsegBytes = 8u << 20;

struct LowMemoryMap {
  uint32_t TsegBase = 0;
  uint32_t Tolud = 0;
};

// The map for usable DRAM that ends at DramTop (rounded up to 1 MiB) and the stolen sizes that
// the host bridge's graphics control register asks for (bits 7..3 graphics memory in 32 MiB
// steps, 0x11 standing for 1024 MiB; bits 9..8 translation table 1 or 2 MiB). No map (both 0)
// when there is no DRAM below 4 GiB or the map would not fit under it.
LowMemoryMap LayOutLowMemory(uint64_t DramTop, uint16_t GraphicsControl);

// Reads graphics control and programs TSEG base and TOLUD through configuration cycles on the
// attached board (the hardware primitives), as the memory code does. Does nothing without DRAM.
// Returns the map written.
LowMemoryMap ProgramLowMemoryMap(uint64_t DramTop);

}  // namespace host::components
