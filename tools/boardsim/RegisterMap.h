// The registers a phase wrote, with the value each was left holding: the last write to each
// register, from the board's access trace. Shared by both executables.
//
// Keys: the register's one name (host::board::RegisterName: "io:0x0cf9", "pci:00:1f.0:0x0a4",
// "mmio:0xfed1f100"). Values: the last value written, as a hex string of the width of that
// write ("0x06" for a byte, "0x0000" for a word, "0x00000000" for a dword).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "Trace.h"

namespace boardsim {

// The key of a write's register; "" for a read.
std::string RegisterKey(const host::board::TraceRecord& record);

// Adds the writes of trace records [from, end) to registers (a JSON object), later writes
// replacing earlier ones.
void AddRegisterWrites(const host::board::Trace& trace, size_t from, nlohmann::json* registers);

// The registers that trace records [from, end) wrote: key -> {"first": the first value written,
// "last": the last}, each as hex of the width of its write.
nlohmann::json StepRegisterWrites(const host::board::Trace& trace, size_t from);

}  // namespace boardsim
