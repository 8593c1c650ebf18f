/*
 * Turns scenario files (JSON that names a board, stored NVRAM variables, Setup edits, calls, boots
 * before and expectations) into prepared boots, runs them and checks the record. A scenario is
 * located by FindScenario, either as a file path or as a name in the scenarios folder.
 * PrepareScenarioBoot reads it, builds BootOptions whose NVRAM and state files live in a
 * caller-given scratch folder, and runs any boots before. RunScenario and PrepareScenarioInputs
 * both build on it. RunScenario then runs the checked boot and tests each expectation with
 * CheckExpectation, and ScenarioLine condenses the outcome into one report line.
 */
#include "Scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Files.h"
#include "Guids.h"
#include "Names.h"
#include "NvramText.h"
#include "Report.h"
#include "ScenarioFile.h"
#include "ScratchDirectory.h"
#include "VariableStore.h"

namespace boardsim {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Compact JSON text, used to quote expectations and values inside messages.
std::string Text(const json& j) {
  return j.dump();
}

}  // namespace

std::string ScenariosDirectory() {
  return BoardsDirectory() + "/scenarios";
}

std::vector<std::string> ScenarioNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload yields an empty range when the folder is missing or unreadable, so a
  // missing folder gives an empty list rather than an exception.
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool FindScenario(const std::string& given, std::string* dir, std::string* name,
                  std::string* error) {
  std::error_code ec;
  const fs::path file(given);
  // Any one of these makes the value a path. An existing file, anything with a '/', or a ".json"
  // ending such as "mine.json" is never looked up by name, so a missing "mine.json" fails here.
  if (fs::is_regular_file(file, ec) || given.find('/') != std::string::npos ||
      file.extension() == ".json") {
    if (!fs::is_regular_file(file, ec)) {
      *error = "--scenario " + given + ": no such scenario file";
      return false;
    }
    *dir = file.has_parent_path() ? file.parent_path().string() : ".";
    *name = file.stem().string();
    return true;
  }
  *dir = ScenariosDirectory();
  *name = given;
  // Only an exact match of a file stem in the scenarios folder is accepted. On a miss, DidYouMean
  // adds the nearest names to the message.
  const std::vector<std::string> names = ScenarioNames(*dir);
  if (std::find(names.begin(), names.end(), given) != names.end()) return true;
  *error = "unknown scenario \"" + given + "\"" + DidYouMean(given, names) +
           " (boardsim scenarios lists them; folder " + *dir + ")";
  return false;
}

// The first key found decides the kind of check, in this order: present, is, has/lacks, hex,
// atLeast. Other keys in the same expectation are ignored.
std::string CheckExpectation(const json& record, const json& e) {
  if (!e.is_object() || !e.contains("at") || !e["at"].is_string())
    return "expectation " + Text(e) + ": needs \"at\" (a JSON pointer)";
  const std::string at = e["at"].get<std::string>();
  const json* found = FindInRecord(record, at);
  const bool exists = found != nullptr;
  const json actual = exists ? *found : json();
  const std::string where = "at " + at + ": ";
  if (e.contains("present")) {
    const bool want = e["present"].get<bool>();
    // A JSON null counts as absent, so {"present": false} holds both for a missing pointer and for
    // an explicit null.
    const bool present = exists && !actual.is_null();
    if (present != want)
      return where + (want ? "absent, expected present" : "present (" + Text(actual) + ")");
    return "";
  }
  if (e.contains("is")) {
    // Exact JSON equality: 1 and "1" differ, and so do objects with different members.
    if (!exists || actual != e["is"])
      return where + "expected " + Text(e["is"]) + ", got " + (exists ? Text(actual) : "nothing");
    return "";
  }
  // From here on, every kind needs a value at the pointer.
  if (!exists) return where + "nothing there";
  if (e.contains("has") || e.contains("lacks")) {
    const bool want = e.contains("has");
    const json& item = want ? e["has"] : e["lacks"];
    bool found = false;
    // How "contained" is judged depends on the value's type. An array needs an equal element, a
    // string needs a substring, and an object needs a key. With any other pairing found stays
    // false, so "has" fails and "lacks" holds.
    if (actual.is_array())
      found = std::find(actual.begin(), actual.end(), item) != actual.end();
    else if (actual.is_string() && item.is_string())
      found = actual.get<std::string>().find(item.get<std::string>()) != std::string::npos;
    else if (actual.is_object() && item.is_string())
      found = actual.contains(item.get<std::string>());
    // The array is quoted only when it has fewer than 12 items, which keeps long lists out of the
    // message.
    if (found != want)
      return where + (want ? "does not hold " : "holds ") + Text(item) +
             (actual.is_array() && actual.size() < 12 ? " (" + Text(actual) + ")" : "");
    return "";
  }
  if (e.contains("hex")) {
    if (!actual.is_string()) return where + "not a hex string";
    const std::string hex = e["hex"].get<std::string>();
    // The offset counts bytes and each byte takes two hex characters. Example: offset 3 and hex
    // "3344" against "00112233445566" compares substr(6, 4) = "3344".
    const size_t offset = e.value("offset", 0u);
    const std::string got = actual.get<std::string>();
    // An offset at or past the end gives an empty slice, reported as "missing". A slice cut short
    // by the end of the string simply compares unequal.
    const std::string slice = 2 * offset < got.size() ? got.substr(2 * offset, hex.size()) : "";
    if (slice != hex)
      return where + "bytes from " + std::to_string(offset) + " are " +
             (slice.empty() ? "missing" : slice) + ", expected " + hex;
    return "";
  }
  if (e.contains("atLeast")) {
    // Both sides are compared as doubles, and a non-number value always fails.
    if (!actual.is_number() || actual.get<double>() < e["atLeast"].get<double>())
      return where + "expected at least " + Text(e["atLeast"]) + ", got " + Text(actual);
    return "";
  }
  // Reached only when none of the known keys is present.
  return "expectation " + Text(e) + ": needs one of is, has, lacks, present, hex, atLeast";
}

int PrepareScenarioBoot(const std::string& dir, const std::string& name, const BootOptions& base,
                        const std::string& scratchDir, BootOptions* out, json* spec,
                        std::string* whyNot) {
  const std::string file = dir + "/" + name + ".json";
  json& s = *spec;
  // spec is filled in place, so the caller gets whatever was read even when a later step refuses.
  if (!ReadScenarioFile(file, &s, whyNot)) return kRefused;
  const auto scratchFile = [&](const std::string& n) { return scratchDir + "/" + n; };
  // The NVRAM and state paths are redirected into scratchDir, and any Setup edits from base are
  // dropped, so only the scenario's own files and edits take part.
  BootOptions options = base;
  options.Nvram = scratchFile("nvram.bin");
  options.State = scratchFile("state.json");
  options.Setup.clear();
  const auto refuse = [&](const std::string& why) {
    *whyNot = file + ": " + why;
    return kRefused;
  };
  // The board: a file beside the scenarios folder, or a description in place.
  if (s.contains("board")) {
    if (s["board"].is_string()) {
      const std::string board = s["board"].get<std::string>();
      std::error_code ec;
      // A name is tried first against the folder above the scenarios folder. Next it is tried
      // beside the scenario itself, and only then handed to ResolveBoard as a board name.
      options.Board = (fs::path(dir) / ".." / board).lexically_normal();
      if (!fs::exists(options.Board, ec) && fs::exists(fs::path(dir) / board, ec))
        options.Board = (fs::path(dir) / board).lexically_normal();
      else if (!fs::exists(options.Board, ec) && !ResolveBoard(board, &options.Board, whyNot))
        return refuse(*whyNot);
    } else if (s["board"].is_object()) {
      // Volumes it adds are named relative to the scenario file, as a board file's are to it.
      json board = s["board"];
      // Only string entries of firmware.extraVolumes are rewritten; absolute paths and empty
      // strings are left as they are. The copy is written into scratchDir, so relative paths would
      // otherwise no longer point where the scenario meant.
      if (board.contains("firmware") && board["firmware"].is_object() &&
          board["firmware"].contains("extraVolumes") &&
          board["firmware"]["extraVolumes"].is_array())
        for (json& v : board["firmware"]["extraVolumes"])
          if (v.is_string() && !v.get<std::string>().empty() && fs::path(v.get<std::string>()).is_relative())
            v = (fs::absolute(fs::path(file).parent_path()) / v.get<std::string>())
                    .lexically_normal()
                    .string();
      options.Board = scratchFile("board.json");
      // A failed write is kFailed rather than kRefused, because the scenario itself was
      // acceptable.
      if (!host::files::WriteFileAtomically(options.Board, board.dump(2), whyNot)) return kFailed;
    } else {
      return refuse("board: expected a file name or a description");
    }
  }
  // Stored variables the boots start from.
  host::nvram::VariableStore nvram;
  if (s.contains("nvram")) {
    if (!s["nvram"].is_array()) return refuse("nvram: expected an array of variables");
    for (size_t i = 0; i < s["nvram"].size(); ++i) {
      const json& v = s["nvram"][i];
      const std::string key = "nvram[" + std::to_string(i) + "]";
      std::string error;
      EFI_GUID guid{};
      std::vector<UINT8> data;
      // Used when the entry has no "attributes" text.
      UINT32 attributes = kDefaultAttributes;
      if (!v.is_object() || !v.contains("name") || !v.contains("guid") || !v.contains("data"))
        return refuse(key + ": needs name, guid and data");
      if (!ParseGuidText(v["guid"].get<std::string>(), &guid, &error) ||
          !ParseHexData(v["data"].get<std::string>(), &data, &error) ||
          (v.contains("attributes") &&
           !ParseAttributes(v["attributes"].get<std::string>(), &attributes, &error)))
        return refuse(key + ": " + error);
      // Names are widened to the UTF-16 form the store keys on; a repeated name and GUID goes to
      // the same Put.
      nvram.Put(Widen(v["name"].get<std::string>()), guid, attributes, data);
    }
  }
  std::string error;
  // The store is saved even when it is empty, so the NVRAM file exists for every boot that
  // follows.
  if (nvram.SaveFile(options.Nvram, &error) != EFI_SUCCESS) return refuse(error);
  // Edits are only parsed and stored in options.Setup here; they are applied later by whoever
  // consumes the options.
  if (s.contains("setup")) {
    if (!s["setup"].is_array()) return refuse("setup: expected an array of edits");
    for (const json& t : s["setup"]) {
      SetupEdit edit;
      if (!t.is_string() || !ParseSetupEdit(t.get<std::string>(), &edit, &error))
        return refuse(t.is_string() ? error : "setup: expected strings");
      options.Setup.push_back(edit);
    }
  }
  // The scenario's calls (checked when the file was read), then those of the command line.
  options.Calls.clear();
  // The entries were validated when ReadScenarioFile read the file, so they are copied as they
  // stand.
  if (s.contains("calls"))
    for (const json& c : s["calls"]) options.Calls.push_back(c);
  // Command-line calls come after the scenario's, so they run later in the checked boot.
  options.Calls.insert(options.Calls.end(), base.Calls.begin(), base.Calls.end());
  const unsigned before = s.value("bootsBefore", 0u);
  // Each boot before uses the same options.Nvram and options.State paths as the checked boot, so
  // its effects carry into it. Example: bootsBefore 2 runs two plain boots first.
  for (unsigned i = 0; i < before; ++i) {
    BootOptions first = options;
    first.Calls.clear();  // the calls belong to the checked boot
    first.Setup.clear();
    first.Trace.clear();
    first.Debug.clear();  // the checked boot is the one debugged
    first.BreakOn.clear();
    const BootResult r = RunBoot(first);
    // The first failing boot stops the preparation. Its number is 1-based, so a failure on the
    // second boot reads "boot 2 before".
    if (r.Status != 0) {
      *whyNot = "boot " + std::to_string(i + 1) + " before: " + r.Error;
      return r.Status;
    }
  }
  *out = options;
  return 0;
}

int PrepareScenarioInputs(const std::string& name, const BootOptions& base,
                          const std::string& scratchDir, ScenarioInputs* out, std::string* whyNot) {
  std::string dir, file;
  // The scenario is found first, so an unknown or misspelt name is refused before anything is
  // written.
  if (!FindScenario(name, &dir, &file, whyNot)) return kRefused;
  // The scenario's own files go into a subfolder, keeping them apart from nvram-in.bin in
  // scratchDir.
  const std::string prepared = scratchDir + "/scenario";
  std::error_code ec;
  fs::create_directories(prepared, ec);
  BootOptions boot;
  json spec;
  if (const int status = PrepareScenarioBoot(dir, file, base, prepared, &boot, &spec, whyNot);
      status != 0)
    return status;
  out->Board = boot.Board;
  out->Nvram = scratchDir + "/nvram-in.bin";
  host::nvram::VariableStore start;
  std::string error;
  // The Setup edits are baked into a separate NVRAM file here, because commands that start the PEI
  // runner themselves get no edit list. A failure in loading, editing or saving is reported as a
  // refusal.
  if (start.LoadFile(boot.Nvram, &error) != EFI_SUCCESS ||
      !ApplySetupEdits(start, boot.Setup, &error) ||
      start.SaveFile(out->Nvram, &error) != EFI_SUCCESS) {
    *whyNot = name + ": " + error;
    return kRefused;
  }
  // The state file exists only if a boot before wrote one; otherwise the empty string means none.
  out->State = fs::exists(boot.State) ? boot.State : "";
  return 0;
}

ScenarioRun RunScenario(const std::string& dir, const std::string& name, const BootOptions& base) {
  ScenarioRun run;
  // The folder and everything prepared in it is removed when run is returned.
  ScratchDirectory scratch("boardsim-scenario");
  if (!scratch.Ok()) {
    run.Status = kFailed;
    run.Error = "cannot create a scratch directory";
    return run;
  }
  BootOptions options;
  json s;
  run.Status = PrepareScenarioBoot(dir, name, base, scratch.Path(), &options, &s, &run.Error);
  if (run.Status != 0) return run;
  const unsigned before = s.value("bootsBefore", 0u);
  // The checked boot runs with the options prepared above, including the scenario's calls, Setup
  // edits and base's trace and debug settings.
  BootResult r = RunBoot(options);
  if (r.Status != 0) {
    run.Status = r.Status;
    run.Error = r.Error;
    return run;
  }
  run.Record = std::move(r.Record);
  // The scenario's NVRAM and state files live in a scratch folder that is gone afterwards.
  run.Record["nvram"].erase("file");
  run.Record.erase("state");
  json results = json::array();
  // Every expectation is checked, not just up to the first failure. Each one is recorded with
  // whether it held and why not, and each failure is also collected in run.Failures.
  if (s.contains("expect")) {
    for (const json& e : s["expect"]) {
      const std::string why = CheckExpectation(run.Record, e);
      if (!why.empty()) run.Failures.push_back(why);
      results.push_back({{"expect", e}, {"holds", why.empty()}, {"why", why}});
    }
  }
  // "passed" reflects only the expectations, since a refused or failed boot has already returned
  // above.
  run.Record["scenario"] = {{"name", name},
                            {"about", s.value("about", "")},
                            {"bootsBefore", before},
                            {"expectations", results},
                            {"passed", run.Failures.empty()}};
  return run;
}

std::string ScenarioLine(const std::string& name, const ScenarioRun& run) {
  char line[512];
  // A refused or failed scenario gets a short line with its error and no timing figures.
  if (run.Status != 0 || !run.Error.empty()) {
    std::snprintf(line, sizeof line, "%-22s FAILED: %s", name.c_str(), run.Error.c_str());
    return line;
  }
  const json& r = run.Record;
  // The record keeps microseconds; for example, 1623400 µs prints as 1623.4 ms.
  const double virtualMs = r["time"]["virtualMicroseconds"].get<double>() / 1000.0;
  // Only the first failure is spelled out. With three failures the outcome reads "FAILED: <first>
  // (and 2 more)".
  const std::string outcome =
      run.Failures.empty()
          ? "ok"
          : "FAILED: " + run.Failures.front() +
                (run.Failures.size() > 1
                     ? " (and " + std::to_string(run.Failures.size() - 1) + " more)"
                     : "");
  std::snprintf(line, sizeof line, "%-22s %-30s %10.1f ms virtual %6lld ms host  %s", name.c_str(),
                DescribeBootMode(r["pei"]["bootMode"].get<std::string>()).c_str(), virtualMs,
                static_cast<long long>(r["host"]["milliseconds"].get<int64_t>()),
                outcome.c_str());
  return line;
}

}  // namespace boardsim
