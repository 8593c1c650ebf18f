#include "ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace boardsim {

namespace {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gChild = 0;  // the running child's pid, or 0

void OnInterrupt(int signal) {
  gSignal = signal;
  const pid_t child = gChild;
  if (child > 0) kill(child, SIGTERM);
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a wait returns EINTR
  for (int s : kInterrupts) sigaction(s, &action, nullptr);
}

int InterruptSignal() {
  return gSignal;
}

void EndAsInterrupted() {
  const int s = gSignal;
  signal(s, SIG_DFL);
  raise(s);
  _exit(128 + s);
}

std::string ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnvironment) {
  ChildResult result;
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Our environment without the variables set anew, then those.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const std::string& extra : extraEnvironment) {
      const size_t eq = extra.find('=');
      if (entry.compare(0, eq + 1, extra, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (std::string& s : environment) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child starts without address-space randomisation (the personality is inherited at the
  // spawn, then ours is restored): the records the firmware publishes point into the PEI
  // runner's image and stack, and the record of a boot must be the same every run. Where the
  // system refuses it, the runner's fixed load address and fixed stack still hold.
  const int persona = personality(0xffffffff);
  if (persona != -1) personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (persona != -1) personality(static_cast<unsigned long>(persona));
  if (err != 0) {
    result.ErrorNumber = err;
    result.Error = program + ": " + std::strerror(err);
    return result;
  }
  result.Started = true;
  gChild = pid;
  // An interrupt that came before the child was known ends it here.
  if (gSignal != 0) kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      gChild = 0;
      result.Error = program + ": waitpid: " + std::strerror(errno);
      return result;
    }
  }
  gChild = 0;
  if (WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Error = program + ": killed by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

}  // namespace boardsim
