/*
 * Keeps the list of board accesses, folds repeated reads into runs, and turns records into text
 * lines. Add either appends a record or bumps the count of the last one. How it decides depends on
 * records_, on whether the previous record began as a counter read (lastWasCounter_) and on
 * whether Seal was called since the last append (sealed_). Select and Format both filter through
 * TraceFilter::Matches. FormatRecord copies a record into a TraceLine and hands it to
 * FormatTraceLine, so both paths print the same columns.
 */
#include "Trace.h"

#include <algorithm>
#include <cstdio>

namespace host::board {

namespace {

// Only these kinds fold in Add; every write gets a record of its own.
bool IsRead(AccessKind k) {
  return k == AccessKind::IoRead || k == AccessKind::MemRead || k == AccessKind::CfgRead ||
         k == AccessKind::MsrRead || k == AccessKind::TscRead;
}

}  // namespace

// A lastPort of 0 means the single port, e.g. Port(0x1808) covers 0x1808..0x1808.
TraceFilter TraceFilter::Port(uint16_t port, uint16_t lastPort) {
  return {{AccessKind::IoRead, AccessKind::IoWrite}, port, lastPort ? lastPort : port};
}

TraceFilter TraceFilter::Memory(uint64_t address, uint64_t lastAddress) {
  return {
      {AccessKind::MemRead, AccessKind::MemWrite}, address, lastAddress ? lastAddress : address};
}

// Bus, device and function sit above the 12 offset bits, so the packed range first..last covers
// offsets of this one function only. No road is part of the filter, so both port and window
// accesses match.
TraceFilter TraceFilter::Config(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                unsigned lastOffset) {
  return {{AccessKind::CfgRead, AccessKind::CfgWrite},
          CfgAddress(bus, device, function, offset),
          CfgAddress(bus, device, function, lastOffset ? lastOffset : offset)};
}

// Offsets 0..0xFFF span the function's whole configuration space.
TraceFilter TraceFilter::Function(unsigned bus, unsigned device, unsigned function) {
  return Config(bus, device, function, 0, 0xFFF);
}

TraceFilter TraceFilter::Msr(uint32_t first, uint32_t last) {
  return {{AccessKind::MsrRead}, first, last};
}

// The full address range, so every I/O, memory and configuration write matches.
TraceFilter TraceFilter::Writes() {
  return {{AccessKind::IoWrite, AccessKind::MemWrite, AccessKind::CfgWrite}, 0, ~uint64_t(0)};
}

bool TraceFilter::Matches(const TraceRecord& r) const {
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), r.kind) == kinds.end()) return false;
  // A record matches when any byte of its access lies in the range.
  uint64_t end = r.address + (r.width ? r.width - 1 : 0);
  return end >= first && r.address <= last;
}

std::string ToString(AccessKind kind) {
  switch (kind) {
    case AccessKind::IoRead:
      return "io-read";
    case AccessKind::IoWrite:
      return "io-write";
    case AccessKind::MemRead:
      return "mem-read";
    case AccessKind::MemWrite:
      return "mem-write";
    case AccessKind::CfgRead:
      return "cfg-read";
    case AccessKind::CfgWrite:
      return "cfg-write";
    case AccessKind::MsrRead:
      return "rdmsr";
    case AccessKind::Cpuid:
      return "cpuid";
    case AccessKind::TscRead:
      return "rdtsc";
  }
  return "?";
}

std::string RegisterName(const TraceRecord& r) {
  char name[48];
  const auto address = static_cast<unsigned long long>(r.address);
  switch (r.kind) {
    case AccessKind::IoRead:
    case AccessKind::IoWrite:
      std::snprintf(name, sizeof name, "io:0x%04llx", address);
      break;
    case AccessKind::MemRead:
    case AccessKind::MemWrite:
      std::snprintf(name, sizeof name, "mmio:0x%08llx", address);
      break;
    case AccessKind::CfgRead:
    case AccessKind::CfgWrite: {
      // Configuration records hold a CfgAddress, which fits in 32 bits, for the field decoders.
      const uint32_t a = static_cast<uint32_t>(r.address);
      std::snprintf(name, sizeof name, "pci:%02x:%02x.%x:0x%03x", CfgBus(a), CfgDevice(a),
                    CfgFunction(a), CfgOffset(a));
      break;
    }
    case AccessKind::MsrRead:
      std::snprintf(name, sizeof name, "msr:0x%08llx", address);
      break;
    case AccessKind::Cpuid:
      std::snprintf(name, sizeof name, "cpuid:0x%08llx", address);
      break;
    case AccessKind::TscRead:
      return "tsc";
  }
  return name;
}

std::string ValueText(const TraceRecord& r, uint64_t value) {
  char text[24];
  // The digit count is twice the width: a 2-byte 0x1C00 prints "0x1c00". Width 0 gives 16 digits,
  // and "0x" plus 16 digits fits the buffer.
  std::snprintf(text, sizeof text, "0x%0*llx", r.width ? r.width * 2 : 16,
                static_cast<unsigned long long>(value));
  return text;
}

std::string TraceHeader() {
  char line[96];
  std::snprintf(line, sizeof line, "%10s %10s %-9s %-17s %5s %s", "time/us", "time/ticks", "kind",
                "register", "width", "value");
  return line;
}

std::string FormatTraceLine(const TraceLine& t) {
  char line[160];
  int n = std::snprintf(line, sizeof line, "%10llu %10llu %-9s %-17s %5u %s",
                        static_cast<unsigned long long>(TicksToMicroseconds(t.ticks)),
                        static_cast<unsigned long long>(t.ticks), t.kind.c_str(), t.reg.c_str(),
                        t.width, t.value.c_str());
  std::string s(line, static_cast<size_t>(n));
  if (t.count > 1) s += " x" + std::to_string(t.count) + " (last " + t.last + ")";
  if (t.path == CfgPath::Ports) s += " (ports)";
  if (t.path == CfgPath::Window) s += " (window)";
  if (t.noDevice) s += " (no device)";
  if (!t.claimed) s += " UNCLAIMED";
  return s;
}

std::string FormatRecord(const TraceRecord& r) {
  TraceLine t;
  t.ticks = r.time;
  t.kind = ToString(r.kind);
  t.reg = RegisterName(r);
  t.width = r.width;
  t.value = ValueText(r, r.value);
  t.count = r.count;
  if (r.count > 1) t.last = ValueText(r, r.lastValue);
  t.path = r.path;
  t.claimed = r.claimed;
  t.noDevice = r.noDevice;
  return FormatTraceLine(t);
}

// A read folds only if nothing sealed the trace and the previous record has the same kind, width,
// address, road, answer and routine span. Its value must also equal that record's last value,
// unless this read and the run's first read are both counter reads. Example: counter reads of
// 0x1808 returning 5, 9, 13 give one record with count 3, value 5, lastValue 13. Without counter,
// 5 then 9 give two records.
void Trace::Add(const TraceRecord& r, bool counter) {
  if (!enabled_) return;
  const int32_t span = host::stack::CurrentSpan();
  if (!records_.empty() && IsRead(r.kind) && !sealed_) {
    TraceRecord& last = records_.back();
    bool sameRegister = last.kind == r.kind && last.width == r.width && last.address == r.address &&
                        last.path == r.path && last.claimed == r.claimed &&
                        last.noDevice == r.noDevice && last.span == span;
    if (sameRegister && (last.lastValue == r.value || (counter && lastWasCounter_))) {
      ++last.count;
      last.lastValue = r.value;
      return;
    }
  }
  // A new record starts its own run and takes the current routine's span. Clearing sealed_ lets
  // later reads fold into it again.
  records_.push_back(r);
  records_.back().lastValue = r.value;
  records_.back().count = 1;
  records_.back().span = span;
  lastWasCounter_ = counter;
  sealed_ = false;
}

// Returns copies, so the caller's list is unaffected by later Add or Clear.
std::vector<TraceRecord> Trace::Select(const TraceFilter& filter) const {
  std::vector<TraceRecord> out;
  for (const TraceRecord& r : records_)
    if (filter.Matches(r)) out.push_back(r);
  return out;
}

std::string Trace::Format(const TraceFilter* filter) const {
  std::string s = TraceHeader() + "\n";
  for (const TraceRecord& r : records_) {
    if (filter && !filter->Matches(r)) continue;
    s += FormatRecord(r);
    s += '\n';
  }
  return s;
}

}  // namespace host::board
