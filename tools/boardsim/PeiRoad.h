// How boardsim starts its 32-bit PEI half (boardsim-pei): natively where the host executes
// i386 programs, otherwise through qemu-i386. The build decides which once, when it is
// configured; --pei-road overrides that for one run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace boardsim {

enum class PeiRoad { Native, Emulated };

const char* ToString(PeiRoad road);
std::optional<PeiRoad> ParsePeiRoad(const std::string& text);

// The road this build was configured for.
PeiRoad ConfiguredPeiRoad();

// Whether the road can run here: "" when it can, otherwise what is missing (for the user).
std::string CheckPeiRoad(PeiRoad road);

// Runs the PEI runner with args on the road. A native start that the kernel refuses as not
// executable is reported as such, with what to do. With a debug socket (emulated road), the
// emulator starts the runner stopped, its GDB stub listening on that Unix socket, and the
// command that attaches GDB is printed on standard error first.
ChildResult RunPeiRunner(PeiRoad road, const std::string& runner,
                         const std::vector<std::string>& args, const std::string& debugSocket = "");

}  // namespace boardsim
