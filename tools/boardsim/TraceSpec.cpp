/*
 * Parses the --trace option text into a TraceFilter in one pass over its comma-separated terms.
 * Kind words and "writes" are only gathered during the pass, while at most one range term builds
 * the filter itself through TraceFilter's named constructors. After the pass, the range's kinds
 * are narrowed first by the kind words and then by writes, and an empty result is refused. Each
 * failure returns nullopt with a message quoting the whole option.
 */
#include "TraceSpec.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "StrictJson.h"

namespace boardsim {

using host::board::AccessKind;
using host::board::TraceFilter;

namespace {

// A trailing separator adds no empty part, but an empty part before or between separators does,
// and it is later refused as an unknown term.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// A number: decimal, or 0x and hexadecimal; no sign, no blanks, no leading zero (not octal).
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  return host::board::ParseIntegerText(text, max, value);
}

// One number is a range of itself; "a-b" splits at the first dash and needs a <= b, so "0x80-0x70"
// fails. Both bounds obey the same max.
bool ParseRange(const std::string& text, uint64_t max, uint64_t* first, uint64_t* last) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!ParseNumber(text, max, first)) return false;
    *last = *first;
    return true;
  }
  return ParseNumber(text.substr(0, dash), max, first) &&
         ParseNumber(text.substr(dash + 1), max, last) && *first <= *last;
}

// True only for exactly count hex digits, in either case.
bool IsHexDigits(const std::string& text, size_t count) {
  return text.size() == count &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// "bus:device.function" and what follows it after a colon (the offsets, "" when none). The
// record's spelling, two hex digits of bus and of device and one of function ("00:1f.0"), is
// read as hex, as lspci writes it; any other form as numbers, decimal or 0x and hex ("0:31.0",
// "0x0:0x1f.0").
bool ParseFunction(const std::string& text, unsigned* bus, unsigned* device, unsigned* function,
                   std::string* offsets) {
  // The colon must come before the dot; a colon after the dot starts the offsets, which must then
  // be non-empty, so "0:31.0:" fails.
  const size_t colon = text.find(':'), dot = text.find('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return false;
  const size_t end = text.find(':', dot);
  if (end != std::string::npos) {
    *offsets = text.substr(end + 1);
    if (offsets->empty()) return false;
  }
  const std::string b = text.substr(0, colon), d = text.substr(colon + 1, dot - colon - 1),
                    f = text.substr(dot + 1, end == std::string::npos ? end : end - dot - 1);
  uint64_t x = 0, y = 0, z = 0;
  // The two-hex-digit form wins even for decimal-looking digits, so "10:10.0" is bus 16, device
  // 16. Its device can reach 0xff, so it is checked against 31 separately, and the function is one
  // digit from 0 to 7.
  if (IsHexDigits(b, 2) && IsHexDigits(d, 2) && f.size() == 1) {
    x = std::stoul(b, nullptr, 16);
    y = std::stoul(d, nullptr, 16);
    if (!ParseNumber(f, 7, &z) || y > 31) return false;
  } else if (!ParseNumber(b, 255, &x) || !ParseNumber(d, 31, &y) || !ParseNumber(f, 7, &z)) {
    return false;
  }
  *bus = static_cast<unsigned>(x);
  *device = static_cast<unsigned>(y);
  *function = static_cast<unsigned>(z);
  return true;
}

// Skips kinds already present, so repeating a kind word adds nothing.
void AddKinds(std::vector<AccessKind>* kinds, std::initializer_list<AccessKind> add) {
  for (AccessKind k : add)
    if (std::find(kinds->begin(), kinds->end(), k) == kinds->end()) kinds->push_back(k);
}

}  // namespace

std::optional<TraceFilter> ParseTraceFilter(const std::string& text, std::string* error) {
  TraceFilter filter;
  std::vector<AccessKind> kinds;
  bool writesOnly = false;
  bool ranged = false;
  const auto fail = [&](const std::string& why) {
    *error = "--trace " + text + ": " + why;
    return std::nullopt;
  };
  if (text.empty()) return fail("empty filter");
  for (const std::string& term : Split(text, ',')) {
    const size_t colon = term.find(':');
    const std::string word = term.substr(0, colon);
    if (colon == std::string::npos) {
      // "all" adds no kind and no range, so on its own it leaves the default-constructed filter
      // unchanged.
      if (word == "all") {
      } else if (word == "io") {
        AddKinds(&kinds, {AccessKind::IoRead, AccessKind::IoWrite});
      } else if (word == "mem") {
        AddKinds(&kinds, {AccessKind::MemRead, AccessKind::MemWrite});
      } else if (word == "cfg") {
        AddKinds(&kinds, {AccessKind::CfgRead, AccessKind::CfgWrite});
      } else if (word == "msr") {
        AddKinds(&kinds, {AccessKind::MsrRead});
      } else if (word == "writes") {
        writesOnly = true;
      } else {
        return fail("unknown term \"" + term +
                    "\" (all, io, mem, cfg, msr, writes, io:, port:, mmio:, mem:, pci:, msr:)");
      }
      continue;
    }
    // A second range term is refused whatever its word.
    if (ranged) return fail("only one of io:/port:, mmio:/mem:, pci: or msr: may be given");
    ranged = true;
    // Only a term with a colon reaches here: "io" alone is a kind word, while "io:0x70" is a port
    // range.
    const std::string value = term.substr(colon + 1);
    uint64_t first = 0, last = 0;
    if (word == "port" || word == "io") {
      // Each bound is limited to what the filter stores, so the narrowing casts that follow lose
      // nothing: 0xFFFF for ports, 0xFFFFFFFF for MSR indexes.
      if (!ParseRange(value, 0xFFFF, &first, &last))
        return fail("bad port range \"" + value + "\"");
      filter = TraceFilter::Port(static_cast<uint16_t>(first), static_cast<uint16_t>(last));
    } else if (word == "mem" || word == "mmio") {
      if (!ParseRange(value, ~uint64_t(0), &first, &last))
        return fail("bad address range \"" + value + "\"");
      filter = TraceFilter::Memory(first, last);
    } else if (word == "msr") {
      if (!ParseRange(value, 0xFFFFFFFF, &first, &last))
        return fail("bad MSR range \"" + value + "\"");
      filter = TraceFilter::Msr(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
    } else if (word == "pci") {
      unsigned bus = 0, device = 0, function = 0;
      std::string offsets;
      // Offsets are limited to 0xFFF, a function's 4 KB configuration space; without offsets the
      // filter covers the whole function.
      if (!ParseFunction(value, &bus, &device, &function, &offsets) ||
          (!offsets.empty() && !ParseRange(offsets, 0xFFF, &first, &last)))
        return fail("bad function \"" + value +
                    "\" (bus:device.function[:offset[-offset]], as 00:1f.0:0x0a4 or 0:31.0:0xa4)");
      filter = offsets.empty() ? TraceFilter::Function(bus, device, function)
                               : TraceFilter::Config(bus, device, function,
                                                     static_cast<unsigned>(first),
                                                     static_cast<unsigned>(last));
    } else {
      return fail("unknown term \"" + term + "\"");
    }
  }
  // The range term chose the kinds it reaches; kind words and "writes" narrow them.
  std::vector<AccessKind> chosen = filter.kinds;
  // If the range term chose no kinds, the kind words become the whole set; otherwise the two sets
  // are intersected, and a filter whose kind words share nothing with the range fails.
  if (!kinds.empty()) {
    if (chosen.empty()) {
      chosen = kinds;
    } else {
      std::erase_if(chosen, [&](AccessKind k) {
        return std::find(kinds.begin(), kinds.end(), k) == kinds.end();
      });
      if (chosen.empty()) return fail("the kinds named exclude the range");
    }
  }
  // With nothing chosen yet, "writes" takes every kind TraceFilter::Writes lists; otherwise
  // "writes,io:0x70-0x71" keeps only those of the port filter's kinds that Writes also lists.
  if (writesOnly) {
    const TraceFilter writes = TraceFilter::Writes();
    if (chosen.empty()) chosen = writes.kinds;
    std::erase_if(chosen, [&](AccessKind k) {
      return std::find(writes.kinds.begin(), writes.kinds.end(), k) == writes.kinds.end();
    });
    if (chosen.empty()) return fail("the kinds named have no writes");
  }
  filter.kinds = chosen;
  return filter;
}

}  // namespace boardsim
