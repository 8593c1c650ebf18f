// The --trace option: which board accesses the report lists.
//
//   all                      every access
//   io | mem | cfg | msr     accesses of these kinds (reads and writes), comma-separated
//   writes                   only writes (io, mem and configuration)
//   port:0xCF9[-0xCFF]       I/O accesses to a port or a range of ports
//   mem:0xFED1C000[-0xFED1FFFF]  memory accesses in an address range
//   pci:0:31.0               configuration accesses of one function, by either road
//
// Terms are separated by commas; at most one range term (port, mem or pci) may be given, and
// kind words narrow it further ("writes,port:0x70-0x71").
#pragma once

#include <optional>
#include <string>

#include "Trace.h"

namespace boardsim {

// The filter that the text names; nullopt and the reason when the text is not a filter.
std::optional<host::board::TraceFilter> ParseTraceFilter(const std::string& text,
                                                         std::string* error);

}  // namespace boardsim
