// Fixed legacy I/O: the RTC with its CMOS RAM (0x70-0x77) and the 8254 timer (0x40-0x43).
#include "Board.h"
#include "Models.h"

namespace host::board {

namespace {

// Models the RTC with its CMOS RAM and the 8254 timer as byte-wide registers that run on the
// board's virtual clock. The RTC keeps time lazily: every read, write, peek and set first calls
// Sync, which applies one second for each whole second the clock has passed since nextUpdate_.
// Update-in-progress is worked out from how close the clock is to that next update. Accesses of
// any width are split into bytes by offset modulo four: index, data, upper index and upper data.
// The 8254 keeps only each counter's control byte, its count and its byte toggles; the counts
// never count down.
constexpr uint8_t kUpdateInProgress = 0x80;  // register A bit 7
constexpr uint8_t kDividerMask = 0x70;       // register A bits 6..4
constexpr uint8_t kDividerRunning = 0x20;    // 010b: 32.768 kHz time base, running
constexpr uint8_t kDividerReset = 0x60;      // 11xb: divider chain held in reset
constexpr uint8_t kSet = 0x80;               // register B bit 7: updates halted
constexpr uint8_t kBinary = 0x04;            // register B bit 2: binary (else BCD)
constexpr uint8_t kHour24 = 0x02;            // register B bit 1: 24-hour mode
constexpr uint8_t kValidRamAndTime = 0x80;   // register D bit 7
constexpr uint8_t kNmiDisable = 0x80;        // index port bit 7
constexpr uint64_t kUipTicks = 873;          // update-in-progress is high 244 us before an update
constexpr uint64_t kHalfSecond = Board::kTicksPerSecond / 2;

uint8_t ToBcd(unsigned v) {
  return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}

// Leaves *out untouched on failure; in BCD mode 0x59 gives 59, while 0x5A is rejected.
bool FromRegister(uint8_t raw, bool binary, unsigned* out) {
  if (binary) {
    *out = raw;
    return true;
  }
  if ((raw & 0x0F) > 9 || (raw >> 4) > 9) return false;
  *out = (raw >> 4) * 10 + (raw & 0x0F);
  return true;
}

uint8_t ToRegister(unsigned v, bool binary) {
  return binary ? static_cast<uint8_t>(v) : ToBcd(v);
}

// A month out of range falls back to 31 days, but AdvanceOneSecond rejects such months before it
// gets here.
unsigned DaysInMonth(unsigned month, unsigned year) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0) return 29;  // two-digit year: 2000-2099
  return month >= 1 && month <= 12 ? kDays[month - 1] : 31;
}

}  // namespace

// Reset(Rtc) runs first to set registers A-D. The time is then stored as BCD, which matches the
// BCD mode that Reset leaves in register B. Description bytes go in last, so they can override any
// byte, the time included.
Rtc::Rtc(Board& board, const MachineDescription& m) : board_(board) {
  Reset(ResetScope::Rtc);
  const RtcTime& t = m.rtcTime;
  ram_[0x00] = ToBcd(t.second);
  ram_[0x02] = ToBcd(t.minute);
  ram_[0x04] = ToBcd(t.hour);
  ram_[0x06] = ToBcd(1);  // day of week: not tracked against the date
  ram_[0x07] = ToBcd(t.day);
  ram_[0x08] = ToBcd(t.month);
  ram_[0x09] = ToBcd(t.year % 100);
  ram_[0x32] = ToBcd(t.year / 100);  // century
  for (unsigned i = 0x0E; i < 0x100; ++i) ram_[i] = 0x00;
  ram_[kDiagnostic] = m.cmosGood ? 0x00 : 0x40;
  for (const auto& [index, value] : m.cmosBytes) ram_[index] = value;
  stuck_ = m.rtcStuck;
}

// Every scope clears the index latches. Only the Rtc scope (a lost battery) wipes the contents and
// restarts the update schedule half a second from now.
void Rtc::Reset(ResetScope scope) {
  index_ = upperIndex_ = 0;
  if (scope != ResetScope::Rtc) return;
  // The battery was lost: the time is gone and the CMOS RAM holds no valid contents.
  ram_.fill(0xFF);
  for (unsigned i = 0; i < 0x0A; ++i) ram_[i] = 0x00;
  ram_[kRegA] = kDividerRunning | 0x06;
  ram_[kRegB] = kHour24;
  ram_[kRegC] = 0x00;
  ram_[kRegD] = kValidRamAndTime;
  stuck_ = false;
  nextUpdate_ = board_.Now() + kHalfSecond;
}

bool Rtc::Running() const {
  return (ram_[kRegA] & kDividerMask) == kDividerRunning;
}

// Runs as const and so leaves nextUpdate_ alone. When that update has already passed, it projects
// the update to the first whole-second step after now. The result is true only within kUipTicks
// before that step: with nextUpdate_ 500 ticks ahead of now it is true, and with now exactly on it
// the next update is a second away.
bool Rtc::UpdateInProgress() const {
  if (stuck_) return true;
  if (!Running() || (ram_[kRegB] & kSet)) return false;
  uint64_t now = board_.Now(), next = nextUpdate_;
  if (now >= next) next += ((now - next) / Board::kTicksPerSecond + 1) * Board::kTicksPerSecond;
  return now + kUipTicks >= next;
}

// With SET held, the seconds are dropped but nextUpdate_ still moves on, so the time does not
// catch up once SET is cleared. With the divider stopped, nextUpdate_ falls behind, and
// WriteRegister schedules a fresh one when the divider starts again.
void Rtc::Sync() const {
  if (!Running()) return;
  uint64_t now = board_.Now();
  while (now >= nextUpdate_) {
    if (!(ram_[kRegB] & kSet)) AdvanceOneSecond();
    nextUpdate_ += Board::kTicksPerSecond;
  }
}

// Invalid BCD or out-of-range fields freeze the time. Day of week (0x06) and century (0x32) are
// never advanced, and the year wraps from 99 to 0.
void Rtc::AdvanceOneSecond() const {
  bool binary = ram_[kRegB] & kBinary, h24 = ram_[kRegB] & kHour24;
  unsigned sec, min, hour, day, month, year;
  uint8_t rawHour = ram_[0x04];
  bool pm = !h24 && (rawHour & 0x80);
  if (!h24) rawHour &= 0x7F;
  if (!FromRegister(ram_[0x00], binary, &sec) || !FromRegister(ram_[0x02], binary, &min) ||
      !FromRegister(rawHour, binary, &hour) || !FromRegister(ram_[0x07], binary, &day) ||
      !FromRegister(ram_[0x08], binary, &month) || !FromRegister(ram_[0x09], binary, &year))
    return;  // an invalid time does not count
  if (sec > 59 || min > 59 || hour > 23 || day < 1 || day > 31 || month < 1 || month > 12) return;
  if (++sec < 60) {
    ram_[0x00] = ToRegister(sec, binary);
    return;
  }
  sec = 0;
  if (++min == 60) {
    min = 0;
    bool nextDay = false;
    if (h24) {
      if (++hour == 24) hour = 0, nextDay = true;
    } else {
      // 12-hour mode: 12 AM, 1 AM .. 11 AM, 12 PM, 1 PM .. 11 PM
      if (hour == 11) pm = !pm, nextDay = !pm;
      hour = hour == 12 ? 1 : hour + 1;
    }
    // Example: day 28 of month 2 in year 23 becomes day 29, which is more than 28, so the date
    // rolls over to day 1 of month 3.
    if (nextDay && ++day > DaysInMonth(month, year)) {
      day = 1;
      if (++month > 12) month = 1, year = (year + 1) % 100;
    }
  }
  ram_[0x00] = ToRegister(sec, binary);
  ram_[0x02] = ToRegister(min, binary);
  ram_[0x04] = static_cast<uint8_t>(ToRegister(hour, binary) | (pm ? 0x80 : 0));
  ram_[0x07] = ToRegister(day, binary);
  ram_[0x08] = ToRegister(month, binary);
  ram_[0x09] = ToRegister(year, binary);
}

// Register C goes back to zero after each read. Every other index goes through Cmos, so register A
// gets the live update-in-progress bit.
uint8_t Rtc::ReadRegister(uint8_t index) {
  Sync();
  if (index == kRegC) {
    uint8_t v = ram_[kRegC];
    ram_[kRegC] = 0;  // flags clear on read
    return v;
  }
  return Cmos(index);
}

// Time registers are stored as written, with no check. A later AdvanceOneSecond skips any that do
// not decode.
void Rtc::WriteRegister(uint8_t index, uint8_t value) {
  Sync();
  switch (index) {
    case kRegA: {
      bool wasRunning = Running();
      ram_[kRegA] = value & 0x7F;  // update-in-progress is read-only
      // Writing the divider-reset pattern is the only write here that clears a stuck RTC.
      if ((value & kDividerReset) == kDividerReset) stuck_ = false;  // divider chain reset
      // The first update follows half a second after the divider starts.
      if (!wasRunning && Running()) nextUpdate_ = board_.Now() + kHalfSecond;
      return;
    }
    case kRegC:
    case kRegD:
      return;  // read-only
    default:
      ram_[index] = value;
  }
}

// Peek also comes here, so the pending seconds are applied during inspection too. Register C is
// returned without being cleared, and register D always reads only the valid bit.
uint8_t Rtc::Cmos(uint8_t index) const {
  Sync();
  if (index == kRegA) return (ram_[kRegA] & 0x7F) | (UpdateInProgress() ? kUpdateInProgress : 0);
  if (index == kRegD) return kValidRamAndTime;
  return ram_[index];
}

// Sync runs before the store, so that pending seconds advance the old time and not the new value.
void Rtc::SetCmos(uint8_t index, uint8_t value) {
  Sync();
  ram_[index] = value;
}

// Builds a little-endian value one byte at a time by port position. The caller supplies the data
// byte, so Read and Peek differ only in side effects. The upper-data byte is taken straight from
// ram_, without register rules.
uint32_t Rtc::Gather(uint32_t offset, unsigned width, uint8_t dataByte) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    uint8_t b;
    switch ((offset + i) & 3) {
      case 0:
        b = static_cast<uint8_t>(index_ | (nmiDisabled_ ? kNmiDisable : 0));
        break;
      case 1:
        b = dataByte;
        break;
      case 2:
        b = upperIndex_;
        break;
      default:
        b = ram_[0x80 | (upperIndex_ & 0x7F)];
        break;
    }
    v |= uint32_t(b) << (8 * i);
  }
  return v;
}

namespace {

// Example: offset 0 with width 2 covers port 1 and gives true; offset 2 with width 2 gives false.
bool CoversDataPort(uint32_t offset, unsigned width) {
  for (unsigned i = 0; i < width; ++i)
    if (((offset + i) & 3) == 1) return true;
  return false;
}

}  // namespace

uint32_t Rtc::Read(uint32_t offset, unsigned width) {
  // Only an access that covers the data port reads the indexed register (and its side effects).
  return Gather(offset, width, CoversDataPort(offset, width) ? ReadRegister(index_) : 0);
}

uint32_t Rtc::Peek(uint32_t offset, unsigned width) const {
  return Gather(offset, width, Cmos(index_));
}

// Bytes are handled from low to high. A 16-bit write at offset 0 therefore latches the index first
// and then writes the data byte to that new index.
void Rtc::Write(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    switch ((offset + i) & 3) {
      case 0:
        index_ = b & 0x7F;
        nmiDisabled_ = b & kNmiDisable;
        break;
      case 1:
        WriteRegister(index_, b);
        break;
      case 2:
        upperIndex_ = b;
        break;
      default:
        ram_[0x80 | (upperIndex_ & 0x7F)] = b;
        break;
    }
  }
}

// ---- 8254 -----------------------------------------------------------------------------------

namespace {
constexpr unsigned kControlPort = 3;
unsigned AccessMode(uint8_t control) {
  return (control >> 4) & 3;
}  // 1 LSB, 2 MSB, 3 both
}  // namespace

// Read-back (select 3) and latch (mode 0) commands are ignored, so nothing is ever latched. A new
// control word restarts both byte toggles of its counter. A counter whose control has mode 0 drops
// data writes, because the switch has no case for it.
void Pit::Write(uint32_t offset, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    unsigned port = (offset + i) & 3;
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    if (port == kControlPort) {
      unsigned sel = b >> 6;
      if (sel == 3 || AccessMode(b) == 0) continue;  // read-back and latch commands
      counters_[sel].control = b;
      counters_[sel].lowByteNext = counters_[sel].readLowNext = true;
      continue;
    }
    Counter& c = counters_[port];
    switch (AccessMode(c.control)) {
      case 1:
        c.count = static_cast<uint16_t>((c.count & 0xFF00) | b);
        break;
      case 2:
        c.count = static_cast<uint16_t>((c.count & 0x00FF) | b << 8);
        break;
      case 3:
        c.count = c.lowByteNext ? static_cast<uint16_t>((c.count & 0xFF00) | b)
                                : static_cast<uint16_t>((c.count & 0x00FF) | b << 8);
        c.lowByteNext = !c.lowByteNext;
        break;
    }
  }
}

// The value is taken before the toggles flip. A 2-byte read at offset 0 reads counters 0 and 1,
// and each mode-3 counter toggles once.
uint32_t Pit::Read(uint32_t offset, unsigned width) {
  uint32_t v = Peek(offset, width);
  for (unsigned i = 0; i < width; ++i) {
    unsigned port = (offset + i) & 3;
    if (port != kControlPort && AccessMode(counters_[port].control) == 3)
      counters_[port].readLowNext = !counters_[port].readLowNext;
  }
  return v;
}

// In mode 0, as after Reset, low is false, so the high byte is returned.
uint32_t Pit::Peek(uint32_t offset, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    unsigned port = (offset + i) & 3;
    uint8_t b = 0xFF;  // the control port is write-only
    if (port != kControlPort) {
      const Counter& c = counters_[port];
      bool low = AccessMode(c.control) == 1 || (AccessMode(c.control) == 3 && c.readLowNext);
      b = static_cast<uint8_t>(low ? c.count : c.count >> 8);
    }
    v |= uint32_t(b) << (8 * i);
  }
  return v;
}

// Until a control word arrives, every counter is in mode 0: data writes are dropped and reads
// return 0.
void Pit::Reset(ResetScope) {
  counters_ = {};
}

}  // namespace host::board
