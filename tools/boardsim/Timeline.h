// The boot on a time line: one bar per PEI step and per DXE driver or component, placed on the
// virtual clock, with the firmware routines that ran inside each step as nested bars; as an SVG
// picture, or as the same spans in the Trace Event Format (chrome://tracing, Perfetto).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace boardsim {

// A span of the boot: a step (nesting 0), or a routine inside one (nesting 1 for a routine that
// the step's own code called, 2 for one nested in it ...).
struct TimelineSpan {
  std::string Phase;   // "PEI", "DXE"
  std::string Step;    // the step's name
  std::string Module;  // the routine's module (a step: its own name)
  std::string Routine;
  std::string Kind;    // module, component, point, driver, dxe-component; entry point, callback ...
  unsigned Nesting;
  double Start, End;   // microseconds on the boot's clock (DXE follows PEI's end)
};

// Every span of the record, each step followed by its routines in the order they were entered.
std::vector<TimelineSpan> TimelineSpans(const nlohmann::json& boot);

std::string TimelineSvg(const nlohmann::json& boot);

// The spans as complete events ("ph": "X"), timestamps in microseconds, one thread per phase.
nlohmann::json ChromeTrace(const nlohmann::json& boot);

}  // namespace boardsim
