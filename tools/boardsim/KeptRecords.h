// The kept records: the record of every machine description of boards/ and of every scenario,
// as boards/records holds them (boards/records/boards/<file>.json,
// boards/records/scenarios/<name>.json). A change of firmware behaviour shows as a change of
// these files; `boardsim records --write` (make records) rewrites them after an intended change,
// and every `boardsim check` of a board or scenario in make test compares its boot with them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Boot.h"

namespace boardsim {

// boards/records beside the machine descriptions.
std::string KeptRecordsDirectory();

// The kept record's file for a machine description (its file name) or a scenario (its name).
std::string KeptBoardRecordFile(const std::string& boardFile);
std::string KeptScenarioRecordFile(const std::string& scenario);

// Compares the record of a boot with the kept one in file: the differences, one per line, in the
// record's words (RecordDiff.h). False with *error when the file is missing or unreadable.
bool CompareWithKept(const nlohmann::json& record, const std::string& file,
                     std::vector<std::string>* differences, std::string* error);

// The text that a failed comparison prints: what differs and how to accept it.
std::string FormatKeptDifferences(const std::string& what, const std::string& file,
                                  const std::vector<std::string>& differences);

// A record named on the command line: a file, or a kept record by its name ("default",
// "s3-resume.json", "boards/rtc-stuck", "scenarios/rtc-stuck" where a board and a scenario share
// it). Empty, with *error, when it names neither.
std::string FindRecordFile(const std::string& fileOrName, std::string* error);

// Reads a record: false, with *error, when the file is missing or holds no record.
bool ReadRecord(const std::string& file, nlohmann::json* record, std::string* error);

// What `boardsim diff` and `boot --diff-against` print: "A -> B: same" or the differences.
std::string FormatBootDiff(const std::string& a, const std::string& b,
                           const std::vector<std::string>& differences);

// `boardsim records`: boots every description and scenario and compares each with its kept
// record (exit status 1 when one differs or is missing), or, with write, rewrites them all.
int KeptRecordsCommand(bool write, const BootOptions& base);

}  // namespace boardsim
