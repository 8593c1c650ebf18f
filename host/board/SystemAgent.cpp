// System agent: host bridge 0:0.0, graphics-port functions 0:1.0-2, integrated graphics 0:2.0.
#include <cstdio>

#include "Board.h"
#include "Models.h"

namespace host::board {

namespace {

constexpr uint32_t kPegCapBase = 0xA0;  // PCI Express capability of the graphics port
constexpr uint16_t kPegDeviceIds[3] = {0x0C01, 0x0C05, 0x0C09};

}  // namespace

std::unique_ptr<PciFunction> MakeHostBridge(Board& board, const MachineDescription& m) {
  PciIds ids;
  ids.deviceId = m.hostBridgeDeviceId;
  ids.revision = m.hostBridgeRevision;
  ids.classCode = 0x060000;
  ids.commandRw = 0x0006;
  std::vector<RegisterSpec> t = PciHeader(ids);
  // Device enable: bit 0 (host bridge) always on; a function's bit is writable only when the
  // function exists on this board.
  uint32_t present = 0;
  for (unsigned fn = 0; fn < 3; ++fn)
    if (m.pegFunctions[fn]) present |= 1u << (3 - fn);
  if (m.integratedGraphics) present |= 0x10;
  t.insert(
      t.end(),
      {
          {0x48, 4, 0, 0xFFFF8001, 0, 0, "MCHBAR (low)"},
          {0x4C, 4, 0, 0x0000007F, 0, 0, "MCHBAR (high)"},
          // graphics control: 1 VGA disable, 7..3 graphics memory size, 9..8 GTT size
          {hostbridge::kGraphicsControl, 2, m.graphicsControl, 0x03FA, 0, 0, "graphics control"},
          {hostbridge::kDeviceEnable, 4, 0x1 | present, present, 0, 0, "device enable"},
          // PCI Express configuration window: 0 enable, 2..1 length (256/128/64 MiB), base
          {hostbridge::kPciExpressBar, 4, 0, 0xFC000007, 0, 0, "PCIEXBAR (low)"},
          {hostbridge::kPciExpressBar + 4, 4, 0, 0x0000007F, 0, 0, "PCIEXBAR (high)"},
          {0x68, 4, 0, 0xFFFFF001, 0, 0, "DMIBAR (low)"},
          {0x6C, 4, 0, 0x0000007F, 0, 0, "DMIBAR (high)"},
          // The memory map the memory code programs: the boundary in bits 31..20 (the lock in
          // bit 0 is not modelled and reads 0).
          {hostbridge::kTsegBase, 4, 0, 0xFFF00000, 0, 0, "TSEG memory base"},
          {hostbridge::kTolud, 4, 0, 0xFFF00000, 0, 0, "top of low usable DRAM"},
      });
  return std::make_unique<PciFunction>(board, "host bridge", std::move(t));
}

std::unique_ptr<PciFunction> MakeIntegratedGraphics(Board& board, const MachineDescription& m) {
  PciIds ids;
  ids.deviceId = m.integratedGraphicsDeviceId;
  ids.revision = 0x06;
  ids.classCode = 0x030000;
  return std::make_unique<PciFunction>(board, "integrated graphics", PciHeader(ids));
}

std::unique_ptr<PciePort> MakeGraphicsPort(Board& board, const MachineDescription& m,
                                           unsigned function) {
  PciIds ids;
  ids.deviceId = kPegDeviceIds[function];
  ids.revision = m.hostBridgeRevision;
  ids.classCode = 0x060400;
  ids.headerType = function == 0 ? 0x81 : 0x01;
  ids.capabilities = kPegCapBase;
  std::vector<RegisterSpec> t = PciHeader(ids);
  std::vector<RegisterSpec> cap = PcieCapability(kPegCapBase, 3);  // 8 GT/s capable
  t.insert(t.end(), cap.begin(), cap.end());
  // Registers at 0xC2, 0xD0 (bit 0 starts link training), 0xD10 and 0xD20 are plain
  // read-write storage here; the port's side effect of 0xD0 lives in PciePort.
  char name[32];
  std::snprintf(name, sizeof name, "graphics port 0:1.%u", function);
  return std::make_unique<PciePort>(board, name, std::move(t), kPegCapBase, true);
}

}  // namespace host::board
