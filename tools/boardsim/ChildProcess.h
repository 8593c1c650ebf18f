// Runs another program of the simulator as a child process: the arguments go to it as an
// argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

// The directory that holds the running executable ("" when it cannot be found).
std::string ExecutableDirectory();

struct ChildResult {
  bool Started = false;
  std::string Error;    // why it did not start, or how it ended abnormally
  int ErrorNumber = 0;  // errno of a failed start
  int ExitStatus = -1;  // when it exited
  bool Exited() const { return Started && Error.empty(); }
};

// Runs program with args (argv[1..]) and waits for it; its standard streams are ours. The child
// gets our environment, with the NAME=VALUE entries of extraEnvironment set on top. When an
// interrupt arrives (see InstallInterruptHandlers) while it runs, the child is ended too.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnvironment = {});

// SIGINT, SIGTERM and SIGHUP no longer end this process at once: they end the running child,
// and InterruptSignal() tells the caller, who stops at the next step, releases what it holds
// (scratch files) and then calls EndAsInterrupted().
void InstallInterruptHandlers();
// The signal that arrived, or 0.
int InterruptSignal();
// Ends the process by the signal that arrived, as it would have ended without the handlers.
[[noreturn]] void EndAsInterrupted();

}  // namespace boardsim
