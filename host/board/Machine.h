// Machine descriptions: the fixed facts of one board, read from JSON (boards/*.json, see
// boards/README.md) or taken from the built-in default.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host::board {

// Where a card sits.
enum class Slot : uint8_t {
  Peg0,
  Peg1,
  Peg2,  // graphics-port functions 0:1.0, 0:1.1, 0:1.2
  RootPort0,
  RootPort1,
  RootPort2,
  RootPort3,
  RootPort4,
  RootPort5,
  RootPort6,
  RootPort7,
};
constexpr bool IsPegSlot(Slot s) {
  return s <= Slot::Peg2;
}
constexpr unsigned SlotFunction(Slot s) {
  return IsPegSlot(s) ? unsigned(s) : unsigned(s) - unsigned(Slot::RootPort0);
}
std::string SlotName(Slot s);  // "peg0".."peg2", "rp0".."rp7"

// When the link to a card comes up, and so when the card answers configuration cycles.
enum class LinkTraining : uint8_t {
  Immediate,         // trained at power-on
  AfterRetrain,      // only after link disable and a retrain
  Gen1Only,          // only once the port's target link speed is limited to 2.5 GT/s
  Gen1AfterRetrain,  // only after the speed limit and then a retrain
  AfterD0Write,      // graphics port: only after the write of bit 0 to the port's register 0xD0
  Never,             // presence detected, but the link never trains
};
std::string LinkTrainingName(LinkTraining t);

struct CardDescription {
  Slot slot = Slot::Peg0;
  uint16_t vendorId = 0x10DE;
  uint16_t deviceId = 0x1180;
  uint32_t classCode = 0x030000;  // base class, sub-class, programming interface
  LinkTraining training = LinkTraining::Immediate;
  uint32_t trainingMicroseconds = 1000;  // how long a (re)training takes
  bool pmCapability = false;             // PCI power-management capability at 0x40
  bool pmeStatus = false;                // PME status bit set at power-on
};

struct CpuidLeaf {
  uint32_t leaf, subLeaf;
  std::array<uint32_t, 4> regs;  // EAX, EBX, ECX, EDX
};

struct RtcTime {
  unsigned year = 2014, month = 6, day = 1, hour = 12, minute = 0, second = 0;
};

// The state that survives a reset and a power cycle (and moves between a PEI and a DXE
// process): CMOS and RTC, the resume-well PM bits, the power-failure bits.
struct PowerState {
  unsigned sleepType = 0;     // PM1 control bits 12..10 as left by the last sleep
  bool wakeStatus = false;    // PM1 status bit 15
  bool powerFailure = false;  // general PM configuration 3 bit 1
  bool rtcPowerLost = false;  // general PM configuration 3 bit 2
};

struct MachineDescription {
  std::string name = "default";

  // PCH
  uint16_t pchDeviceId = 0x8C44;  // LPC bridge device id: decides LptH or LptLp
  uint8_t pchRevision = 0x05;
  bool embeddedController = false;  // answers at ports 0x62/0x66 when LPC decode allows

  // System agent
  uint16_t hostBridgeDeviceId = 0x0C00;
  uint8_t hostBridgeRevision = 0x06;
  uint16_t graphicsControl = 0x0228;  // host bridge 0x50 at power-on
  std::array<bool, 3> pegFunctions = {true, true, true};
  bool integratedGraphics = true;
  uint16_t integratedGraphicsDeviceId = 0x0412;

  std::vector<CardDescription> cards;

  // RTC and CMOS
  bool rtcStuck = false;  // update-in-progress reads set until the divider is reset
  bool cmosGood = true;   // false: CMOS diagnostic register 0x0E has checksum-bad set
  RtcTime rtcTime;
  std::map<uint8_t, uint8_t> cmosBytes;  // CMOS RAM contents at power-on, index 0x0E..0xFF

  // SPI flash descriptor
  bool descriptorValid = true;
  std::vector<uint32_t> pchStraps;  // descriptor section 4 (PCH soft straps), dword 0..n

  // Processor
  uint8_t temperatureTarget = 100;
  uint64_t tscHz = 3400000000ull;
  std::map<uint32_t, uint64_t> msrs;  // further MSRs; 0x1A2 comes from temperatureTarget
  std::vector<CpuidLeaf> cpuid;

  // xHCI: whether 0:20.0 exists, the LptH port-count fuse (bits 4..3 of MMIO 0xE0) and the
  // maximum port number
  bool xhciPresent = true;
  uint8_t xhciPortFuse = 0;
  std::optional<uint8_t> xhciMaxPorts;  // default: from the fuse on LptH, 12 on LptLp

  // GPIO power-on values (LptH layout banks 0..2; LptLp uses ownership and pin registers)
  std::array<uint32_t, 3> gpioUseSelect = {0xB96BA1FF, 0x020300FF, 0x00000F00};
  std::array<uint32_t, 3> gpioIoSelect = {0xEEFF6FFF, 0x1F57FFF4, 0x00000FF0};
  std::array<uint32_t, 3> gpioLevel = {0x02FE0100, 0x00000000, 0x00000000};
  uint32_t gpioInvert = 0;
  std::array<uint32_t, 3> gpioInputs = {0, 0, 0};  // levels driven onto input pins

  // Virtual clock: PM-timer ticks (3.579545 MHz) that pass at each PM-timer read
  uint32_t pmTimerQuantum = 36;
  // The PM timer counts 32 bits wide instead of 24 (the overflow status follows bit 31)
  bool pmTimer32Bit = false;
  // The virtual time (microseconds) from which the PM timer stops counting: it reads the value
  // it had then, while time goes on (a timer that stops under the firmware). Never by default.
  uint64_t pmTimerStopsAt = ~uint64_t(0);
  uint32_t PmTimerMask() const { return pmTimer32Bit ? 0xFFFFFFFFu : 0xFFFFFFu; }
  unsigned PmTimerTopBit() const { return pmTimer32Bit ? 31 : 23; }

  PowerState power;

  // Plain RAM at physical addresses (buffers that other firmware hands over by address)
  struct RamRegion {
    uint64_t base, size;
  };
  std::vector<RamRegion> ram;

  std::map<std::string, std::string> smbios;  // strings for the board-information stand-in

  // When the platform's USB driver installs its protocol in DXE, relative to the parts of this
  // system: before the drivers are loaded, after them but before the setup code stores the
  // settings, after the setup code (the usual place), or last, after the fixed-boot-order code.
  enum class UsbMoment : uint8_t { BeforeDrivers, BeforeSetup, AfterSetup, Last };

  // What the firmware components outside this system find on this board (their stand-ins in
  // host/components read it): the watchdog's answer to a status check, the error codes the
  // memory-initialisation code meets, the boot mode the modules before PEI hand over, a
  // capsule left for the flash update; and which of the platform's parts are there at all.
  struct ComponentFacts {
    uint8_t watchdogStatus = 0;  // CheckWatchdogStatus until the watchdog is armed again
    std::vector<uint32_t> memoryErrors;  // reported in this order through the error-report PPI
    // The boot mode when the PEI modules start (0x20: a recovery request).
    uint32_t startBootMode = 0;
    bool capsule = false;  // a capsule waits: the capsule code asks for a flash-update boot
    bool watchdog = true;         // PEI: the platform's watchdog PPI
    bool variablePpi = true;      // PEI: the read-only variable PPI
    bool boardInfo = true;        // DXE: the board-support component's BoardInfoProtocol
    bool smmRuntimeTable = true;  // DXE: the SMM core's runtime-services configuration table
    // Each installation of the USB driver's protocol, in order (empty: no USB driver).
    std::vector<UsbMoment> usbStack = {UsbMoment::AfterSetup};
  };
  ComponentFacts components;

  // The modules of this system that a boot of this board leaves out of its firmware volumes, by
  // name (the boot's dispatchers read it; the board does nothing with it).
  std::vector<std::string> leaveOut;
  // Firmware volumes the boot adds after this system's own, whose modules the dispatchers
  // consider too. A description read from a file has them as absolute paths, each written
  // relative to that file's folder resolved against it (LoadMachineFile).
  std::vector<std::string> extraVolumes;

  bool IsLowPower() const { return (pchDeviceId & 0xFF00) == 0x9C00; }
  // The end of the highest memory region: where DRAM below 4 GiB ends (0 without memory).
  uint64_t DramTop() const {
    uint64_t top = 0;
    for (const RamRegion& r : ram)
      if (r.base + r.size > top) top = r.base + r.size;
    return top;
  }
};

MachineDescription DefaultMachine();

// "before-drivers", "before-setup", "after-setup", "last".
std::string UsbMomentName(MachineDescription::UsbMoment m);

inline constexpr uint32_t kBootInRecoveryMode = 0x20;  // components.recovery's boot mode

// Limits of a description, refused beyond.
inline constexpr size_t kMaxDescriptionBytes = 1u << 20;  // the file
inline constexpr size_t kMaxCpuidLeaves = 4096;           // processor.cpuid entries
inline constexpr size_t kMaxRamRegions = 16;              // memory regions
inline constexpr uint64_t kMaxTotalRam = 128ull << 20;    // all memory regions together
inline constexpr size_t kMaxMemoryErrors = 256;           // components.memoryErrors entries
inline constexpr size_t kMaxExtraVolumes = 8;             // firmware.extraVolumes
inline constexpr size_t kMaxUsbInstallations = 8;         // components.usbStack entries
// Virtual time moves only at PM-timer reads, so a firmware wait costs one read per quantum:
// below 16 ticks (4.5 us) a stuck RTC's 1.5 s of polling would take millions of reads.
inline constexpr uint32_t kMinPmTimerQuantum = 16;

// Parses a description. Every key is checked: an unknown key, a value of the wrong type or a
// value out of range is refused with a message naming the key (e.g. "cards[0].slot: ..."),
// and no description is returned.
std::optional<MachineDescription> ParseMachine(const std::string& json, std::string* error);
// From a file: also resolves firmware.extraVolumes against the file's folder and refuses a
// volume that is not there (a missing file, a folder, a device).
std::optional<MachineDescription> LoadMachineFile(const std::string& path, std::string* error);

}  // namespace host::board
