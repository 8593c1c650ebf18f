// The fault-injection sweep of the PEI phase: the boot of a board is run once to learn every
// service call it makes, then once per call with exactly that call failed (the foundation
// fails a service by name on its nth call). No run may crash, hang or trip a sanitizer, and
// what the phase publishes must stay whole: every installed PPI names a GUID, an interface in
// pool was written (pool is filled with 0xAF, so a record published unwritten shows), the HOB
// list stays well formed, and a failure makes the phase publish nothing that the boot without
// it does not publish. Each point reports what the fault took away: the PPIs and GUID HOBs the
// run lacks, the HOBs whose data differ, and the records published through PPIs (as the
// simulator's record shows them) that are missing or whose fields differ.
//
//   fault_sweep [--board F] [--state-in S] [--nvram-in N] [--name LABEL] [--shard I/N]
//               [--report FILE]
//
// Every run starts from the same inputs: the board (default: the default board), its persistent
// state (after earlier boots) and the NVRAM store. `boardsim sweep` prepares them for a
// scenario. Prints the points tried and how the runs ended (SweepReport.h; --shard runs a share
// of the points, --report writes the report as JSON). Exit status 1 on any broken rule, 2 on
// refused inputs, 3 when the report cannot be written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "Files.h"
#include "Guids.h"
#include "MemoryInit.h"
#include "PchEarlyInit.h"
#include "PchSilicon.h"
#include "PeiRecords.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PeiServicePpis.h"
#include "PiHob.h"
#include "SaEarlyInit.h"
#include "SimulatorPeiSteps.h"
#include "SweepReport.h"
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

// What every run starts from.
struct Inputs {
  std::string Board;  // empty: the default board
  std::string State;  // empty: power-on state
  std::string Nvram;  // empty: an empty store
};

struct Run {
  std::vector<pei::ServiceCall> Calls;
  std::string Outcome;              // "returned EFI_SUCCESS", "returned <error>", "<phase end>"
  std::set<std::string> Published;  // GUIDs of the installed PPIs, with HOB GUIDs ("hob ...")
  std::map<std::string, std::string> Contents;  // each of those with its contents (HOB data)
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

// The records published through PPIs, by name, as the simulator's record shows them
// (`pei.records`), each with what it says apart from where its records lie.
void AddRecords(const pei::PeiFoundation& p, const std::vector<std::pair<std::string, uintptr_t>>&
                                                 installed,
                const host::nvram::VariableStore& store, Run* run) {
  std::vector<boardsim::MemoryRegion> regions = boardsim::ExecutableRegions();
  const EFI_HOB_HANDOFF_INFO_TABLE* handoff = p.HandoffHob();
  regions.push_back({static_cast<uintptr_t>(handoff->EfiMemoryBottom),
                     static_cast<uintptr_t>(handoff->EfiMemoryTop), "PEI memory"});
  size_t mrcBytes = 0;
  if (const host::nvram::Variable* v = store.Find(u"MrcS3Resume", MrcS3ResumeGuid))
    mrcBytes = v->Data.size();
  const boardsim::DecodedRecords decoded =
      boardsim::DecodeRecords(boardsim::PpiRecordRoots(installed), regions, mrcBytes);
  for (const auto& [name, bytes] : decoded.Records)
    run->Contents["record " + name] = boardsim::RecordContents(decoded.Layouts.at(name), bytes);
}

void CheckPublished(const pei::PeiFoundation& p, const host::nvram::VariableStore& store,
                    Run* run) {
  std::vector<std::string>* broken = &run->Broken;
  std::vector<std::pair<std::string, uintptr_t>> installed;
  for (const EFI_PEI_PPI_DESCRIPTOR* d : p.InstalledPpis()) {
    if (d == nullptr || d->Guid == nullptr) {
      broken->push_back("a PPI installed without GUID");
      continue;
    }
    run->Published.insert("PPI " + pei::FormatGuid(*d->Guid));
    installed.emplace_back(pei::FormatGuid(*d->Guid), reinterpret_cast<uintptr_t>(d->Ppi));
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
  for (const EFI_HOB_GENERIC_HEADER* h : p.Hobs()) {
    if (h->HobLength == 0 || h->HobLength % 8 != 0) {
      broken->push_back("a HOB of length " + std::to_string(h->HobLength));
      continue;
    }
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const std::string item =
          "HOB " + pei::FormatGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h)->Name);
      run->Published.insert(item);
      const auto* data = reinterpret_cast<const char*>(h) + sizeof(EFI_HOB_GUID_TYPE);
      run->Contents[item].append(data, h->HobLength - sizeof(EFI_HOB_GUID_TYPE));
    }
  }
  AddRecords(p, installed, store, run);
}

// A board as every run starts it: built from its description, with the persistent state of the
// boots before.
std::unique_ptr<board::Board> MakeBoard(const Inputs& in, std::string* error) {
  std::unique_ptr<board::Board> b =
      in.Board.empty() ? std::make_unique<board::Board>() : board::Board::FromFile(in.Board, error);
  if (b && !in.State.empty() && !b->LoadPersistent(in.State, error)) return nullptr;
  return b;
}

Run Boot(const Inputs& in, const Injection& fault) {
  Run run;
  std::string error;
  const std::unique_ptr<board::Board> made = MakeBoard(in, &error);
  board::Board& b = *made;  // the inputs were checked before the first run
  host::nvram::VariableStore store;
  if (!in.Nvram.empty()) store.LoadFile(in.Nvram, &error);
  // As the simulator starts the phase: the boot mode the modules before PEI hand over, and the
  // platform's parts the board has (the variable PPI, the watchdog with the board's status).
  // PEI memory: one block for every run (a fresh large block per run would fill the 32-bit
  // address space under the emulator after some hundred runs).
  alignas(8) static UINT8 memory[256 * 1024];
  pei::PeiFoundationOptions options;
  options.MemoryBytes = sizeof memory;
  options.Memory = memory;
  options.BootMode = b.Machine().components.startBootMode;
  options.InstallVariablePpi = false;
  pei::PeiFoundation foundation(&store, options);
  host::components::Watchdog watchdog;
  watchdog.SetStatus(b.Machine().components.watchdogStatus);
  simulator_pei::InstallPlatformParts(b, foundation, watchdog);
  foundation.ClearLog();
  if (!fault.Service.empty()) foundation.FailService(fault.Service, fault.Status, fault.Nth);
  ReadBudget budget;
  board::SetReadSource(&budget);
  const pei::PhaseOutcome last = RunSteps(b, foundation, [&] { CheckPublished(foundation, store, &run); });
  board::SetReadSource(nullptr);
  if (budget.exhausted)
    run.Broken.push_back("more than 2000000 register reads: a loop without end");
  run.Outcome = last.Returned() ? "returned " + pei::StatusName(last.Status) : pei::ToString(last);
  run.Calls = foundation.Log();
  for (const std::string& item : run.Published) run.Contents[item];  // a PPI: its presence
  return run;
}

// What a failed call may add to the phase's publications, and why.
bool MayPublishAfter(const std::string& failedService, const std::string& item) {
  // The memory-type information routine ignores a failed boot-mode read and goes on as for a
  // full-configuration boot: in a recovery boot (which publishes no such HOB without saved
  // figures) it then publishes the HOB of the default figures.
  // A recovery boot that the S3 tests make a resume: when setting the resume mode fails, the
  // boot mode stays recovery, and PchEarlyInit, which reads the mode back, installs the
  // recovery PPI that goes with it.
  return (failedService == "GetBootMode" && item == "HOB MemoryTypeInformationGuid") ||
         (failedService == "SetBootMode" && item == "PPI EFI_PEI_BOOT_IN_RECOVERY_MODE_PPI");
}

// Runs the boot without a fault, then the shard's points; prints the report and writes it to
// reportFile when one is named.
bool Sweep(const std::string& name, const Inputs& in, const sweep::Shard& shard,
           const std::string& reportFile) {
  const Run clean = Boot(in, {});
  nlohmann::json report =
      sweep::PhaseReport("PEI", name, shard, clean.Calls.size(), clean.Outcome, clean.Broken);
  std::map<std::string, unsigned> seen;  // calls of each service so far
  for (size_t point = 0; point < clean.Calls.size(); ++point) {
    const std::string& service = clean.Calls[point].Service;
    const unsigned nth = ++seen[service];
    if (!shard.Has(point)) continue;
    const Injection fault{service, nth, FailureOf(service)};
    Run run = Boot(in, fault);
    // A failed call may take something away, never add to what the phase publishes.
    for (const std::string& item : run.Published)
      if (!clean.Published.contains(item) && !MayPublishAfter(service, item))
        run.Broken.push_back(item + " published, which the boot without a fault does not");
    sweep::AddPoint(&report, point, service, nth, pei::StatusName(fault.Status), run.Outcome,
                    run.Broken, sweep::Losses(clean.Contents, run.Contents));
  }
  sweep::PrintPhaseReport(report);
  std::string error;
  if (!reportFile.empty() &&
      !host::files::WriteFileAtomically(reportFile, report.dump(1) + "\n", &error)) {
    std::fprintf(stderr, "fault_sweep: %s\n", error.c_str());
    std::exit(3);
  }
  return sweep::BrokenRules(report) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Inputs in;
  std::string name = "default (cold boot)", shardText = "1/1", reportFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = arg == "--board"      ? &in.Board
                         : arg == "--state-in" ? &in.State
                         : arg == "--nvram-in" ? &in.Nvram
                         : arg == "--name"     ? &name
                         : arg == "--shard"    ? &shardText
                         : arg == "--report"   ? &reportFile
                                               : nullptr;
    if (value == nullptr || i + 1 == argc || argv[i + 1][0] == '\0') {
      std::fprintf(stderr,
                   "usage: fault_sweep [--board F] [--state-in S] [--nvram-in N] [--name LABEL] "
                   "[--shard I/N] [--report FILE]\n");
      return 2;
    }
    *value = argv[++i];
  }
  if (!in.Board.empty() && name == "default (cold boot)") name = in.Board;
  // Refuse unusable inputs once, before the first run.
  std::string error;
  sweep::Shard shard;
  if (!sweep::ParseShard(shardText, &shard, &error) ||
      (!reportFile.empty() && !host::files::CanCreate(reportFile, &error))) {
    std::fprintf(stderr, "fault_sweep: %s\n", error.c_str());
    return 2;
  }
  const std::unique_ptr<host::board::Board> board = MakeBoard(in, &error);
  if (board) host::boot::PeiPhase(host::boot::ChangesOf(board->Machine()), &error);
  if (!error.empty()) {
    std::fprintf(stderr, "fault_sweep: %s\n", error.c_str());
    return 2;
  }
  if (!in.Nvram.empty()) {
    host::nvram::VariableStore store;
    const EFI_STATUS s = store.LoadFile(in.Nvram, &error);
    if (s != EFI_SUCCESS && s != EFI_NOT_FOUND) {
      std::fprintf(stderr, "fault_sweep: %s\n", error.c_str());
      return 2;
    }
  }
  const bool ok = Sweep(name, in, shard, reportFile);
  std::printf("%s\n", ok ? "PEI fault sweep: every rule held" : "PEI fault sweep: rules broken");
  return ok ? 0 : 1;
}
