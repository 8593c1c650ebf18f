#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Files.h"

extern char** environ;

namespace boardsim {

namespace {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gChild = 0;  // the running child's pid, or 0

// The signals that end a process by default and that a user or the system sends: each ends the
// running child, removes the scratch folders and staged files, and then ends this process by
// the same signal. (SIGKILL cannot be caught: the child ends by its parent-death signal, and the
// scratch folder is removed by the next boardsim that starts.)
constexpr int kFatalSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                 SIGALRM, SIGPIPE, SIGXFSZ, SIGVTALRM, SIGPROF, SIGXCPU};

void OnFatalSignal(int signal) {
  gSignal = signal;
  const pid_t child = gChild;
  if (child > 0) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  host::files::RemoveRegisteredPaths();
  EndAsInterrupted();
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal waits until the first has cleaned up.
  for (int s : kFatalSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = 0;
  for (int s : kFatalSignals) sigaction(s, &action, nullptr);
}

int InterruptSignal() {
  return gSignal;
}

void EndAsInterrupted() {
  const int s = gSignal;
  signal(s, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, s);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(s);
  _exit(128 + s);
}

FatalSignalsHeld::FatalSignalsHeld() {
  sigset_t all;
  sigemptyset(&all);
  for (int s : kFatalSignals) sigaddset(&all, s);
  sigprocmask(SIG_BLOCK, &all, &before_);
}

FatalSignalsHeld::~FatalSignalsHeld() {
  sigprocmask(SIG_SETMASK, &before_, nullptr);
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

  // fork and exec rather than posix_spawn: the child must ask for a signal when its parent
  // dies (SIGKILL cannot be caught, and nothing else would end it), which only it can do.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.ErrorNumber = errno;
    result.Error = program + ": pipe: " + std::strerror(errno);
    return result;
  }
  const pid_t parent = getpid();
  pid_t pid = 0;
  {
    // No handler of ours may run in the child between fork and exec.
    const FatalSignalsHeld held;
    pid = fork();
    if (pid == 0) {
      close(report[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent died before the request took hold
      // Without address-space randomisation: the records the firmware publishes point into the
      // PEI runner's image and stack, and the record of a boot must be the same every run.
      // Where the system refuses it, the runner's fixed load address and fixed stack still hold.
      const int persona = personality(0xffffffff);
      if (persona != -1) personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
      for (int s : kFatalSignals) signal(s, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      const int e = errno;
      (void)!write(report[1], &e, sizeof e);
      _exit(127);
    }
    if (pid > 0) gChild = pid;
  }
  close(report[1]);
  if (pid < 0) {
    result.ErrorNumber = errno;
    result.Error = program + ": fork: " + std::strerror(errno);
    close(report[0]);
    return result;
  }
  int err = 0;
  ssize_t got;
  while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    gChild = 0;
    result.ErrorNumber = err;
    result.Error = program + ": " + std::strerror(err);
    return result;
  }
  result.Started = true;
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
