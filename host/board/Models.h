// The device models of the board. Each keeps its fixed settings (from the machine
// description) apart from its state, names its registers by offset in a table, and resets.
// Internal to the board: tests and tools use Board.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Board.h"
#include "Machine.h"
#include "Registers.h"

namespace host::board {

class Board;

// ---------------------------------------------------------------------------------------------
// PCI functions

struct PciIds {
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0;       // base class << 16 | sub-class << 8 | programming interface
  uint8_t headerType = 0;       // bit 7: multi-function
  uint8_t capabilities = 0;     // first capability offset, 0 for none
  uint16_t commandRw = 0x0547;  // writable command bits
};

// The standard configuration header registers for these ids (type 0 or type 1 by headerType).
std::vector<RegisterSpec> PciHeader(const PciIds& ids);
// The PCI Express capability of a downstream port at capBase (link control at +0x10, link
// status +0x12, slot status +0x1A, link control 2 +0x30), with its target link speed.
std::vector<RegisterSpec> PcieCapability(uint32_t capBase, uint16_t targetSpeed);

class PciFunction {
 public:
  PciFunction(Board& board, std::string name, std::vector<RegisterSpec> table);
  virtual ~PciFunction() = default;
  const std::string& Name() const { return name_; }

  // Configuration access by the firmware.
  virtual uint32_t ConfigRead(uint32_t offset, unsigned width) { return ConfigPeek(offset, width); }
  virtual void ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
    regs_.Write(offset, width, value);
  }
  // The register contents without side effects.
  virtual uint32_t ConfigPeek(uint32_t offset, unsigned width) const {
    return regs_.Read(offset, width);
  }
  virtual void Reset(ResetScope scope) { regs_.Reset(scope); }
  // A bridge returns the function behind it that answers at bus/device/function, if any.
  virtual PciFunction* Behind(unsigned /*bus*/, unsigned /*device*/, unsigned /*function*/) {
    return nullptr;
  }

  RegisterFile& Regs() { return regs_; }
  const RegisterFile& Regs() const { return regs_; }

 protected:
  Board& board_;
  std::string name_;
  RegisterFile regs_;
};

// A card behind a root port or a graphics port.
class Endpoint : public PciFunction {
 public:
  Endpoint(Board& board, const CardDescription& card);
  void Reset(ResetScope scope) override;
  const CardDescription& Description() const { return card_; }

  static constexpr uint32_t kPmCapability = 0x40;     // PCI power-management capability
  static constexpr uint32_t kPmControlStatus = 0x44;  // PMCSR: bit 15 PME status (W1C)

 private:
  const CardDescription card_;  // settings
};

// A PCI Express downstream port: a PCH root port (0:28.x) or a graphics-port function (0:1.x).
// Its link to the card trains by the card's LinkTraining; the card answers configuration
// cycles on the port's secondary bus only while the link is up.
class PciePort : public PciFunction {
 public:
  PciePort(Board& board, std::string name, std::vector<RegisterSpec> table, uint32_t capBase,
           bool graphicsPort);

  uint32_t ConfigRead(uint32_t offset, unsigned width) override;
  void ConfigWrite(uint32_t offset, unsigned width, uint32_t value) override;
  uint32_t ConfigPeek(uint32_t offset, unsigned width) const override;
  void Reset(ResetScope scope) override;
  PciFunction* Behind(unsigned bus, unsigned device, unsigned function) override;

  void Plug(const CardDescription& card);
  void Unplug();
  Endpoint* Card() { return card_.get(); }
  bool LinkUp() const;

  uint32_t LinkControl() const { return capBase_ + 0x10; }   // bit 4 link disable, 5 retrain
  uint32_t LinkStatus() const { return capBase_ + 0x12; }    // bit 13 data link layer active
  uint32_t SlotStatus() const { return capBase_ + 0x1A; }    // bit 6 presence detect state
  uint32_t LinkControl2() const { return capBase_ + 0x30; }  // bits 3..0 target link speed
  static constexpr uint32_t kPegTrainingKick = 0xD0;         // graphics port: bit 0 starts training

 private:
  void Train();
  void UpdatePresence();

  // settings
  const uint32_t capBase_;
  const bool graphicsPort_;
  // state
  std::unique_ptr<Endpoint> card_;
  uint64_t linkUpAt_ = ~uint64_t(0);  // virtual time at which the link is up; ~0: down
  bool kicked_ = false;               // graphics port: 0xD0 bit 0 written
};

// ---------------------------------------------------------------------------------------------
// Register blocks reached by I/O or memory at a base that the decode sets

class RegisterBlock {
 public:
  virtual ~RegisterBlock() = default;
  virtual const char* Name() const = 0;
  virtual uint32_t Read(uint32_t offset, unsigned width) { return Peek(offset, width); }
  virtual void Write(uint32_t offset, unsigned width, uint32_t value) = 0;
  virtual uint32_t Peek(uint32_t offset, unsigned width) const = 0;
  virtual void Reset(ResetScope scope) = 0;
  // A free-running counter: polling reads of it fold in the trace.
  virtual bool IsCounter(uint32_t /*offset*/) const { return false; }
};

// A block that is a plain register table.
class TableBlock : public RegisterBlock {
 public:
  TableBlock(const char* name, uint32_t size, std::vector<RegisterSpec> table, bool defaultRw)
      : name_(name), regs_(size, table, defaultRw) {}
  const char* Name() const override { return name_; }
  void Write(uint32_t offset, unsigned width, uint32_t value) override {
    regs_.Write(offset, width, value);
  }
  uint32_t Peek(uint32_t offset, unsigned width) const override {
    return regs_.Read(offset, width);
  }
  void Reset(ResetScope scope) override { regs_.Reset(scope); }
  RegisterFile& Regs() { return regs_; }
  const RegisterFile& Regs() const { return regs_; }

 protected:
  const char* name_;
  RegisterFile regs_;
};

// ACPI power-management I/O block at PMBASE.
class AcpiBlock : public TableBlock {
 public:
  AcpiBlock(Board& board, bool lowPower);
  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  uint32_t Peek(uint32_t offset, unsigned width) const override;
  bool IsCounter(uint32_t offset) const override { return offset >= kTimer && offset < kTimer + 4; }
  // Raises a software SMI for the APM command port, if enabled.
  void ApmCommand(uint8_t command);

  static constexpr uint32_t kPm1Status = 0x00;  // W1C: 15 wake, 11 power-button override
  static constexpr uint32_t kPm1Enable = 0x02;
  static constexpr uint32_t kPm1Control = 0x04;  // 12..10 sleep type, 13 sleep enable
  static constexpr uint32_t kTimer = 0x08;       // 24-bit PM timer, 3.579545 MHz
  static constexpr uint32_t kSmiEnable = 0x30;   // 0 global SMI, 1 end of SMI, 5 APM
  static constexpr uint32_t kSmiStatus = 0x34;   // W1C: 5 APM
  static constexpr uint16_t kWakeStatus = 0x8000;
  static constexpr uint32_t kSleepTypeMask = 0x1C00;
  static constexpr uint32_t kSleepEnable = 0x2000;

 private:
  void RaiseSmi();
  Board& board_;
};

// GPIO I/O block at GPIOBASE, in the LptH (bank registers) or LptLp (per-pin) layout. After
// every write the block notes what each pin does (native, input, or driving low or high), so a
// test can follow the pins through a register sequence.
class GpioBlock : public TableBlock {
 public:
  GpioBlock(const MachineDescription& m);
  uint32_t Peek(uint32_t offset, unsigned width) const override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  void SetInput(unsigned pin, bool level);
  void Reset(ResetScope scope) override;
  std::vector<GpioPin> Pins() const;
  const std::vector<GpioPinsAfterWrite>& History() const { return history_; }
  void ClearHistory() { history_.clear(); }

 private:
  const bool lowPower_;             // settings
  std::array<uint32_t, 3> inputs_;  // state: levels driven onto input pins
  std::vector<GpioPinsAfterWrite> history_;
};

// Root complex register block (16 KiB at RCBA), with the SPI flash registers inside it.
class RcbaBlock : public TableBlock {
 public:
  RcbaBlock(const MachineDescription& m);
  uint32_t Peek(uint32_t offset, unsigned width) const override;

  static constexpr uint32_t kSpiStatus = 0x3804;          // HSFS: bit 14 descriptor valid
  static constexpr uint32_t kDescriptorControl = 0x38B0;  // FDOC: section 14..12, index 11..2
  static constexpr uint32_t kDescriptorData = 0x38B4;     // FDOD: the selected dword

 private:
  uint32_t DescriptorDword() const;
  const bool descriptorValid_;  // settings
  const std::vector<uint32_t> pchStraps_;
};

// xHCI memory-mapped registers at its BAR.
class XhciBlock : public TableBlock {
 public:
  XhciBlock(const MachineDescription& m);
  unsigned MaxPorts() const { return maxPorts_; }
  static constexpr uint32_t kCapLength = 0x80;
  static constexpr uint32_t kPortFuse = 0xE0;  // LptH: bits 4..3 port-count fuse

 private:
  const unsigned maxPorts_;
};

// Plain memory.
class RamBlock : public RegisterBlock {
 public:
  explicit RamBlock(uint64_t size) : bytes_(size, 0) {}
  const char* Name() const override { return "ram"; }
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  uint32_t Peek(uint32_t offset, unsigned width) const override;
  void Reset(ResetScope) override {}
  uint8_t* Data() { return bytes_.data(); }
  uint64_t Size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------------------------
// Fixed legacy I/O

// RTC and CMOS at 0x70-0x77: index with NMI-disable bit, registers A-D, time, CMOS RAM.
class Rtc : public RegisterBlock {
 public:
  Rtc(Board& board, const MachineDescription& m);
  const char* Name() const override { return "rtc"; }
  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  uint32_t Peek(uint32_t offset, unsigned width) const override;
  void Reset(ResetScope scope) override;

  uint8_t Cmos(uint8_t index) const;  // the stored byte, registers A-D as stored
  void SetCmos(uint8_t index, uint8_t value);
  bool NmiDisabled() const { return nmiDisabled_; }
  bool Stuck() const { return stuck_; }
  void SetStuck(bool stuck) { stuck_ = stuck; }
  bool UpdateInProgress() const;
  std::array<uint8_t, 256>& Ram() {
    Sync();
    return ram_;
  }
  const std::array<uint8_t, 256>& Ram() const {
    Sync();
    return ram_;
  }

  static constexpr uint8_t kRegA = 0x0A;  // 7 update in progress, 6..4 divider, 3..0 rate
  static constexpr uint8_t kRegB = 0x0B;  // 7 SET (updates halted), 2 binary, 1 24-hour
  static constexpr uint8_t kRegC = 0x0C;
  static constexpr uint8_t kRegD = 0x0D;        // 7 valid RAM and time
  static constexpr uint8_t kDiagnostic = 0x0E;  // 7 RTC power lost, 6 CMOS checksum bad

 private:
  // The port bytes of an access; dataByte is what the data port (0x71) answers.
  uint32_t Gather(uint32_t offset, unsigned width, uint8_t dataByte) const;
  uint8_t ReadRegister(uint8_t index);
  void WriteRegister(uint8_t index, uint8_t value);
  // Applies the once-a-second updates that virtual time has passed. The clock runs whether or
  // not anyone reads it, so bringing the time registers up to date is no side effect: every
  // read, peek and store of the registers does it first.
  void Sync() const;
  void AdvanceOneSecond() const;
  bool Running() const;

  Board& board_;
  // state
  mutable std::array<uint8_t, 256> ram_{};  // mutable: the time registers follow the clock
  uint8_t index_ = 0, upperIndex_ = 0;
  bool nmiDisabled_ = false;
  bool stuck_ = false;
  mutable uint64_t nextUpdate_ = 0;  // virtual time of the next once-a-second update
};

// 8254 programmable interval timer at 0x40-0x43.
class Pit : public RegisterBlock {
 public:
  struct Counter {
    uint8_t control = 0;  // last control word for this counter
    uint16_t count = 0;
    bool lowByteNext = true;  // for LSB-then-MSB access
    bool readLowNext = true;
  };
  const char* Name() const override { return "8254"; }
  uint32_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint32_t value) override;
  uint32_t Peek(uint32_t offset, unsigned width) const override;
  void Reset(ResetScope scope) override;
  const Counter& Get(unsigned i) const { return counters_[i]; }

 private:
  std::array<Counter, 3> counters_{};
};

// ---------------------------------------------------------------------------------------------
// Register offsets that the board's decode reads, and the factories of the PCI functions

namespace lpc {                                 // LPC bridge 0:31.0
inline constexpr uint32_t kPmBase = 0x40;       // ACPI I/O base, bits 15..7
inline constexpr uint32_t kAcpiControl = 0x44;  // bit 7 ACPI I/O decode enable
inline constexpr uint8_t kAcpiEnable = 0x80;
inline constexpr uint32_t kGpioBase = 0x48;     // GPIO I/O base (LptH bits 15..7, LptLp 15..10)
inline constexpr uint32_t kGpioControl = 0x4C;  // bit 4 GPIO I/O decode enable
inline constexpr uint8_t kGpioEnable = 0x10;
inline constexpr uint32_t kLpcEnables = 0x82;  // LPC I/O enables; bit 11 ports 0x62/0x66
inline constexpr uint16_t kMicrocontrollerDecode = 0x0800;
inline constexpr uint32_t kGenPmCon2 = 0xA2;         // general PM configuration 2
inline constexpr uint32_t kGenPmCon3 = 0xA4;         // general PM configuration 3
inline constexpr uint16_t kAfterG3 = 0x0001;         // stay off when power returns
inline constexpr uint16_t kPowerFailure = 0x0002;    // W1C
inline constexpr uint16_t kRtcPowerStatus = 0x0004;  // W0C: RTC battery was lost
inline constexpr uint16_t kResetStatus = 0x0200;     // W1C
inline constexpr uint32_t kPmInit = 0xAC;            // bit 20: CF9 resets become global resets
inline constexpr uint32_t kCf9GlobalReset = 0x00100000;
inline constexpr uint32_t kRcba = 0xF0;  // root complex base, bits 31..14; bit 0 enable
}  // namespace lpc

namespace hostbridge {  // host bridge 0:0.0
inline constexpr uint32_t kGraphicsControl = 0x50;
inline constexpr uint32_t kDeviceEnable = 0x54;   // bit 1 0:1.2, 2 0:1.1, 3 0:1.0, 4 0:2.0
inline constexpr uint32_t kPciExpressBar = 0x60;  // bit 0 enable, bits 2..1 length, base
inline constexpr uint32_t kTsegBase = 0xB8;       // start of SMRAM (bits 31..20)
inline constexpr uint32_t kTolud = 0xBC;          // top of low usable DRAM (bits 31..20)
}  // namespace hostbridge

inline constexpr uint32_t kPciCommand = 0x04;  // bit 0 I/O, bit 1 memory decode
inline constexpr uint32_t kPciBar0 = 0x10;

std::unique_ptr<PciFunction> MakeLpc(Board& board, const MachineDescription& m);
std::unique_ptr<PciFunction> MakeSata(Board& board, const MachineDescription& m);
std::unique_ptr<PciFunction> MakeSmbus(Board& board, const MachineDescription& m);
std::unique_ptr<PciFunction> MakeEhci(Board& board, const MachineDescription& m, unsigned device);
std::unique_ptr<PciFunction> MakeXhci(Board& board, const MachineDescription& m);
std::unique_ptr<PciFunction> MakeHeci(Board& board, const MachineDescription& m, unsigned fn);
std::unique_ptr<PciePort> MakeRootPort(Board& board, const MachineDescription& m, unsigned port);
std::unique_ptr<PciFunction> MakeHostBridge(Board& board, const MachineDescription& m);
std::unique_ptr<PciFunction> MakeIntegratedGraphics(Board& board, const MachineDescription& m);
std::unique_ptr<PciePort> MakeGraphicsPort(Board& board, const MachineDescription& m,
                                           unsigned function);

}  // namespace host::board
