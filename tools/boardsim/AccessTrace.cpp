/*
 * Converts board access trace records into JSON objects and formats such objects back into text
 * trace lines. TraceJson walks the trace's records from a start index, applies an optional filter
 * and converts each record with AccessJson. AccessJson records the time, kind, register, width and
 * value, and adds optional keys only when they apply. FormatAccess reads those keys back into a
 * TraceLine, using defaults for any key that is absent.
 */
#include "AccessTrace.h"

#include "RoutineRecord.h"

namespace boardsim {

using host::board::CfgPath;
using host::board::TraceRecord;
using nlohmann::json;

json AccessJson(const TraceRecord& r, const std::string& step) {
  json j = {{"step", step},
            {"microseconds", host::board::TicksToMicroseconds(r.time)},
            {"ticks", r.time},
            {"kind", host::board::ToString(r.kind)},
            {"register", host::board::RegisterName(r)},
            {"width", r.width},
            {"value", host::board::ValueText(r, r.value)}};
  // count and last are written only for a record standing for more than one access, so readers
  // default to a count of 1.
  if (r.count > 1) {
    j["count"] = r.count;
    j["last"] = host::board::ValueText(r, r.lastValue);
  }
  // CfgPath::None writes no road key, and FormatAccess maps a missing road back to None.
  if (r.path == CfgPath::Ports) j["road"] = "ports";
  if (r.path == CfgPath::Window) j["road"] = "window";
  if (!r.claimed) j["unclaimed"] = true;
  if (r.noDevice) j["noDevice"] = true;
  // The routine that made it, in the record of routines of the phase being recorded.
  if (const host::stack::Routines* routines = host::stack::ActiveRoutines())
    AddOwner(*routines, r.span, step, &j);
  return j;
}

// from skips earlier records, so a caller can emit only those added since an earlier call. A null
// filter keeps every record.
json TraceJson(const host::board::Trace& trace, const host::board::TraceFilter* filter,
               size_t from, const std::string& step) {
  json accesses = json::array();
  const auto& records = trace.Records();
  for (size_t i = from; i < records.size(); ++i)
    if (filter == nullptr || filter->Matches(records[i]))
      accesses.push_back(AccessJson(records[i], step));
  return accesses;
}

// The step and microseconds keys are not read back. Missing keys default to a count of 1, no road,
// claimed and a device present.
std::string FormatAccess(const json& a) {
  host::board::TraceLine t;
  t.ticks = a.value("ticks", uint64_t(0));
  t.kind = a.value("kind", "");
  t.reg = a.value("register", "");
  t.width = a.value("width", 0u);
  t.value = a.value("value", "");
  t.count = a.value("count", 1u);
  t.last = a.value("last", "");
  const std::string road = a.value("road", "");
  t.path = road == "ports" ? CfgPath::Ports : road == "window" ? CfgPath::Window : CfgPath::None;
  t.claimed = !a.value("unclaimed", false);
  t.noDevice = a.value("noDevice", false);
  return host::board::FormatTraceLine(t);
}

}  // namespace boardsim
