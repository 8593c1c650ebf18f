// Stopping a half of the boot for a debugger (boardsim boot --debug pei|dxe). On the emulated
// road the emulator's own GDB stub holds the PEI runner (PeiRoad.h); a process that runs
// natively waits here until a debugger has attached to it.
#pragma once

#include <string>

namespace boardsim {

// The command that attaches GDB, through gdbserver on a pipe, to the process pid running
// program (so no port is opened to the network).
std::string NativeAttachCommand(int pid, const std::string& program);

// The command that attaches GDB to the emulator's stub listening on a Unix socket.
std::string EmulatorAttachCommand(const std::string& socket, const std::string& program);

// Says on standard error that this process (what: "PEI", "DXE") waits for GDB and
// how to attach, then waits until a tracer has attached (or interrupted, when given, says to
// give up: false). Allows
// any process of the same user to trace this one where the kernel restricts tracing to
// ancestors.
bool WaitForDebugger(const std::string& what, bool (*interrupted)() = nullptr);

}  // namespace boardsim
