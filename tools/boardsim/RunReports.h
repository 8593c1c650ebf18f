// The reports of runs spread over many machines: the fault sweep's and the scenario runs'
// reports (JSON) for a shard of the work, their merge into the report of one whole run, and
// the same results as JUnit XML for CI systems.
//
// A sweep report file: {"schema": 1, "kind": "boardsim sweep", "phases": [phase report ...]}
// (tools/sweep/SweepReport.h), one phase report per phase and swept boot, named by the boot.
// A scenarios report file: {"schema": 1, "kind": "boardsim scenarios", "shard": "I/N",
// "names": [every scenario of the folder], "scenarios": [{"name", "line", "passed",
// "failures"}]}, the scenarios of the shard in name order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SweepReport.h"

namespace boardsim {

// The shard of a run: the option's text when given, else the environment's BOARDSIM_SHARD
// (which `make sweep SHARD=I/N` and `make scenarios SHARD=I/N` set), else the whole run.
bool ShardFromOption(const std::string& option, sweep::Shard* out, std::string* error);

// Writes a report as JSON and as JUnit XML, each when its file is named; false with the reason.
bool WriteSweepReport(const nlohmann::json& report, const std::string& reportFile,
                      const std::string& junitFile, std::string* error);
bool WriteScenarioReport(const nlohmann::json& report, const std::string& reportFile,
                         const std::string& junitFile, std::string* error);

// Merges the reports of shards (files, or folders whose *.json files are read) into the report
// of one run, prints it as the unsharded run prints it, and writes it (reportFile, junitFile).
// Returns 0 when every rule held (every scenario passed), 1 when not, kRefused when the reports
// are not the shards of one run or do not make it whole, kFailed when an output cannot be
// written.
int MergeSweepReports(const std::vector<std::string>& inputs, const std::string& reportFile,
                      const std::string& junitFile);
int MergeScenarioReports(const std::vector<std::string>& inputs, const std::string& reportFile,
                         const std::string& junitFile);

// "13 of 14 scenarios passed", with the shard when the report is of one.
std::string ScenarioCountLine(const nlohmann::json& report);

}  // namespace boardsim
