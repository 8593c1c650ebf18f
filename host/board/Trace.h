// The record of every access the firmware makes to the board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  bool Matches(const TraceRecord& r) const;
};

std::string ToString(AccessKind kind);
// One line, e.g. "   1234 io-write  0xCF9      1 0x06" or "cfg-read 00:1f.0+0x0a 2 0x8c44 (ports)".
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
        last.path != CfgPath::None || !last.claimed || last.noDevice)
      return false;
    ++last.count;
    last.lastValue = value;
    return true;
  }
  const std::vector<TraceRecord>& Records() const { return records_; }
  std::vector<TraceRecord> Select(const TraceFilter& filter) const;
  void Clear() { records_.clear(); }
  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }
  std::string Format(const TraceFilter* filter = nullptr) const;

 private:
  std::vector<TraceRecord> records_;
  bool enabled_ = true;
  bool lastWasCounter_ = false;
};

}  // namespace host::board
