// The record's trace: each board access an object, built in one place for both phases and both
// executables (AccessJson), and its text line (FormatAccess).
//
//   {"step": "PchEarlyInit", "microseconds": 70027, "ticks": 250668, "kind": "cfg-write",
//    "register": "pci:00:1f.0:0x0a4", "width": 2, "value": "0x0000", "road": "ports",
//    "module": "PchEarlyInit", "routine": "PchEarlyInitEntry"}
//
// A run of reads folded into one record (the PM timer polled in a stall) adds "count" and
// "last" (the value of its last read); an access no model answered "unclaimed": true, one that a
// bus answered for an absent device "noDevice": true.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "Trace.h"

namespace boardsim {

// One access of the step (or driver, or component) named step.
nlohmann::json AccessJson(const host::board::TraceRecord& record, const std::string& step);

// The accesses of trace records [from, end) that the filter selects (every one without a
// filter), all of the step named step.
nlohmann::json TraceJson(const host::board::Trace& trace, const host::board::TraceFilter* filter,
                         size_t from, const std::string& step);

// The text line of an access object, under host::board::TraceHeader().
std::string FormatAccess(const nlohmann::json& access);

}  // namespace boardsim
