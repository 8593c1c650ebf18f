// The record of who did what, shared by both phases' runners: the firmware routines that ran
// in a step (host::stack::Routines spans) and the owner of each event.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Routines.h"

namespace boardsim {

// Adds "module" and "routine" of the span that made an event to j. Outside any span the event
// is the core's own (outside: "PEI foundation", "DXE core"), named so in both.
inline void AddOwner(const host::stack::Routines& routines, int span, const std::string& outside,
                     nlohmann::json* j) {
  if (span < 0 || size_t(span) >= routines.Spans().size()) {
    (*j)["module"] = outside;
    (*j)["routine"] = outside;
    return;
  }
  const host::stack::Span& s = routines.Spans()[size_t(span)];
  (*j)["module"] = s.Module;
  (*j)["routine"] = s.Routine;
}

// The spans nested in a step's span (the spans right after it that are deeper: opened while the
// step ran), in the order they were entered: nesting 0 for a routine the step's own code called,
// 1 for one called inside it, ...
inline nlohmann::json RoutinesJson(const host::stack::Routines& routines, int step) {
  nlohmann::json list = nlohmann::json::array();
  if (step < 0) return list;
  const auto& spans = routines.Spans();
  for (size_t i = size_t(step) + 1; i < spans.size() && spans[i].Depth > spans[size_t(step)].Depth;
       ++i) {
    const host::stack::Span& s = spans[i];
    list.push_back({{"module", s.Module},
                    {"routine", s.Routine},
                    {"kind", host::stack::ToString(s.Kind)},
                    {"nesting", s.Depth - spans[size_t(step)].Depth - 1},
                    {"startMicroseconds", s.Start},
                    {"endMicroseconds", s.End}});
  }
  return list;
}

}  // namespace boardsim
