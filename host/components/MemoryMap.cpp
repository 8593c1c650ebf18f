/*
 * Computes and programs the low memory map from the top of DRAM and the graphics control register
 * of host bridge 0:0.0. The sizes come from the register's fields, and the registers are reached
 * with port 0xCF8/0xCFC configuration cycles.
 */
#include "MemoryMap.h"

#include "HwPrimitives.h"

namespace host::components {

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr uint64_t kLowMemoryLimit = 0xF8000000;  // the configuration window starts here

constexpr uint32_t kGraphicsControl = 0x50;
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;

uint64_t GraphicsStolenBytes(uint16_t graphicsControl) {
  // Example: control 0x0210 gives select 2, that is 64 MiB, and translation-table code 2, that is
  // 2 MiB.
  const unsigned select = (graphicsControl >> 3) & 0x1F;
  return select == 0x11 ? 1024 * kMiB : select * 32 * kMiB;
}

uint64_t TranslationTableBytes(uint16_t graphicsControl) {
  const unsigned size = (graphicsControl >> 8) & 3;
  return size == 1 ? kMiB : size == 2 ? 2 * kMiB : 0;
}

uint32_t HostBridgeAddress(uint32_t offset) {
  // Bus, device and function are all zero, so only the enable bit and the dword-aligned offset
  // remain.
  return 0x80000000u | (offset & 0xFC);
}

}  // namespace

LowMemoryMap LayOutLowMemory(uint64_t DramTop, uint16_t GraphicsControl) {
  if (DramTop == 0) return {};
  // Example: DramTop 0x7FF80000 rounds to a TSEG base of 0x80000000; with 8 MiB TSEG, 2 MiB table
  // and 64 MiB graphics, TOLUD is 0x84A00000.
  const uint64_t tseg = (DramTop + kMiB - 1) & ~(kMiB - 1);
  const uint64_t tolud =
      tseg + kTsegBytes + TranslationTableBytes(GraphicsControl) + GraphicsStolenBytes(GraphicsControl);
  if (tolud > kLowMemoryLimit) return {};
  return {static_cast<uint32_t>(tseg), static_cast<uint32_t>(tolud)};
}

LowMemoryMap ProgramLowMemoryMap(uint64_t DramTop) {
  if (DramTop == 0) return {};
  HwIoWrite32(kConfigAddressPort, HostBridgeAddress(kGraphicsControl));
  const auto graphicsControl = static_cast<uint16_t>(HwIoRead16(kConfigDataPort));
  const LowMemoryMap map = LayOutLowMemory(DramTop, graphicsControl);
  // A zero TOLUD means no map, and then neither register is written.
  if (map.Tolud == 0) return map;
  HwIoWrite32(kConfigAddressPort, HostBridgeAddress(kHostBridgeTsegBase));
  HwIoWrite32(kConfigDataPort, map.TsegBase);
  HwIoWrite32(kConfigAddressPort, HostBridgeAddress(kHostBridgeTolud));
  HwIoWrite32(kConfigDataPort, map.Tolud);
  return map;
}

}  // namespace host::components
