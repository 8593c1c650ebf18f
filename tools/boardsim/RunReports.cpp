/*
 * Writes sweep and scenario reports as JSON and JUnit XML, and merges the reports of shards into
 * the report of one run. Each writer turns a report into JUnitSuite lists (SweepSuites for a
 * sweep, one "scenarios" suite for scenarios) and passes them with the JSON to WriteOutputs, which
 * writes whichever files are named. Each merge reads its inputs through ReadReports, which refuses
 * any file not of the expected kind and schema 1. It then regroups the entries by name, checks
 * that the shards agree and cover the whole run, prints the result and writes it with the same
 * writer. Refusals and write errors go to stderr through Fail; 0 and 1 report only whether the
 * rules held.
 */
#include "RunReports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "Boot.h"
#include "Files.h"

namespace boardsim {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Prints the message on stderr after "boardsim: " and hands back status unchanged, so a caller can
// write return Fail(kRefused, error) in one line.
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "boardsim: %s\n", message.c_str());
  return status;
}

// ---- JUnit XML ----

struct JUnitCase {
  std::string Name;
  std::string Failure;  // empty: passed
  // When Failure is also set, JUnitXml writes only the failure element, though counts still adds
  // the case to both the failures and the skipped totals.
  std::string Skipped;  // not empty: skipped, with the reason
};

struct JUnitSuite {
  std::string Name;
  std::vector<JUnitCase> Cases;
};

// Text as XML character data or attribute value: the five special characters escaped, control
// characters that XML 1.0 cannot hold replaced by '?'.
std::string Xml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // The cast makes bytes of 0x80 and up compare as large rather than negative, so UTF-8 text
        // passes through unchanged. Only bytes below 0x20 other than newline and tab, carriage
        // return included, become '?'.
        out += (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') ? '?' : c;
    }
  }
  return out;
}

std::string JUnitXml(const std::string& name, const std::vector<JUnitSuite>& suites) {
  // Builds the attribute text with its leading space, for example tests="3" failures="1"
  // errors="0" skipped="0"; errors is always 0.
  auto counts = [](const std::vector<JUnitCase>& cases) {
    size_t failures = 0, skipped = 0;
    for (const JUnitCase& c : cases) {
      failures += !c.Failure.empty();
      skipped += !c.Skipped.empty();
    }
    return " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) +
           "\"";
  };
  // The totals on testsuites are counted over the cases of every suite taken together.
  std::vector<JUnitCase> all;
  for (const JUnitSuite& s : suites) all.insert(all.end(), s.Cases.begin(), s.Cases.end());
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + Xml(name) +
                    "\"" + counts(all) + ">\n";
  for (const JUnitSuite& s : suites) {
    xml += "  <testsuite name=\"" + Xml(s.Name) + "\"" + counts(s.Cases) + ">\n";
    for (const JUnitCase& c : s.Cases) {
      xml += "    <testcase classname=\"" + Xml(s.Name) + "\" name=\"" + Xml(c.Name) + "\"";
      if (!c.Failure.empty()) {
        // The message attribute is the failure's first line. With no newline, find gives npos and
        // substr keeps the whole text; the element body always holds the full text.
        const std::string first = c.Failure.substr(0, c.Failure.find('\n'));
        xml += ">\n      <failure message=\"" + Xml(first) + "\">" + Xml(c.Failure) +
               "</failure>\n    </testcase>\n";
      } else if (!c.Skipped.empty()) {
        xml += ">\n      <skipped message=\"" + Xml(c.Skipped) + "\"/>\n    </testcase>\n";
      } else {
        xml += "/>\n";
      }
    }
    xml += "  </testsuite>\n";
  }
  return xml + "</testsuites>\n";
}

// Joins an array of strings with newlines. An empty array gives "", which JUnitCase reads as
// passed, so a case with no broken lines counts as a pass.
std::string Lines(const json& texts) {
  std::string out;
  for (const json& t : texts) out += (out.empty() ? "" : "\n") + t.get<std::string>();
  return out;
}

// The JSON is written first, indented one space. If it cannot be written the JUnit file is not
// tried, and an empty file name skips that output.
bool WriteOutputs(const json& report, const std::string& reportFile, const std::string& junitName,
                  const std::vector<JUnitSuite>& suites, const std::string& junitFile,
                  std::string* error) {
  if (!reportFile.empty() &&
      !host::files::WriteFileAtomically(reportFile, report.dump(1) + "\n", error))
    return false;
  return junitFile.empty() ||
         host::files::WriteFileAtomically(junitFile, JUnitXml(junitName, suites), error);
}

// The reports named: files, and the *.json files of folders (in name order).
bool ReadReports(const std::vector<std::string>& inputs, const std::string& kind,
                 std::vector<json>* out, std::string* error) {
  std::vector<std::string> files;
  for (const std::string& in : inputs) {
    std::error_code ec;
    // The error_code keeps is_directory from throwing. A path that is missing or cannot be checked
    // is taken as a file and refused later by ReadFileLimited.
    if (!fs::is_directory(in, ec)) {
      files.push_back(in);
      continue;
    }
    std::vector<std::string> found;
    // With ec, an unreadable folder gives an empty iteration instead of an exception, so that
    // folder adds no files.
    for (const auto& e : fs::directory_iterator(in, ec))
      if (e.path().extension() == ".json") found.push_back(e.path().string());
    // Directory iteration order is unspecified. Sorting gives each folder's files in name order,
    // while the inputs themselves keep the order they were given in.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  // Reached when there are no inputs, or when every input is a folder with no .json file.
  if (files.empty()) {
    *error = "no reports to merge";
    return false;
  }
  for (const std::string& f : files) {
    std::string text;
    // Each report is read only when it is at most 256 MiB (256 << 20 bytes); ReadFileLimited's
    // message is passed on as it is.
    if (host::files::ReadFileLimited(f, 256u << 20, &text, error) != host::files::ReadResult::Read)
      return false;
    // With exceptions off, malformed text gives a discarded value instead of throwing; the kind
    // and schema checks below also refuse any other report type.
    json report = json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_object() || report.value("kind", "") != kind ||
        report.value("schema", 0) != 1) {
      *error = f + ": not a report of " + kind;
      return false;
    }
    out->push_back(std::move(report));
  }
  return true;
}

// ---- Sweep reports ----

std::vector<JUnitSuite> SweepSuites(const json& report) {
  // One suite per phase report, named from its boot and phase: name "x" with phase "PEI" gives
  // "sweep.x.PEI". A skipped phase gets one skipped case. Any other phase gets a case for the boot
  // without a fault plus one per fault point, each failing with its "broken" lines.
  std::vector<JUnitSuite> suites;
  for (const json& phase : report["phases"]) {
    JUnitSuite suite{"sweep." + phase["name"].get<std::string>() + "." +
                         phase["phase"].get<std::string>(),
                     {}};
    if (phase.contains("skipped")) {
      suite.Cases.push_back({"boot without a fault", "", phase["skipped"].get<std::string>()});
    } else {
      suite.Cases.push_back({"boot without a fault: " + phase["clean"]["outcome"].get<std::string>(),
                             Lines(phase["clean"]["broken"]), ""});
      for (const json& p : phase["points"])
        suite.Cases.push_back({"point " + std::to_string(p["point"].get<size_t>()) + ": " +
                                   sweep::DescribePoint(p) + " -> " +
                                   p["outcome"].get<std::string>(),
                               Lines(p["broken"]), ""});
    }
    suites.push_back(std::move(suite));
  }
  return suites;
}

}  // namespace

bool ShardFromOption(const std::string& option, sweep::Shard* out, std::string* error) {
  // A given option wins over the environment, and its parse error is passed on without a prefix.
  if (!option.empty()) return sweep::ParseShard(option, out, error);
  const char* environment = std::getenv("BOARDSIM_SHARD");
  // An empty BOARDSIM_SHARD counts as unset, and the default Shard stands for the whole run.
  if (environment == nullptr || *environment == '\0') {
    *out = {};
    return true;
  }
  if (sweep::ParseShard(environment, out, error)) return true;
  *error = "BOARDSIM_SHARD: " + *error;
  return false;
}

bool WriteSweepReport(const json& report, const std::string& reportFile,
                      const std::string& junitFile, std::string* error) {
  return WriteOutputs(report, reportFile, "boardsim sweep", SweepSuites(report), junitFile, error);
}

int MergeSweepReports(const std::vector<std::string>& inputs, const std::string& reportFile,
                      const std::string& junitFile) {
  std::string error;
  std::vector<json> reports;
  if (!ReadReports(inputs, "boardsim sweep", &reports, &error)) return Fail(kRefused, error);
  // The phase reports of each swept boot, in the order the boots first appear; PEI before DXE.
  std::vector<std::string> names;
  // std::map orders boots by name, so names separately keeps the order in which boots first appear
  // across the reports.
  std::map<std::string, std::map<std::string, std::vector<json>>> byName;
  for (const json& r : reports)
    for (const json& phase : r["phases"]) {
      const std::string name = phase["name"].get<std::string>();
      if (!byName.contains(name)) names.push_back(name);
      byName[name][phase["phase"].get<std::string>()].push_back(phase);
    }
  json merged = {{"schema", 1}, {"kind", "boardsim sweep"}, {"phases", json::array()}};
  bool ok = true;
  for (const std::string& name : names) {
    bool held = true;
    // Only PEI and DXE groups are taken from each boot, PEI first, and a boot may lack either one.
    for (const std::string phase : {"PEI", "DXE"}) {
      const auto found = byName[name].find(phase);
      if (found == byName[name].end()) continue;
      const std::vector<json>& shards = found->second;
      json whole;
      // The first shard decides whether the phase was skipped. Every shard must give the same skip
      // reason, and the merged phase is the first shard relabelled as the whole run, "1/1".
      if (shards.front().contains("skipped")) {
        for (const json& s : shards)
          if (s["skipped"] != shards.front()["skipped"])
            return Fail(kRefused, phase + " " + name + ": shards disagree on the boot");
        whole = shards.front();
        whole["shard"] = "1/1";
        std::printf("%s %s: %s\n", phase.c_str(), name.c_str(),
                    whole["skipped"].get<std::string>().c_str());
      } else {
        if (!sweep::MergePhaseReports(shards, &whole, &error)) return Fail(kRefused, error);
        sweep::PrintPhaseReport(whole);
        // held stays true only while every merged phase breaks no rule; a skipped phase does not
        // count against it.
        held &= sweep::BrokenRules(whole) == 0;
      }
      merged["phases"].push_back(std::move(whole));
    }
    std::printf("%s: %s\n", name.c_str(), held ? "every rule held" : "rules broken");
    ok &= held;
  }
  // The write comes after all printing, so a write failure still leaves the merged results on
  // stdout but returns kFailed.
  if (!WriteSweepReport(merged, reportFile, junitFile, &error)) return Fail(kFailed, error);
  return ok ? 0 : 1;
}

// ---- Scenario reports ----

std::string ScenarioCountLine(const json& report) {
  // Counts true "passed" values, e.g. 3 of 4 in shard "2/3" of a 14-name folder gives "3 of 4
  // scenarios passed (shard 2/3 of 14 scenarios)".
  size_t passed = 0;
  for (const json& s : report["scenarios"]) passed += s["passed"].get<bool>();
  const std::string shard = report["shard"].get<std::string>();
  return std::to_string(passed) + " of " + std::to_string(report["scenarios"].size()) +
         " scenarios passed" +
         (shard == "1/1" ? ""
                         : " (shard " + shard + " of " + std::to_string(report["names"].size()) +
                               " scenarios)");
}

bool WriteScenarioReport(const json& report, const std::string& reportFile,
                         const std::string& junitFile, std::string* error) {
  // A single suite with one case per scenario, failing with its joined "failures" lines; scenarios
  // have no skipped cases.
  JUnitSuite suite{"scenarios", {}};
  for (const json& s : report["scenarios"])
    suite.Cases.push_back({s["name"].get<std::string>(), Lines(s["failures"]), ""});
  return WriteOutputs(report, reportFile, "boardsim scenarios", {suite}, junitFile, error);
}

int MergeScenarioReports(const std::vector<std::string>& inputs, const std::string& reportFile,
                         const std::string& junitFile) {
  std::string error;
  std::vector<json> reports;
  if (!ReadReports(inputs, "boardsim scenarios", &reports, &error)) return Fail(kRefused, error);
  // Every report must carry exactly this names array, in the same order, since JSON array equality
  // is ordered.
  const json names = reports.front()["names"];
  std::map<std::string, json> byName;
  for (const json& r : reports) {
    if (r["names"] != names)
      return Fail(kRefused, "the reports are of different sets of scenarios");
    for (const json& s : r["scenarios"]) {
      const std::string name = s["name"].get<std::string>();
      // A scenario that appears in two reports is refused, so shards that overlap are not merged.
      if (byName.contains(name)) return Fail(kRefused, "scenario " + name + " in two reports");
      byName[name] = s;
    }
  }
  json merged = {{"schema", 1}, {"kind", "boardsim scenarios"}, {"shard", "1/1"},
                 {"names", names},  {"scenarios", json::array()}};
  bool ok = true;
  // The merged scenarios follow the order of names, not the order of the reports, so the result
  // matches an unsharded run.
  for (const json& n : names) {
    const auto found = byName.find(n.get<std::string>());
    if (found == byName.end())
      return Fail(kRefused, "scenario " + n.get<std::string>() + " is in no report (a shard is missing)");
    ok &= found->second["passed"].get<bool>();
    merged["scenarios"].push_back(found->second);
  }
  // Every name was found above, so byName can hold more entries only when some report has a
  // scenario outside names.
  if (byName.size() != names.size()) return Fail(kRefused, "a report names an unknown scenario");
  for (const json& s : merged["scenarios"]) std::printf("%s\n", s["line"].get<std::string>().c_str());
  std::printf("%s\n", ScenarioCountLine(merged).c_str());
  if (!WriteScenarioReport(merged, reportFile, junitFile, &error)) return Fail(kFailed, error);
  return ok ? 0 : 1;
}

}  // namespace boardsim
