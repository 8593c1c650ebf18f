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
// gets our environment, with the NAME=VALUE entries of extraEnvironment set on top.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnvironment = {});

}  // namespace boardsim
