/*
 * Builds register maps from a board access trace. RegisterKey keeps only I/O, memory and
 * configuration writes. The two builders scan records from a start index to the end: one keeps the
 * last value per register, the other keeps the first and the last. The keys of the resulting JSON
 * objects come out in sorted order, not trace order.
 */
#include "RegisterMap.h"

namespace boardsim {

using host::board::AccessKind;
using host::board::TraceRecord;

std::string RegisterKey(const TraceRecord& r) {
  switch (r.kind) {
    case AccessKind::IoWrite:
    case AccessKind::MemWrite:
    case AccessKind::CfgWrite:
      return host::board::RegisterName(r);
    default:
      return "";
  }
}

// Entries already in registers are overwritten by any later write to the same key, so the map ends
// up holding each register's final value.
void AddRegisterWrites(const host::board::Trace& trace, size_t from, nlohmann::json* registers) {
  const auto& records = trace.Records();
  for (size_t i = from; i < records.size(); ++i) {
    const TraceRecord& r = records[i];
    const std::string key = RegisterKey(r);
    if (key.empty()) continue;
    (*registers)[key] = host::board::ValueText(r, r.count > 1 ? r.lastValue : r.value);
  }
}

nlohmann::json StepRegisterWrites(const host::board::Trace& trace, size_t from) {
  nlohmann::json registers = nlohmann::json::object();
  const auto& records = trace.Records();
  for (size_t i = from; i < records.size(); ++i) {
    const TraceRecord& r = records[i];
    const std::string key = RegisterKey(r);
    if (key.empty()) continue;
    const std::string last = host::board::ValueText(r, r.count > 1 ? r.lastValue : r.value);
    // The first record for a key fixes first from its value; later records only move last. A
    // register written once by a record with count 1 therefore has equal first and last.
    if (!registers.contains(key))
      registers[key] = {{"first", host::board::ValueText(r, r.value)}, {"last", last}};
    else
      registers[key]["last"] = last;
  }
  return registers;
}

}  // namespace boardsim
