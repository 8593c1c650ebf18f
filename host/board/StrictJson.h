// JSON as the simulator's input files are read: a number no double holds, a key given twice
// in one object, or nesting deeper than any description needs is refused with a message, and
// nothing throws past this reader.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace host::board {

inline constexpr unsigned kMaxJsonDepth = 32;

std::optional<nlohmann::json> ParseStrictJson(const std::string& text, std::string* error);

// An integer written as text: decimal digits ("35") or "0x" and hexadecimal digits ("0x8C44").
// No sign, no blanks, and no leading zero on a decimal number (C would read "017" as octal,
// a person as seventeen): false for anything else or a value above max.
bool ParseIntegerText(const std::string& text, uint64_t max, uint64_t* value);

}  // namespace host::board
