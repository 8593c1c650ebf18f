#include "PeiRoad.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DebugWait.h"

namespace boardsim {

namespace {

// The emulator the build found (empty when none), and whether the build runs the 32-bit world
// through it.
constexpr const char* kEmulator = BOARDSIM_QEMU_I386;
constexpr bool kConfiguredEmulated = BOARDSIM_PEI_EMULATED;

// LeakSanitizer cannot stop emulated threads at exit (it spins), and the emulator shares the
// 32-bit address space with the program: leak detection off, a small quarantine.
std::string EmulatedSanitizerOptions() {
  std::string options = "detect_leaks=0:quarantine_size_mb=16";
  if (const char* outer = std::getenv("ASAN_OPTIONS"); outer && *outer)
    options = std::string(outer) + ":" + options;
  return "ASAN_OPTIONS=" + options;
}

}  // namespace

const char* ToString(PeiRoad road) {
  return road == PeiRoad::Native ? "native" : "emulated";
}

std::optional<PeiRoad> ParsePeiRoad(const std::string& text) {
  if (text == "native") return PeiRoad::Native;
  if (text == "emulated") return PeiRoad::Emulated;
  return std::nullopt;
}

PeiRoad ConfiguredPeiRoad() {
  return kConfiguredEmulated ? PeiRoad::Emulated : PeiRoad::Native;
}

std::string CheckPeiRoad(PeiRoad road) {
  if (road == PeiRoad::Native) return "";
  if (kEmulator[0] == '\0')
    return "the 32-bit PEI runner runs through qemu-i386 here, and the build found none: "
           "install Debian's qemu-user (scripts/setup.sh does) and configure the build again";
  if (access(kEmulator, X_OK) != 0)
    return std::string("the 32-bit PEI runner runs through ") + kEmulator + ", which is missing (" +
           std::strerror(errno) + "): install Debian's qemu-user (scripts/setup.sh does)";
  return "";
}

ChildResult RunPeiRunner(PeiRoad road, const std::string& runner,
                         const std::vector<std::string>& args, const std::string& debugSocket) {
  if (road == PeiRoad::Emulated) {
    std::vector<std::string> all = {runner};
    if (!debugSocket.empty()) {
      // A Unix socket in the boot's private scratch folder: only this user can connect (the
      // emulator's TCP stub would listen on every interface).
      all.insert(all.begin(), {"-g", debugSocket});
      std::fprintf(stderr,
                   "boardsim: PEI (%s, i386) is stopped under %s and waits for GDB on its stub; "
                   "attach with:\n  %s\n",
                   runner.c_str(), kEmulator, EmulatorAttachCommand(debugSocket, runner).c_str());
      std::fflush(stderr);
    }
    all.insert(all.end(), args.begin(), args.end());
    return RunChild(kEmulator, all, {EmulatedSanitizerOptions()});
  }
  // LeakSanitizer cannot run in a process that a debugger traces.
  const bool debugged = std::find(args.begin(), args.end(), "--wait-for-debugger") != args.end();
  ChildResult result = RunChild(runner, args,
                                debugged ? std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"}
                                         : std::vector<std::string>{});
  if (!result.Started && result.ErrorNumber == ENOEXEC)
    result.Error = runner +
                   ": this host does not execute i386 programs, but the build was configured "
                   "to run them natively: configure the build again on this host (it then runs "
                   "the PEI runner through qemu-i386), or pass --pei-road emulated";
  return result;
}

}  // namespace boardsim
