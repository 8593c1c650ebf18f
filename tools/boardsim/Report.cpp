/*
 * Renders a boot record held as JSON into a readable text report. It covers the PEI steps, then
 * published records decoded field by field, then the boot path, DXE drivers and components,
 * registers, NVRAM, time, calls, a scenario verdict and a one-line summary. Small helpers turn
 * JSON arrays into string lists, which Join flattens. Line prints a labelled line only when its
 * text is non-empty, so absent data leaves no line at all. Most sections appear only when their
 * key is present, but pei and dxe are always read. SummaryLine can be used alone and also ends the
 * report.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "AccessTrace.h"
#include "RecordFields.h"
#include "Trace.h"

namespace boardsim {

using nlohmann::json;

namespace {

// Strings are copied without quotes and anything else as compact JSON, so ["a", 3] gives "a, 3".
// An empty array gives "", which Line then suppresses.
std::string Join(const json& items, const std::string& separator = ", ") {
  std::string out;
  for (const json& item : items) {
    if (!out.empty()) out += separator;
    out += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return out;
}

// Status-code types by their low byte (PI: progress 1, error 2, debug 3).
std::string DescribeStatusCode(const json& code) {
  // Parses type with base 0, so hex text such as 0x0102 is read as hex. Only the low byte picks
  // the kind, so 0x0102 gives "error".
  const unsigned long type = std::strtoul(code["type"].get<std::string>().c_str(), nullptr, 0);
  std::string kind;
  switch (type & 0xFF) {
    case 1:
      kind = "progress";
      break;
    case 2:
      kind = "error";
      break;
    case 3:
      kind = "debug";
      break;
    default:
      // An unknown low byte keeps the original type text, giving "type <type> <value>".
      kind = "type " + code["type"].get<std::string>();
  }
  return kind + " " + code["value"].get<std::string>();
}

// The variable calls of a PEI step: "Setup {EC87...} -> EFI_SUCCESS".
json PeiVariableReads(const json& calls) {
  // Only GetVariable calls are kept. A call that never returned shows "did not return" in place of
  // a status.
  json out = json::array();
  for (const json& c : calls)
    if (c["service"] == "GetVariable")
      out.push_back(c["arguments"].get<std::string>() + " -> " +
                    (c["returned"].get<bool>() ? c["status"].get<std::string>()
                                               : std::string("did not return")));
  return out;
}

// HOBs by kind, in order of first appearance, with counts: "CPU, memory pool x13"; a GUID
// extension HOB goes by its GUID's name.
json PeiHobs(const json& hobs) {
  // The type text is matched exactly, so a type written as 0x01 rather than 0x1 falls through to
  // "type 0x01".
  static const std::map<std::string, std::string> kinds = {{"0x1", "hand-off"},
                                                           {"0x2", "memory allocation"},
                                                           {"0x3", "resource descriptor"},
                                                           {"0x5", "firmware volume"},
                                                           {"0x6", "CPU"},
                                                           {"0x7", "memory pool"}};
  // A vector searched linearly keeps kinds in the order they were first seen, which a map would
  // sort instead. For example, types 0x6, 0x7, 0x7 give "CPU" and "memory pool x2".
  std::vector<std::pair<std::string, unsigned>> counts;
  for (const json& h : hobs) {
    std::string kind;
    if (h.contains("name")) {
      kind = h["name"].get<std::string>();
    } else {
      const auto k = kinds.find(h["type"].get<std::string>());
      kind = k != kinds.end() ? k->second : "type " + h["type"].get<std::string>();
    }
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kind; });
    if (it == counts.end())
      counts.push_back({kind, 1});
    else
      ++it->second;
  }
  json out = json::array();
  for (const auto& [kind, n] : counts)
    out.push_back(n == 1 ? kind : kind + " x" + std::to_string(n));
  return out;
}

// The PPIs a step installed; one that a routine of another module installed says which.
json PeiPpis(const json& step) {
  json out = json::array();
  for (const json& p : step["ppis"]) {
    std::string text = p["ppi"].get<std::string>();
    // A PPI whose by differs from the step's own name gets its installer and routine appended:
    // inside step ModB, "X (by ModA Entry)".
    if (p["by"] != step["name"])
      text += " (by " + p["by"].get<std::string>() + " " + p["routine"].get<std::string>() + ")";
    out.push_back(text);
  }
  return out;
}

// The firmware routines that ran in a step, in the order they were entered, with their
// virtual time.
json Routines(const json& step) {
  json out = json::array();
  // A step without routines yields an empty list. The duration is end minus start in virtual
  // microseconds, so 120 to 150 prints "30 us".
  for (const json& r : step.value("routines", json::array()))
    out.push_back(r["module"].get<std::string>() + " " + r["routine"].get<std::string>() + " (" +
                  r["kind"].get<std::string>() + ", " +
                  std::to_string(r["endMicroseconds"].get<uint64_t>() -
                                 r["startMicroseconds"].get<uint64_t>()) +
                  " us)");
  return out;
}

// Lists the arguments of each NotifyCallback call, removing a leading "Guid=" when present. rfind
// at position 0 tests only that prefix.
json PeiNotifications(const json& calls) {
  json out = json::array();
  for (const json& c : calls)
    if (c["service"] == "NotifyCallback") {
      std::string guid = c["arguments"].get<std::string>();
      if (guid.rfind("Guid=", 0) == 0) guid.erase(0, 5);
      out.push_back(guid);
    }
  return out;
}

// Each ResetSystem call becomes one entry holding its argument text.
json PeiResets(const json& calls) {
  json out = json::array();
  for (const json& c : calls)
    if (c["service"] == "ResetSystem")
      out.push_back("ResetSystem(" + c["arguments"].get<std::string>() + ")");
  return out;
}

// What the memory-initialisation stand-in took from SaEarlyInit's policy, in two lines.
void MemoryInitLines(std::ostringstream& out, const json& m);

// Indents four spaces so the line sits under its step or driver. An empty text prints nothing.
void Line(std::ostringstream& out, const std::string& label, const std::string& text) {
  if (!text.empty()) out << "    " << label << ": " << text << "\n";
}

void MemoryInitLines(std::ostringstream& out, const json& m) {
  // Without a policy, a single "not found" line is printed and none of the other keys are read.
  if (!m["policyFound"].get<bool>()) {
    Line(out, "memory-initialisation policy", "not found");
    return;
  }
  const auto n = [&](const char* key) { return std::to_string(m[key].get<uint64_t>()); };
  const auto yes = [&](const char* key) { return m[key].get<bool>() ? "yes" : "no"; };
  // A data rate of 0 is shown as "automatic"; any other value is shown as that many MT/s, so 1600
  // gives "1600 MT/s".
  const std::string rate = m["ddrFrequency"] == 0 ? "automatic" : n("ddrFrequency") + " MT/s";
  Line(out, "memory-initialisation policy",
       "revision " + n("revision") + "; data rate " + rate + ", profile " + n("memoryProfile") +
           ", clock ratio " + n("memoryClockRatio") + ", option " + n("memoryControllerOption") +
           "; ceiling code " + n("memoryCeilingCode") + ", MMIO " + n("mmioSizeMb") +
           " MB; graphics choice " + n("graphicsChoice") + ", display mode " + n("displayMode") +
           ", dual graphics " + yes("dualGraphics") + "; graphics-port mode " + n("pegPortMode") +
           "; host-bridge type " + n("hostBridgeType") + "; S3 data " + yes("s3ResumeData") +
           ", preset search data " + yes("presetSearchData"));
  // Each output is printed in uppercase hex, and the third one (index 2) is reported as a count of
  // 512 KB units, so graphicsMemory needs at least three entries.
  if (m.contains("graphicsMemory")) {
    json outputs = json::array();
    for (const json& o : m["graphicsMemory"]) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(o.get<uint64_t>()));
      outputs.push_back(text);
    }
    Line(out, "graphics memory (SaGraphicsMemoryInfoPpiGuid)",
         std::to_string(m["graphicsMemory"][2].get<uint64_t>()) + " units of 512 KB (outputs " +
             Join(outputs) + ")");
  }
}

void Trace(std::ostringstream& out, const json& step, bool shown) {
  // The trace is listed only when the caller asked for traces and the step recorded one. The
  // record count line appears even for an empty trace, but the column header is then skipped.
  if (!shown || !step.contains("trace")) return;
  out << "    trace: " << step["trace"].size() << " records\n";
  if (!step["trace"].empty()) out << "      " << host::board::TraceHeader() << "\n";
  for (const json& access : step["trace"]) out << "      " << FormatAccess(access) << "\n";
}

}  // namespace

// Base-0 parsing accepts the 0x form the record uses. Values not named below come back unchanged:
// "0x11" gives "0x11 (S3 resume)", but "0x07" stays "0x07".
std::string DescribeBootMode(const std::string& hexText) {
  const unsigned long mode = std::strtoul(hexText.c_str(), nullptr, 0);
  const char* name = nullptr;
  switch (mode) {
    case 0x00:
      name = "full configuration";
      break;
    case 0x01:
      name = "minimal configuration";
      break;
    case 0x02:
      name = "no configuration changes";
      break;
    case 0x03:
      name = "full configuration plus diagnostics";
      break;
    case 0x04:
      name = "default settings";
      break;
    case 0x05:
      name = "S4 resume";
      break;
    case 0x06:
      name = "S5 resume";
      break;
    case 0x10:
      name = "S2 resume";
      break;
    case 0x11:
      name = "S3 resume";
      break;
    case 0x12:
      name = "flash update";
      break;
    case 0x20:
      name = "recovery";
      break;
  }
  return name ? hexText + " (" + name + ")" : hexText;
}

// Sections follow a fixed order. The trace flag decides whether each PEI step and DXE driver also
// lists its board accesses.
std::string FormatReport(const json& boot, bool trace) {
  std::ostringstream out;
  // The parts of a phase that never ran, with why.
  const auto notDispatched = [&out](const json& phase) {
    if (!phase.contains("notDispatched")) return;
    for (const json& n : phase["notDispatched"])
      out << "  not dispatched: " << n["name"].get<std::string>()
          << (n.contains("volume") ? " (from " + n["volume"].get<std::string>() + ")" : "")
          << ": " << n["why"].get<std::string>() << "\n";
  };
  // Gives " (from <volume>)" for a part that records its volume, and an empty string otherwise.
  const auto from = [](const json& part) {
    return part.contains("volume") ? " (from " + part["volume"].get<std::string>() + ")"
                                   : std::string();
  };
  const json& pei = boot["pei"];
  out << "board: " << pei["board"].get<std::string>() << "\n\n";
  out << "PEI (32-bit world)\n";
  // Holds the previous step's boot mode, so a non-module step prints a boot mode only when it
  // changed. For steps of kind module 0x00, another kind 0x00 and another kind 0x11, it prints for
  // the first and third only. Starting at 0x00 also hides an unchanged 0x00 on a non-module first
  // step.
  std::string bootMode = "0x00";
  for (const json& step : pei["steps"]) {
    // Module steps print just their name; steps of other kinds are prefixed with the kind.
    const std::string kind = step["kind"] == "module" ? "" : step["kind"].get<std::string>() + " ";
    out << "  " << kind << step["name"].get<std::string>() << from(step) << ": "
        << step["end"]["text"].get<std::string>() << "\n";
    json codes = json::array();
    for (const json& c : step["statusCodes"]) codes.push_back(DescribeStatusCode(c));
    Line(out, "status codes", Join(codes));
    const std::string mode = step["bootMode"].get<std::string>();
    if (step["kind"] == "module" || mode != bootMode)
      Line(out, "boot mode", DescribeBootMode(mode));
    // Updated after every step, module or not, so the comparison is always with the step just
    // before.
    bootMode = mode;
    Line(out, "routines", Join(Routines(step)));
    Line(out, "PPIs installed", Join(PeiPpis(step)));
    Line(out, "notifications run", Join(PeiNotifications(step["calls"])));
    if (step.contains("hobs")) Line(out, "HOBs created", Join(PeiHobs(step["hobs"])));
    Line(out, "variables read", Join(PeiVariableReads(step["calls"]), "; "));
    Line(out, "resets", Join(PeiResets(step["calls"])));
    if (step.contains("memoryInit")) MemoryInitLines(out, step["memoryInit"]);
    // The call count is printed even when it is zero, unlike the Line entries above.
    out << "    service calls: " << step["calls"].size() << "\n";
    Trace(out, step, trace);
  }
  notDispatched(pei);
  out << "  PEI ended: " << pei["end"]["text"].get<std::string>() << "; boot mode "
      << DescribeBootMode(pei["bootMode"].get<std::string>()) << "; " << pei["ppis"].size()
      << " PPIs, " << pei["hobs"].size() << " HOBs, " << pei["statusCodes"].size()
      << " status codes, " << pei["virtualMicroseconds"].get<uint64_t>() << " us virtual time\n";
  // Board violations are mentioned only when there are some.
  if (pei["violations"].get<size_t>() > 0)
    out << "  board violations: " << pei["violations"].get<size_t>() << "\n";
  if (pei.contains("components")) {
    // Always states whether the policy was read and what memory was discovered. Memory-type
    // information appears only when it is an object, and errors only when their list is non-empty.
    const json& mi = pei["components"]["memoryInit"];
    json facts = json::array();
    facts.push_back(std::string("policy ") +
                    (mi["policyFound"].get<bool>() ? "read" : "not found"));
    if (mi["memoryTypeInfo"].is_object())
      facts.push_back("memory-type information " +
                      mi["memoryTypeInfo"]["status"].get<std::string>() + ", " +
                      std::to_string(mi["memoryTypeInfo"]["bytes"].get<uint64_t>()) + " bytes");
    if (!mi["errorsReported"].empty())
      facts.push_back("memory errors reported: " + Join(mi["errorsReported"]));
    facts.push_back("memory discovered: " + mi["memoryDiscovered"].get<std::string>());
    out << "  memory initialisation (stand-in): " << Join(facts, "; ") << "\n";
  }
  if (pei.contains("records")) {
    out << "  published records (at the end of PEI):\n";
    // Record bytes arrive as hex text and are parsed two characters at a time. A trailing odd
    // character is ignored, so "0a1b2" yields two bytes, and the count shown is of the parsed
    // bytes.
    for (const auto& [name, hex] : pei["records"].items()) {
      const std::string text = hex.get<std::string>();
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
      out << "    " << name << " (" << bytes.size() << " bytes)\n";
      // Decoded lines sit one level under the record name.
      for (const std::string& line : DecodeRecordFields(name, bytes))
        out << "      " << line << "\n";
    }
    // Record errors are listed after all records, one line each.
    for (const json& e : pei["recordErrors"])
      out << "    not followed: " << e.get<std::string>() << "\n";
  }

  // Recovery entries are printed only when the path has them, with the ran and not-run labels
  // padded to the same width.
  if (boot.contains("path")) {
    out << "\nboot path: " << boot["path"]["text"].get<std::string>() << "\n";
    if (boot["path"].contains("recovery"))
      for (const json& r : boot["path"]["recovery"])
        out << "  " << (r["ran"].get<bool>() ? "ran:     " : "not run: ")
            << r["step"].get<std::string>() << " (" << r["detail"].get<std::string>() << ")\n";
  }

  out << "\nDXE (64-bit world)\n";
  const json& dxe = boot["dxe"];
  // With no DXE, the reason depends on the path: an S3 resume gets its own explanation, and
  // anything else repeats how PEI ended.
  if (dxe.is_null()) {
    if (boot.contains("path") && boot["path"]["kind"] == "s3-resume")
      out << "  not run: S3 resume continues at the operating system's waking vector\n";
    else
      out << "  not run: PEI " << pei["end"]["text"].get<std::string>() << "\n";
  } else {
    for (const json& d : dxe["drivers"]) {
      out << "  " << d["name"].get<std::string>() << from(d) << ": "
          << d["result"].get<std::string>() << "\n";
      // A driver without calls gets only its result line; the detail lines, the call count and the
      // trace all need calls to be present.
      if (!d.contains("calls")) continue;
      json protocols = json::array();
      for (const json& p : d["protocols"])
        protocols.push_back(p["protocol"].get<std::string>() +
                            (p["smm"].get<bool>() ? " (SMM)" : ""));
      Line(out, "protocols installed", Join(protocols));
      Line(out, "notifications registered", Join(d["notifications"]));
      json smm = json::array();
      for (const json& s : d["smmCopies"])
        smm.push_back(s["file"].get<std::string>() + " -> " + s["status"].get<std::string>());
      Line(out, "SMRAM copies", Join(smm));
      json reads = json::array(), writes = json::array();
      // Any variable whose access is not "write" is listed as a read.
      for (const json& v : d["variables"])
        (v["access"] == "write" ? writes : reads)
            .push_back(v["variable"].get<std::string>() + " -> " + v["status"].get<std::string>() +
                       (v["smm"].get<bool>() ? " (SMM)" : ""));
      Line(out, "variables read", Join(reads, "; "));
      Line(out, "variables written", Join(writes, "; "));
      Line(out, "resets", Join(d["resets"]));
      Line(out, "SMM boundary errors", Join(d["smmViolations"], "; "));
      out << "    service calls: " << d["calls"].size() << "\n";
      Trace(out, d, trace);
    }
    if (dxe.contains("components")) {
      // Each component gets a header line. Extra detail is printed only for three known names, and
      // only when result is an object.
      for (const json& c : dxe["components"]) {
        out << "  component " << c["name"].get<std::string>() << ": "
            << (c.contains("end") ? "ended by " + c["end"].get<std::string>() : "ran") << "\n";
        const json& r = c["result"];
        if (c["name"] == "SetupStore" && r.is_object()) {
          Line(out, "stored", Join(r["stored"]));
          Line(out, "already present", Join(r["present"]));
          Line(out, "failed", Join(r["failed"], "; "));
        } else if (c["name"] == "UsbDriver" && r.is_object()) {
          Line(out, "UsbStackProtocol installed", r["install"].get<std::string>());
        } else if (c["name"] == "FboSmmCaller" && r.is_object()) {
          json accesses = json::array();
          for (const json& a : r["accesses"])
            accesses.push_back(a["operation"].get<std::string>() + " " +
                               a["variable"].get<std::string>() + " -> " +
                               a["status"].get<std::string>());
          // When the protocol was found, the SMM accesses are listed; an empty list prints no
          // line. Otherwise the missing protocol is named.
          Line(out, "in SMM",
               r["protocolFound"].get<bool>() ? Join(accesses, "; ")
                                              : "no FboDevDataSmmProtocolGuid");
        }
      }
      notDispatched(dxe);
      // This line appears whenever components exist, showing "none" when the skip table is null.
      out << "  skip table handed to the USB driver: "
          << (dxe["skipTable"].is_null() ? "none" : dxe["skipTable"].get<std::string>()) << "\n";
    }
    if (dxe.contains("protocols")) {
      json names = json::array();
      for (const json& p : dxe["protocols"])
        names.push_back(p["protocol"].get<std::string>() + (p["smm"].get<bool>() ? " (SMM)" : ""));
      out << "  protocols installed in DXE, in order: " << Join(names) << "\n";
    }
    if (dxe.contains("boardInfo")) {
      const json& info = dxe["boardInfo"];
      out << "  board information (BoardInfoProtocolGuid):\n";
      if (info.contains("error")) {
        Line(out, "not installed", info["error"].get<std::string>());
      } else {
        json oem = json::array();
        for (const json& s : info["oemStrings"]) oem.push_back("\"" + s.get<std::string>() + "\"");
        Line(out, "OEM strings", Join(oem));
        Line(out, "system version", info["version"].get<std::string>());
        json flags = json::array();
        // Config entries are iterated in nlohmann::json object key order, which is sorted, not the
        // order they were added.
        for (const auto& [name, value] : info["config"].items())
          flags.push_back(name + " " + std::to_string(value.get<unsigned>()));
        out << "    configuration block: " << Join(flags) << "\n";
      }
    }
    if (dxe.contains("defaults") && dxe["defaults"].is_array()) {
      json asked = json::array();
      // Each default shows its size when present, otherwise its status, otherwise its result.
      for (const json& d : dxe["defaults"])
        asked.push_back(d["name"].get<std::string>() + " -> " +
                        (d.contains("size")     ? std::to_string(d["size"].get<size_t>()) + " bytes"
                         : d.contains("status") ? d["status"].get<std::string>()
                                                : d["result"].get<std::string>()));
      out << "  factory defaults asked of VarDefaultsProtocolGuid:\n";
      Line(out, "defaults", Join(asked, "; "));
    }
  }
  // Only the number of registers is reported here, not their values.
  if (boot.contains("registers"))
    out << "\nregisters written (both phases): " << boot["registers"].size() << "\n";
  if (boot.contains("nvram")) {
    const json& n = boot["nvram"];
    out << "\nNVRAM: " << n["variableCount"].get<size_t>() << " variables";
    // The file is named only when the record has one.
    if (n.contains("file")) out << ", saved to " << n["file"].get<std::string>();
    out << "\n";
    // The byte count is half the length of the hex data text.
    for (const json& v : n["variables"])
      out << "  " << v["name"].get<std::string>() << " " << v["guid"].get<std::string>() << " "
          << v["attributes"].get<std::string>() << " " << v["data"].get<std::string>().size() / 2
          << " bytes\n";
  }
  // Virtual time comes from the time object and host time from the host object, so host is read
  // whenever time is present.
  if (boot.contains("time"))
    out << "\ntime: " << boot["time"]["virtualMicroseconds"].get<uint64_t>() << " us virtual, "
        << boot["host"]["milliseconds"].get<int64_t>() << " ms host\n";
  if (boot.contains("calls")) {
    out << "\ncalls\n";
    for (const json& c : boot["calls"]) {
      out << "  " << c["when"].get<std::string>() << ": " << c["call"].get<std::string>()
          << c["args"].dump() << " ";
      // A call either never ran (shown with its reason), ended some other way than by returning,
      // or returned. A returned call shows its value when it has one, else its status, followed by
      // any non-empty outputs.
      if (!c["ran"].get<bool>())
        out << "not called: " << c["why"].get<std::string>();
      else if (c["end"] != "returned")
        out << "ended by " << c["end"].get<std::string>();
      else
        out << "-> " << (c.contains("value") ? c["value"].dump() : c["status"].get<std::string>())
            << (c["outputs"].empty() ? "" : " " + c["outputs"].dump());
      // The access count and duration are added only for calls that ran.
      if (c["ran"].get<bool>())
        out << " (" << c["trace"].size() << " board accesses, "
            << c["endMicroseconds"].get<uint64_t>() - c["startMicroseconds"].get<uint64_t>()
            << " us)";
      out << "\n";
    }
  }
  if (boot.contains("scenario")) {
    const json& sc = boot["scenario"];
    out << "\nscenario " << sc["name"].get<std::string>() << ": "
        << (sc["passed"].get<bool>() ? "every expectation holds" : "FAILED") << "\n";
    // Only failing expectations are listed, each by its reason.
    for (const json& e : sc["expectations"])
      if (!e["holds"].get<bool>()) out << "  " << e["why"].get<std::string>() << "\n";
  }
  out << "\nsummary: " << SummaryLine(boot) << "\n";
  return out.str();
}

// Combines board, boot mode and PEI end with the DXE outcome; S3 resume gets its own wording when
// DXE is absent.
std::string SummaryLine(const json& boot) {
  const json& pei = boot["pei"];
  std::ostringstream out;
  out << "board " << pei["board"].get<std::string>() << ", boot mode "
      << DescribeBootMode(pei["bootMode"].get<std::string>()) << ", PEI "
      << pei["end"]["text"].get<std::string>();
  const json& dxe = boot["dxe"];
  if (dxe.is_null()) {
    out << (boot.contains("path") && boot["path"]["kind"] == "s3-resume"
                ? ", DXE not run (S3 resume ends after PEI)"
                : ", DXE not run");
  } else {
    unsigned ran = 0, failed = 0, missing = 0;
    // Each driver counts at most once: "not built" as missing, status EFI_SUCCESS as ran, and any
    // other result except "not run" as failed. Not-run drivers count only in the total. For
    // example, five drivers with three succeeding, one not built and one not run give "DXE 3 of 5
    // drivers succeeded, 1 not built".
    for (const json& d : dxe["drivers"]) {
      if (d["result"] == "not built")
        ++missing;
      else if (d.contains("status") && d["status"] == "EFI_SUCCESS")
        ++ran;
      else if (d["result"] != "not run")
        ++failed;
    }
    size_t smmErrors = 0;
    // SMM boundary errors are summed over all drivers, and the noun takes a plural unless there is
    // exactly one.
    for (const json& d : dxe["drivers"])
      if (d.contains("smmViolations")) smmErrors += d["smmViolations"].size();
    out << ", DXE " << ran << " of " << dxe["drivers"].size() << " drivers succeeded";
    if (failed) out << ", " << failed << " failed";
    if (smmErrors) out << ", " << smmErrors << " SMM boundary error" << (smmErrors == 1 ? "" : "s");
    if (missing) out << ", " << missing << " not built";
    // The DXE end is reported only when it was something other than a normal return.
    if (dxe["end"] != "returned") out << ", ended by " << dxe["end"].get<std::string>();
  }
  return out.str();
}

}  // namespace boardsim
