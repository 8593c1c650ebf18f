/*
 * Prints how to attach GDB to this process, then polls the kernel's status file every 50 ms until
 * a tracer appears or the interrupted callback says to stop. On success it calls an empty function
 * that is kept out of line, which gives the attached debugger a place to stop. The two command
 * builders only put strings together; the wait uses only the native one.
 */
#include "DebugWait.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace boardsim {

namespace {

bool TracerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  return false;
}

// Where the attached debugger finds the process: in the wait below.
[[gnu::noinline]] void DebuggerAttached() {
  // The empty assembly, with its memory clobber, gives the function a body the optimiser cannot
  // drop.
  asm volatile("" ::: "memory");
}

}  // namespace

std::string NativeAttachCommand(int pid, const std::string& program) {
  return "gdb -q -ex 'target remote | gdbserver --attach - " + std::to_string(pid) + "' " + program;
}

std::string EmulatorAttachCommand(const std::string& socket, const std::string& program) {
  return "gdb -q -ex 'target remote " + socket + "' " + program;
}

bool WaitForDebugger(const std::string& what, bool (*interrupted)()) {
  char path[4096];
  // readlink writes no terminator, so the string is built from the returned length; on failure
  // (-1) the program name stays empty.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string program = n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
#ifdef PR_SET_PTRACER
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // fails harmlessly without Yama
#endif
  const int pid = static_cast<int>(getpid());
  std::fprintf(stderr,
               "boardsim: %s (%s) is stopped and waits for GDB (pid %d); attach with:\n  %s\n",
               what.c_str(), program.c_str(), pid, NativeAttachCommand(pid, program).c_str());
  std::fflush(stderr);
  while (!TracerAttached()) {
    // The callback is checked before each sleep, so giving up takes at most one 50 ms pause after
    // it first returns true.
    if (interrupted != nullptr && interrupted()) return false;
    usleep(50 * 1000);
  }
  DebuggerAttached();
  return true;
}

}  // namespace boardsim
