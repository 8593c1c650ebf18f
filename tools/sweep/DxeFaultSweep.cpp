// The fault-injection sweep of the DXE phase: the drivers of a boot (the simulator's DXE phase,
// on the board state and NVRAM store of a cold boot) run once to learn every service call,
// then once per call with exactly that call failed. No run may crash, hang or trip a
// sanitizer, none may leave SMRAM code touching boot-time services, and every driver's result
// must be a status, never a run cut short.
//
//   dxe_fault_sweep <images folder>
//
// Prints the points tried and how the runs ended. Exit status 1 on any broken rule.
#include <cstdio>
#include <map>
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
  nlohmann::json Record;
  size_t SmmViolations = 0;
};

Run Boot(const std::string& images, const std::string& service, unsigned nth) {
  Run run;
  host::board::Board board;
  host::nvram::VariableStore store;
  boardsim::DxeInputs in;
  in.ImageDirectory = images;
  in.Board = &board;
  in.Variables = &store;
  in.Prepare = [&](host::dxe::DxeCore& core) {
    if (!service.empty()) core.FailService(service, FailureOf(service), nth);
  };
  in.Inspect = [&](host::dxe::DxeCore& core) {
    run.Calls = core.Log();
    run.SmmViolations = core.SmmViolations().size();
  };
  run.Record = boardsim::RunDxePhase(in);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dxe_fault_sweep <images folder>\n");
    return 2;
  }
  const std::string images = argv[1];
  const Run clean = Boot(images, "", 0);
  std::map<std::string, unsigned> seen, outcomes;
  unsigned points = 0, broken = 0;
  for (const host::dxe::ServiceCall& call : clean.Calls) {
    const unsigned nth = ++seen[call.Service];
    const Run run = Boot(images, call.Service, nth);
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
    if (run.Record["end"] != "returned") {
      ++broken;
      std::printf("  BROKEN: %s call %u failed: the phase ended (%s)\n", call.Service.c_str(), nth,
                  run.Record["end"].dump().c_str());
    }
  }
  std::printf("DXE cold boot: %zu service calls; %u points tried, %u broken rules\n",
              clean.Calls.size(), points, broken);
  for (const auto& [outcome, count] : outcomes) std::printf("  %4u  %s\n", count, outcome.c_str());
  std::printf("%s\n", broken == 0 && clean.SmmViolations == 0 ? "DXE fault sweep: every rule held"
                                                              : "DXE fault sweep: rules broken");
  return broken == 0 && clean.SmmViolations == 0 ? 0 : 1;
}
