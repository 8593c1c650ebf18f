/*
 * Runs the fault sweep of a boot across the PEI and DXE phases by starting the sweep programs
 * built beside this executable, then gathers their reports into one. Options are checked first,
 * and a scenario, if given, is prepared into a scratch folder as board, NVRAM and state inputs.
 * The PEI sweep runs on those inputs. A plain PEI run then produces the state and NVRAM that the
 * DXE sweep starts from, unless the boot never leaves PEI. The phase reports are written together,
 * and in an unsharded run the table of losses may be compared with or written to a file.
 */
#include "Sweep.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Board.h"
#include "Boot.h"
#include "ChildProcess.h"
#include "Files.h"
#include "PeiRoad.h"
#include "RunReports.h"
#include "Scenarios.h"
#include "ScratchDirectory.h"

namespace boardsim {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Prints the message under the sweep's own prefix and passes status through, so callers can return
// it directly.
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "boardsim sweep: %s\n", message.c_str());
  return status;
}

// A sweep program's end: 0 and 1 are its verdicts, anything else is the sweep failing.
int Verdict(const std::string& program, const ChildResult& child) {
  // A child that did not exit normally, for instance one ended by a signal, fails the sweep with
  // the child's error text.
  if (!child.Exited()) return Fail(kFailed, program + ": " + child.Error);
  if (child.ExitStatus == 0 || child.ExitStatus == 1) return child.ExitStatus;
  return Fail(kFailed, program + ": exit status " + std::to_string(child.ExitStatus));
}

// A phase report that a sweep program wrote.
json ReadPhaseReport(const std::string& file) {
  std::ifstream in(file);
  // Parsing without exceptions marks bad text as discarded, which is not an object, so a missing
  // or malformed report becomes null. RunSweep looks for that null later.
  const json report = json::parse(in, nullptr, false);
  return report.is_object() && report.contains("points") ? report : json();
}

}  // namespace

// Returns 0 when every rule held, 1 when some rule was broken, and another status when the sweep
// was refused or failed.
int RunSweep(const SweepOptions& options) {
  std::string error;
  // Merging is a mode of its own that only combines earlier reports, so it rejects the inputs of a
  // fresh sweep.
  if (!options.Merge.empty()) {
    if (!options.Board.empty() || !options.Scenario.empty() || !options.Shard.empty())
      return Fail(kRefused, "--merge takes reports, not a board, scenario or shard");
    return MergeSweepReports(options.Merge, options.Report, options.Junit);
  }
  sweep::Shard shard;
  if (!ShardFromOption(options.Shard, &shard, &error)) return Fail(kRefused, error);
  // The output files are checked before any program runs, so a bad path is refused rather than
  // found out after a long sweep.
  for (const std::string* file : {&options.Report, &options.Junit})
    if (!file->empty() && !host::files::CanCreate(*file, &error)) return Fail(kRefused, error);
  if (!options.Scenario.empty() && !options.Board.empty())
    return Fail(kRefused, "--scenario brings its own board");
  if (!options.Board.empty() && !LoadBoard(options.Board, &error))
    return Fail(kRefused, error);
  const std::string here = ExecutableDirectory();
  const std::string runner = here + "/boardsim-pei", peiSweep = here + "/fault_sweep",
                    dxeSweep = here + "/dxe_fault_sweep";
  // An empty executable folder counts as every program missing.
  for (const std::string& program : {runner, peiSweep, dxeSweep})
    if (here.empty() || !fs::exists(program))
      return Fail(kFailed, program + " is missing: build the tree first");
  const PeiRoad road = ConfiguredPeiRoad();
  if (const std::string missing = CheckPeiRoad(road); !missing.empty())
    return Fail(kFailed, missing);
  // Without --images, the folder is taken relative to this executable's folder.
  const std::string images =
      options.Images.empty()
          ? fs::weakly_canonical(fs::path(here) / ".." / BOARDSIM_IMAGES_FOLDER).string()
          : options.Images;
  if (!fs::is_directory(images)) return Fail(kRefused, images + ": no such folder");

  // Every intermediate file goes in here and is removed when RunSweep returns.
  const ScratchDirectory scratchDirectory("boardsim-sweep");
  if (!scratchDirectory.Ok()) return Fail(kFailed, "cannot create a scratch directory");
  const std::string& scratch = scratchDirectory.Path();

  // What the swept boot starts from: a scenario's board, and the NVRAM store and board state
  // after its boots before, with its Setup edits applied.
  std::string board = options.Board, nvramIn, stateIn;
  // The label names the run in the sweep programs' reports and in the printed lines; a scenario
  // replaces it below.
  std::string label = options.Board.empty() ? "default board" : options.Board;
  if (!options.Scenario.empty()) {
    BootOptions base;
    base.Images = options.Images;
    ScenarioInputs prepared;
    if (const int status =
            PrepareScenarioInputs(options.Scenario, base, scratch, &prepared, &error);
        status != 0)
      return Fail(status, error);
    // An interrupt during the scenario's boots before ends the sweep.
    if (InterruptSignal()) return kFailed;
    board = prepared.Board;
    nvramIn = prepared.Nvram;
    stateIn = prepared.State;
    label = "scenario " + options.Scenario;
  }
  // The same inputs go to both the PEI fault sweep and the plain PEI run.
  std::vector<std::string> inputs;
  if (!board.empty()) inputs.insert(inputs.end(), {"--board", board});
  if (!stateIn.empty()) inputs.insert(inputs.end(), {"--state-in", stateIn});
  if (!nvramIn.empty()) inputs.insert(inputs.end(), {"--nvram-in", nvramIn});

  // PEI, in the 32-bit world.
  std::fflush(stdout);
  // stdout is flushed first, so lines already printed appear before the child's output.
  const std::string peiReport = scratch + "/pei-sweep.json", dxeReport = scratch + "/dxe-sweep.json";
  std::vector<std::string> args = inputs;
  args.insert(args.end(),
              {"--name", label, "--shard", shard.Text(), "--report", peiReport});
  const int pei = Verdict("fault_sweep", RunPeiRunner(road, peiSweep, args));
  // A status above the verdicts 0 and 1 is passed on. An interrupt after the PEI sweep ends the
  // run before DXE.
  if (pei > 1 || InterruptSignal()) return pei > 1 ? pei : kFailed;
  json report = {{"schema", 1}, {"kind", "boardsim sweep"}, {"phases", json::array()}};
  report["phases"].push_back(ReadPhaseReport(peiReport));

  // DXE: from the board state and NVRAM store that the PEI phase without a fault leaves.
  const std::string record = scratch + "/pei.json", state = scratch + "/state.json",
                    nvram = scratch + "/nvram.bin";
  args = inputs;
  args.insert(args.end(), {"--record", record, "--state-out", state, "--nvram-out", nvram});
  // This run has no faults; it only writes the record, state and NVRAM that the DXE sweep starts
  // from.
  const ChildResult child = RunPeiRunner(road, runner, args);
  if (!child.Exited() || child.ExitStatus != 0)
    return Fail(kFailed, "boardsim-pei: " + (child.Error.empty()
                                                 ? "exit status " + std::to_string(child.ExitStatus)
                                                 : child.Error));
  std::ifstream in(record);
  const json peiRecord = json::parse(in, nullptr, false);
  // Without an "end" entry it cannot be told whether the boot reached DXE.
  if (peiRecord.is_discarded() || !peiRecord.contains("end"))
    return Fail(kFailed, "boardsim-pei wrote no record");
  int dxe = 0;
  std::string skipped;
  // DXE is swept only when PEI returned normally and the boot mode is not "0x11". A skipped phase
  // is still recorded, and it counts as held, since dxe stays 0.
  if (peiRecord["end"].value("kind", "") != "returned") {
    skipped = "the boot ends in PEI (" + peiRecord["end"].value("text", "?") +
              "): no DXE phase to sweep";
  } else if (peiRecord.value("bootMode", "") == "0x11") {
    // An S3 resume hands over to the operating system's waking vector at the end of PEI.
    skipped = "an S3 resume ends with PEI: no DXE phase to sweep";
  } else {
    // The DXE sweep takes the images folder as its first argument and is started directly, not
    // through the PEI road.
    args = {images};
    if (!board.empty()) args.insert(args.end(), {"--board", board});
    args.insert(args.end(), {"--state", state, "--nvram", nvram, "--name", label, "--shard",
                             shard.Text(), "--report", dxeReport});
    std::fflush(stdout);
    dxe = Verdict("dxe_fault_sweep", RunChild(dxeSweep, args));
    if (dxe > 1) return dxe;
    report["phases"].push_back(ReadPhaseReport(dxeReport));
  }
  if (!skipped.empty()) {
    std::printf("DXE %s: %s\n", label.c_str(), skipped.c_str());
    report["phases"].push_back(
        {{"phase", "DXE"}, {"name", label}, {"shard", shard.Text()}, {"skipped", skipped}});
  }
  // A null phase is a report that was missing or had no "points".
  for (const json& phase : report["phases"])
    if (phase.is_null()) return Fail(kFailed, "a sweep program wrote no report");
  if (!WriteSweepReport(report, options.Report, options.Junit, &error))
    return Fail(kFailed, error);
  bool lossesHeld = true;
  if (!options.Losses.empty()) {
    // The scenario name, when given, heads the table instead of the longer label.
    const std::string table =
        sweep::LossTable(report, options.Scenario.empty() ? label : options.Scenario);
    std::string kept;
    // A shard covers only part of the points, so its table cannot be checked against a full one;
    // the losses then count as held.
    if (shard.Count != 1) {
      std::printf("%s: a shard has no whole table of losses; %s not compared\n", label.c_str(),
                  options.Losses.c_str());
    } else if (options.UpdateLosses) {
      if (!host::files::WriteFileAtomically(options.Losses, table, &error))
        return Fail(kFailed, error);
      std::printf("%s: the table of losses written to %s\n", label.c_str(),
                  options.Losses.c_str());
    } else if (host::files::ReadFileLimited(options.Losses, 16u << 20, &kept, &error) !=
                   host::files::ReadResult::Read ||
               kept != table) {
      // Unreadable and differing files are treated alike: the rules count as broken.
      lossesHeld = false;
      std::printf("  BROKEN: what the faults take away differs from %s (or it cannot be read); "
                  "if the change is intended, rewrite it with --update-losses and review the "
                  "diff\n",
                  options.Losses.c_str());
    }
  }
  // Both phases must have returned 0 and the losses must have held for an exit status of 0.
  const bool ok = pei == 0 && dxe == 0 && lossesHeld;
  std::printf("%s: %s\n", label.c_str(), ok ? "every rule held" : "rules broken");
  return ok ? 0 : 1;
}

}  // namespace boardsim
