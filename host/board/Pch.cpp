// PCH: the PCI functions of Lynx Point and the register blocks they decode (ACPI, GPIO, RCBA
// with the SPI flash registers, xHCI memory-mapped registers).
#include <cstdio>

#include "Board.h"
#include "Models.h"

namespace host::board {

namespace {

uint16_t PchId(const MachineDescription& m, uint16_t h, uint16_t lp) {
  return m.IsLowPower() ? lp : h;
}

// The function built here does nothing beyond its table: configuration reads, writes and resets go
// straight to the register file that the combined header and extra entries describe.
std::unique_ptr<PciFunction> Make(Board& board, const char* name, const PciIds& ids,
                                  std::vector<RegisterSpec> extra) {
  std::vector<RegisterSpec> t = PciHeader(ids);
  t.insert(t.end(), extra.begin(), extra.end());  // later entries override header bytes
  return std::make_unique<PciFunction>(board, name, std::move(t));
}

}  // namespace

// ---- PCI functions --------------------------------------------------------------------------

std::unique_ptr<PciFunction> MakeLpc(Board& board, const MachineDescription& m) {
  PciIds ids;
  ids.deviceId = m.pchDeviceId;
  ids.revision = m.pchRevision;
  ids.classCode = 0x060100;
  ids.headerType = 0x80;
  ids.commandRw = 0x0147;
  // The writable GPIOBASE bits set the alignment of the block. Low-power keeps bits 15..10, a 1
  // KiB window that matches the 0x400-byte GpioBlock. LptH keeps bits 15..7, a 128-byte window
  // that matches the 0x80-byte block.
  uint32_t gpioBaseMask = m.IsLowPower() ? 0xFC00 : 0xFF80;
  // Each entry reads as offset, width, reset value, read-write mask, write-one-to-clear mask,
  // write-zero-to-clear mask, name and optional well. The general PM configuration 3 entry shows
  // this: 0x0202 clears bits 1 and 9 on a one, and 0x0004 clears bit 2 on a zero. Base registers
  // keep a fixed bit 0 of 1, which marks them as I/O.
  return Make(
      board, "LPC bridge", ids,
      {
          {lpc::kPmBase, 4, 0x00000001, 0x0000FF80, 0, 0, "PMBASE (ACPI I/O base)"},
          {lpc::kAcpiControl, 1, 0x00, 0x87, 0, 0, "ACPI control (7 decode enable)"},
          {lpc::kGpioBase, 4, 0x00000001, gpioBaseMask, 0, 0, "GPIOBASE"},
          {lpc::kGpioControl, 1, 0x00, 0x10, 0, 0, "GPIO control (4 decode enable)"},
          {0x60, 4, 0x80808080, 0x8F8F8F8F, 0, 0, "PIRQ A-D routing"},
          {0x64, 1, 0x10, 0xFF, 0, 0, "serial IRQ control"},
          {0x68, 4, 0x80808080, 0x8F8F8F8F, 0, 0, "PIRQ E-H routing"},
          {0x80, 2, 0x0000, 0x1373, 0, 0, "LPC I/O decode ranges"},
          // LPC I/O enables: 11 ports 0x62/0x66, 10 keyboard, 12/13 configuration ports ...
          {lpc::kLpcEnables, 2, 0x0000, 0x3F0F, 0, 0, "LPC I/O enables"},
          {0x84, 4, 0, 0x00FCFFFD, 0, 0, "generic decode range 1"},
          {0x88, 4, 0, 0x00FCFFFD, 0, 0, "generic decode range 2"},
          {0x8C, 4, 0, 0x00FCFFFD, 0, 0, "generic decode range 3"},
          {0x90, 4, 0, 0x00FCFFFD, 0, 0, "generic decode range 4"},
          {0xA0, 2, 0x0000, 0xFFFF, 0, 0, "general PM configuration 1"},
          // general PM configuration 2: 0 PWROK failure, 1 SYS_PWROK failure, 2 SLP_S4#
          // assertion-width violation, 3 CPU thermal trip, 4 system reset status (all
          // write-one-to-clear), 7 DRAM initialisation bit
          {lpc::kGenPmCon2, 1, 0x00, 0xE0, 0x1F, 0, "general PM configuration 2", Well::Resume},
          // general PM configuration 3: 0 after-G3 state, 1 power failure (W1C), 2 RTC power
          // status (cleared by writing zero), 9 reset status (W1C)
          {lpc::kGenPmCon3, 2, 0x0000, 0x0CF9, 0x0202, 0x0004, "general PM configuration 3",
           Well::Rtc},
          {0xA6, 1, 0x00, 0xFF, 0, 0, "general PM configuration lock"},
          // PM initialisation: 20 CF9 global reset, 31 CF9 lock
          {lpc::kPmInit, 4, 0x00000000, 0x80100000, 0, 0, "PM initialisation (0xAC)", Well::Resume},
          {0xDC, 1, 0x20, 0x3F, 0, 0, "BIOS control"},
          {lpc::kRcba, 4, 0x00000000, 0xFFFFC001, 0, 0, "RCBA (root complex base)"},
      });
}

std::unique_ptr<PciFunction> MakeSata(Board& board, const MachineDescription& m) {
  PciIds ids;
  // The class and programming interface come from the ids, but the extra 0x09 entry below
  // overrides that header byte. It resets to 0x8F and leaves only bits 0 and 2 writable.
  ids.deviceId = PchId(m, 0x8C00, 0x9C00);
  ids.revision = m.pchRevision;
  ids.classCode = 0x01018F;  // IDE controller, both channels programmable
  ids.commandRw = 0x0407;
  // The BAR masks give the window sizes. 0xFFF8 gives 8-byte command blocks, 0xFFFC gives 4-byte
  // control blocks, and 0xFFE0 gives a 32-byte bus-master block. Each resets with bit 0 set, as an
  // I/O BAR.
  return Make(board, "SATA", ids,
              {
                  // programming interface: bits 0 and 2 select native mode per channel
                  {0x09, 1, 0x8F, 0x05, 0, 0, "programming interface"},
                  {0x10, 4, 0x00000001, 0x0000FFF8, 0, 0, "primary command block BAR"},
                  {0x14, 4, 0x00000001, 0x0000FFFC, 0, 0, "primary control block BAR"},
                  {0x18, 4, 0x00000001, 0x0000FFF8, 0, 0, "secondary command block BAR"},
                  {0x1C, 4, 0x00000001, 0x0000FFFC, 0, 0, "secondary control block BAR"},
                  {0x20, 4, 0x00000001, 0x0000FFE0, 0, 0, "bus-master BAR"},
                  {0x40, 2, 0x0000, 0xFFFF, 0, 0, "primary IDE timing (15 decode enable)"},
                  {0x42, 2, 0x0000, 0xFFFF, 0, 0, "secondary IDE timing (15 decode enable)"},
                  {0x90, 1, 0x00, 0xFF, 0, 0, "address map"},
                  {0x92, 2, 0x0000, 0x003F, 0, 0, "port control and status (5..0 port enables)"},
              });
}

std::unique_ptr<PciFunction> MakeSmbus(Board& board, const MachineDescription& m) {
  PciIds ids;
  ids.deviceId = PchId(m, 0x8C22, 0x9C22);
  ids.revision = m.pchRevision;
  ids.classCode = 0x0C0500;
  ids.commandRw = 0x0403;
  // The memory BAR resets to 0x4 (type bits for a 64-bit BAR) and has mask 0xFFFFFF00, a 256-byte
  // window. The I/O base mask 0xFFE0 gives 32 bytes.
  return Make(board, "SMBus", ids,
              {
                  {0x10, 4, 0x00000004, 0xFFFFFF00, 0, 0, "SMBus memory BAR"},
                  {0x20, 4, 0x00000001, 0x0000FFE0, 0, 0, "SMBus I/O base"},
                  {0x40, 1, 0x00, 0x1F, 0, 0, "host configuration"},
              });
}

std::unique_ptr<PciFunction> MakeEhci(Board& board, const MachineDescription& m, unsigned device) {
  PciIds ids;
  // Device 26 takes 0x8C2D whatever the machine type. Any other device number gets the per-PCH id
  // and the name "EHCI 0:29.0".
  ids.deviceId = device == 26 ? 0x8C2D : PchId(m, 0x8C26, 0x9C26);
  ids.revision = m.pchRevision;
  ids.classCode = 0x0C0320;
  ids.commandRw = 0x0406;
  // In legacy support control, bits 31..29 are only write-one-to-clear. Bits 21..16 are in neither
  // mask, so writes never change them.
  return Make(
      board, device == 26 ? "EHCI 0:26.0" : "EHCI 0:29.0", ids,
      {
          {0x10, 4, 0x00000000, 0xFFFFFC00, 0, 0, "memory BAR"},
          // legacy support control/status: 31..29 SMI status (write one to clear), 15..13 and
          // 5..0 SMI enables, 21..16 read-only status
          {0x6C, 4, 0x00000000, 0x0000E03F, 0xE0000000, 0, "legacy support control and status"},
      });
}

std::unique_ptr<PciFunction> MakeXhci(Board& board, const MachineDescription& m) {
  PciIds ids;
  ids.deviceId = PchId(m, 0x8C31, 0x9C31);
  ids.revision = m.pchRevision;
  ids.classCode = 0x0C0330;
  ids.commandRw = 0x0406;
  // The SuperSpeed mask limits both the enables and the routing mask. Low-power gets 4 port bits
  // (0x0F), LptH gets 6 (0x3F).
  uint32_t ssPorts = m.IsLowPower() ? 0x0F : 0x3F;
  // The low BAR mask 0xFFFF0000 gives the 64 KiB window that XhciBlock fills (size 0x10000). Reset
  // 0x4 marks it 64-bit, and the high dword is fully writable.
  return Make(board, "xHCI", ids,
              {
                  {0x10, 4, 0x00000004, 0xFFFF0000, 0, 0, "memory BAR (low, 64 KiB)"},
                  {0x14, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "memory BAR (high)"},
                  {0xD0, 4, 0x00000000, 0x00007FFF, 0, 0, "USB 2.0 port routing"},
                  {0xD4, 4, 0x00000000, 0x00007FFF, 0, 0, "USB 2.0 port routing mask"},
                  {0xD8, 4, 0x00000000, ssPorts, 0, 0, "USB 3.0 SuperSpeed enables"},
                  {0xDC, 4, 0x00000000, ssPorts, 0, 0, "USB 3.0 port routing mask"},
              });
}

std::unique_ptr<PciFunction> MakeHeci(Board& board, const MachineDescription& m, unsigned fn) {
  PciIds ids;
  // Function 0 gets interface-1 ids, the multi-function header bit and its name. Any other fn gets
  // interface-2 ids, a single-function header and the name "ME interface 2".
  ids.deviceId = fn == 0 ? PchId(m, 0x8C3A, 0x9C3A) : PchId(m, 0x8C3B, 0x9C3B);
  ids.revision = m.pchRevision;
  ids.classCode = 0x078000;
  ids.headerType = fn == 0 ? 0x80 : 0x00;
  ids.commandRw = 0x0406;
  return Make(board, fn == 0 ? "ME interface 1" : "ME interface 2", ids,
              {
                  {0x10, 4, 0x00000004, 0xFFFFFFF0, 0, 0, "memory BAR (low, 16 bytes)"},
                  {0x14, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "memory BAR (high)"},
              });
}

std::unique_ptr<PciePort> MakeRootPort(Board& board, const MachineDescription& m, unsigned port) {
  constexpr uint32_t kCapBase = 0x40;
  PciIds ids;
  // Ports are spaced two ids apart. For example, port 3 on LptH is 0x8C10 + 6 = 0x8C16.
  ids.deviceId = static_cast<uint16_t>(PchId(m, 0x8C10, 0x9C10) + 2 * port);
  ids.revision = m.pchRevision;
  ids.classCode = 0x060400;
  // This is a type 1 (bridge) header. Only port 0 also sets bit 7, so it answers as a
  // multi-function device.
  ids.headerType = port == 0 ? 0x81 : 0x01;
  ids.capabilities = kCapBase;
  // The table is built here rather than through Make, because the result must be a PciePort that
  // knows where its capability sits. The capability entries follow the header, so they take the
  // same later-wins precedence.
  std::vector<RegisterSpec> t = PciHeader(ids);
  std::vector<RegisterSpec> cap = PcieCapability(kCapBase, 2);  // 5 GT/s capable
  t.insert(t.end(), cap.begin(), cap.end());
  char name[32];
  // snprintf truncates to 31 characters. The char buffer becomes the port's std::string name when
  // the constructor is called, so it outliving this scope is not needed.
  std::snprintf(name, sizeof name, "root port 0:28.%u", port);
  return std::make_unique<PciePort>(board, name, std::move(t), kCapBase, false);
}

// ---- ACPI block -----------------------------------------------------------------------------

namespace {

// SMI enable bit 0 gates all SMIs and bit 1 is end-of-SMI. APM uses bit 5 in both SMI enable and
// SMI status, so the next two constants share the value 0x20.
constexpr uint32_t kSmiGlobalEnable = 0x01;
constexpr uint32_t kSmiEndOfSmi = 0x02;
constexpr uint32_t kSmiApmEnable = 0x20;
constexpr uint32_t kSmiApmStatus = 0x20;
// SMI sources whose enable bit in SMI enable sits at the same position as their status bit in
// SMI status: 3 legacy USB, 4 sleep, 5 APM, 6 software SMI timer, 13 TCO, 14 periodic,
// 17 legacy USB 2, 18 USB 2.
constexpr uint32_t kSmiSources = 0x00066078;
// PM1 status bit 0, set by Read when the PM timer's top bit toggles.
constexpr uint16_t kTimerOverflowStatus = 0x0001;

std::vector<RegisterSpec> AcpiTable(bool lowPower) {
  // SMI enable resets with only end-of-SMI set, and bit 2 is never writable. The PM timer entry
  // has no writable bits; Peek overlays the live count.
  std::vector<RegisterSpec> t = {
      // PM1 status: 0 timer overflow, 4 bus master, 5 global, 8 power button, 10 RTC,
      // 11 power-button override, 14 PCIe wake, 15 wake: all write-one-to-clear
      {AcpiBlock::kPm1Status, 2, 0, 0, 0xCD31, 0, "PM1 status", Well::Resume},
      {AcpiBlock::kPm1Enable, 2, 0, 0x4521, 0, 0, "PM1 enable", Well::Resume},
      // PM1 control: 0 SCI enable, 1 bus-master reload, 12..10 sleep type; 13 sleep enable
      // and 2 global release are write-only
      {AcpiBlock::kPm1Control, 4, 0, 0x00001C03, 0, 0, "PM1 control", Well::Resume},
      {AcpiBlock::kTimer, 4, 0, 0, 0, 0, "PM timer"},
      {AcpiBlock::kSmiEnable, 4, 0x00000002, 0xFFFFFFFB, 0, 0, "SMI enable"},
      // SMI status: 8 (PM1 status summary) read-only, the rest write-one-to-clear
      {AcpiBlock::kSmiStatus, 4, 0, 0, 0xFFFFFEFF, 0, "SMI status"},
      {0x42, 1, 0, 0xFF, 0, 0, "GPE control"},
      {0x44, 2, 0, 0, 0xFFFF, 0, "device activity status"},
      {0x50, 1, 0, 0xFF, 0, 0, "PM2 control"},
  };
  // The low-power block is 0x100 bytes and holds 128 GPE status bits (0x80..0x8C) and 128 enable
  // bits (0x90..0x9C). LptH fits 64 of each at 0x20..0x2C, plus the alternate GPI SMI pair, into
  // 0x80 bytes.
  if (lowPower) {
    for (uint32_t i = 0; i < 4; ++i) {
      t.push_back({0x80 + 4 * i, 4, 0, 0, 0xFFFFFFFF, 0, "GPE0 status", Well::Resume});
      t.push_back({0x90 + 4 * i, 4, 0, 0xFFFFFFFF, 0, 0, "GPE0 enable", Well::Resume});
    }
  } else {
    t.push_back({0x20, 4, 0, 0, 0xFFFFFFFF, 0, "GPE0 status (31..0)", Well::Resume});
    t.push_back({0x24, 4, 0, 0, 0xFFFFFFFF, 0, "GPE0 status (63..32)", Well::Resume});
    t.push_back({0x28, 4, 0, 0xFFFFFFFF, 0, 0, "GPE0 enable (31..0)", Well::Resume});
    t.push_back({0x2C, 4, 0, 0xFFFFFFFF, 0, 0, "GPE0 enable (63..32)", Well::Resume});
    t.push_back({0x38, 2, 0, 0xFFFF, 0, 0, "alternate GPI SMI enable"});
    t.push_back({0x3A, 2, 0, 0, 0xFFFF, 0, "alternate GPI SMI status", Well::Resume});
  }
  return t;
}

// This tells whether byte `at` lies inside an access of `width` bytes at `offset`, and if so gives
// its bit position in the access value. For example, a word write at 0x04 covers 0x05 with shift
// 8. On false, *shift is left as it was.
bool CoversByte(uint32_t offset, unsigned width, uint32_t at, unsigned* shift) {
  if (at < offset || at >= offset + width) return false;
  *shift = 8 * (at - offset);
  return true;
}

}  // namespace

AcpiBlock::AcpiBlock(Board& board, bool lowPower)
    : TableBlock("acpi", lowPower ? 0x100 : 0x80, AcpiTable(lowPower), true), board_(board) {}

// The live count replaces the stored bytes one byte at a time, so narrow or unaligned reads get
// the right part. For example, with a masked timer of 0x00123456, a word read at 0x0A gives byte
// 0x12 at i=0 and 0x00 at i=1, so it returns 0x0012.
uint32_t AcpiBlock::Peek(uint32_t offset, unsigned width) const {
  uint32_t v = regs_.Read(offset, width);
  uint32_t timer = static_cast<uint32_t>(board_.TimerTicks() & board_.Machine().PmTimerMask());
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at >= kTimer && at < kTimer + 4) {
      uint32_t byte = (timer >> (8 * (at - kTimer))) & 0xFF;
      v = (v & ~(0xFFu << (8 * i))) | (byte << (8 * i));
    }
  }
  return v;
}

// The value returned is sampled before time moves on. Only reads whose first byte lies in
// 0x08..0x0B advance the clock, since IsCounter looks at the offset alone.
uint32_t AcpiBlock::Read(uint32_t offset, unsigned width) {
  uint32_t v = Peek(offset, width);
  if (IsCounter(offset)) {
    // Reading the PM timer is what moves virtual time on.
    uint64_t before = board_.TimerTicks();
    board_.Advance(board_.Machine().pmTimerQuantum);
    const unsigned top = board_.Machine().PmTimerTopBit();
    // Overflow is any change above or at the top bit. For example, with top 23, going from
    // 0x7FFFF0 to 0x800010 flips bit 23 and sets PM1 status bit 0.
    if ((before >> top) != (board_.TimerTicks() >> top))
      regs_.SetBits(kPm1Status, 2, kTimerOverflowStatus);  // the timer's top bit toggled
  }
  return v;
}

void AcpiBlock::Write(uint32_t offset, unsigned width, uint32_t value) {
  // The register file applies the masks first. Sleep enable (bit 13) is write-only, so it is never
  // stored and is taken from the written value below. The sleep type bits are read-write, so the
  // stored register already holds this write's type.
  regs_.Write(offset, width, value);
  unsigned shift;
  // Bit 13 of PM1 control is bit 5 of byte 0x05, so only writes that cover that byte can start a
  // sleep. For example, a word write of 0x3C00 at 0x04 gives type 7 and ends the phase with
  // PowerOff. Types 1, 5 and 6 sleep, and types 0, 2, 3 and 4 do nothing.
  if (CoversByte(offset, width, kPm1Control + 1, &shift) &&
      ((value >> shift) & (kSleepEnable >> 8))) {
    unsigned type = (regs_.Read(kPm1Control, 4) & kSleepTypeMask) >> 10;
    if (type == 7)
      board_.EndPhase(PhaseEnd::PowerOff, type);
    else if (type == 1 || type == 5 || type == 6)
      board_.EndPhase(PhaseEnd::Sleep, type);
  }
  // Only writes that reach byte 0x30 are checked, since global enable and end-of-SMI live there.
  // This is how firmware setting end-of-SMI again picks up a source still pending.
  if (CoversByte(offset, width, kSmiEnable, &shift)) {
    // With SMIs enabled and end-of-SMI set, an enabled source whose status is still pending
    // raises the next SMI at once, which clears end-of-SMI again.
    uint32_t en = regs_.Read(kSmiEnable, 4), st = regs_.Read(kSmiStatus, 4);
    if ((en & kSmiGlobalEnable) && (en & kSmiEndOfSmi) && (st & en & kSmiSources)) RaiseSmi();
  }
}

// An SMI here only clears end-of-SMI, which blocks further SMIs until firmware writes the bit
// back.
void AcpiBlock::RaiseSmi() {
  regs_.ClearBits(kSmiEnable, 4, kSmiEndOfSmi);
}

// APM status is set whenever the APM source is enabled, even with SMIs globally off or end-of-SMI
// clear. A later write to SMI enable can then raise the pending SMI. The board records the command
// either way, along with whether an SMI fired now.
void AcpiBlock::ApmCommand(uint8_t command) {
  uint32_t en = regs_.Read(kSmiEnable, 4);
  bool signalled = false;
  if (en & kSmiApmEnable) {
    regs_.SetBits(kSmiStatus, 4, kSmiApmStatus);
    if ((en & kSmiGlobalEnable) && (en & kSmiEndOfSmi)) {
      RaiseSmi();
      signalled = true;
    }
  }
  board_.RecordApmCommand(command, signalled);
}

// ---- GPIO block -----------------------------------------------------------------------------

namespace {

// In the LptLp layout, each pin has two dwords, A at 0x100 + 8n and B four bytes later. The 95
// pins end at 0x3F7, inside the 0x400-byte block.
constexpr uint32_t kLpPinConfig = 0x100;  // LptLp: pin n configuration at 0x100 + 8n
constexpr unsigned kLpPins = 95;
constexpr uint32_t kLpInputLevel = 0x40000000;  // configuration bit 30: input level

// LptH takes its bank reset values straight from the description's use, I/O and level words. Input
// invert exists only for bank 1.
std::vector<RegisterSpec> GpioTable(const MachineDescription& m) {
  if (!m.IsLowPower()) {
    return {
        {0x00, 4, m.gpioUseSelect[0], 0xFFFFFFFF, 0, 0, "use select 1"},
        {0x04, 4, m.gpioIoSelect[0], 0xFFFFFFFF, 0, 0, "I/O select 1"},
        {0x0C, 4, m.gpioLevel[0], 0xFFFFFFFF, 0, 0, "level 1"},
        {0x18, 4, 0, 0xFFFFFFFF, 0, 0, "blink enable"},
        {0x2C, 4, m.gpioInvert, 0xFFFFFFFF, 0, 0, "input invert"},
        {0x30, 4, m.gpioUseSelect[1], 0xFFFFFFFF, 0, 0, "use select 2"},
        {0x34, 4, m.gpioIoSelect[1], 0xFFFFFFFF, 0, 0, "I/O select 2"},
        {0x38, 4, m.gpioLevel[1], 0xFFFFFFFF, 0, 0, "level 2"},
        {0x40, 4, m.gpioUseSelect[2], 0xFFFFFFFF, 0, 0, "use select 3"},
        {0x44, 4, m.gpioIoSelect[2], 0xFFFFFFFF, 0, 0, "I/O select 3"},
        {0x48, 4, m.gpioLevel[2], 0xFFFFFFFF, 0, 0, "level 3"},
    };
  }
  std::vector<RegisterSpec> t = {
      {0x00, 4, 0, 0xFFFFFFFF, 0, 0, "GPIO ownership 1"},
      {0x04, 4, 0, 0xFFFFFFFF, 0, 0, "GPIO ownership 2"},
      {0x08, 4, 0, 0x7FFFFFFF, 0, 0, "GPIO ownership 3"},
      {0x50, 4, 0, 0, 0xFFFFFFFF, 0, "alternate GPI SMI status"},
      {0x54, 4, 0, 0xFFFFFFFF, 0, 0, "alternate GPI SMI enable"},
  };
  for (unsigned pin = 0; pin < kLpPins; ++pin) {
    unsigned bank = pin / 32, bit = pin % 32;
    // The description bits are packed into configuration A. For example, pin 40 is bank 1, bit 8:
    // use select goes to bit 0, I/O select to bit 2, and level to bit 31.
    uint32_t reset = ((m.gpioUseSelect[bank] >> bit) & 1) |
                     ((m.gpioIoSelect[bank] >> bit) & 1) << 2 |
                     ((m.gpioLevel[bank] >> bit) & 1) << 31;
    // 0 GPIO (1) or native, 2 input (1) or output, 3 input invert, 31 output level; 30 input
    // level is read-only
    t.push_back({kLpPinConfig + 8 * pin, 4, reset, 0x8000000D, 0, 0, "pin configuration A"});
    t.push_back({kLpPinConfig + 8 * pin + 4, 4, 0, 0xFFFFFFFF, 0, 0, "pin configuration B"});
  }
  return t;
}

}  // namespace

// The input levels start from the description and live outside the register table.
GpioBlock::GpioBlock(const MachineDescription& m)
    : TableBlock("gpio", m.IsLowPower() ? 0x400 : 0x80, GpioTable(m), true),
      lowPower_(m.IsLowPower()),
      inputs_(m.gpioInputs) {}

// Only the registers return to their reset values. Input levels and the write history survive a
// reset.
void GpioBlock::Reset(ResetScope scope) {
  regs_.Reset(scope);
}

// A snapshot of every pin is recorded after each write, even one to a register that controls no
// pin. That is 95 entries on low-power and 96 on LptH.
void GpioBlock::Write(uint32_t offset, unsigned width, uint32_t value) {
  TableBlock::Write(offset, width, value);
  history_.push_back({offset, value, Pins()});
}

// This reads the stored registers, not Peek. So for an output the level is the latch, while inputs
// report Input whatever their level. A use-select or GPIO bit of 0 means native, and an I/O select
// bit of 1 means input.
std::vector<GpioPin> GpioBlock::Pins() const {
  std::vector<GpioPin> pins;
  auto pin = [](bool gpio, bool input, bool high) {
    if (!gpio) return GpioPin::Native;
    if (input) return GpioPin::Input;
    return high ? GpioPin::DrivesHigh : GpioPin::DrivesLow;
  };
  if (lowPower_) {
    // Configuration A: 0 GPIO, 2 input, 31 output level.
    for (unsigned p = 0; p < kLpPins; ++p) {
      const uint32_t a = regs_.Read(kLpPinConfig + 8 * p, 4);
      pins.push_back(pin(a & 0x1, a & 0x4, a & 0x80000000));
    }
    return pins;
  }
  static constexpr uint32_t kUse[3] = {0x00, 0x30, 0x40}, kIo[3] = {0x04, 0x34, 0x44},
                            kLevel[3] = {0x0C, 0x38, 0x48};
  for (unsigned b = 0; b < 3; ++b) {
    const uint32_t use = regs_.Read(kUse[b], 4), io = regs_.Read(kIo[b], 4),
                   level = regs_.Read(kLevel[b], 4);  // the output latch
    for (unsigned bit = 0; bit < 32; ++bit)
      pins.push_back(pin((use >> bit) & 1, (io >> bit) & 1, (level >> bit) & 1));
  }
  return pins;
}

// Pins 0..95 are stored, and higher numbers are ignored. No register changes and no history entry
// is added. The level shows only in later dword reads through Peek.
void GpioBlock::SetInput(unsigned pin, bool level) {
  if (pin >= 96) return;
  if (level)
    inputs_[pin / 32] |= 1u << (pin % 32);
  else
    inputs_[pin / 32] &= ~(1u << (pin % 32));
}

// Read is not overridden, so firmware reads see the same merged values.
uint32_t GpioBlock::Peek(uint32_t offset, unsigned width) const {
  uint32_t v = regs_.Read(offset, width);
  if (width != 4) return v;  // levels are live in dword reads only
  if (!lowPower_) {
    // A level register reads the pin for inputs and the output latch for outputs.
    static constexpr uint32_t kLevel[3] = {0x0C, 0x38, 0x48}, kIoSelect[3] = {0x04, 0x34, 0x44};
    for (unsigned b = 0; b < 3; ++b)
      if (offset == kLevel[b]) {
        uint32_t in = regs_.Read(kIoSelect[b], 4);
        // Input bits come from the driven levels and output bits from the latch. For example, with
        // latch 0x30, I/O select 0x0F and inputs 0x0A, the result is 0x30 | 0x0A = 0x3A.
        v = (v & ~in) | (inputs_[b] & in);
      }
    return v;
  }
  // Only a dword read of configuration A gets bit 30 from the driven level, whether the pin is set
  // as input or output.
  if (offset >= kLpPinConfig && (offset - kLpPinConfig) % 8 == 0 &&
      (offset - kLpPinConfig) / 8 < kLpPins) {
    unsigned pin = (offset - kLpPinConfig) / 8;
    v = (v & ~kLpInputLevel) | (((inputs_[pin / 32] >> (pin % 32)) & 1) ? kLpInputLevel : 0);
  }
  return v;
}

// ---- RCBA block -----------------------------------------------------------------------------

namespace {

constexpr uint16_t kDescriptorValid = 0x4000;  // HSFS bit 14
constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;

std::vector<RegisterSpec> RcbaTable(const MachineDescription& m) {
  // Route registers reset to 0x3210. Their mask 0x7777 leaves the low three bits of each nibble
  // writable. The SPI status entry has no read-write bits: the descriptor-valid bit shows only
  // when the description says so, and bits 2..0 clear on a one.
  std::vector<RegisterSpec> t = {
      {0x3100, 4, 0x03243200, 0xFFFFFFFF, 0, 0, "device 31 interrupt pins"},
      {0x3108, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "device 29 interrupt pin"},
      {0x310C, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "device 28 interrupt pins"},
      {0x3110, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "device 27 interrupt pin"},
      {0x3114, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "device 26 interrupt pin"},
      {0x3118, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "device 25 interrupt pin"},
      {0x3124, 2, 0x0000, 0xFFFF, 0, 0, "device 22 interrupt pins"},
      {0x3128, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "device 20 interrupt pin"},
      {0x31FE, 2, 0x0000, 0xFFFF, 0, 0, "other interrupt control"},
      {0x3410, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "general control and status"},
      {0x3418, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "function disable"},
      {0x3428, 4, 0x00000000, 0xFFFFFFFF, 0, 0, "function disable 2"},
      // SPI hardware sequencing status: 14 descriptor valid (read-only), 2..0 status (W1C)
      {RcbaBlock::kSpiStatus, 2, m.descriptorValid ? kDescriptorValid : 0u, 0x0000, 0x0007, 0,
       "SPI flash status"},
      // descriptor observability control: 14..12 section, 11..2 dword index
      {RcbaBlock::kDescriptorControl, 4, 0, 0x00007FFC, 0, 0, "descriptor observability control"},
      {RcbaBlock::kDescriptorData, 4, 0, 0, 0, 0, "descriptor observability data"},
  };
  static const uint32_t kRouteOffsets[] = {0x3140, 0x3144, 0x3146, 0x3148, 0x314C, 0x3150,
                                           0x3158, 0x315C, 0x3160, 0x3164, 0x3168};
  for (uint32_t off : kRouteOffsets)
    t.push_back({off, 2, 0x3210, 0x7777, 0, 0, "device interrupt route"});
  return t;
}

}  // namespace

RcbaBlock::RcbaBlock(const MachineDescription& m)
    : TableBlock("rcba", 0x4000, RcbaTable(m), true),
      descriptorValid_(m.descriptorValid),
      pchStraps_(m.pchStraps) {}

// Example: control 0x4008 gives section (0x4008 >> 12) & 7 = 4 and index (0x4008 >> 2) & 0x3FF =
// 2. That returns pchStraps_[2] when there are at least three straps. Without a valid descriptor,
// every selection reads 0xFFFFFFFF.
uint32_t RcbaBlock::DescriptorDword() const {
  if (!descriptorValid_) return 0xFFFFFFFF;
  uint32_t control = regs_.Read(kDescriptorControl, 4);
  unsigned section = (control >> 12) & 7, index = (control >> 2) & 0x3FF;
  if (section == 0 && index == 0) return kDescriptorSignature;
  if (section == 4 && index < pchStraps_.size()) return pchStraps_[index];
  return 0xFFFFFFFF;  // erased flash
}

// This uses the same byte overlay as the ACPI timer, computing the selected dword on every read.
// Selecting a dword is a write to the control register, and reading it has no side effect.
uint32_t RcbaBlock::Peek(uint32_t offset, unsigned width) const {
  uint32_t v = regs_.Read(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    uint32_t at = offset + i;
    if (at >= kDescriptorData && at < kDescriptorData + 4) {
      uint32_t byte = (DescriptorDword() >> (8 * (at - kDescriptorData))) & 0xFF;
      v = (v & ~(0xFFu << (8 * i))) | (byte << (8 * i));
    }
  }
  return v;
}

// ---- xHCI MMIO ------------------------------------------------------------------------------

namespace {

// An explicit count in the description takes precedence. Otherwise low-power has 12 ports and LptH
// maps fuse bits 1..0 to a count: 0 gives 21 ports, 3 gives 15.
unsigned XhciPorts(const MachineDescription& m) {
  if (m.xhciMaxPorts) return *m.xhciMaxPorts;
  if (m.IsLowPower()) return 12;
  static constexpr unsigned kByFuse[4] = {21, 19, 17, 15};
  return kByFuse[m.xhciPortFuse & 3];
}

std::vector<RegisterSpec> XhciTable(const MachineDescription& m) {
  unsigned ports = XhciPorts(m);
  std::vector<RegisterSpec> t = {
      {0x00, 1, XhciBlock::kCapLength, 0, 0, 0, "capability length"},
      {0x01, 1, 0, 0, 0, 0, "reserved"},
      {0x02, 2, 0x0100, 0, 0, 0, "interface version"},
      // structural parameters 1: 31..24 maximum ports, 18..8 interrupters, 7..0 slots
      {0x04, 4, ports << 24 | 8u << 8 | 32u, 0, 0, 0, "structural parameters 1"},
  };
  if (!m.IsLowPower())
    t.push_back({XhciBlock::kPortFuse, 4, uint32_t(m.xhciPortFuse & 3) << 3, 0, 0, 0,
                 "port-count fuse (4..3)"});
  // Port i's register sits at 0x80 + 0x400 + 0x10·i, so port 0 is at 0x480 and port 14 at 0x560.
  // The reset value 0x2A0 has bits 5, 7 and 9 (port power) set.
  for (unsigned i = 0; i < ports; ++i)
    // port status and control: 9 port power (read-write), 1 enabled and 23..17 change
    // bits (write one to clear), 0 connect status (read-only)
    t.push_back({XhciBlock::kCapLength + 0x400 + 0x10 * i, 4, 0x000002A0, 0x0E01C3E0, 0x00FE0002, 0,
                 "port status and control"});
  return t;
}

}  // namespace

// The table and maxPorts_ come from the same XhciPorts result. MaxPorts therefore matches both
// structural parameters 1 and the number of port registers.
XhciBlock::XhciBlock(const MachineDescription& m)
    : TableBlock("xhci", 0x10000, XhciTable(m), true), maxPorts_(XhciPorts(m)) {}

// ---- RAM ------------------------------------------------------------------------------------

void RamBlock::Write(uint32_t offset, unsigned width, uint32_t value) {
  // Bytes are stored little-endian, low byte first, and any byte past the end is dropped. For
  // example, 0x11223344 written with width 2 at 0 stores 0x44 and then 0x33.
  for (unsigned i = 0; i < width && offset + i < bytes_.size(); ++i)
    bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t RamBlock::Peek(uint32_t offset, unsigned width) const {
  uint32_t v = 0;
  // Bytes past the end read as zero, so a dword read at the last byte returns only that byte.
  for (unsigned i = 0; i < width && offset + i < bytes_.size(); ++i)
    v |= uint32_t(bytes_[offset + i]) << (8 * i);
  return v;
}

}  // namespace host::board
