// The --trace option: which board accesses the report lists.
//
//   all                      every access
//   io | mem | cfg | msr     accesses of these kinds (reads and writes), comma-separated
//   writes                   only writes (io, mem and configuration)
//   io:0x0cf9[-0x0cff]       I/O accesses to a port or a range of ports (also port:)
//   mmio:0xfed1c000[-0xfed1ffff]  memory accesses in an address range (also mem:)
//   pci:00:1f.0[:0x0a4[-0x0a7]]   configuration accesses of one function, by either road, or of
//                            a range of its offsets; also with numbers, pci:0:31.0:0xa4
//   msr:0x1a2[-0x1a3]        MSR reads of an index or a range
//
// A register's name in the record and the trace is a filter that selects it ("io:0x0cf9",
// "pci:00:1f.0:0x0a4", "mmio:0xfed1f100", "msr:0x000001a2"). Terms are separated by commas; at
// most one range term may be given, and kind words narrow it further ("writes,io:0x70-0x71").
#pragma once

#include <optional>
#include <string>

#include "Trace.h"

namespace boardsim {

// The filter that the text names; nullopt and the reason when the text is not a filter.
std::optional<host::board::TraceFilter> ParseTraceFilter(const std::string& text,
                                                         std::string* error);

}  // namespace boardsim
