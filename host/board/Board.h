// The virtual board: a register-level model of the Haswell system agent and the Lynx Point
// PCH, on a virtual clock, with a trace of every access.
//
// Two faces:
//  - the bus (IoRead/IoWrite, MemRead/MemWrite, ReadMsr, Cpuid, ReadTsc): what the firmware
//    reaches through the Hw* primitives (see Backend.h);
//  - the backend API: board facts (plug a card, pull the RTC battery, sleep in S3), inspection
//    of register state without side effects, resets, the trace, strict mode and the clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Machine.h"
#include "Registers.h"
#include "Trace.h"

namespace host::board {

class PciFunction;
class PciePort;
class AcpiBlock;
class GpioBlock;
class RcbaBlock;
class XhciBlock;
class TableBlock;
class RamBlock;
class Rtc;
class Pit;
class RegisterBlock;

// What ended the phase that was running.
enum class PhaseEnd : uint8_t {
  None,
  WarmReset,    // 0xCF9: reset CPU with system reset clear
  ColdReset,    // 0xCF9: reset CPU with system reset set
  GlobalReset,  // 0xCF9: full reset, or any reset while CF9 global reset is enabled
  Sleep,        // PM1 control sleep enable with sleep type S1, S3 or S4
  PowerOff,     // PM1 control sleep enable with sleep type S5
  DeadLoop,     // the firmware stopped the processor (HwDeadLoop)
};
std::string ToString(PhaseEnd e);

// A bad access: no model claimed it, or its width or alignment was wrong.
// What a GPIO pin does: its native function, a GPIO input, or a GPIO output driving low or high.
enum class GpioPin : uint8_t { Native, Input, DrivesLow, DrivesHigh };
const char* ToString(GpioPin pin);
inline bool Drives(GpioPin pin) {
  return pin == GpioPin::DrivesLow || pin == GpioPin::DrivesHigh;
}

// Every pin of the GPIO block (96 on the bank layout, 95 on the per-pin layout) right after a
// write by the firmware to the block.
struct GpioPinsAfterWrite {
  uint32_t offset;  // from GPIOBASE
  uint32_t value;
  std::vector<GpioPin> pins;
};

struct Violation {
  TraceRecord access;
  std::string message;
};

// A write to the APM control port 0xB2.
struct SoftwareSmi {
  uint8_t command;  // the byte written
  uint64_t time;
  bool signalled;  // an SMI reached the processor (APM and global SMI enables set, end of SMI)
};

// The state that survives resets and power cycles, and that a simulator hands from one
// process to the next (a PEI process to a DXE process, one boot to the next).
// A state file is a few hundred bytes; anything beyond this is not one.
inline constexpr size_t kMaxStateBytes = 64 * 1024;

struct PersistentState {
  std::array<uint8_t, 256> cmos{};  // RTC registers 0x00-0x0D and CMOS RAM, both banks
  bool rtcStuck = false;
  uint16_t pm1Status = 0;   // resume-well bits of PM1 status (wake status, ...)
  uint16_t pm1Enable = 0;   // RTC-well bits of PM1 enable
  uint32_t pm1Control = 0;  // sleep type
  uint8_t genPmCon2 = 0;    // LPC 0xA2
  uint16_t genPmCon3 = 0;   // LPC 0xA4: power failure, RTC power status, after-G3
  PhaseEnd lastEnd = PhaseEnd::None;
  unsigned lastSleepType = 0;

  std::string ToJson() const;
  static std::optional<PersistentState> FromJson(const std::string& json, std::string* error);
};

class Board {
 public:
  // PM timer frequency: the unit of virtual time.
  static constexpr uint64_t kTicksPerSecond = kTimerTicksPerSecond;
  static constexpr uint64_t kConfigWindowBase = 0xF8000000;

  Board();  // the built-in default board
  explicit Board(const MachineDescription& machine);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // A board from a JSON description; nullptr and the reason when it is refused.
  static std::unique_ptr<Board> FromJson(const std::string& json, std::string* error);
  static std::unique_ptr<Board> FromFile(const std::string& path, std::string* error);

  const MachineDescription& Machine() const { return machine_; }
  bool IsLowPower() const { return machine_.IsLowPower(); }

  // ---- The bus: what the firmware sees. Widths in bytes. ----
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint64_t MemRead(uint64_t address, unsigned width);
  void MemWrite(uint64_t address, unsigned width, uint64_t value);
  uint64_t ReadMsr(uint32_t index);
  void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]);
  uint64_t ReadTsc();
  // IoRead(port, 4) when that read of the PM timer changes nothing but the clock and the count
  // of the trace's current run of timer reads (the common case: a firmware wait polling the
  // timer). Done inline, without a call; returns false and changes nothing in any other case
  // (the port is not the timer, a new trace record, the clock crossing the timer's top bit,
  // which sets the overflow status), for IoRead to handle.
  [[gnu::always_inline]] bool FoldedPmTimerRead(uint16_t port, uint32_t* value) {
    if (breakFilter_) return false;  // every access goes by Record, which checks it
    if (!(lpcRegs_->Read(kLpcAcpiControl, 1) & kLpcAcpiEnable)) return false;
    const uint32_t base = lpcRegs_->Read(kLpcPmBase, 4) & kLpcPmBaseMask;
    if (base == 0 || port != base + kPmTimerOffset) return false;
    const uint64_t next = now_ + machine_.pmTimerQuantum;
    if (next > timerStop_ || ((now_ ^ next) >> machine_.PmTimerTopBit())) return false;
    const uint32_t timer = static_cast<uint32_t>(now_) & machine_.PmTimerMask();
    if (!trace_.FoldCounterRead(AccessKind::IoRead, 4, port, timer)) return false;
    now_ = next;
    *value = timer;
    return true;
  }

  // ---- Inspection: no trace, no side effects, no time passes. ----
  // A configuration register as the firmware would read it now (all ones when nothing answers).
  uint32_t PeekConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                      unsigned width) const;
  bool FunctionAnswers(unsigned bus, unsigned device, unsigned function) const;
  // I/O and memory through the current decode (all ones when nothing answers).
  uint32_t PeekIo(uint16_t port, unsigned width) const;
  uint64_t PeekMem(uint64_t address, unsigned width) const;
  // Register blocks by offset, whatever their decode.
  uint32_t PmRegister(uint32_t offset, unsigned width) const;
  uint32_t GpioRegister(uint32_t offset, unsigned width) const;
  uint32_t RcbaRegister(uint32_t offset, unsigned width) const;
  uint32_t XhciRegister(uint32_t offset, unsigned width) const;
  // What every GPIO pin does now, and after each write of the firmware to the GPIO block since
  // the board was built or the history cleared.
  std::vector<GpioPin> GpioPins() const;
  const std::vector<GpioPinsAfterWrite>& GpioHistory() const;
  void ClearGpioHistory();
  uint8_t Cmos(uint8_t index) const;  // 0x00-0x7F standard bank, 0x80-0xFF upper bank
  bool NmiDisabled() const;
  bool RtcUpdateInProgress() const;
  bool LinkUp(Slot slot) const;
  uint32_t CfgAddressLatch() const { return cf8_; }
  uint8_t ResetControl() const { return cf9_; }
  uint8_t NmiStatusControl() const { return port61_; }
  const std::vector<uint8_t>& PostCodes() const { return postCodes_; }
  const std::vector<SoftwareSmi>& SoftwareSmis() const { return smis_; }
  struct PitCounter {
    uint8_t control;
    uint16_t count;
  };
  PitCounter Pit8254(unsigned counter) const;

  // ---- Set-up: hardware-side stores, no trace; bit behaviours do not apply. ----
  void SetConfig(unsigned bus, unsigned device, unsigned function, unsigned offset, unsigned width,
                 uint32_t value);
  void SetPmRegister(uint32_t offset, unsigned width, uint32_t value);
  void SetGpioRegister(uint32_t offset, unsigned width, uint32_t value);
  void SetRcbaRegister(uint32_t offset, unsigned width, uint32_t value);
  void SetXhciRegister(uint32_t offset, unsigned width, uint32_t value);
  void SetCmos(uint8_t index, uint8_t value);
  // Plain RAM: maps a region (zero-filled) and gives a pointer to its bytes.
  uint8_t* AddRam(uint64_t base, uint64_t size);
  uint8_t* Ram(uint64_t address, uint64_t size);

  // ---- Board facts. ----
  void PlugCard(const CardDescription& card);
  void UnplugCard(Slot slot);
  void SetGpioInput(unsigned pin, bool level);
  void SetRtcStuck(bool stuck);
  void SetEmbeddedController(bool present) { machine_.embeddedController = present; }
  // The system slept with this sleep type (5 S3, 6 S4, 7 S5) and has now woken: the sleep
  // type stays in PM1 control and wake status is set. Volatile state is reset.
  void SleptIn(unsigned sleepType);
  // Mains power failed and came back (RTC battery in): resume-well state is lost, the
  // power-failure bit is set.
  void FailPower();
  // The RTC battery was pulled as well: CMOS contents and the RTC are lost, RTC power status
  // and power failure are set.
  void PullRtcBattery();

  // ---- Resets and phases. ----
  // A platform reset as the kind says (warm: the PCH keeps its registers; cold and global:
  // core-well registers return to their reset values). Then the state that firmware before
  // PEI leaves behind: PMBASE 0x1800 with ACPI decode on, RCBA 0xFED1C000 enabled, the
  // configuration window open at 0xF8000000 (64 MiB, buses 0-63).
  void Reset(PhaseEnd kind = PhaseEnd::ColdReset);
  // After a Sleep or PowerOff end: the wake (or power button) brings the board back.
  void Wake();
  // What follows the pending phase end on its own: the reset it asked for, or the wake after
  // a sleep or power-off (a dead loop is ended by a cold reset).
  void Restart();
  // Set by the write that reset, slept or powered off the board, and by HwDeadLoop.
  PhaseEnd PendingEnd() const { return pendingEnd_; }
  unsigned PendingSleepType() const { return pendingSleepType_; }
  void ClearPendingEnd() { pendingEnd_ = PhaseEnd::None; }
  void RecordDeadLoop();

  PersistentState Persistent() const;
  // Brings the board up after a power cycle with this saved state.
  void Restore(const PersistentState& state);
  bool SavePersistent(const std::string& path, std::string* error) const;
  bool LoadPersistent(const std::string& path, std::string* error);

  // ---- Trace. ----
  Trace& GetTrace() { return trace_; }
  const Trace& GetTrace() const { return trace_; }
  // Accesses that match the filter call BreakOnAccess (below) once they are recorded, for a
  // debugger's breakpoint. No filter: nothing is called.
  void SetBreakFilter(std::optional<TraceFilter> filter) { breakFilter_ = std::move(filter); }

  // ---- Strict mode: every violation also goes to the handler. ----
  void SetStrict(bool strict) { strict_ = strict; }
  bool Strict() const { return strict_; }
  void SetViolationHandler(std::function<void(const Violation&)> handler) {
    violationHandler_ = std::move(handler);
  }
  const std::vector<Violation>& Violations() const { return violations_; }
  void ClearViolations() { violations_.clear(); }

  // ---- Virtual clock, in PM-timer ticks. ----
  uint64_t Now() const { return now_; }
  uint64_t NowMicroseconds() const { return now_ * 1000000 / kTicksPerSecond; }
  void Advance(uint64_t ticks) { now_ += ticks; }
  void AdvanceMicroseconds(uint64_t us) { now_ += (us * kTicksPerSecond + 999999) / 1000000; }
  static uint64_t MicrosecondsToTicks(uint64_t us) { return us * kTicksPerSecond / 1000000; }
  // The ticks the PM timer has counted: the clock, up to where a timer that stops stopped.
  uint64_t TimerTicks() const { return now_ < timerStop_ ? now_ : timerStop_; }

  // ---- For the models. ----
  void EndPhase(PhaseEnd end, unsigned sleepType = 0);
  void RecordApmCommand(uint8_t command, bool signalled);
  PciFunction* Lpc() const { return lpc_; }

 private:
  struct Window {
    RegisterBlock* block;
    uint64_t base, size;
  };

  void Build();
  void ApplyPowerState(const PowerState& p);
  void ApplyEarlyFirmwareState();
  void ResetModels(ResetScope scope);

  PciFunction* Function(unsigned bus, unsigned device, unsigned function) const;
  bool Visible(unsigned device, unsigned function) const;
  std::optional<Window> DecodeIo(uint16_t port) const;
  std::optional<Window> DecodeMem(uint64_t address) const;
  bool InConfigWindow(uint64_t address, unsigned width, uint32_t* cfg) const;

  uint32_t ConfigAccess(bool write, uint32_t cfg, unsigned width, uint32_t value, CfgPath path);
  enum class Answer : uint8_t { Device, NoDevice, Unclaimed };
  Answer FixedIoRead(uint16_t port, unsigned width, bool peek, uint32_t* value);
  Answer FixedIoWrite(uint16_t port, unsigned width, uint32_t value);
  void Record(AccessKind kind, unsigned width, uint64_t address, uint64_t value, CfgPath path,
              Answer answer, uint64_t time, bool counter = false);
  void Violate(AccessKind kind, unsigned width, uint64_t address, uint64_t value,
               const std::string& message);

  // The LPC bridge's ACPI decode, and the timer's place in the ACPI block (for the inline read).
  static constexpr uint32_t kLpcPmBase = 0x40;
  static constexpr uint32_t kLpcPmBaseMask = 0xFF80;
  static constexpr uint32_t kLpcAcpiControl = 0x44;
  static constexpr uint8_t kLpcAcpiEnable = 0x80;
  static constexpr uint32_t kPmTimerOffset = 0x08;

  MachineDescription machine_;
  // Where each (leaf, sub-leaf) of machine_.cpuid stands: firmware asks CPUID in loops, and a
  // description may list thousands of leaves.
  std::map<std::pair<uint32_t, uint32_t>, size_t> cpuidAt_;
  const RegisterFile* lpcRegs_ = nullptr;  // the LPC bridge's configuration registers

  // models (owned)
  std::vector<std::unique_ptr<PciFunction>> functions_;
  PciFunction* bus0_[32][8] = {};
  PciFunction* lpc_ = nullptr;
  PciFunction* hostBridge_ = nullptr;
  PciFunction* xhci_ = nullptr;
  PciFunction* heci_[2] = {};
  PciePort* peg_[3] = {};
  PciePort* rootPorts_[8] = {};
  std::unique_ptr<AcpiBlock> acpi_;
  std::unique_ptr<GpioBlock> gpio_;
  std::unique_ptr<RcbaBlock> rcba_;
  std::unique_ptr<XhciBlock> xhciMmio_;
  std::unique_ptr<TableBlock> heciMmio_[2];
  std::unique_ptr<Rtc> rtc_;
  std::unique_ptr<Pit> pit_;
  std::map<uint64_t, std::unique_ptr<RamBlock>> ram_;

  // small fixed-port state
  uint32_t cf8_ = 0;
  uint8_t cf9_ = 0;
  uint8_t port61_ = 0;
  uint8_t apmStatus_ = 0;  // 0xB3 scratch
  uint8_t apmCommand_ = 0;
  std::vector<uint8_t> postCodes_;
  std::vector<SoftwareSmi> smis_;

  // phases
  PhaseEnd pendingEnd_ = PhaseEnd::None;
  unsigned pendingSleepType_ = 0;
  PhaseEnd lastEnd_ = PhaseEnd::None;

  Trace trace_;
  std::optional<TraceFilter> breakFilter_;
  bool strict_ = false;
  std::function<void(const Violation&)> violationHandler_;
  std::vector<Violation> violations_;

  uint64_t now_ = 0;
  uint64_t timerStop_ = ~uint64_t(0);  // clock.pmTimerStopsAt, in ticks
};

// Called when an access matches the board's break filter, right after it is recorded: a
// debugger breaks here ("break host::board::BreakOnAccess"), and the frame above is the access
// path with the board. traceSoFar is the board's whole trace up to this access, one record a
// line as FormatRecord writes it ("printf \"%s\", traceSoFar" in GDB).
[[gnu::noinline]] void BreakOnAccess(const TraceRecord& access, const char* traceSoFar);

}  // namespace host::board
