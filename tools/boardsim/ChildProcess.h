// Runs another program of the simulator as a child process: the arguments go to it as an
// argument vector, never through a shell.
#pragma once

#include <signal.h>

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

// The fatal signals a user or the system sends (INT, TERM, HUP, QUIT, USR1, USR2, ALRM, PIPE,
// XFSZ, VTALRM, PROF, XCPU) end the running child, remove the paths registered with
// host::files::RegisterForRemoval (scratch folders, staged outputs), and end this process by
// the same signal, wherever it was. A child started by RunChild also ends, by SIGKILL, when this
// process dies of anything, SIGKILL included.
void InstallInterruptHandlers();
// The signal that arrived, or 0.
int InterruptSignal();
// Ends the process by the signal that arrived, as it would have ended without the handlers.
[[noreturn]] void EndAsInterrupted();

// While one lives, the fatal signals wait (for the renames of outputs that belong together).
class FatalSignalsHeld {
 public:
  FatalSignalsHeld();
  ~FatalSignalsHeld();
  FatalSignalsHeld(const FatalSignalsHeld&) = delete;
  FatalSignalsHeld& operator=(const FatalSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace boardsim
