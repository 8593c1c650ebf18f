/*
 * Turns a boot record (a "pei" object and an optional "dxe" object) into one flat list of timed
 * spans, then draws that list as an SVG picture or as Trace Event Format JSON. TimelineSpans is
 * the only source both renderers read, so a span's place, nesting and kind are the same in both.
 * DXE times are shifted by PEI's virtual end so the two phases share one clock. Each step's
 * routines follow it in record order, one nesting level deeper than the record gives them.
 */
#include "Timeline.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace boardsim {

namespace {

using nlohmann::json;

// Escapes the characters that would break XML text or a double-quoted attribute; board names,
// paths and labels from the record pass through here before they enter the SVG.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Formats microseconds for labels: 1000 and above as milliseconds with one decimal (70027 gives
// "70.0 ms"), below that as whole microseconds (250 gives "250 us").
std::string Duration(double us) {
  char text[32];
  if (us >= 1000.0)
    std::snprintf(text, sizeof text, "%.1f ms", us / 1000.0);
  else
    std::snprintf(text, sizeof text, "%.0f us", us);
  return text;
}

// Maps a span's kind to its bar colour; any kind not listed, which covers the routine kinds such
// as callbacks, gets the last colour.
const char* Colour(const std::string& kind) {
  if (kind == "module") return "#3b6fb6";
  if (kind == "component") return "#d08a2c";
  if (kind == "point") return "#8c8c8c";
  if (kind == "driver" || kind == "dxe-component") return "#4a9b5b";  // DXE
  return "#9b5ba6";  // a firmware routine inside a step
}

// Appends the step at nesting 0, with Module and Routine both set to its name, then one span per
// entry of its "routines" array. A step without times gets 0 for them, but routine fields are read
// without defaults. Every time is shifted by offset, and the record's nesting is raised by one, so
// a routine the step called directly sits at 1 under the step's 0.
void AddStep(const json& s, const std::string& phase, const std::string& kind, double offset,
             std::vector<TimelineSpan>* out) {
  const std::string name = s["name"].get<std::string>();
  out->push_back({phase, name, name, name, kind, 0, offset + s.value("startMicroseconds", 0.0),
                  offset + s.value("endMicroseconds", 0.0)});
  for (const json& r : s.value("routines", json::array()))
    out->push_back({phase, name, r["module"].get<std::string>(), r["routine"].get<std::string>(),
                    r["kind"].get<std::string>(), r["nesting"].get<unsigned>() + 1,
                    offset + r["startMicroseconds"].get<double>(),
                    offset + r["endMicroseconds"].get<double>()});
}

}  // namespace

std::vector<TimelineSpan> TimelineSpans(const json& boot) {
  std::vector<TimelineSpan> spans;
  const json& pei = boot["pei"];
  // PEI steps keep their own kind and start at offset 0.
  for (const json& s : pei["steps"]) AddStep(s, "PEI", s["kind"].get<std::string>(), 0, &spans);
  // DXE times count from DXE's own start, so PEI's virtual end is their offset: a driver at 200 us
  // after a PEI ending at 70027 us lands at 70227.
  const double peiEnd = pei.value("virtualMicroseconds", 0.0);
  // A record whose "dxe" is missing or not an object yields PEI spans only.
  if (boot.contains("dxe") && boot["dxe"].is_object()) {
    const json& dxe = boot["dxe"];
    // All drivers come before all components, and an entry without startMicroseconds is left out.
    for (const auto& [list, kind] : {std::pair{"drivers", "driver"}, {"components", "dxe-component"}})
      if (dxe.contains(list) && dxe[list].is_array())
        for (const json& d : dxe[list])
          if (d.contains("startMicroseconds")) AddStep(d, "DXE", kind, peiEnd, &spans);
  }
  return spans;
}

// Metadata events name thread 1 PEI and thread 2 DXE and name the process after the board; then
// each span becomes one complete event lasting End - Start, named by its step at nesting 0 or by
// "module routine" below that.
json ChromeTrace(const json& boot) {
  json events = json::array();
  // The threads by phase, named so that the viewers label them.
  for (const auto& [tid, name] : {std::pair{1, "PEI"}, {2, "DXE"}})
    events.push_back({{"name", "thread_name"},
                      {"ph", "M"},
                      {"pid", 1},
                      {"tid", tid},
                      {"args", {{"name", name}}}});
  events.push_back({{"name", "process_name"},
                    {"ph", "M"},
                    {"pid", 1},
                    {"tid", 1},
                    {"args", {{"name", "boot of " + boot["pei"]["board"].get<std::string>()}}}});
  for (const TimelineSpan& s : TimelineSpans(boot))
    events.push_back({{"name", s.Nesting == 0 ? s.Step : s.Module + " " + s.Routine},
                      {"cat", s.Kind},
                      {"ph", "X"},
                      {"ts", s.Start},
                      {"dur", s.End - s.Start},
                      {"pid", 1},
                      {"tid", s.Phase == "PEI" ? 1 : 2},
                      {"args",
                       {{"step", s.Step},
                        {"module", s.Module},
                        {"routine", s.Routine},
                        {"nesting", s.Nesting}}}});
  // displayTimeUnit only changes how viewers show times; ts and dur stay in microseconds.
  return {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

// One row per span in list order, so each routine's row sits directly under its step's row.
std::string TimelineSvg(const json& boot) {
  const json& pei = boot["pei"];
  const std::vector<TimelineSpan> bars = TimelineSpans(boot);
  // The scale runs to the later of PEI's virtual end and the last span end, so DXE fits; a record
  // with no time at all gets 1, which avoids dividing by zero.
  double total = pei.value("virtualMicroseconds", 0.0);
  for (const TimelineSpan& b : bars) total = std::max(total, b.End);
  if (total <= 0) total = 1;

  // Pixels: a 320-wide label column, a 700-wide bar area, 26 per row and 60 of header. The extra
  // 120 of width holds the duration text beside the longest bars, and the 50 of height holds the
  // axis labels and the legend. Ten spans give a 1140 by 370 picture.
  const int left = 320, width = 700, row = 26, top = 60;
  const int height = top + row * static_cast<int>(bars.size()) + 50;
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << left + width + 120
      << "\" height=\"" << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg << "<text x=\"10\" y=\"22\" font-size=\"16\" font-weight=\"bold\">"
      << Escape("boot of " + pei["board"].get<std::string>() + ", boot mode " +
                pei["bootMode"].get<std::string>() + ": " + Duration(total) + " virtual time")
      << "</text>\n";
  svg << "<text x=\"10\" y=\"42\" fill=\"#555\">"
      << Escape(boot.contains("path") ? boot["path"]["text"].get<std::string>() : "")
      << "</text>\n";
  // Time axis with ten divisions.
  for (int i = 0; i <= 10; ++i) {
    const double x = left + width * i / 10.0;
    svg << "<line x1=\"" << x << "\" y1=\"" << top - 6 << "\" x2=\"" << x << "\" y2=\""
        << height - 40 << "\" stroke=\"#e3e3e3\"/>\n";
    svg << "<text x=\"" << x << "\" y=\"" << height - 24
        << "\" text-anchor=\"middle\" fill=\"#555\">" << Duration(total * i / 10.0) << "</text>\n";
  }
  // A step's row, then a row for each routine inside it: a narrower bar within the step's,
  // indented by its nesting, labelled with its module.
  for (size_t i = 0; i < bars.size(); ++i) {
    const TimelineSpan& b = bars[i];
    const std::string label = b.Nesting == 0 ? b.Phase + " " + b.Step : b.Module + ": " + b.Routine;
    const double y = top + row * static_cast<double>(i);
    // With total 100000, a span from 50000 to 75000 starts at 320 + 350 = 670 and is 175 wide; the
    // width never drops below 2 px, so instantaneous spans still show.
    const double x = left + width * b.Start / total;
    const double w = std::max(2.0, width * (b.End - b.Start) / total);
    // Routine bars are inset on both sides within the row's 16 px: nesting 1 leaves an 8 px bar,
    // nesting 2 a 4 px bar, and the inset stops growing at nesting 3.
    const double inset = b.Nesting == 0 ? 0 : 2 + 2 * std::min(b.Nesting, 3u);
    svg << "<text x=\"" << left - 8 << "\" y=\"" << y + 15 << "\" text-anchor=\"end\""
        << (b.Nesting ? " fill=\"#6b3a75\" font-style=\"italic\"" : "") << ">"
        << Escape(b.Nesting ? "\u21b3 " + label : label) << "</text>\n";
    // The title element gives each bar a hover tooltip with its kind, length and start.
    svg << "<rect x=\"" << x << "\" y=\"" << y + 3 + inset << "\" width=\"" << w
        << "\" height=\"" << 16 - 2 * inset << "\" rx=\"3\" fill=\"" << Colour(b.Kind)
        << "\"><title>"
        << Escape(label + " (" + b.Kind + "): " + Duration(b.End - b.Start) + " from " +
                  Duration(b.Start))
        << "</title></rect>\n";
    svg << "<text x=\"" << x + w + 6 << "\" y=\"" << y + 15 << "\" fill=\"#333\">"
        << Duration(b.End - b.Start) << "</text>\n";
  }
  // Legend.
  const char* kinds[][2] = {{"module", "PEI module"},
                            {"component", "PEI component"},
                            {"point", "PEI notification point"},
                            {"driver", "DXE driver or component"},
                            {"routine", "firmware routine in a step"}};
  // Legend entries sit 175 px apart along the bottom; "routine" is no kind that Colour names, so
  // it shows the fallback colour that routine spans get.
  int lx = 10;
  for (const auto& k : kinds) {
    svg << "<rect x=\"" << lx << "\" y=\"" << height - 14 << "\" width=\"12\" height=\"10\" fill=\""
        << Colour(k[0]) << "\"/><text x=\"" << lx + 16 << "\" y=\"" << height - 5 << "\">" << k[1]
        << "</text>\n";
    lx += 175;
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace boardsim
