// The fault-injection sweep of the DXE phase: the drivers of a boot (the simulator's DXE phase)
// run once to learn every service call, then once per call with exactly that call failed. No
// run may crash, hang or trip a sanitizer, none may leave SMRAM code touching boot-time
// services, every driver's result must be a status, never a run cut short, and a failure may
// make the phase publish nothing (a protocol installed, a variable written) that the boot
// without it does not.
//
//   dxe_fault_sweep <images folder> [--board F] [--state S] [--nvram N] [--name LABEL]
//                   [--shard I/N] [--report FILE]
//
// Every run starts from the same inputs, as PEI left them: the board (default: the default
// board) brought up from its persistent state, and the NVRAM store (default: empty).
// `boardsim sweep` prepares them for a scenario.
//
// Prints the points tried and how the runs ended (SweepReport.h; --shard runs a share of the
// points, --report writes the report as JSON). Exit status 1 on any broken rule, 2 on refused
// inputs, 3 when the report cannot be written.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Board.h"
#include "DxeCore.h"
#include "DxePhase.h"
#include "Files.h"
#include "SweepReport.h"
#include "SweepRules.h"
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
  std::map<std::string, std::string> Contents;  // protocols installed, the store's variables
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
  for (const std::string& item : run.Published)
    if (item.starts_with("protocol ")) run.Contents[item];
  for (const host::nvram::Variable& v : store.List()) {
    std::string name;
    for (const char16_t c : v.Name) name += c < 0x80 ? char(c) : '?';
    run.Contents["variable " + name] = std::string(v.Data.begin(), v.Data.end()) + "/" +
                                       std::to_string(v.Attributes);
  }
  return run;
}

// How the drivers of a run ended: "FboDataSmm EFI_SUCCESS, VarDefaultsProvider ...".
std::string Outcome(const Run& run) {
  std::string outcome;
  for (const auto& d : run.Record["drivers"])
    outcome += (outcome.empty() ? "" : ", ") + d.value("name", std::string("?")) + " " +
               d.value("result", std::string("?"));
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Inputs inputs;
  std::string name = "cold boot", shardText = "1/1", reportFile;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--board"    ? &inputs.Board
                         : arg == "--state"  ? &inputs.State
                         : arg == "--nvram"  ? &inputs.Nvram
                         : arg == "--name"   ? &name
                         : arg == "--shard"  ? &shardText
                         : arg == "--report" ? &reportFile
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
                 "[--name LABEL] [--shard I/N] [--report FILE]\n");
    return 2;
  }
  inputs.Images = argv[1];
  // Refuse unusable inputs once, before the first run.
  std::string error;
  sweep::Shard shard;
  host::nvram::VariableStore check;
  if (!sweep::ParseShard(shardText, &shard, &error) ||
      (!reportFile.empty() && !host::files::CanCreate(reportFile, &error))) {
    std::fprintf(stderr, "dxe_fault_sweep: %s\n", error.c_str());
    return 2;
  }
  const EFI_STATUS loaded =
      inputs.Nvram.empty() ? EFI_SUCCESS : check.LoadFile(inputs.Nvram, &error);
  if (!MakeBoard(inputs, &error) || (loaded != EFI_SUCCESS && loaded != EFI_NOT_FOUND)) {
    std::fprintf(stderr, "dxe_fault_sweep: %s\n", error.c_str());
    return 2;
  }
  const Run clean = Boot(inputs, "", 0);
  std::vector<std::string> cleanBroken;
  if (clean.SmmViolations != 0) cleanBroken.push_back("SMRAM code reached boot-time services");
  nlohmann::json report = sweep::PhaseReport("DXE", name, shard, clean.Calls.size(),
                                             Outcome(clean), cleanBroken);
  std::map<std::string, unsigned> seen;
  for (size_t point = 0; point < clean.Calls.size(); ++point) {
    const host::dxe::ServiceCall& call = clean.Calls[point];
    const unsigned nth = ++seen[call.Service];
    if (!shard.Has(point)) continue;
    const Run run = Boot(inputs, call.Service, nth);
    std::vector<std::string> broken;
    if (run.SmmViolations != 0) broken.push_back("SMRAM code reached boot-time services");
    for (const std::string& item : run.Published)
      if (!clean.Published.contains(item) &&
          !sweep::DxeMayPublishAfter(call.Service, call.Arguments, FailureOf(call.Service), item))
        broken.push_back(item + ", which the boot without a fault does not");
    if (run.Record["end"] != "returned")
      broken.push_back("the phase ended (" + run.Record["end"].dump() + ")");
    sweep::AddPoint(&report, point, call.Service, nth,
                    host::dxe::StatusName(FailureOf(call.Service)), Outcome(run), broken,
                    sweep::Losses(clean.Contents, run.Contents));
  }
  sweep::PrintPhaseReport(report);
  if (!reportFile.empty() &&
      !host::files::WriteFileAtomically(reportFile, report.dump(1) + "\n", &error)) {
    std::fprintf(stderr, "dxe_fault_sweep: %s\n", error.c_str());
    return 3;
  }
  const bool ok = sweep::BrokenRules(report) == 0;
  std::printf("%s\n", ok ? "DXE fault sweep: every rule held" : "DXE fault sweep: rules broken");
  return ok ? 0 : 1;
}
