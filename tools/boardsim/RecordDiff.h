// What differs between two records of boots, in the record's own words: a register by its key,
// a published record field by field, a PPI, protocol, HOB or variable added or gone, a step or
// driver by its name, any other field by its path. The kept records of boards/records and
// `boardsim diff` print this.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace boardsim {

// The record as it is kept and compared: without the `host` object (what measures the host) and
// without the stack figures, which measure the build the firmware was compiled in (its compiler
// and flags), not what the firmware did.
nlohmann::json KeptRecord(const nlohmann::json& record);

// One line per difference from a to b: "path: old -> new", "path: added ...", "path: gone ...".
// Empty when the records are equal.
std::vector<std::string> DiffRecords(const nlohmann::json& a, const nlohmann::json& b);

// What differs between two boots (records whole or kept): DiffRecords of their kept forms, the
// boot path first, then the time, the registers, PEI, DXE, NVRAM and the rest.
std::vector<std::string> DiffBoots(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace boardsim
