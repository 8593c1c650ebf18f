/*
 * Models a PC chipset board in which every I/O, memory, configuration, MSR, CPUID and TSC access
 * is turned into an answer from a device model. The constructor builds the bus-0 PCI functions and
 * the fixed register blocks from a MachineDescription. IoRead, MemRead and their writes route each
 * access through the 0xCF8/0xCFC port pair, the memory-mapped configuration window,
 * DecodeIo/DecodeMem windows or the fixed ports. Each access is appended to the trace through
 * Record, and unclaimed or malformed ones also become violations. A reset write only raises
 * pendingEnd_; the harness then calls Restart, Reset or Wake, which reset models by scope and
 * re-apply the early firmware state, while Persistent/Restore carry CMOS and power registers
 * between runs.
 */
#include "Board.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Files.h"
#include "Models.h"

namespace host::board {

namespace {

constexpr uint16_t kCfgAddressPort = 0xCF8;    // PCI configuration address (32-bit only)
constexpr uint16_t kCfgDataPort = 0xCFC;       // PCI configuration data, 0xCFC-0xCFF
constexpr uint32_t kCfgEnable = 0x80000000;    // configuration cycle enable bit of 0xCF8
constexpr uint16_t kResetControlPort = 0xCF9;  // 1 system reset, 2 reset CPU, 3 full reset
// Bit masks of the value written to 0xCF9, matching the bit numbers listed on the line above.
constexpr uint8_t kSysReset = 0x02;
constexpr uint8_t kResetCpu = 0x04;
constexpr uint8_t kFullReset = 0x08;
constexpr uint16_t kNmiStatusPort = 0x61;  // NMI status and control
constexpr uint16_t kPostPort = 0x80;
constexpr uint16_t kApmControlPort = 0xB2;
constexpr uint16_t kApmStatusPort = 0xB3;
constexpr uint16_t kDelayPort = 0xED;
constexpr uint16_t kEcDataPort = 0x62;
constexpr uint16_t kEcCommandPort = 0x66;
constexpr uint32_t kRefreshToggleTicks = 54;  // port 0x61 bit 4 toggles every ~15 us

// Mask of the low width bytes, used as the all-ones answer of an absent device: width 1 gives
// 0xFF, 2 gives 0xFFFF, 4 gives 0xFFFFFFFF. Width 8 takes the first branch because shifting a
// 64-bit value by 64 is undefined.
uint64_t AllOnes(unsigned width) {
  return width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
}
// Time-stamp counter at a virtual time, without overflow for any clock the board accepts.
uint64_t TscAt(uint64_t ticks, uint64_t hz) {
  // Splits ticks into whole seconds and a remainder so that ticks*hz is never formed. The
  // remainder product stays below kTicksPerSecond*hz. With T ticks per second, 2.5T ticks gives
  // 2*hz + (T/2)*hz/T, which is 2.5*hz.
  return ticks / Board::kTicksPerSecond * hz +
         ticks % Board::kTicksPerSecond * hz / Board::kTicksPerSecond;
}

// I/O accesses pass false and so reject 8-byte widths; memory accesses pass true.
bool ValidWidth(unsigned w, bool allow8) {
  return w == 1 || w == 2 || w == 4 || (allow8 && w == 8);
}

}  // namespace

std::string ToString(PhaseEnd e) {
  switch (e) {
    case PhaseEnd::None:
      return "none";
    case PhaseEnd::WarmReset:
      return "warm-reset";
    case PhaseEnd::ColdReset:
      return "cold-reset";
    case PhaseEnd::GlobalReset:
      return "global-reset";
    case PhaseEnd::Sleep:
      return "sleep";
    case PhaseEnd::PowerOff:
      return "power-off";
    case PhaseEnd::DeadLoop:
      return "dead-loop";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

// Delegates to the main constructor with the machine DefaultMachine describes.
Board::Board() : Board(DefaultMachine()) {}

Board::Board(const MachineDescription& machine) : machine_(machine) {
  // ~0 marks a timer that never stops; timerStop_ keeps its default then.
  if (machine_.pmTimerStopsAt != ~uint64_t(0))
    timerStop_ = MicrosecondsToTicks(machine_.pmTimerStopsAt);
  // Maps each (leaf, subLeaf) to its index in machine_.cpuid. emplace keeps the first entry, so a
  // later duplicate pair is ignored by Cpuid.
  for (size_t i = 0; i < machine_.cpuid.size(); ++i)
    cpuidAt_.emplace(std::make_pair(machine_.cpuid[i].leaf, machine_.cpuid[i].subLeaf), i);
  // Order matters: ApplyPowerState uses acpi_, lpc_ and rtc_, which Build creates, and the early
  // firmware state goes last so that any reset done by ApplyPowerState cannot undo it.
  Build();
  ApplyPowerState(machine_.power);
  ApplyEarlyFirmwareState();
}

Board::~Board() = default;

// Returns null when parsing fails; the parser fills error.
std::unique_ptr<Board> Board::FromJson(const std::string& json, std::string* error) {
  std::optional<MachineDescription> m = ParseMachine(json, error);
  if (!m) return nullptr;
  return std::make_unique<Board>(*m);
}

std::unique_ptr<Board> Board::FromFile(const std::string& path, std::string* error) {
  std::optional<MachineDescription> m = LoadMachineFile(path, error);
  if (!m) return nullptr;
  return std::make_unique<Board>(*m);
}

void Board::Build() {
  // The inline PM-timer read (Board.h) decodes as DecodeIo and reads as the ACPI block does.
  static_assert(kLpcPmBase == lpc::kPmBase && kLpcAcpiControl == lpc::kAcpiControl &&
                kLpcAcpiEnable == lpc::kAcpiEnable && kPmTimerOffset == AcpiBlock::kTimer);
  // Stores the raw pointer in the bus-0 grid used by Function, and moves ownership into
  // functions_, which ResetModels walks. The raw pointer is returned so callers can keep typed
  // shortcuts such as hostBridge_ and lpc_.
  auto add = [this](unsigned dev, unsigned fn, std::unique_ptr<PciFunction> f) {
    bus0_[dev][fn] = f.get();
    PciFunction* raw = f.get();
    functions_.push_back(std::move(f));
    return raw;
  };
  hostBridge_ = add(0, 0, MakeHostBridge(*this, machine_));
  // Graphics port functions 0 to 2 of device 1 exist only where the machine enables them; a
  // missing one leaves peg_[fn] unset, so cards for that slot are not plugged.
  for (unsigned fn = 0; fn < 3; ++fn) {
    if (!machine_.pegFunctions[fn]) continue;
    auto port = MakeGraphicsPort(*this, machine_, fn);
    peg_[fn] = port.get();
    add(1, fn, std::move(port));
  }
  if (machine_.integratedGraphics) add(2, 0, MakeIntegratedGraphics(*this, machine_));
  if (machine_.xhciPresent) xhci_ = add(20, 0, MakeXhci(*this, machine_));
  heci_[0] = add(22, 0, MakeHeci(*this, machine_, 0));
  heci_[1] = add(22, 1, MakeHeci(*this, machine_, 1));
  if (!machine_.IsLowPower()) add(26, 0, MakeEhci(*this, machine_, 26));
  add(29, 0, MakeEhci(*this, machine_, 29));
  // Low-power machines get six root ports at device 28 and no EHCI at device 26; others get eight.
  unsigned ports = machine_.IsLowPower() ? 6 : 8;
  for (unsigned i = 0; i < ports; ++i) {
    auto port = MakeRootPort(*this, machine_, i);
    rootPorts_[i] = port.get();
    add(28, i, std::move(port));
  }
  lpc_ = add(31, 0, MakeLpc(*this, machine_));
  lpcRegs_ = &lpc_->Regs();
  add(31, 2, MakeSata(*this, machine_));
  add(31, 3, MakeSmbus(*this, machine_));

  acpi_ = std::make_unique<AcpiBlock>(*this, machine_.IsLowPower());
  gpio_ = std::make_unique<GpioBlock>(machine_);
  rcba_ = std::make_unique<RcbaBlock>(machine_);
  xhciMmio_ = std::make_unique<XhciBlock>(machine_);
  for (auto& h : heciMmio_)
    h = std::make_unique<TableBlock>("heci", 0x10, std::vector<RegisterSpec>{}, true);
  rtc_ = std::make_unique<Rtc>(*this, machine_);
  pit_ = std::make_unique<Pit>();
  // RAM and cards come last: PlugCard looks up peg_ and rootPorts_, which must already exist.
  for (const MachineDescription::RamRegion& r : machine_.ram) AddRam(r.base, r.size);
  for (const CardDescription& c : machine_.cards) PlugCard(c);
}

// Applies the power history the machine description starts with. Each flag writes only its own
// register bits.
void Board::ApplyPowerState(const PowerState& p) {
  if (p.rtcPowerLost) {
    // Called before SetStuck because PullRtcBattery runs the RTC-scope reset, which must come
    // first.
    PullRtcBattery();  // CMOS and RTC lost, RTC power status set
    // A stuck update-in-progress bit is a fault of this machine's clock, not RTC-well
    // contents: it stays with the battery gone.
    rtc_->SetStuck(machine_.rtcStuck);
  }
  RegisterFile& pm = acpi_->Regs();
  // Sleep type goes into bits 12:10 of PM1 control with the other bits kept: sleepType 5 ORs in
  // 0x1400.
  if (p.sleepType)
    pm.Set(AcpiBlock::kPm1Control, 4,
           (pm.Read(AcpiBlock::kPm1Control, 4) & ~AcpiBlock::kSleepTypeMask) |
               ((p.sleepType & 7) << 10));
  if (p.wakeStatus) pm.SetBits(AcpiBlock::kPm1Status, 2, AcpiBlock::kWakeStatus);
  if (p.powerFailure) lpc_->Regs().SetBits(lpc::kGenPmCon3, 2, lpc::kPowerFailure);
}

// Re-applied after every reset, wake and restore, so each phase starts with the same decode a
// fresh board has.
void Board::ApplyEarlyFirmwareState() {
  // What the firmware before PEI leaves behind: the ACPI I/O range at 0x1800 decoded (the
  // first stall runs on the PM timer before PEI programs anything), RCBA at 0xFED1C000
  // enabled (the policy reads the SPI flash registers before PEI programs RCBA), and the
  // memory-mapped configuration window open at 0xF8000000 with 64 MiB (buses 0-63): a larger
  // window would reach over RCBA, the ME and xHCI BARs and the flash below 4 GiB.
  lpc_->Regs().Set(lpc::kPmBase, 4, 0x00001801);
  lpc_->Regs().SetBits(lpc::kAcpiControl, 1, lpc::kAcpiEnable);
  // Bit 0 is the enable that DecodeMem tests before mapping the 0x4000-byte RCBA window.
  lpc_->Regs().Set(lpc::kRcba, 4, 0xFED1C001);
  // Bit 0 enables the window and bits 2:1 equal 2, which InConfigWindow maps to kLength[2], the 64
  // MiB length. The upper dword is cleared so the 64-bit base stays below 4 GiB.
  hostBridge_->Regs().Set(hostbridge::kPciExpressBar, 4, 0xF8000005);
  hostBridge_->Regs().Set(hostbridge::kPciExpressBar + 4, 4, 0);
}

// Each model resets what belongs to the given scope. The board's own port latches are cleared at
// every scope, while the trace, violations and POST codes are kept.
void Board::ResetModels(ResetScope scope) {
  for (auto& f : functions_) f->Reset(scope);
  acpi_->Reset(scope);
  gpio_->Reset(scope);
  rcba_->Reset(scope);
  xhciMmio_->Reset(scope);
  for (auto& h : heciMmio_) h->Reset(scope);
  rtc_->Reset(scope);
  pit_->Reset(scope);
  cf8_ = 0;
  cf9_ = 0;
  port61_ = 0;
  apmStatus_ = 0;
  apmCommand_ = 0;
}

// ---- Decode -------------------------------------------------------------------------------

bool Board::Visible(unsigned device, unsigned function) const {
  // Host-bridge device-enable bits hide functions: device 1 function f uses bit 3-f (function 0 is
  // bit 3, function 2 is bit 1), and device 2 function 0 uses bit 4. Every other function is
  // always visible.
  uint32_t deven = hostBridge_->Regs().Read(hostbridge::kDeviceEnable, 4);
  if (device == 1 && function <= 2) return deven & (1u << (3 - function));
  if (device == 2 && function == 0) return deven & 0x10;
  return true;
}

PciFunction* Board::Function(unsigned bus, unsigned device, unsigned function) const {
  // Out-of-range device or function numbers answer as absent rather than indexing past the grid.
  if (device > 31 || function > 7) return nullptr;
  if (bus == 0) {
    PciFunction* f = bus0_[device][function];
    return f && Visible(device, function) ? f : nullptr;
  }
  // Buses other than 0 are reached only through a visible bus-0 function whose Behind answers, so
  // hiding a port also hides everything behind it. The first match in device, then function order
  // wins.
  for (unsigned d = 0; d < 32; ++d)
    for (unsigned fn = 0; fn < 8; ++fn) {
      PciFunction* bridge = bus0_[d][fn];
      if (!bridge || !Visible(d, fn)) continue;
      if (PciFunction* f = bridge->Behind(bus, device, function)) return f;
    }
  return nullptr;
}

bool Board::InConfigWindow(uint64_t address, unsigned width, uint32_t* cfg) const {
  // The 64-bit BAR is rebuilt from its two dwords. Bit 0 enables it, and bits 2:1 index kLength,
  // where 3 selects 0, meaning no window.
  uint64_t bar = uint64_t(hostBridge_->Regs().Read(hostbridge::kPciExpressBar + 4, 4)) << 32 |
                 hostBridge_->Regs().Read(hostbridge::kPciExpressBar, 4);
  if (!(bar & 1)) return false;
  static constexpr uint64_t kLength[4] = {256ull << 20, 128ull << 20, 64ull << 20, 0};
  uint64_t length = kLength[(bar >> 1) & 3];
  if (!length) return false;
  // The base is aligned down to the window length. An access that starts inside but runs past the
  // end is rejected as a whole.
  uint64_t base = bar & ~(length - 1) & 0x7FFFFFFFFFull;
  if (address < base || address + width > base + length) return false;
  *cfg = static_cast<uint32_t>(address - base);
  return true;
}

// Each check claims the port only if nothing claimed it yet, so order is priority: ACPI, then
// GPIO, then the RTC at 0x70-0x77, then the PIT at 0x40-0x43. Only the first port is tested;
// callers check that offset plus width fits the window.
std::optional<Board::Window> Board::DecodeIo(uint16_t port) const {
  const RegisterFile& lpc = lpc_->Regs();
  std::optional<Window> w;
  auto check = [&](RegisterBlock* b, uint64_t base, uint64_t size) {
    if (!w && port >= base && port < base + size) w = Window{b, base, size};
  };
  if (lpc.Read(lpc::kAcpiControl, 1) & lpc::kAcpiEnable) {
    uint32_t base = lpc.Read(lpc::kPmBase, 4) & kLpcPmBaseMask;
    // A zero base means the range is not decoded even with the enable bit set.
    if (base) check(acpi_.get(), base, acpi_->Regs().Size());
  }
  if (lpc.Read(lpc::kGpioControl, 1) & lpc::kGpioEnable) {
    // Low-power machines align the GPIO base to 1 KiB, others to 128 bytes.
    uint32_t mask = machine_.IsLowPower() ? 0xFC00 : 0xFF80;
    uint32_t base = lpc.Read(lpc::kGpioBase, 4) & mask;
    if (base) check(gpio_.get(), base, gpio_->Regs().Size());
  }
  check(rtc_.get(), 0x70, 8);
  check(pit_.get(), 0x40, 4);
  return w;
}

// Chipset memory ranges (RCBA, device BARs, RAM). Should software open a configuration window
// that covers them, they keep priority and the buses behind those addresses stay unreachable.
std::optional<Board::Window> Board::DecodeMem(uint64_t address) const {
  std::optional<Window> w;
  auto check = [&](RegisterBlock* b, uint64_t base, uint64_t size) {
    // base 0 counts as unprogrammed, and address - base < size avoids overflow near the top of the
    // address space.
    if (!w && base && address >= base && address - base < size) w = Window{b, base, size};
  };
  uint32_t rcba = lpc_->Regs().Read(lpc::kRcba, 4);
  if (rcba & 1) check(rcba_.get(), rcba & 0xFFFFC000, 0x4000);
  auto bar64 = [](const PciFunction* f, uint64_t mask) {
    return (uint64_t(f->Regs().Read(kPciBar0 + 4, 4)) << 32 | f->Regs().Read(kPciBar0, 4)) & mask;
  };
  // Device BARs decode only while the memory-space bit (bit 1) of their command register is set.
  // The HECI BAR drops its low 4 bits for a 16-byte window, and the xHCI BAR drops its low 16 bits
  // for a 64 KiB one.
  for (unsigned i = 0; i < 2; ++i)
    if (heci_[i]->Regs().Read(kPciCommand, 2) & 2)
      check(heciMmio_[i].get(), bar64(heci_[i], ~uint64_t(0xF)), 0x10);
  if (xhci_ != nullptr && xhci_->Regs().Read(kPciCommand, 2) & 2)
    check(xhciMmio_.get(), bar64(xhci_, ~uint64_t(0xFFFF)), 0x10000);
  // RAM is checked last, so chipset ranges win wherever they overlap a RAM region.
  for (const auto& [base, block] : ram_) check(block.get(), base, block->Size());
  return w;
}

// ---- Trace and violations -------------------------------------------------------------------

void Board::Record(AccessKind kind, unsigned width, uint64_t address, uint64_t value, CfgPath path,
                   Answer answer, uint64_t time, bool counter) {
  // Zero-initialised so fields this access does not set stay zero in the trace.
  TraceRecord r{};
  r.kind = kind;
  r.width = static_cast<uint8_t>(width);
  r.path = path;
  r.claimed = answer != Answer::Unclaimed;
  r.noDevice = answer == Answer::NoDevice;
  r.address = address;
  r.value = value;
  r.time = time;
  trace_.Add(r, counter);
  // A matching break filter formats the whole trace so far and hands it to BreakOnAccess, where a
  // debugger breakpoint can stop.
  if (breakFilter_ && breakFilter_->Matches(r)) {
    const std::string text = trace_.Format();
    BreakOnAccess(r, text.c_str());
  }
  // An unclaimed access is both traced and reported as a violation; the record comes first, so the
  // trace already holds it when a strict handler runs. snprintf truncates the message to 95
  // characters.
  if (answer == Answer::Unclaimed) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "unclaimed %s of %u byte(s) at 0x%llX", ToString(kind).c_str(),
                  width, (unsigned long long)address);
    Violate(kind, width, address, value, msg);
  }
}

// The access and text are inputs to the asm with a memory clobber, so they stay available in the
// debugger at the breakpoint.
void BreakOnAccess(const TraceRecord& access, const char* traceSoFar) {
  // Nothing to do: the debugger's breakpoint is the point. The barrier keeps the call.
  asm volatile("" : : "r"(&access), "r"(traceSoFar) : "memory");
}

// Violations carry the current time and never count as claimed. The handler runs only in strict
// mode and receives the entry just stored.
void Board::Violate(AccessKind kind, unsigned width, uint64_t address, uint64_t value,
                    const std::string& message) {
  Violation v;
  v.access = TraceRecord{};
  v.access.kind = kind;
  v.access.width = static_cast<uint8_t>(width);
  v.access.address = address;
  v.access.value = value;
  v.access.time = now_;
  v.access.claimed = false;
  v.message = message;
  violations_.push_back(v);
  if (strict_ && violationHandler_) violationHandler_(violations_.back());
}

// ---- Configuration ----------------------------------------------------------------------------

uint32_t Board::ConfigAccess(bool write, uint32_t cfg, unsigned width, uint32_t value,
                             CfgPath path) {
  // The time is taken before the model runs, so the record keeps the time the access began.
  uint64_t time = now_;
  PciFunction* f = Function(CfgBus(cfg), CfgDevice(cfg), CfgFunction(cfg));
  AccessKind kind = write ? AccessKind::CfgWrite : AccessKind::CfgRead;
  if (!f) {
    // Master abort: the bus answers for the absent function, reads return all ones.
    uint32_t v = write ? value : static_cast<uint32_t>(AllOnes(width));
    Record(kind, width, cfg, v, path, Answer::NoDevice, time);
    return v;
  }
  if (write) {
    f->ConfigWrite(CfgOffset(cfg), width, value);
    Record(kind, width, cfg, value, path, Answer::Device, time);
    return value;
  }
  uint32_t v = f->ConfigRead(CfgOffset(cfg), width);
  Record(kind, width, cfg, v, path, Answer::Device, time);
  return v;
}

// Same lookup as ConfigAccess but through ConfigPeek, with no trace record.
uint32_t Board::PeekConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                           unsigned width) const {
  PciFunction* f = Function(bus, device, function);
  if (!f) return static_cast<uint32_t>(AllOnes(width));
  return f->ConfigPeek(offset, width);
}

bool Board::FunctionAnswers(unsigned bus, unsigned device, unsigned function) const {
  return Function(bus, device, function) != nullptr;
}

void Board::SetConfig(unsigned bus, unsigned device, unsigned function, unsigned offset,
                      unsigned width, uint32_t value) {
  // On bus 0 the grid is read directly, ignoring Visible, so set-up can program a function that
  // device-enable hides. Device and function are masked, so device 33 lands on device 1. Other
  // buses follow Function's visibility rules.
  PciFunction* f = bus == 0 ? bus0_[device & 31][function & 7] : Function(bus, device, function);
  if (f) f->Regs().Set(offset, width, value);
}

// ---- I/O ------------------------------------------------------------------------------------

Board::Answer Board::FixedIoRead(uint16_t port, unsigned width, bool peek, uint32_t* value) {
  // Only a 32-bit read of 0xCF8 returns the latch; any other width at 0xCF8 falls to the byte
  // switch and is unclaimed.
  if (port >= kCfgAddressPort && port < kCfgAddressPort + 4 && width == 4 &&
      port == kCfgAddressPort) {
    *value = cf8_;
    return Answer::Device;
  }
  if (width != 1) return Answer::Unclaimed;
  switch (port) {
    case kResetControlPort:
      *value = cf9_;
      return Answer::Device;
    case kNmiStatusPort:
      *value = port61_ | (((now_ / kRefreshToggleTicks) & 1) << 4);
      return Answer::Device;
    case kPostPort:
      *value = postCodes_.empty() ? 0xFF : postCodes_.back();
      return Answer::Device;
    case kApmControlPort:
      *value = apmCommand_;
      return Answer::Device;
    case kApmStatusPort:
      *value = apmStatus_;
      return Answer::Device;
    case kDelayPort:
      *value = 0xFF;
      return Answer::NoDevice;  // an LPC cycle nobody takes
    case kEcDataPort:
    case kEcCommandPort:
      // The EC ports decode only when the LPC microcontroller decode is enabled. With decode on
      // but no EC the read is a NoDevice 0xFF, and with one the status reads as empty buffers.
      if (!(lpc_->Regs().Read(lpc::kLpcEnables, 2) & lpc::kMicrocontrollerDecode))
        return Answer::Unclaimed;
      if (!machine_.embeddedController) {
        *value = 0xFF;
        return Answer::NoDevice;
      }
      *value = 0x00;  // EC status: input and output buffers empty
      return Answer::Device;
  }
  (void)peek;
  return Answer::Unclaimed;
}

Board::Answer Board::FixedIoWrite(uint16_t port, unsigned width, uint32_t value) {
  if (port == kCfgAddressPort && width == 4) {
    // Keeps bit 31 and bits 23:2, so writing 0xFFFFFFFF reads back 0x80FFFFFC.
    cf8_ = value & 0x80FFFFFC;
    return Answer::Device;
  }
  if (width != 1) return Answer::Unclaimed;
  uint8_t v = static_cast<uint8_t>(value);
  switch (port) {
    case kResetControlPort: {
      cf9_ = v & (kSysReset | kFullReset);  // reset CPU is self-clearing
      // Only a write with the reset-CPU bit ends the phase. 0x04 is a warm reset, 0x06 a cold one,
      // and 0x0E or any reset while the PmInit global-reset bit is set is global. For 0x06 the
      // port then reads back 0x02.
      if (v & kResetCpu) {
        bool global =
            (v & kFullReset) || (lpc_->Regs().Read(lpc::kPmInit, 4) & lpc::kCf9GlobalReset);
        // Only records the end; the backend hands it to the phase-end handler after this write
        // returns.
        EndPhase(global            ? PhaseEnd::GlobalReset
                 : (v & kSysReset) ? PhaseEnd::ColdReset
                                   : PhaseEnd::WarmReset);
      }
      return Answer::Device;
    }
    case kNmiStatusPort:
      // Only the low four bits are writable; bit 4 always comes from the clock.
      port61_ = v & 0x0F;
      return Answer::Device;
    case kPostPort:
      // Every POST code is kept in order; a read sees only the last one.
      postCodes_.push_back(v);
      return Answer::Device;
    case kApmControlPort:
      apmCommand_ = v;
      // The command is latched for reads and forwarded to the ACPI block, which reacts to it.
      acpi_->ApmCommand(v);
      return Answer::Device;
    case kApmStatusPort:
      apmStatus_ = v;
      return Answer::Device;
    case kDelayPort:
      return Answer::NoDevice;
    case kEcDataPort:
    case kEcCommandPort:
      if (!(lpc_->Regs().Read(lpc::kLpcEnables, 2) & lpc::kMicrocontrollerDecode))
        return Answer::Unclaimed;
      return machine_.embeddedController ? Answer::Device : Answer::NoDevice;
  }
  return Answer::Unclaimed;
}

uint32_t Board::IoRead(uint16_t port, unsigned width) {
  uint64_t time = now_;
  // A bad width is a violation with no trace record, and the read returns 32 bits of ones.
  if (!ValidWidth(width, false)) {
    Violate(AccessKind::IoRead, width, port, 0, "I/O read of a bad width");
    return 0xFFFFFFFF;
  }
  if (port >= kCfgDataPort && port < kCfgDataPort + 4) {
    // k is the byte lane within 0xCFC-0xCFF. A 2-byte read at 0xCFE (k=2) passes, one at 0xCFD
    // (k=1) is unclaimed, as is any data access while bit 31 of 0xCF8 is clear.
    unsigned k = port - kCfgDataPort;
    if (k % width || !(cf8_ & kCfgEnable)) {
      Record(AccessKind::IoRead, width, port, AllOnes(width), CfgPath::None, Answer::Unclaimed,
             time);
      return static_cast<uint32_t>(AllOnes(width));
    }
    // Bus from bits 23:16, device from 15:11, function from 10:8, dword register from 7:2 plus the
    // lane: cf8_ 0x8000F840 read at 0xCFC reaches bus 0, device 31, function 0, offset 0x40.
    uint32_t cfg =
        CfgAddress((cf8_ >> 16) & 0xFF, (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, (cf8_ & 0xFC) + k);
    return ConfigAccess(false, cfg, width, 0, CfgPath::Ports);
  }
  if (std::optional<Window> w = DecodeIo(port)) {
    uint32_t offset = port - static_cast<uint32_t>(w->base);
    // An access that begins inside a window but runs past its end is unclaimed, such as a 4-byte
    // read of the window's last byte.
    if (offset + width > w->size) {
      Record(AccessKind::IoRead, width, port, AllOnes(width), CfgPath::None, Answer::Unclaimed,
             time);
      return static_cast<uint32_t>(AllOnes(width));
    }
    uint32_t v = w->block->Read(offset, width);
    Record(AccessKind::IoRead, width, port, v, CfgPath::None, Answer::Device, time,
           w->block->IsCounter(offset));
    return v;
  }
  uint32_t v = static_cast<uint32_t>(AllOnes(width));
  Answer a = FixedIoRead(port, width, false, &v);
  // Resets v, so an unclaimed answer always reads all ones whatever FixedIoRead left in it.
  if (a == Answer::Unclaimed) v = static_cast<uint32_t>(AllOnes(width));
  Record(AccessKind::IoRead, width, port, v, CfgPath::None, a, time);
  return v;
}

void Board::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  uint64_t time = now_;
  if (!ValidWidth(width, false)) {
    Violate(AccessKind::IoWrite, width, port, value, "I/O write of a bad width");
    return;
  }
  // Masking first means the trace and the models see only the bytes written: a 1-byte write of
  // 0x1234 records 0x34.
  value &= static_cast<uint32_t>(AllOnes(width));
  if (port >= kCfgDataPort && port < kCfgDataPort + 4) {
    unsigned k = port - kCfgDataPort;
    if (k % width || !(cf8_ & kCfgEnable)) {
      Record(AccessKind::IoWrite, width, port, value, CfgPath::None, Answer::Unclaimed, time);
      return;
    }
    uint32_t cfg =
        CfgAddress((cf8_ >> 16) & 0xFF, (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, (cf8_ & 0xFC) + k);
    ConfigAccess(true, cfg, width, value, CfgPath::Ports);
    return;
  }
  if (std::optional<Window> w = DecodeIo(port)) {
    uint32_t offset = port - static_cast<uint32_t>(w->base);
    if (offset + width > w->size) {
      Record(AccessKind::IoWrite, width, port, value, CfgPath::None, Answer::Unclaimed, time);
      return;
    }
    w->block->Write(offset, width, value);
    Record(AccessKind::IoWrite, width, port, value, CfgPath::None, Answer::Device, time);
    return;
  }
  // A write that resets the board only raises the board's phase-end flag; the backend acts on
  // it once the write has returned, so the record can follow the write.
  Answer a = FixedIoWrite(port, width, value);
  Record(AccessKind::IoWrite, width, port, value, CfgPath::None, a, time);
}

// Follows IoRead's decode with Peek calls and no trace record or violation.
uint32_t Board::PeekIo(uint16_t port, unsigned width) const {
  if (port >= kCfgDataPort && port < kCfgDataPort + 4) {
    unsigned k = port - kCfgDataPort;
    if (k % width || !(cf8_ & kCfgEnable)) return static_cast<uint32_t>(AllOnes(width));
    return PeekConfig((cf8_ >> 16) & 0xFF, (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, (cf8_ & 0xFC) + k,
                      width);
  }
  if (std::optional<Window> w = DecodeIo(port)) {
    uint32_t offset = port - static_cast<uint32_t>(w->base);
    if (offset + width > w->size) return static_cast<uint32_t>(AllOnes(width));
    return w->block->Peek(offset, width);
  }
  uint32_t v = static_cast<uint32_t>(AllOnes(width));
  // FixedIoRead only reads board latches and writes *value, so calling it through const_cast
  // changes nothing; an unclaimed port keeps the all-ones default.
  const_cast<Board*>(this)->FixedIoRead(port, width, true, &v);
  return v;
}

// ---- Memory ---------------------------------------------------------------------------------

uint64_t Board::MemRead(uint64_t address, unsigned width) {
  uint64_t time = now_;
  if (!ValidWidth(width, true)) {
    Violate(AccessKind::MemRead, width, address, 0, "memory read of a bad width");
    return ~uint64_t(0);
  }
  // Chipset ranges win over the configuration window, as the DecodeMem comment says, so the window
  // is tried only when DecodeMem finds nothing.
  std::optional<Window> w = DecodeMem(address);
  uint32_t cfg;
  if (!w && InConfigWindow(address, width, &cfg)) {
    // Misaligned window accesses are violations with no record, as a 4-byte read at an address
    // ending in 2 would be.
    if (address % width) {
      Violate(AccessKind::MemRead, width, address, 0, "misaligned configuration access");
      return AllOnes(width);
    }
    // A 64-bit window read becomes two recorded 4-byte configuration reads, low dword first, at
    // cfg and cfg+4.
    if (width == 8)
      return ConfigAccess(false, cfg, 4, 0, CfgPath::Window) |
             uint64_t(ConfigAccess(false, cfg + 4, 4, 0, CfgPath::Window)) << 32;
    return ConfigAccess(false, cfg, width, 0, CfgPath::Window);
  }
  // Unmapped addresses and accesses running past a block's end are traced as unclaimed and read as
  // all ones.
  if (!w || address + width > w->base + w->size) {
    Record(AccessKind::MemRead, width, address, AllOnes(width), CfgPath::None, Answer::Unclaimed,
           time);
    return AllOnes(width);
  }
  uint32_t offset = static_cast<uint32_t>(address - w->base);
  uint64_t v;
  // Blocks read at most 4 bytes, so an 8-byte read takes the dword at offset and then offset+4.
  // The counter flag follows the low dword's offset.
  if (width == 8)
    v = w->block->Read(offset, 4) | uint64_t(w->block->Read(offset + 4, 4)) << 32;
  else
    v = w->block->Read(offset, width);
  Record(AccessKind::MemRead, width, address, v, CfgPath::None, Answer::Device, time,
         w->block->IsCounter(offset));
  return v;
}

void Board::MemWrite(uint64_t address, unsigned width, uint64_t value) {
  uint64_t time = now_;
  if (!ValidWidth(width, true)) {
    Violate(AccessKind::MemWrite, width, address, value, "memory write of a bad width");
    return;
  }
  // Masks the value to the width before routing, as IoWrite does.
  value &= AllOnes(width);
  std::optional<Window> w = DecodeMem(address);
  uint32_t cfg;
  if (!w && InConfigWindow(address, width, &cfg)) {
    if (address % width) {
      Violate(AccessKind::MemWrite, width, address, value, "misaligned configuration access");
      return;
    }
    // Split like the 64-bit read: the low dword is written first, then the high one at cfg+4.
    if (width == 8) {
      ConfigAccess(true, cfg, 4, static_cast<uint32_t>(value), CfgPath::Window);
      ConfigAccess(true, cfg + 4, 4, static_cast<uint32_t>(value >> 32), CfgPath::Window);
    } else {
      ConfigAccess(true, cfg, width, static_cast<uint32_t>(value), CfgPath::Window);
    }
    return;
  }
  if (!w || address + width > w->base + w->size) {
    Record(AccessKind::MemWrite, width, address, value, CfgPath::None, Answer::Unclaimed, time);
    return;
  }
  uint32_t offset = static_cast<uint32_t>(address - w->base);
  if (width == 8) {
    w->block->Write(offset, 4, static_cast<uint32_t>(value));
    w->block->Write(offset + 4, 4, static_cast<uint32_t>(value >> 32));
  } else {
    w->block->Write(offset, width, static_cast<uint32_t>(value));
  }
  Record(AccessKind::MemWrite, width, address, value, CfgPath::None, Answer::Device, time);
}

// Follows MemRead's routing through Peek and PeekConfig, with no records, violations or alignment
// check.
uint64_t Board::PeekMem(uint64_t address, unsigned width) const {
  std::optional<Window> w = DecodeMem(address);
  uint32_t cfg;
  if (!w && InConfigWindow(address, width, &cfg)) {
    if (width == 8)
      return PeekConfig(CfgBus(cfg), CfgDevice(cfg), CfgFunction(cfg), CfgOffset(cfg), 4) |
             uint64_t(
                 PeekConfig(CfgBus(cfg), CfgDevice(cfg), CfgFunction(cfg), CfgOffset(cfg) + 4, 4))
                 << 32;
    return PeekConfig(CfgBus(cfg), CfgDevice(cfg), CfgFunction(cfg), CfgOffset(cfg), width);
  }
  if (!w || address + width > w->base + w->size) return AllOnes(width);
  uint32_t offset = static_cast<uint32_t>(address - w->base);
  if (width == 8) return w->block->Peek(offset, 4) | uint64_t(w->block->Peek(offset + 4, 4)) << 32;
  return w->block->Peek(offset, width);
}

// Registers a zero-sized-at-creation RamBlock of size bytes at base and returns its host bytes for
// direct loading. A second region at the same base replaces the first.
uint8_t* Board::AddRam(uint64_t base, uint64_t size) {
  auto block = std::make_unique<RamBlock>(size);
  uint8_t* data = block->Data();
  ram_[base] = std::move(block);
  return data;
}

// Succeeds only when the whole range lies inside one block; a range that crosses two adjacent
// regions returns null.
uint8_t* Board::Ram(uint64_t address, uint64_t size) {
  for (auto& [base, block] : ram_)
    if (address >= base && address + size <= base + block->Size())
      return block->Data() + (address - base);
  return nullptr;
}

// ---- Processor ------------------------------------------------------------------------------

uint64_t Board::ReadMsr(uint32_t index) {
  uint64_t time = now_;
  constexpr uint32_t kMsrTemperatureTarget = 0x1A2;  // bits 23..16: TjMax in degrees C
  constexpr uint32_t kMsrTsc = 0x10;
  uint64_t v;
  Answer a = Answer::Device;
  // TjMax comes from the machine's temperatureTarget unless msrs lists this index itself.
  if (index == kMsrTemperatureTarget && !machine_.msrs.count(index)) {
    v = uint64_t(machine_.temperatureTarget) << 16;
  } else if (index == kMsrTsc) {
    // The TSC MSR is always computed from virtual time; an msrs entry for it is never used.
    v = TscAt(now_, machine_.tscHz);
  } else if (auto it = machine_.msrs.find(index); it != machine_.msrs.end()) {
    v = it->second;
  } else {
    // Unknown MSRs read all ones and count as unclaimed, so Record also files a violation.
    v = ~uint64_t(0);
    a = Answer::Unclaimed;  // a real processor raises #GP
  }
  Record(AccessKind::MsrRead, 0, index, v, CfgPath::None, a, time);
  return v;
}

void Board::Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]) {
  uint64_t time = now_;
  // Leaves not in the machine read all zeros and are still recorded as claimed; only EAX goes into
  // the trace.
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (const auto at = cpuidAt_.find({leaf, subLeaf}); at != cpuidAt_.end())
    for (int i = 0; i < 4; ++i) regs[i] = machine_.cpuid[at->second].regs[i];
  Record(AccessKind::Cpuid, 0, leaf, regs[0], CfgPath::None, Answer::Device, time);
}

uint64_t Board::ReadTsc() {
  uint64_t time = now_;
  uint64_t v = TscAt(now_, machine_.tscHz);
  // Recorded as a counter read, like the PM timer.
  Record(AccessKind::TscRead, 0, 0, v, CfgPath::None, Answer::Device, time, true);
  return v;
}

// ---- Inspection and set-up ------------------------------------------------------------------

uint32_t Board::PmRegister(uint32_t offset, unsigned width) const {
  return acpi_->Peek(offset, width);
}
uint32_t Board::GpioRegister(uint32_t offset, unsigned width) const {
  return gpio_->Peek(offset, width);
}
std::vector<GpioPin> Board::GpioPins() const {
  return gpio_->Pins();
}
const std::vector<GpioPinsAfterWrite>& Board::GpioHistory() const {
  return gpio_->History();
}
void Board::ClearGpioHistory() {
  gpio_->ClearHistory();
}
const char* ToString(GpioPin pin) {
  switch (pin) {
    case GpioPin::Native:
      return "native";
    case GpioPin::Input:
      return "input";
    case GpioPin::DrivesLow:
      return "drives low";
    case GpioPin::DrivesHigh:
      return "drives high";
  }
  return "?";
}
uint32_t Board::RcbaRegister(uint32_t offset, unsigned width) const {
  return rcba_->Peek(offset, width);
}
uint32_t Board::XhciRegister(uint32_t offset, unsigned width) const {
  return xhciMmio_->Peek(offset, width);
}
void Board::SetPmRegister(uint32_t offset, unsigned width, uint32_t value) {
  acpi_->Regs().Set(offset, width, value);
}
void Board::SetGpioRegister(uint32_t offset, unsigned width, uint32_t value) {
  gpio_->Regs().Set(offset, width, value);
}
void Board::SetRcbaRegister(uint32_t offset, unsigned width, uint32_t value) {
  rcba_->Regs().Set(offset, width, value);
}
void Board::SetXhciRegister(uint32_t offset, unsigned width, uint32_t value) {
  xhciMmio_->Regs().Set(offset, width, value);
}
uint8_t Board::Cmos(uint8_t index) const {
  return rtc_->Cmos(index);
}
void Board::SetCmos(uint8_t index, uint8_t value) {
  rtc_->SetCmos(index, value);
}
bool Board::NmiDisabled() const {
  return rtc_->NmiDisabled();
}
bool Board::RtcUpdateInProgress() const {
  return rtc_->UpdateInProgress();
}
void Board::SetRtcStuck(bool stuck) {
  rtc_->SetStuck(stuck);
}
void Board::SetGpioInput(unsigned pin, bool level) {
  gpio_->SetInput(pin, level);
}

Board::PitCounter Board::Pit8254(unsigned counter) const {
  // The index wraps modulo 3, so counter 3 reads counter 0.
  const Pit::Counter& c = pit_->Get(counter % 3);
  return {c.control, c.count};
}

bool Board::LinkUp(Slot slot) const {
  // The slot selects a graphics port or a root port by function number; a port that was never
  // built reads as link down.
  PciePort* p = IsPegSlot(slot) ? peg_[SlotFunction(slot)] : rootPorts_[SlotFunction(slot)];
  return p && p->LinkUp();
}

// ---- Facts ----------------------------------------------------------------------------------

void Board::PlugCard(const CardDescription& card) {
  PciePort* p =
      IsPegSlot(card.slot) ? peg_[SlotFunction(card.slot)] : rootPorts_[SlotFunction(card.slot)];
  // A card for a port this machine lacks is silently dropped.
  if (p) p->Plug(card);
}

void Board::UnplugCard(Slot slot) {
  PciePort* p = IsPegSlot(slot) ? peg_[SlotFunction(slot)] : rootPorts_[SlotFunction(slot)];
  if (p) p->Unplug();
}

// Models entry into sleep: a core reset, the sleep type in PM1 control bits 12:10 and wake status
// set, as a resume from that state would find them.
void Board::SleptIn(unsigned sleepType) {
  ResetModels(ResetScope::Core);
  RegisterFile& pm = acpi_->Regs();
  pm.Set(
      AcpiBlock::kPm1Control, 4,
      (pm.Read(AcpiBlock::kPm1Control, 4) & ~AcpiBlock::kSleepTypeMask) | ((sleepType & 7) << 10));
  pm.SetBits(AcpiBlock::kPm1Status, 2, AcpiBlock::kWakeStatus);
  ApplyEarlyFirmwareState();
}

// A resume-scope reset plus the power-failure bit; the RTC well survives.
void Board::FailPower() {
  ResetModels(ResetScope::Resume);
  lpc_->Regs().SetBits(lpc::kGenPmCon3, 2, lpc::kPowerFailure);
  ApplyEarlyFirmwareState();
}

// The deepest reset, with both the power-failure and RTC power status bits set.
void Board::PullRtcBattery() {
  ResetModels(ResetScope::Rtc);
  lpc_->Regs().SetBits(lpc::kGenPmCon3, 2, lpc::kPowerFailure | lpc::kRtcPowerStatus);
  ApplyEarlyFirmwareState();
}

// ---- Phases ---------------------------------------------------------------------------------

void Board::EndPhase(PhaseEnd end, unsigned sleepType) {
  // pendingEnd_ is consumed by Restart, Reset or Wake; lastEnd_ outlives them and is saved by
  // Persistent.
  pendingEnd_ = end;
  pendingSleepType_ = sleepType;
  lastEnd_ = end;
}

void Board::RecordDeadLoop() {
  // An end already pending is kept: a reset write followed by HwDeadLoop stays a reset.
  if (pendingEnd_ == PhaseEnd::None) EndPhase(PhaseEnd::DeadLoop);
}

void Board::RecordApmCommand(uint8_t command, bool signalled) {
  smis_.push_back({command, now_, signalled});
}

// A warm reset only clears the 0xCF8 latch. Every other kind, including cold and global, runs a
// core-scope reset.
void Board::Reset(PhaseEnd kind) {
  if (kind == PhaseEnd::WarmReset) {
    cf8_ = 0;  // the processor restarts; the PCH keeps its registers
  } else {
    ResetModels(ResetScope::Core);
  }
  ApplyEarlyFirmwareState();
  pendingEnd_ = PhaseEnd::None;
}

// Sets wake status after the core reset, so the resumed firmware sees a wake.
void Board::Wake() {
  ResetModels(ResetScope::Core);
  acpi_->Regs().SetBits(AcpiBlock::kPm1Status, 2, AcpiBlock::kWakeStatus);
  ApplyEarlyFirmwareState();
  pendingEnd_ = PhaseEnd::None;
}

// Cold resets, dead loops and no pending end all fall to the default and restart cold.
void Board::Restart() {
  switch (pendingEnd_) {
    case PhaseEnd::WarmReset:
    case PhaseEnd::GlobalReset:
      Reset(pendingEnd_);
      break;
    case PhaseEnd::Sleep:
    case PhaseEnd::PowerOff:
      Wake();
      break;
    default:
      Reset(PhaseEnd::ColdReset);
  }
}

PersistentState Board::Persistent() const {
  PersistentState s;
  s.cmos = rtc_->Ram();
  s.rtcStuck = rtc_->Stuck();
  s.pm1Status = static_cast<uint16_t>(acpi_->Regs().Read(AcpiBlock::kPm1Status, 2));
  s.pm1Enable = static_cast<uint16_t>(acpi_->Regs().Read(AcpiBlock::kPm1Enable, 2));
  s.pm1Control = acpi_->Regs().Read(AcpiBlock::kPm1Control, 4);
  s.genPmCon2 = static_cast<uint8_t>(lpc_->Regs().Read(lpc::kGenPmCon2, 1));
  s.genPmCon3 = static_cast<uint16_t>(lpc_->Regs().Read(lpc::kGenPmCon3, 2));
  s.lastEnd = lastEnd_;
  // The sleep type is taken from PM1 control bits 12:10: a pm1Control of 0x1401 gives 5.
  s.lastSleepType = (s.pm1Control >> 10) & 7;
  return s;
}

void Board::Restore(const PersistentState& s) {
  // The RTC-scope reset runs first so the saved values below overwrite the reset defaults, not the
  // other way round.
  ResetModels(ResetScope::Rtc);
  rtc_->Ram() = s.cmos;
  rtc_->SetStuck(s.rtcStuck);
  acpi_->Regs().Set(AcpiBlock::kPm1Status, 2, s.pm1Status);
  acpi_->Regs().Set(AcpiBlock::kPm1Enable, 2, s.pm1Enable);
  acpi_->Regs().Set(AcpiBlock::kPm1Control, 4, s.pm1Control);
  lpc_->Regs().Set(lpc::kGenPmCon2, 1, s.genPmCon2);
  lpc_->Regs().Set(lpc::kGenPmCon3, 2, s.genPmCon3);
  lastEnd_ = s.lastEnd;
  // A run that ended in sleep or power-off resumes with wake status set, as Wake would leave it.
  if (s.lastEnd == PhaseEnd::Sleep || s.lastEnd == PhaseEnd::PowerOff)
    acpi_->Regs().SetBits(AcpiBlock::kPm1Status, 2, AcpiBlock::kWakeStatus);
  ApplyEarlyFirmwareState();
  pendingEnd_ = PhaseEnd::None;
}

bool Board::SavePersistent(const std::string& path, std::string* error) const {
  // Written atomically, so a failed save leaves any earlier file as it was.
  return files::WriteFileAtomically(path, Persistent().ToJson(), error);
}

bool Board::LoadPersistent(const std::string& path, std::string* error) {
  std::string text;
  // Any result other than a full read fails, including a file over kMaxStateBytes.
  if (files::ReadFileLimited(path, kMaxStateBytes, &text, error) != files::ReadResult::Read)
    return false;
  std::string why;
  std::optional<PersistentState> s = PersistentState::FromJson(text, &why);
  // Parse errors are prefixed with the path. The board changes only when parsing succeeds, since
  // Restore is the last step.
  if (!s) {
    if (error) *error = path + ": " + why;
    return false;
  }
  Restore(*s);
  return true;
}

}  // namespace host::board
