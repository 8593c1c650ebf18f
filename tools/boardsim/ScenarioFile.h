// A scenario file as the simulator reads it: at most kMaxScenarioBytes, strict JSON (no key
// twice, no number beyond a double, nesting at most 32 deep), every key one the simulator knows
// and of its type, every count within its limit, so that nothing later meets a value it cannot
// use. The keys are described in boards/README.md.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace boardsim {

inline constexpr size_t kMaxScenarioBytes = 1u << 20;
inline constexpr unsigned kMaxBootsBefore = 8;          // each is a whole boot
inline constexpr size_t kMaxExpectations = 4096;
inline constexpr size_t kMaxHexOffset = 1u << 20;       // an expectation's "offset", in bytes

// Parses and checks the text of a scenario. False with *error ("key: why", no file name) when
// it is refused.
bool ParseScenario(const std::string& text, nlohmann::json* scenario, std::string* error);

// Reads and checks the scenario file at path; *error names the file.
bool ReadScenarioFile(const std::string& path, nlohmann::json* scenario, std::string* error);

// The value at a JSON pointer in the record, or null when the pointer leads nowhere (a member
// that is absent, an index past the end of an array or beyond any size, a step into a number).
// Throws nothing.
const nlohmann::json* FindInRecord(const nlohmann::json& record, const std::string& pointer);

}  // namespace boardsim
