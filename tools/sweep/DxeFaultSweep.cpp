// The fault-injection sweep of the DXE phase: the drivers of a boot (the simulator's DXE phase)
// run once to learn every service call, then once per call with exactly that call failed. No
// run may crash, hang or trip a sanitizer, none may leave SMRAM code touching boot-time
// services, every driver's result must be a status, never a run cut short, and a failure may
// make the phase publish nothing (a protocol installed, a variable written) that the boot
// without it does not.
//
//   dxe_fault_sweep <images folder> [--board F] [--state S] [--nvram N] [--name LABEL]
//
// Every run starts from the same inputs, as PEI left them: the board (default: the default
// board) brought up from its persistent state, and the NVRAM store (default: empty).
// `boardsim sweep` prepares them for a scenario.
//
// Prints the points tried and how the runs ended. Exit status 1 on any broken rule.
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Board.h"
#include "DxeCore.h"
#include "DxePhase.h"
#include "VariableStore.h"

namespace {

EFI_STATUS FailureOf(const std::string& service) {
  if (service.find("Locate") != std::string::npos ||
      service.find("GetVariable") != std::string::npos)
    return EFI_NOT_FOUND;
  if (service.find("Allocate") != std::string::npos) return EFI_OUT_OF_RESOURCES;
  return EFI_DEVICE_ERROR;
}

struct Run {
  std::vector<host::dxe::ServiceCall> Calls;
  std::set<std::string> Published;  // protocols installed and variables written
  nlohmann::json Record;
  size_t SmmViolations = 0;
};

struct Inputs {
  std::string Images, Board, State, Nvram;
};

std::unique_ptr<host::board::Board> MakeBoard(const Inputs& in, std::string* error) {
  std::unique_ptr<host::board::Board> b = in.Board.empty()
                                              ? std::make_unique<host::board::Board>()
                                              : host::board::Board::FromFile(in.Board, error);
  if (b && !in.State.empty() && !b->LoadPersistent(in.State, error)) return nullptr;
  return b;
}

Run Boot(const Inputs& inputs, const std::string& service, unsigned nth) {
  Run run;
  std::string error;
  const std::unique_ptr<host::board::Board> board = MakeBoard(inputs, &error);
  host::nvram::VariableStore store;
  if (!inputs.Nvram.empty()) store.LoadFile(inputs.Nvram, &error);
  boardsim::DxeInputs in;
  in.ImageDirectory = inputs.Images;
  in.Board = board.get();
  in.Variables = &store;
  in.Prepare = [&](host::dxe::DxeCore& core) {
    if (!service.empty()) core.FailService(service, FailureOf(service), nth);
  };
  in.Inspect = [&](host::dxe::DxeCore& core) {
    run.Calls = core.Log();
    for (const host::dxe::ServiceCall& c : run.Calls) {
      if (!c.Returned || (c.Status >> 63) != 0) continue;
      if (c.Service == "InstallProtocolInterface" ||
          c.Service == "InstallMultipleProtocolInterfaces")
        run.Published.insert("protocol " + c.Arguments);
      else if (c.Service.ends_with("SetVariable"))
        run.Published.insert("variable " + c.Arguments);
    }
    run.SmmViolations = core.SmmViolations().size();
  };
  run.Record = boardsim::RunDxePhase(in);
  return run;
}

// What a failed call may add to the phase's publications: a variable read that fails with
// EFI_NOT_FOUND is a variable that is absent, and creating it (with its default) is the answer.
bool MayPublishAfter(const host::dxe::ServiceCall& failed, const std::string& item) {
  return failed.Service.ends_with("GetVariable") &&
         item.starts_with("variable " + failed.Arguments + ",");
}

}  // namespace

int main(int argc, char** argv) {
  Inputs inputs;
  std::string name = "cold boot";
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--board"   ? &inputs.Board
                         : arg == "--state" ? &inputs.State
                         : arg == "--nvram" ? &inputs.Nvram
                         : arg == "--name"  ? &name
                                            : nullptr;
    if (value == nullptr || i + 1 == argc || argv[i + 1][0] == '\0') {
      argc = 0;
      break;
    }
    *value = argv[++i];
  }
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: dxe_fault_sweep <images folder> [--board F] [--state S] [--nvram N] "
                 "[--name LABEL]\n");
    return 2;
  }
  inputs.Images = argv[1];
  // Refuse unusable inputs once, before the first run.
  std::string error;
  host::nvram::VariableStore check;
  const EFI_STATUS loaded =
      inputs.Nvram.empty() ? EFI_SUCCESS : check.LoadFile(inputs.Nvram, &error);
  if (!MakeBoard(inputs, &error) || (loaded != EFI_SUCCESS && loaded != EFI_NOT_FOUND)) {
    std::fprintf(stderr, "dxe_fault_sweep: %s\n", error.c_str());
    return 2;
  }
  const Run clean = Boot(inputs, "", 0);
  std::map<std::string, unsigned> seen, outcomes;
  unsigned points = 0, broken = 0;
  for (const host::dxe::ServiceCall& call : clean.Calls) {
    const unsigned nth = ++seen[call.Service];
    const Run run = Boot(inputs, call.Service, nth);
    ++points;
    std::string outcome;
    for (const auto& d : run.Record["drivers"])
      outcome += (outcome.empty() ? "" : ", ") + d.value("name", std::string("?")) + " " +
                 d.value("result", std::string("?"));
    ++outcomes[outcome];
    if (run.SmmViolations != 0) {
      ++broken;
      std::printf("  BROKEN: %s call %u failed: SMRAM code reached boot-time services\n",
                  call.Service.c_str(), nth);
    }
    for (const std::string& item : run.Published)
      if (!clean.Published.contains(item) && !MayPublishAfter(call, item)) {
        ++broken;
        std::printf("  BROKEN: %s call %u failed: %s, which the boot without a fault does not\n",
                    call.Service.c_str(), nth, item.c_str());
      }
    if (run.Record["end"] != "returned") {
      ++broken;
      std::printf("  BROKEN: %s call %u failed: the phase ended (%s)\n", call.Service.c_str(), nth,
                  run.Record["end"].dump().c_str());
    }
  }
  std::printf("DXE %s: %zu service calls; %u points tried, %u broken rules\n", name.c_str(),
              clean.Calls.size(), points, broken);
  for (const auto& [outcome, count] : outcomes) std::printf("  %4u  %s\n", count, outcome.c_str());
  std::printf("%s\n", broken == 0 && clean.SmmViolations == 0 ? "DXE fault sweep: every rule held"
                                                              : "DXE fault sweep: rules broken");
  return broken == 0 && clean.SmmViolations == 0 ? 0 : 1;
}
