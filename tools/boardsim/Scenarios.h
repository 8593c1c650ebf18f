// Scenarios: named boots kept as data (boards/scenarios/*.json, described in boards/README.md):
// a board description, the stored state it starts from (NVRAM variables, boots before), the
// user's Setup edits, and the facts the record of the boot must show.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Boot.h"

namespace boardsim {

struct ScenarioRun {
  int Status = 0;                     // of the boot: 0, kRefused, kFailed
  std::string Error;                  // the scenario or a boot was refused or failed
  nlohmann::json Record;              // the record of the checked boot, with "scenario" added
  std::vector<std::string> Failures;  // expectations that did not hold
  bool Passed() const { return Status == 0 && Error.empty() && Failures.empty(); }
};

// The scenarios folder beside the machine descriptions.
std::string ScenariosDirectory();

// The scenario names of the folder, sorted.
std::vector<std::string> ScenarioNames(const std::string& dir);

// The scenario a --scenario value stands for: a scenario file of one's own (a path that exists,
// or any value with a folder or ending in ".json"), else a scenario of boards/scenarios by name.
// *dir and *name locate it (the file dir/name.json). false with the reason, and the nearest
// names for a misspelt one, otherwise.
bool FindScenario(const std::string& given, std::string* dir, std::string* name,
                  std::string* error);

// Makes the boot of the scenario NAME ready in scratchDir: *out names its board, its NVRAM file
// (the stored variables) and its state file (after the boots before), and carries its Setup
// edits; *spec is the scenario itself. Returns 0, or kRefused / kFailed with the reason.
int PrepareScenarioBoot(const std::string& dir, const std::string& name, const BootOptions& base,
                        const std::string& scratchDir, BootOptions* out, nlohmann::json* spec,
                        std::string* whyNot);

// What the checked boot of the scenario NAME starts from, for commands that start the PEI runner
// themselves (bench, sweep): its board (empty: the default board), an NVRAM file with its stored
// variables and Setup edits applied, and its state file after the boots before (empty: none).
// The files are made in scratchDir. Returns 0, or kRefused / kFailed with the reason (an unknown
// scenario is refused).
struct ScenarioInputs {
  std::string Board, Nvram, State;
};
int PrepareScenarioInputs(const std::string& name, const BootOptions& base,
                          const std::string& scratchDir, ScenarioInputs* out, std::string* whyNot);

// Runs the scenario NAME (the file dir/NAME.json). Trace and image options come from base. A
// board named by a string is a file beside the scenarios folder (boards/), beside the scenario,
// or a board of boards/ by name.
ScenarioRun RunScenario(const std::string& dir, const std::string& name, const BootOptions& base);

// Checks one expectation against a record; returns "" when it holds, else why not.
std::string CheckExpectation(const nlohmann::json& record, const nlohmann::json& expectation);

// "s3  0x11 (S3 resume)  1623.4 ms virtual  412 ms host  ok"
std::string ScenarioLine(const std::string& name, const ScenarioRun& run);

}  // namespace boardsim
