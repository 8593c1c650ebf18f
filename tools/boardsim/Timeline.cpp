#include "Timeline.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

namespace boardsim {

namespace {

using nlohmann::json;

struct Bar {
  std::string Label;
  std::string Kind;   // module, component, point, driver
  double Start, End;  // microseconds on the boot's clock
};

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

std::string Duration(double us) {
  char text[32];
  if (us >= 1000.0)
    std::snprintf(text, sizeof text, "%.1f ms", us / 1000.0);
  else
    std::snprintf(text, sizeof text, "%.0f us", us);
  return text;
}

const char* Colour(const std::string& kind) {
  if (kind == "module") return "#3b6fb6";
  if (kind == "component") return "#d08a2c";
  if (kind == "point") return "#8c8c8c";
  return "#4a9b5b";  // DXE
}

}  // namespace

std::string TimelineSvg(const json& boot) {
  std::vector<Bar> bars;
  const json& pei = boot["pei"];
  for (const json& s : pei["steps"])
    bars.push_back({"PEI " + s["name"].get<std::string>(), s["kind"].get<std::string>(),
                    s.value("startMicroseconds", 0.0), s.value("endMicroseconds", 0.0)});
  const double peiEnd = pei.value("virtualMicroseconds", 0.0);
  if (boot.contains("dxe") && boot["dxe"].is_object()) {
    const json& dxe = boot["dxe"];
    const auto add = [&](const json& list, const std::string& kind) {
      if (!list.is_array()) return;
      for (const json& d : list)
        if (d.contains("startMicroseconds"))
          bars.push_back({"DXE " + d["name"].get<std::string>(), kind,
                          peiEnd + d["startMicroseconds"].get<double>(),
                          peiEnd + d["endMicroseconds"].get<double>()});
    };
    add(dxe["drivers"], "driver");
    add(dxe["components"], "dxe-component");
  }
  double total = peiEnd;
  for (const Bar& b : bars) total = std::max(total, b.End);
  if (total <= 0) total = 1;

  const int left = 250, width = 700, row = 26, top = 60;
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
  for (size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    const double y = top + row * static_cast<double>(i);
    const double x = left + width * b.Start / total;
    const double w = std::max(2.0, width * (b.End - b.Start) / total);
    svg << "<text x=\"" << left - 8 << "\" y=\"" << y + 15 << "\" text-anchor=\"end\">"
        << Escape(b.Label) << "</text>\n";
    svg << "<rect x=\"" << x << "\" y=\"" << y + 3 << "\" width=\"" << w
        << "\" height=\"16\" rx=\"3\" fill=\"" << Colour(b.Kind) << "\"><title>"
        << Escape(b.Label + ": " + Duration(b.End - b.Start) + " from " + Duration(b.Start))
        << "</title></rect>\n";
    svg << "<text x=\"" << x + w + 6 << "\" y=\"" << y + 15 << "\" fill=\"#333\">"
        << Duration(b.End - b.Start) << "</text>\n";
  }
  // Legend.
  const char* kinds[][2] = {{"module", "PEI module"},
                            {"component", "PEI component"},
                            {"point", "PEI notification point"},
                            {"driver", "DXE driver or component"}};
  int lx = 10;
  for (const auto& k : kinds) {
    svg << "<rect x=\"" << lx << "\" y=\"" << height - 14 << "\" width=\"12\" height=\"10\" fill=\""
        << Colour(k[0]) << "\"/><text x=\"" << lx + 16 << "\" y=\"" << height - 5 << "\">" << k[1]
        << "</text>\n";
    lx += 190;
  }
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace boardsim
