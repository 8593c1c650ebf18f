// Running a program of the build as a user would, for the command-line tests: its output goes to
// two files, and the outcome is its exit status (or the signal that ended it) and what it wrote.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace boardsim_test {

struct Outcome {
  int Status = -1;  // the exit status; -1 when the program did not exit
  int Signal = 0;   // the signal that ended it, if one did
  std::string Out, Err;
};

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts program with these arguments (argv[0] is the program), its standard output and error
// written to out and err, with this environment (the test's own by default). 0 if it did not
// start.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& out, const std::filesystem::path& err,
                          char* const* envp = environ) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : 0;
}

// Waits for a program that StartProgram started and collects what it wrote.
inline Outcome WaitProgram(pid_t pid, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
  Outcome run;
  if (pid == 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
  run.Out = ReadAll(out);
  run.Err = ReadAll(err);
  return run;
}

}  // namespace boardsim_test
