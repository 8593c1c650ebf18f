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
                    "\" (all, io, mem, cfg, msr, writes, port:, mem:, pci:)");
      }
      continue;
    }
    if (ranged) return fail("only one of port:, mem: or pci: may be given");
    ranged = true;
    const std::string value = term.substr(colon + 1);
    uint64_t first = 0, last = 0;
    if (word == "port") {
      if (!ParseRange(value, 0xFFFF, &first, &last))
        return fail("bad port range \"" + value + "\"");
      filter = TraceFilter::Port(static_cast<uint16_t>(first), static_cast<uint16_t>(last));
    } else if (word == "mem") {
      if (!ParseRange(value, ~uint64_t(0), &first, &last))
        return fail("bad address range \"" + value + "\"");
      filter = TraceFilter::Memory(first, last);
    } else if (word == "pci") {
      // bus:device.function, or bus:device.function:offset[-offset] for registers of it
      const size_t c = value.find(':'), dot = value.find('.');
      const size_t registers = dot == std::string::npos ? dot : value.find(':', dot);
      uint64_t bus = 0, device = 0, function = 0;
      if (c == std::string::npos || dot == std::string::npos || dot < c ||
          !ParseNumber(value.substr(0, c), 255, &bus) ||
          !ParseNumber(value.substr(c + 1, dot - c - 1), 31, &device) ||
          !ParseNumber(value.substr(dot + 1, registers - dot - 1), 7, &function) ||
          (registers != std::string::npos &&
           !ParseRange(value.substr(registers + 1), 0xFFF, &first, &last)))
        return fail("bad function \"" + value + "\" (bus:device.function[:offset[-offset]])");
      filter =
          registers == std::string::npos
              ? TraceFilter::Function(static_cast<unsigned>(bus), static_cast<unsigned>(device),
                                      static_cast<unsigned>(function))
              : TraceFilter::Config(static_cast<unsigned>(bus), static_cast<unsigned>(device),
                                    static_cast<unsigned>(function), static_cast<unsigned>(first),
                                    static_cast<unsigned>(last));
    } else {
      return fail("unknown term \"" + term + "\"");
    }
  }
  // The range term chose the kinds it reaches; kind words and "writes" narrow them.
  std::vector<AccessKind> chosen = filter.kinds;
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
