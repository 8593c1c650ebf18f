// The fault-injection sweep of the PEI phase: the boot of a board is run once to learn every
// service call it makes, then once per call with exactly that call failed (the foundation
// fails a service by name on its nth call). No run may crash, hang or trip a sanitizer, and
// what the phase publishes must stay whole: every installed PPI names a GUID, an interface in
// pool was written (pool is filled with 0xAF, so a record published unwritten shows), and the
// HOB list stays well formed.
//
//   fault_sweep [board.json | scenario.json ...]   (none: the default board's cold boot)
//
// Prints, per board, the points tried and how the runs ended. Exit status 1 on any broken rule.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "Files.h"
#include "Guids.h"
#include "MemoryInit.h"
#include "PchEarlyInit.h"
#include "PchSilicon.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PeiServicePpis.h"
#include "PiHob.h"
#include "SaEarlyInit.h"
#include "SimulatorPeiSteps.h"
#include "StrictJson.h"
#include "VariableStore.h"
#include "Watchdog.h"

namespace {

namespace board = host::board;
namespace pei = host::pei;

// Counts every read; a run that reads this much is a loop that does not end.
class ReadBudget : public board::ReadSource {
 public:
  uint64_t Answer(uint64_t boardValue, unsigned) override {
    if (++reads > kBudget) exhausted = true;
    if (reads > 2 * kBudget) {
      std::fprintf(stderr, "fault_sweep: a run did not end (more than %llu reads)\n",
                   static_cast<unsigned long long>(2 * kBudget));
      std::abort();
    }
    return boardValue;
  }
  static constexpr uint64_t kBudget = 2000000;
  uint64_t reads = 0;
  bool exhausted = false;
};

using simulator_pei::RunSteps;

struct Injection {
  std::string Service;  // empty: no fault
  unsigned Nth = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct Run {
  std::vector<pei::ServiceCall> Calls;
  std::string Outcome;  // "returned EFI_SUCCESS", "returned <error>", "<phase end>"
  std::vector<std::string> Broken;
};

// What a failed service returns: the failure its callers test for.
EFI_STATUS FailureOf(const std::string& service) {
  if (service.rfind("Locate", 0) == 0 || service == "GetVariable" || service == "NextVariableName")
    return EFI_NOT_FOUND;
  if (service.find("Allocate") != std::string::npos || service == "CreateHob")
    return EFI_OUT_OF_RESOURCES;
  return EFI_DEVICE_ERROR;
}

void CheckPublished(const pei::PeiFoundation& p, std::vector<std::string>* broken) {
  for (const EFI_PEI_PPI_DESCRIPTOR* d : p.InstalledPpis()) {
    if (d == nullptr || d->Guid == nullptr) {
      broken->push_back("a PPI installed without GUID");
      continue;
    }
    if (d->Ppi == nullptr) continue;  // a PPI whose arrival is all it says
    // An interface in pool (a memory-pool HOB's data) whose first bytes still hold the fill.
    const auto* ppi = static_cast<const uint8_t*>(d->Ppi);
    for (const EFI_HOB_GENERIC_HEADER* h : p.Hobs()) {
      if (h->HobType != EFI_HOB_TYPE_MEMORY_POOL) continue;
      const auto* data = reinterpret_cast<const uint8_t*>(h) + sizeof(EFI_HOB_GENERIC_HEADER);
      const auto* end = reinterpret_cast<const uint8_t*>(h) + h->HobLength;
      if (ppi < data || ppi >= end) continue;
      const size_t n = std::min<size_t>(8, size_t(end - ppi));
      bool fill = true;
      for (size_t i = 0; i < n; ++i) fill &= ppi[i] == 0xAF;
      if (fill) broken->push_back("PPI " + pei::FormatGuid(*d->Guid) + " published unwritten");
    }
  }
  for (const EFI_HOB_GENERIC_HEADER* h : p.Hobs())
    if (h->HobLength == 0 || h->HobLength % 8 != 0)
      broken->push_back("a HOB of length " + std::to_string(h->HobLength));
}

Run Boot(const board::MachineDescription& machine, const Injection& fault) {
  Run run;
  board::Board b(machine);
  host::nvram::VariableStore store;
  pei::PeiFoundation foundation(&store);
  host::components::Watchdog watchdog;
  watchdog.Install(foundation.Services());
  foundation.ClearLog();
  if (!fault.Service.empty()) foundation.FailService(fault.Service, fault.Status, fault.Nth);
  ReadBudget budget;
  board::SetReadSource(&budget);
  const pei::PhaseOutcome last =
      RunSteps(b, foundation, [&] { CheckPublished(foundation, &run.Broken); });
  board::SetReadSource(nullptr);
  if (budget.exhausted)
    run.Broken.push_back("more than 2000000 register reads: a loop without end");
  run.Outcome = last.Returned() ? "returned " + pei::StatusName(last.Status) : pei::ToString(last);
  run.Calls = foundation.Log();
  return run;
}

bool Sweep(const std::string& name, const board::MachineDescription& machine) {
  const Run clean = Boot(machine, {});
  std::map<std::string, unsigned> seen;  // calls of each service so far
  std::map<std::string, unsigned> outcomes;
  unsigned points = 0, broken = 0;
  for (const pei::ServiceCall& call : clean.Calls) {
    const unsigned nth = ++seen[call.Service];
    const Injection fault{call.Service, nth, FailureOf(call.Service)};
    const Run run = Boot(machine, fault);
    ++points;
    ++outcomes[run.Outcome];
    for (const std::string& why : run.Broken) {
      ++broken;
      std::printf("  BROKEN: %s call %u failed with %s: %s\n", fault.Service.c_str(), nth,
                  pei::StatusName(fault.Status).c_str(), why.c_str());
    }
  }
  std::printf("%s: clean boot %s, %zu service calls; %u points tried, %u broken rules\n",
              name.c_str(), clean.Outcome.c_str(), clean.Calls.size(), points, broken);
  for (const auto& [outcome, count] : outcomes) std::printf("  %4u  %s\n", count, outcome.c_str());
  return broken == 0 && clean.Broken.empty();
}

}  // namespace

// The board of a file: a machine description, or a scenario of boards/scenarios (its "board",
// a description inline or a file name beside boards/; the default board without one). A
// scenario's NVRAM variables, Setup edits and expectations are not applied here.
std::optional<board::MachineDescription> BoardOf(const std::string& path, std::string* error) {
  std::string text;
  if (host::files::ReadFileLimited(path, board::kMaxDescriptionBytes, &text, error) !=
      host::files::ReadResult::Read)
    return std::nullopt;
  const std::optional<nlohmann::json> j = board::ParseStrictJson(text, error);
  if (!j) return std::nullopt;
  if (!j->is_object() || !j->contains("expect")) return board::LoadMachineFile(path, error);
  if (!j->contains("board")) return board::DefaultMachine();
  const nlohmann::json& b = (*j)["board"];
  if (b.is_string()) {
    const std::filesystem::path file =
        std::filesystem::path(path).parent_path() / ".." / b.get<std::string>();
    return board::LoadMachineFile(file.lexically_normal().string(), error);
  }
  return board::ParseMachine(b.dump(), error);
}

int main(int argc, char** argv) {
  bool ok = true;
  if (argc < 2) ok = Sweep("default (cold boot)", board::DefaultMachine());
  for (int i = 1; i < argc; ++i) {
    std::string error;
    const auto machine = BoardOf(argv[i], &error);
    if (!machine) {
      std::fprintf(stderr, "fault_sweep: %s: %s\n", argv[i], error.c_str());
      return 2;
    }
    ok = Sweep(argv[i], *machine) && ok;
  }
  std::printf("%s\n", ok ? "fault sweep: every rule held" : "fault sweep: rules broken");
  return ok ? 0 : 1;
}
