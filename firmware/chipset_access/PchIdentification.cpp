// PCH generation from the LPC bridge's device id, and the port counts of each generation.
#include "ChipsetAccess.h"

namespace {

// LPC bridge: bus 0, device 31, function 0; its 16-bit device id at configuration offset 2.
constexpr UINT8 LpcBus = 0;
constexpr UINT8 LpcDevice = 31;
constexpr UINT8 LpcFunction = 0;
constexpr UINT16 PciDeviceIdOffset = 0x02;

struct PchDeviceId {
  UINT16 DeviceId;
  PchGeneration Generation;
};

constexpr PchDeviceId PchDeviceIds[] = {
    {0x8C41, LptH},  {0x8C42, LptH},  {0x8C44, LptH},  {0x8C46, LptH},  {0x8C49, LptH},
    {0x8C4A, LptH},  {0x8C4B, LptH},  {0x8C4C, LptH},  {0x8C4E, LptH},  {0x8C4F, LptH},
    {0x8C50, LptH},  {0x8C52, LptH},  {0x8C54, LptH},  {0x8C56, LptH},  {0x8C58, LptH},
    {0x8C5C, LptH},  {0x9C41, LptLp}, {0x9C42, LptLp}, {0x9C43, LptLp}, {0x9C44, LptLp},
    {0x9C45, LptLp}, {0x9C46, LptLp}, {0x9C47, LptLp},
};

constexpr unsigned CountOf(PchGeneration generation) {
  unsigned n = 0;
  for (const PchDeviceId& id : PchDeviceIds) n += id.Generation == generation;
  return n;
}
static_assert(CountOf(LptH) == 16 && CountOf(LptLp) == 7);

struct PortCounts {
  UINT8 PcieRootPorts;
  UINT8 Usb2Ports;
  UINT8 Usb3Ports;
};

// Indexed by PchGeneration.
constexpr PortCounts PortCountsOf[] = {
    {0, 0, 0},   // (no generation 0)
    {8, 14, 6},  // LptH
    {6, 8, 4},   // LptLp
    {0, 0, 0},   // OtherPch
};
static_assert(sizeof(PortCountsOf) / sizeof(PortCountsOf[0]) == OtherPch + 1);

}  // namespace

PchGeneration GetPchGeneration() {
  const UINT16 id = PciCfgRead16(LpcBus, LpcDevice, LpcFunction, PciDeviceIdOffset);
  for (const PchDeviceId& entry : PchDeviceIds)
    if (entry.DeviceId == id) return entry.Generation;
  return OtherPch;
}

UINT8 PchPcieRootPortCount() {
  return PortCountsOf[GetPchGeneration()].PcieRootPorts;
}
UINT8 PchUsb2PortCount() {
  return PortCountsOf[GetPchGeneration()].Usb2Ports;
}
UINT8 PchUsb3PortCount() {
  return PortCountsOf[GetPchGeneration()].Usb3Ports;
}
