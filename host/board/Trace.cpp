#include "Trace.h"

#include <algorithm>
#include <cstdio>

namespace host::board {

namespace {

bool IsRead(AccessKind k) {
  return k == AccessKind::IoRead || k == AccessKind::MemRead || k == AccessKind::CfgRead ||
         k == AccessKind::MsrRead || k == AccessKind::TscRead;
}

}  // namespace

TraceFilter TraceFilter::Port(uint16_t port, uint16_t lastPort) {
  return {{AccessKind::IoRead, AccessKind::IoWrite}, port, lastPort ? lastPort : port};
}

TraceFilter TraceFilter::Memory(uint64_t address, uint64_t lastAddress) {
  return {
      {AccessKind::MemRead, AccessKind::MemWrite}, address, lastAddress ? lastAddress : address};
}

TraceFilter TraceFilter::Config(unsigned bus, unsigned device, unsigned function, unsigned offset,
                                unsigned lastOffset) {
  return {{AccessKind::CfgRead, AccessKind::CfgWrite},
          CfgAddress(bus, device, function, offset),
          CfgAddress(bus, device, function, lastOffset ? lastOffset : offset)};
}

TraceFilter TraceFilter::Function(unsigned bus, unsigned device, unsigned function) {
  return Config(bus, device, function, 0, 0xFFF);
}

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

std::string FormatRecord(const TraceRecord& r) {
  char where[48];
  switch (r.kind) {
    case AccessKind::IoRead:
    case AccessKind::IoWrite:
      std::snprintf(where, sizeof where, "0x%04llX", (unsigned long long)r.address);
      break;
    case AccessKind::CfgRead:
    case AccessKind::CfgWrite: {
      uint32_t a = static_cast<uint32_t>(r.address);
      std::snprintf(where, sizeof where, "%02x:%02x.%x+0x%03x", CfgBus(a), CfgDevice(a),
                    CfgFunction(a), CfgOffset(a));
      break;
    }
    default:
      std::snprintf(where, sizeof where, "0x%llX", (unsigned long long)r.address);
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "%10llu %-9s %-16s %u 0x%0*llX",
                        (unsigned long long)r.time, ToString(r.kind).c_str(), where, r.width,
                        r.width ? r.width * 2 : 16, (unsigned long long)r.value);
  std::string s(line, static_cast<size_t>(n));
  if (r.count > 1) {
    std::snprintf(line, sizeof line, " x%u (last 0x%llX)", r.count,
                  (unsigned long long)r.lastValue);
    s += line;
  }
  if (r.path == CfgPath::Ports) s += " (ports)";
  if (r.path == CfgPath::Window) s += " (window)";
  if (r.noDevice) s += " (no device)";
  if (!r.claimed) s += " UNCLAIMED";
  return s;
}

void Trace::Add(const TraceRecord& r, bool counter) {
  if (!enabled_) return;
  if (!records_.empty() && IsRead(r.kind)) {
    TraceRecord& last = records_.back();
    bool sameRegister = last.kind == r.kind && last.width == r.width && last.address == r.address &&
                        last.path == r.path && last.claimed == r.claimed &&
                        last.noDevice == r.noDevice;
    if (sameRegister && (last.lastValue == r.value || (counter && lastWasCounter_))) {
      ++last.count;
      last.lastValue = r.value;
      return;
    }
  }
  records_.push_back(r);
  records_.back().lastValue = r.value;
  records_.back().count = 1;
  lastWasCounter_ = counter;
}

std::vector<TraceRecord> Trace::Select(const TraceFilter& filter) const {
  std::vector<TraceRecord> out;
  for (const TraceRecord& r : records_)
    if (filter.Matches(r)) out.push_back(r);
  return out;
}

std::string Trace::Format(const TraceFilter* filter) const {
  std::string s;
  for (const TraceRecord& r : records_) {
    if (filter && !filter->Matches(r)) continue;
    s += FormatRecord(r);
    s += '\n';
  }
  return s;
}

}  // namespace host::board
