// The record of every access the firmware makes to the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Routines.h"

namespace host::board {

enum class AccessKind : uint8_t {
  IoRead,
  IoWrite,
  MemRead,
  MemWrite,
  CfgRead,   // PCI configuration read, through 0xCFC or through the memory-mapped window
  CfgWrite,  // PCI configuration write
  MsrRead,
  Cpuid,
  TscRead,
};

// The PM timer's frequency: the unit of the board's virtual clock and of a record's time.
constexpr uint64_t kTimerTicksPerSecond = 3579545;
constexpr uint64_t TicksToMicroseconds(uint64_t ticks) {
  return ticks * 1000000 / kTimerTicksPerSecond;
}

// Which road a configuration access took.
enum class CfgPath : uint8_t { None, Ports, Window };

// A PCI configuration address as the memory-mapped window lays it out:
// bus << 20 | device << 15 | function << 12 | offset.
constexpr uint32_t CfgAddress(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  return (bus & 0xFF) << 20 | (device & 0x1F) << 15 | (function & 7) << 12 | (offset & 0xFFF);
}
constexpr unsigned CfgBus(uint32_t a) {
  return (a >> 20) & 0xFF;
}
constexpr unsigned CfgDevice(uint32_t a) {
  return (a >> 15) & 0x1F;
}
constexpr unsigned CfgFunction(uint32_t a) {
  return (a >> 12) & 7;
}
constexpr unsigned CfgOffset(uint32_t a) {
  return a & 0xFFF;
}

struct TraceRecord {
  AccessKind kind;
  uint8_t width;  // bytes; 0 for MSR, CPUID and TSC records
  CfgPath path = CfgPath::None;
  bool claimed = true;    // false: no model answered (reads returned all ones)
  bool noDevice = false;  // a bus answered for an absent device (master abort: all ones)
  // Port, physical address, CfgAddress(...), MSR index, or CPUID leaf.
  uint64_t address;
  // Value read or written (for folded runs: the first value).
  uint64_t value;
  uint64_t lastValue;  // for folded runs: the value of the last access of the run
  uint64_t time;       // virtual time of the (first) access, in PM-timer ticks
  uint32_t count = 1;  // accesses folded into this record
  // The firmware routine that made the access: its span in the routine record in use
  // (host::stack::Routines), -1 when none. Accesses of different routines are never folded.
  int32_t span = -1;
};

// Selects records: by kind (any when empty) and by an address range (inclusive).
struct TraceFilter {
  std::vector<AccessKind> kinds;
  uint64_t first = 0;
  uint64_t last = ~uint64_t(0);

  static TraceFilter Port(uint16_t port, uint16_t lastPort = 0);
  static TraceFilter Memory(uint64_t address, uint64_t lastAddress = 0);
  // One configuration register (or a range of offsets) of one function, by either road.
  static TraceFilter Config(unsigned bus, unsigned device, unsigned function, unsigned offset,
                            unsigned lastOffset = 0);
  // Every configuration access of one function.
  static TraceFilter Function(unsigned bus, unsigned device, unsigned function);
  static TraceFilter Writes();
  // MSR reads of the indices first..last.
  static TraceFilter Msr(uint32_t first, uint32_t last);
  bool Matches(const TraceRecord& r) const;
};

std::string ToString(AccessKind kind);

// The one name of the register an access reached, as every record, trace and filter writes it
// (lowercase hex): "io:0x0cf9", "pci:00:1f.0:0x0a4" (bus:device.function:offset, whichever road
// the access took), "mmio:0xfed1f100", "msr:0x000001a2"; "cpuid:0x00000001" for a CPUID leaf and
// "tsc" for the time-stamp counter. A register is named by the address the access started at.
std::string RegisterName(const TraceRecord& r);
// A value as hex of the access's width: "0x06", "0x0000", "0x00000000" (16 digits for MSR,
// CPUID and TSC records, which have no width).
std::string ValueText(const TraceRecord& r, uint64_t value);

// One line of the text trace, under TraceHeader()'s column names: the virtual time in
// microseconds and in PM-timer ticks, the kind, the register, the width in bytes, the value,
// then for a folded run "x<count> (last <value>)", the configuration road ("(ports)",
// "(window)") and the answer ("(no device)", "UNCLAIMED").
struct TraceLine {
  uint64_t ticks = 0;
  std::string kind, reg, value;
  unsigned width = 0;
  uint32_t count = 1;
  std::string last;  // the run's last value, when count > 1
  CfgPath path = CfgPath::None;
  bool claimed = true, noDevice = false;
};
std::string FormatTraceLine(const TraceLine& line);
std::string TraceHeader();
// FormatTraceLine of one record, e.g.
// "  70025     250668 cfg-write  pci:00:1f.0:0x0a4   2 0x0000 (ports)".
std::string FormatRecord(const TraceRecord& r);

class Trace {
 public:
  // Appends an access. A read identical to the previous record (kind, width, address, value,
  // road), or any read of a free-running counter register right after a read of the same
  // register, is folded into that record.
  void Add(const TraceRecord& r, bool counter);
  // What Add does with a claimed read of a free-running counter register (kind, width, address;
  // no configuration road) when the last record is a run of reads of that counter: the read is
  // folded into it. Returns false, and changes nothing, when Add would do anything else.
  [[gnu::always_inline]] bool FoldCounterRead(AccessKind kind, unsigned width, uint64_t address,
                                              uint64_t value) {
    if (!enabled_ || !lastWasCounter_ || records_.empty()) return false;
    TraceRecord& last = records_.back();
    if (last.kind != kind || last.width != width || last.address != address ||
        last.path != CfgPath::None || !last.claimed || last.noDevice ||
        last.span != host::stack::CurrentSpan())
      return false;
    ++last.count;
    last.lastValue = value;
    return true;
  }
  // The next access starts a record of its own (nothing folds into the records so far), so that
  // the accesses from here on can be told apart from those before.
  void Seal() {
    sealed_ = true;
    lastWasCounter_ = false;
  }
  const std::vector<TraceRecord>& Records() const { return records_; }
  std::vector<TraceRecord> Select(const TraceFilter& filter) const;
  void Clear() { records_.clear(); }
  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }
  // The header and one line per record (those the filter selects).
  std::string Format(const TraceFilter* filter = nullptr) const;

 private:
  std::vector<TraceRecord> records_;
  bool enabled_ = true;
  bool lastWasCounter_ = false;
  bool sealed_ = false;
};

}  // namespace host::board
