// boardsim: boots the virtual board through every module and reports what the firmware did.
//
//   boardsim boot [--board <json>] [--nvram <file>] [--state <file>] [--trace <filter>]
//                 [--images <folder>] [--setup NAME=VALUE ...] [--scenario NAME]
//                 [--timeline <file.svg>] [--chrome-trace <file.json>] [--images-emulated [--firmware <folder>]] [--json]
//   boardsim check [--board <json> | --scenario NAME] [--nvram <file>] [--state <file>]
//                  [--firmware <folder>]
//   boardsim scenarios [--dir <folder>] [--records <folder>] [--shard I/N] [--report <json>]
//                      [--junit <xml>] | --merge <reports...>
//   boardsim setup show --nvram <file>
//   boardsim setup set --nvram <file> NAME=VALUE ...
//   boardsim nvram list|get|set|delete <file> ...
//   boardsim boards [--dir <folder>]
//   boardsim bench [--board <json> | --scenario NAME] [--boots N] [--images <folder>] [--json]
//   (Bench.h)
//
// --images-emulated runs the PEI modules' PE32 images under the emulator (boardsim-pei-images,
// 64-bit) instead of their host build; check boots both ways and compares them (Differential.h).
//
// The PEI modules are 32-bit code and the DXE drivers 64-bit code, so one process cannot hold
// both: this program (64-bit) runs the PEI phase in boardsim-pei, found beside it, reads its
// record, and then runs the DXE drivers itself on the NVRAM store and the board state that PEI
// left behind (Boot.cpp).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Bench.h"
#include "Board.h"
#include "Boot.h"
#include "BootChecks.h"
#include "ChildProcess.h"
#include "Files.h"
#include "Differential.h"
#include "Files.h"
#include "Guids.h"
#include "InterfaceCalls.h"
#include "KeptRecords.h"
#include "RecordDiff.h"
#include "Names.h"
#include "NvramText.h"
#include "PeiRoad.h"
#include "Report.h"
#include "RunReports.h"
#include "Scenarios.h"
#include "ScratchDirectory.h"
#include "SetupData.h"
#include "SetupDefaultImage.h"
#include "SetupFields.h"
#include "StrictJson.h"
#include "Sweep.h"
#include "Timeline.h"
#include "VariableStore.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using boardsim::kFailed;
using boardsim::kRefused;

// Prints the message to standard error under the program's name and returns the status, so callers
// can write return Fail(...).
int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "boardsim: %s\n", message.c_str());
  return status;
}

// Stops at the first text that fails to parse, with *error set by ParseSetupEdit. Edits parsed
// before that one stay appended to *edits.
bool ParseEdits(const std::vector<std::string>& texts, std::vector<boardsim::SetupEdit>* edits,
                std::string* error) {
  for (const std::string& t : texts) {
    boardsim::SetupEdit e;
    if (!boardsim::ParseSetupEdit(t, &e, error)) return false;
    edits->push_back(e);
  }
  return true;
}

// The command line as given. Boot parses Setup and Calls into Options before anything runs.
struct BootCommand {
  boardsim::BootOptions Options;
  std::vector<std::string> Setup;
  std::vector<std::string> Calls;  // --call, as given
  std::string Scenario;
  std::string Timeline;
  std::string DiffAgainst;
  std::string ChromeTrace;
  bool Json = false;
};

// `boardsim diff A B`: 0 when the boots are the same, 1 when they differ, 2 when a record is
// missing or is none.
int Diff(const std::string& a, const std::string& b) {
  std::string error;
  json records[2];
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    // Slot 0 takes a and slot 1 takes b. Each may be a file or a kept record's name, and a refusal
    // names which one failed.
    files[i] = boardsim::FindRecordFile(i ? b : a, &error);
    if (files[i].empty() || !boardsim::ReadRecord(files[i], &records[i], &error))
      return Fail(kRefused, error);
  }
  const std::vector<std::string> differences = boardsim::DiffBoots(records[0], records[1]);
  std::cout << boardsim::FormatBootDiff(files[0], files[1], differences);
  return differences.empty() ? 0 : 1;
}

// Checks run in this order: the edits and calls are parsed, every file is checked, and the
// comparison record is read. Only then does a boot run, so a bad argument never costs a boot or
// touches a file.
int Boot(BootCommand& command) {
  std::string error;
  if (!ParseEdits(command.Setup, &command.Options.Setup, &error)) return Fail(kRefused, error);
  for (const std::string& text : command.Calls) {
    json spec;
    // Each --call text becomes a JSON spec, which CheckCall then validates. Both kinds of refusal
    // quote the text as given.
    if (!boardsim::calls::CallFromText(text, &spec, &error))
      return Fail(kRefused, "--call '" + text + "': " + error);
    if (const std::string bad = boardsim::calls::CheckCall(spec); !bad.empty())
      return Fail(kRefused, "--call '" + text + "': " + bad);
    command.Options.Calls.push_back(spec);
  }
  // Every output is checked against every input and the others before anything runs.
  const boardsim::BootOptions& o = command.Options;
  if (const std::string bad =
          boardsim::CheckBootFiles(
              {o.Board, o.Nvram, o.State, o.Images, command.Timeline, command.ChromeTrace});
      !bad.empty())
    return Fail(kRefused, bad);
  // The record to compare the boot with: found, and read, before anything runs.
  json against;
  std::string againstFile;
  if (!command.DiffAgainst.empty()) {
    // Refused before anything runs, because the differences take the place of the printed record.
    if (command.Json) return Fail(kRefused, "--diff-against prints the differences, not --json");
    againstFile = boardsim::FindRecordFile(command.DiffAgainst, &error);
    if (againstFile.empty() || !boardsim::ReadRecord(againstFile, &against, &error))
      return Fail(kRefused, "--diff-against " + error);
  }
  json record;
  bool expectationsFailed = false;
  if (!command.Scenario.empty()) {
    std::string dir, name;
    if (!boardsim::FindScenario(command.Scenario, &dir, &name, &error))
      return Fail(kRefused, error);
    // Options.Setup already holds the --setup edits parsed above, so this test also catches
    // --setup given with --scenario.
    if (!command.Options.Board.empty() || !command.Options.Nvram.empty() ||
        !command.Options.State.empty() || !command.Options.Setup.empty())
      return Fail(kRefused, "--scenario brings its own board, NVRAM, state and Setup edits");
    boardsim::ScenarioRun run = boardsim::RunScenario(dir, name, command.Options);
    // A run that returns status 0 with an error message still fails, and is reported as kFailed.
    if (run.Status != 0 || !run.Error.empty())
      return Fail(run.Status ? run.Status : kFailed, run.Error);
    record = std::move(run.Record);
    // Failed expectations do not stop the outputs below. They only make the exit status 1 at the
    // end.
    expectationsFailed = !run.Failures.empty();
  } else {
    boardsim::BootResult result = boardsim::RunBoot(command.Options);
    if (result.Status != 0) return Fail(result.Status, result.Error);
    record = std::move(result.Record);
  }
  // The picture and the trace are written after the boot and from its record. A failed write
  // returns kFailed even though the boot itself ran.
  if (!command.Timeline.empty() &&
      !host::files::WriteFileAtomically(command.Timeline, boardsim::TimelineSvg(record), &error))
    return Fail(kFailed, error);
  if (!command.ChromeTrace.empty() &&
      !host::files::WriteFileAtomically(command.ChromeTrace,
                                        boardsim::ChromeTrace(record).dump(1) + "\n", &error))
    return Fail(kFailed, error);
  if (!againstFile.empty()) {
    // The kept record comes first, so the differences read from it to this boot. The report is not
    // printed in this case.
    const std::vector<std::string> differences = boardsim::DiffBoots(against, record);
    std::cout << boardsim::FormatBootDiff(againstFile, "this boot", differences);
    return expectationsFailed || !differences.empty() ? 1 : 0;
  }
  if (command.Json)
    std::cout << record.dump(2) << "\n";
  else
    std::cout << boardsim::FormatReport(record, !command.Options.Trace.empty());
  return expectationsFailed ? 1 : 0;
}

// Dir starts as the scenarios folder, taken when the command line is set up; --dir replaces it.
struct ScenariosCommand {
  std::string Dir = boardsim::ScenariosDirectory();
  boardsim::BootOptions Base;
  std::string Records, Shard, Report, Junit;
  std::vector<std::string> Merge;
};

// Runs the scenarios of the folder (the shard's share: the k-th name in sorted order when
// k % N == I - 1), one line each, then the count; or merges the reports of shards.
int Scenarios(const ScenariosCommand& c) {
  std::string error;
  if (!c.Merge.empty()) {
    // Merging combines finished reports, so a shard makes no sense with it. MergeScenarioReports
    // returns its own exit status.
    if (!c.Shard.empty()) return Fail(kRefused, "--merge takes reports, not a shard");
    return boardsim::MergeScenarioReports(c.Merge, c.Report, c.Junit);
  }
  sweep::Shard shard;
  if (!boardsim::ShardFromOption(c.Shard, &shard, &error)) return Fail(kRefused, error);
  // Both output files are checked before the first scenario runs, so a bad path is refused at once
  // rather than after the whole run.
  for (const std::string* file : {&c.Report, &c.Junit})
    if (!file->empty() && !host::files::CanCreate(*file, &error)) return Fail(kRefused, error);
  const std::vector<std::string> names = boardsim::ScenarioNames(c.Dir);
  if (names.empty()) return Fail(kRefused, c.Dir + ": no scenarios");
  if (std::error_code ec; !c.Records.empty() && !fs::is_directory(c.Records, ec))
    return Fail(kRefused, "--records " + c.Records + ": no such folder");
  // The report carries every scenario name, including those of other shards, together with the
  // shard's own text.
  json report = {{"schema", 1}, {"kind", "boardsim scenarios"}, {"shard", shard.Text()},
                 {"names", names},  {"scenarios", json::array()}};
  bool failed = false;
  for (size_t k = 0; k < names.size(); ++k) {
    if (!shard.Has(k)) continue;
    const std::string& name = names[k];
    const boardsim::ScenarioRun run = boardsim::RunScenario(c.Dir, name, c.Base);
    const std::string line = boardsim::ScenarioLine(name, run);
    // std::endl flushes each line, so progress shows while the later scenarios run.
    std::cout << line << std::endl;
    // One failure is enough to make the exit status 1, but the remaining scenarios still run.
    failed |= !run.Passed();
    std::vector<std::string> failures = run.Failures;
    // A run error goes in front of the expectation failures, so the report lists it first.
    if (run.Status != 0 || !run.Error.empty()) failures.insert(failures.begin(), run.Error);
    report["scenarios"].push_back(
        {{"name", name}, {"line", line}, {"passed", run.Passed()}, {"failures", failures}});
    // A record is written only when the scenario produced one. A failed write stops the run with
    // kFailed, before the count line and the report are written.
    if (!c.Records.empty() && !run.Record.is_null() &&
        !host::files::WriteFileAtomically(c.Records + "/" + name + ".json",
                                          run.Record.dump(2) + "\n", &error))
      return Fail(kFailed, error);
  }
  std::cout << boardsim::ScenarioCountLine(report) << "\n";
  if (!boardsim::WriteScenarioReport(report, c.Report, c.Junit, &error)) return Fail(kFailed, error);
  return failed ? 1 : 0;
}

struct CheckCommand {
  boardsim::BootOptions Options;
  std::string Scenario;
  std::string Kept;  // the kept record the host build's boot is compared with
};

// Boots the same board (or scenario) from the same start both ways, with every access traced,
// and compares. Exit status 0 when the roads agree, 1 when they differ (each difference is
// listed).
int Check(const CheckCommand& command) {
  const boardsim::BootOptions& options = command.Options;
  std::string dir, name, error;
  if (!command.Scenario.empty()) {
    if (!boardsim::FindScenario(command.Scenario, &dir, &name, &error))
      return Fail(kRefused, error);
    // The scenario supplies its own files, so giving them as well is refused.
    if (!options.Board.empty() || !options.Nvram.empty() || !options.State.empty())
      return Fail(kRefused, "--scenario brings its own board, NVRAM and state");
  }
  boardsim::ScratchDirectory scratch("boardsim-check");
  if (!scratch.Ok()) return Fail(kFailed, "cannot create a scratch directory");
  json records[2];
  std::string nvrams[2], states[2];
  // Road 0 is the host build and road 1 the images under the emulator. Tracing everything puts
  // every board access into both records, where it can be compared.
  for (int road = 0; road < 2; ++road) {
    boardsim::BootOptions o = options;
    o.Emulated = road == 1;
    o.Trace = "all";
    // Scenario boots keep no per-road files here, which is why the NVRAM and state comparison
    // below runs only without a scenario.
    if (!command.Scenario.empty()) {
      // The scenario's boots before, its stored variables and Setup edits, on each road.
      boardsim::ScenarioRun run = boardsim::RunScenario(dir, name, o);
      if (run.Status != 0 || !run.Error.empty())
        return Fail(run.Status ? run.Status : kFailed, run.Error);
      records[road] = std::move(run.Record);
      continue;
    }
    // Each road gets its own files inside the scratch folder, so the two boots never share a store
    // or a state.
    nvrams[road] = scratch.File(road ? "images.nvram" : "host.nvram");
    states[road] = scratch.File(road ? "images.state" : "host.state");
    // Each road starts from its own copy of the given files and leaves them untouched; no boot
    // changes them while they are copied.
    std::error_code ec;
    o.Nvram = nvrams[road];
    o.State = states[road];
    std::string error;
    // Checked on every pass of the loop, before the given files are locked and copied.
    if (const std::string bad = boardsim::CheckBootFiles({options.Board, options.Nvram,
                                                          options.State, options.Images, ""});
        !bad.empty())
      return Fail(kRefused, bad);
    host::files::FolderLock lock;
    // A shared lock on the given files' folders makes any writer that takes the lock exclusively
    // wait. The lock lives until the end of this pass, which includes the boot.
    if (!lock.Lock({options.Nvram, options.State}, host::files::FolderLock::Mode::Shared,
                   boardsim::SayWaitingFor, &error))
      return Fail(kFailed, error);
    // A given file that does not exist is not copied, so that road boots from a fresh store or
    // state, as a plain boot would. Copy errors are gathered in ec and checked once.
    if (!options.State.empty() && fs::exists(options.State, ec))
      fs::copy_file(options.State, states[road], fs::copy_options::overwrite_existing, ec);
    if (!options.Nvram.empty() && fs::exists(options.Nvram, ec))
      fs::copy_file(options.Nvram, nvrams[road], fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(kFailed, ec.message());
    // The boot reads and writes only the road's copies.
    boardsim::BootResult result = boardsim::RunBoot(o);
    if (result.Status != 0) return Fail(result.Status, result.Error);
    records[road] = std::move(result.Record);
  }
  std::vector<boardsim::Divergence> found = boardsim::CompareBoots(records[0], records[1]);
  // The host build's boot against the kept record: a change of behaviour shows even when both
  // roads changed alike.
  std::string keptDifferences;
  // Only the host build's record is compared with the kept one. If the comparison cannot be made,
  // its error is printed and counts as a difference, giving exit status 1.
  if (!command.Kept.empty()) {
    std::vector<std::string> differences;
    std::string error;
    if (!boardsim::CompareWithKept(records[0], command.Kept, &differences, &error))
      keptDifferences = error + "\n";
    else if (!differences.empty())
      keptDifferences = boardsim::FormatKeptDifferences(
          command.Scenario.empty() ? "the board" : "scenario " + command.Scenario, command.Kept,
          differences);
  }
  if (command.Scenario.empty()) {
    for (const auto& d : boardsim::CompareFiles("NVRAM store", nvrams[0], nvrams[1]))
      found.push_back(d);
    for (const auto& d : boardsim::CompareFiles("board state", states[0], states[1]))
      found.push_back(d);
  }
  const std::string board = !command.Scenario.empty() ? "scenario " + command.Scenario
                            : options.Board.empty()   ? "default board"
                                                      : options.Board;
  // The totals come from the emulated road's record: the traced accesses of every PEI step and DXE
  // driver, and the instructions of those that ran under the emulator. DXE drivers count only when
  // the record has a DXE phase.
  size_t accesses = 0, instructions = 0;
  json parts = records[1]["pei"]["steps"];
  if (records[1]["dxe"].is_object())
    for (const json& driver : records[1]["dxe"]["drivers"]) parts.push_back(driver);
  for (const json& part : parts) {
    accesses += part.value("trace", json::array()).size();
    if (part.contains("emulator")) instructions += part["emulator"]["instructions"].get<size_t>();
  }
  // Printed before either verdict, so it shows whether or not the roads agree.
  std::cout << keptDifferences;
  if (found.empty()) {
    std::cout << "same on both roads: " << board << " (" << records[0]["pei"]["steps"].size()
              << " PEI steps, "
              << (records[1]["dxe"].is_object() ? records[1]["dxe"]["drivers"].size() : 0)
              << " DXE drivers, " << accesses << " board accesses, " << instructions
              << " instructions emulated)\n";
    // One line for each PEI step: the reason when it was not compared, otherwise its instruction
    // count and stack use under the emulator.
    for (const json& step : records[1]["pei"]["steps"])
      if (step.contains("skipped"))
        std::cout << "  " << step["name"].get<std::string>() << ": not compared ("
                  << step["skipped"].get<std::string>() << ")\n";
      else if (step.contains("emulator"))
        std::cout << "  " << step["name"].get<std::string>() << ": "
                  << step["emulator"]["instructions"] << " instructions, stack "
                  << step["emulator"]["stackBytes"] << " bytes\n";
    if (records[1]["dxe"].is_object())
      for (const json& driver : records[1]["dxe"]["drivers"])
        if (driver.contains("emulator"))
          std::cout << "  " << driver["name"].get<std::string>() << ": "
                    << driver["emulator"]["instructions"] << " instructions, stack "
                    << driver["emulator"]["stackBytes"] << " bytes\n";
    // The roads can agree while the host build differs from the kept record; that still exits 1.
    return keptDifferences.empty() ? 0 : 1;
  }
  std::cout << "the roads differ: " << board << "\n";
  for (const auto& d : found) std::cout << "  " << boardsim::FormatDivergence(d) << "\n";
  return 1;
}

// Lists only the .json files directly inside dir, sorted by path so the order is stable. A
// description that fails to load is listed with its reason and does not fail the command.
int ListBoards(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // When the folder cannot be opened the loop sees no entries and ec is set, so the command is
  // refused.
  if (ec) return Fail(kRefused, dir + ": " + ec.message());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string error;
    std::unique_ptr<host::board::Board> board = host::board::Board::FromFile(file.string(), &error);
    if (board)
      std::cout << file.filename().string() << "  " << board->Machine().name << "\n";
    else
      std::cout << file.filename().string() << "  refused: " << error << "\n";
  }
  return 0;
}

// How a command uses a stored NVRAM file: one that only reads it refuses a missing file; one
// that changes it starts a missing one as a new, empty store.
enum class StoreUse { Read, Change };

// Loads the store at path under a lock on its folder (shared to read, exclusive to change),
// held by *lock until the command ends, so that no boot or other edit changes it meanwhile.
bool LoadStore(const std::string& path, StoreUse use, host::nvram::VariableStore* store,
               host::files::FolderLock* lock, int* status) {
  std::string error;
  // The name is checked before any lock is taken or any file touched.
  if (!host::files::CheckPathName(path, &error)) {
    *status = Fail(kRefused, error);
    return false;
  }
  const auto mode = use == StoreUse::Read ? host::files::FolderLock::Mode::Shared
                                          : host::files::FolderLock::Mode::Exclusive;
  // The lock comes before the existence test, so the test and the load see the same file.
  if (!lock->Lock({path}, mode, boardsim::SayWaitingFor, &error)) {
    *status = Fail(kFailed, error);
    return false;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // The store stays empty; SaveStore later creates the file.
    if (use == StoreUse::Change) return true;
    *status = Fail(kRefused, path + ": no such file");
    return false;
  }
  if (store->LoadFile(path, &error) != EFI_SUCCESS) {
    *status = Fail(kRefused, error);  // the store names the file
    return false;
  }
  return true;
}

int SaveStore(const std::string& path, const host::nvram::VariableStore& store) {
  std::string error;
  if (store.SaveFile(path, &error) != EFI_SUCCESS) return Fail(kFailed, error);  // names the file
  return 0;
}

// One set of fields serves list, get, set and delete, because only one of them runs. Guid defaults
// to the Setup variable's GUID, named as ParseGuidText reads names.
struct NvramCommand {
  std::string File, Name, Guid = "SetupVariableGuid", Data, DataFile, Attributes, Out;
};

int NvramList(const NvramCommand& c) {
  host::nvram::VariableStore store;
  host::files::FolderLock lock;
  int status = 0;
  if (!LoadStore(c.File, StoreUse::Read, &store, &lock, &status)) return status;
  for (const host::nvram::Variable& v : store.List()) {
    char line[64];
    // Attributes as eight hex digits, then the data size, after the name and the GUID text.
    std::snprintf(line, sizeof line, "  0x%08x  %6zu bytes", v.Attributes, v.Data.size());
    std::cout << boardsim::Narrow(v.Name) << "  " << boardsim::GuidText(v.Guid) << line << "\n";
  }
  return 0;
}

// The store of the command's file and the GUID it names; false with *status set when either is
// refused.
bool LoadStoreAndGuid(const NvramCommand& c, StoreUse use, host::nvram::VariableStore* store,
                      host::files::FolderLock* lock, EFI_GUID* guid, int* status) {
  // The store is loaded, and its folder locked, before the GUID is parsed, so a bad GUID is
  // refused after the lock has been taken.
  if (!LoadStore(c.File, use, store, lock, status)) return false;
  std::string error;
  if (boardsim::ParseGuidText(c.Guid, guid, &error)) return true;
  *status = Fail(kRefused, error);
  return false;
}

int NvramGet(const NvramCommand& c) {
  std::string error;
  // --out is checked before the store is locked: it must not name the store and must be creatable.
  if (!c.Out.empty()) {
    if (host::files::SameFile(c.Out, c.File))
      return Fail(kRefused, "--out " + c.Out + " names the store itself");
    if (!host::files::CanCreate(c.Out, &error)) return Fail(kRefused, error);
  }
  host::nvram::VariableStore store;
  host::files::FolderLock lock;
  EFI_GUID guid{};
  if (int status = 0; !LoadStoreAndGuid(c, StoreUse::Read, &store, &lock, &guid, &status))
    return status;
  // Variable names are UTF-16, so the command-line name is widened before the lookup.
  const host::nvram::Variable* v = store.Find(boardsim::Widen(c.Name), guid);
  if (v == nullptr) return Fail(kRefused, "no variable " + c.Name + " under " + c.Guid);
  if (!c.Out.empty()) {
    // With --out the raw bytes go to the file; without it the data is printed as hex.
    if (!host::files::WriteFileAtomically(c.Out, std::string(v->Data.begin(), v->Data.end()),
                                          &error))
      return Fail(kFailed, error);
    return 0;
  }
  std::cout << boardsim::HexData(v->Data) << "\n";
  return 0;
}

int NvramSet(const NvramCommand& c) {
  host::nvram::VariableStore store;
  host::files::FolderLock lock;
  int status = 0;
  if (!LoadStore(c.File, StoreUse::Change, &store, &lock, &status)) return status;
  // The store is loaded, creating an empty one if the file is missing, before the name is checked,
  // so an empty name is refused only after the lock is taken.
  if (c.Name.empty()) return Fail(kRefused, "a variable needs a name");
  EFI_GUID guid{};
  std::string error;
  if (!boardsim::ParseGuidText(c.Guid, &guid, &error)) return Fail(kRefused, error);
  std::vector<UINT8> data;
  // Exactly one data source: both empty and both given are refused alike.
  if (c.Data.empty() == c.DataFile.empty())
    return Fail(kRefused, "give the data with exactly one of --data and --data-file");
  if (!c.Data.empty() && !boardsim::ParseHexData(c.Data, &data, &error))
    return Fail(kRefused, error);
  if (!c.DataFile.empty()) {
    // At most what one variable may hold; a folder or /dev/zero is refused at once.
    std::string bytes;
    if (host::files::ReadFileLimited(c.DataFile, host::nvram::kMaxDataBytes, &bytes, &error) !=
        host::files::ReadResult::Read)
      return Fail(kRefused, error);
    data.assign(bytes.begin(), bytes.end());
  }
  if (data.empty()) return Fail(kRefused, "a variable needs at least one byte of data");
  // Precedence: --attributes, then the attributes of the variable being replaced, then the
  // default.
  UINT32 attributes = boardsim::kDefaultAttributes;
  if (const host::nvram::Variable* old = store.Find(boardsim::Widen(c.Name), guid))
    attributes = old->Attributes;
  if (!c.Attributes.empty() && !boardsim::ParseAttributes(c.Attributes, &attributes, &error))
    return Fail(kRefused, error);
  // Bit 0 is the UEFI non-volatile attribute. "BS+RT", for example, lacks it and is refused,
  // because only non-volatile variables persist in a file.
  if ((attributes & 1) == 0)
    return Fail(kRefused, "attributes " + c.Attributes +
                              ": a stored file keeps only non-volatile (NV) variables");
  // Replaces any variable of the same name and GUID. The whole store is then written back.
  store.Put(boardsim::Widen(c.Name), guid, attributes, data);
  return SaveStore(c.File, store);
}

int NvramDelete(const NvramCommand& c) {
  host::nvram::VariableStore store;
  host::files::FolderLock lock;
  EFI_GUID guid{};
  if (int status = 0; !LoadStoreAndGuid(c, StoreUse::Change, &store, &lock, &guid, &status))
    return status;
  // A missing variable is refused and the file is not rewritten.
  if (!store.Remove(boardsim::Widen(c.Name), guid))
    return Fail(kRefused, "no variable " + c.Name + " under " + c.Guid);
  return SaveStore(c.File, store);
}

int SetupShow(const std::string& file) {
  host::nvram::VariableStore store;
  host::files::FolderLock lock;
  int status = 0;
  if (!LoadStore(file, StoreUse::Read, &store, &lock, &status)) return status;
  // "Setup" is looked up under its own vendor GUID, not the one that --guid would give.
  const host::nvram::Variable* v = store.Find(u"Setup", SetupVariableGuid);
  if (v == nullptr) {
    // What a first boot stores: the factory image (the setup code asks the defaults provider,
    // which may adapt it to the board).
    std::cout << "no \"Setup\" variable in " << file
              << "; a first boot stores the factory defaults:\n"
              << boardsim::FormatSetup(
                     std::vector<uint8_t>(SetupDefaultImage, SetupDefaultImage + SetupDataSize));
    return 0;
  }
  // The size is printed first, so a stored variable whose size differs from the factory image's
  // shows plainly.
  std::cout << "\"Setup\": " << v->Data.size() << " bytes\n" << boardsim::FormatSetup(v->Data);
  return 0;
}

int SetupSet(const std::string& file, const std::vector<std::string>& texts) {
  std::string error;
  std::vector<boardsim::SetupEdit> edits;
  // Every edit is parsed before the store is loaded and locked, so a bad edit leaves the file
  // untouched.
  if (texts.empty()) return Fail(kRefused, "setup set needs NAME=VALUE or @OFFSET=VALUE");
  if (!ParseEdits(texts, &edits, &error)) return Fail(kRefused, error);
  host::nvram::VariableStore store;
  host::files::FolderLock lock;
  int status = 0;
  if (!LoadStore(file, StoreUse::Change, &store, &lock, &status)) return status;
  // When an edit cannot be applied, nothing is saved, so the file keeps all of its old values.
  if (!boardsim::ApplySetupEdits(store, edits, &error)) return Fail(kRefused, error);
  return SaveStore(file, store);
}

}  // namespace

// An option given with an empty value ("--nvram ''") is refused rather than taken as absent.
// The command's own options and those of its chosen subcommands are checked. Returns the
// message, or "" when every given option has a value.
static std::string CheckNoEmptyValues(const CLI::App& command) {
  for (const CLI::Option* option : command.get_options()) {
    // Options that hold no value at all are skipped; an option given several times has each of its
    // values checked.
    if (option->count() == 0 || option->get_type_size_max() == 0) continue;  // flags hold no value
    for (const std::string& value : option->results())
      if (value.empty()) return option->get_name() + ": empty value";
  }
  // Recursion reaches nested subcommands too, such as nvram set.
  for (const CLI::App* sub : command.get_subcommands())
    if (std::string empty = CheckNoEmptyValues(*sub); !empty.empty()) return empty;
  return "";
}

// A count on the command line is read as every number of the simulator is: decimal without a
// leading zero, or 0x and hex ("017" is refused, where the library would read it as octal).
CLI::Validator StrictInteger() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint64_t ignored = 0;
        // The bound accepts any 64-bit value. Ranges are checked by the validators that follow, as
        // --boots does.
        return host::board::ParseIntegerText(text, ~uint64_t(0), &ignored)
                   ? ""
                   : "not an integer: \"" + text + "\" (decimal without a leading zero, or 0x "
                     "and hex)";
      },
      "INTEGER");
}

// The subcommands of bench and sweep, filling their options (the command-line library is
// compiled here only).
CLI::App* AddBenchCommand(CLI::App& app, boardsim::BenchOptions* options) {
  CLI::App* bench = app.add_subcommand(
      "bench",
      "boot a board many times (the PEI runner started once for all of them, every boot from "
      "a fresh board, foundation and core) and report the cost of a boot");
  bench->add_option("--board", options->Board,
                    "machine description (JSON); default board otherwise");
  bench->add_option("--scenario", options->Scenario,
                    "boot a scenario of boards/scenarios instead: its board, stored variables, "
                    "boots before and Setup edits (its expectations are not checked)");
  // StrictInteger runs first, so "017" is refused before the range is tested. The range keeps at
  // least one boot, since RunBench divides its per-boot figures by Boots.
  bench->add_option("--boots", options->Boots, "number of boots")
      ->check(StrictInteger())
      ->check(CLI::Range(1u, 1000000u))
      ->capture_default_str();
  bench->add_option("--images", options->Images,
                    "folder of the DXE driver images (default: " BOARDSIM_IMAGES_FOLDER
                    "/ beside bin/)");
  bench->add_flag("--json", options->Json, "print the figures as JSON");
  return bench;
}

CLI::App* AddSweepCommand(CLI::App& app, boardsim::SweepOptions* options) {
  CLI::App* sweep = app.add_subcommand(
      "sweep",
      "fail every PEI and DXE service call of a boot in turn, one run per call, and check "
      "that no run crashes, hangs or publishes a broken result");
  sweep->add_option("--board", options->Board, "machine description (JSON)");
  sweep->add_option("--scenario", options->Scenario,
                    "sweep the checked boot of a scenario of boards/scenarios: its board, "
                    "stored variables, boots before and Setup edits");
  sweep->add_option("--images", options->Images,
                    "folder of the DXE driver images (default: images/ beside bin/)");
  sweep->add_option("--shard", options->Shard,
                    "I/N: run only the points p (service calls, numbered from 0 in each phase) "
                    "with p % N == I - 1; default: $BOARDSIM_SHARD, else every point");
  sweep->add_option("--report", options->Report, "write the report as JSON to this file");
  sweep->add_option("--junit", options->Junit, "write the results as JUnit XML to this file");
  sweep->add_option("--losses", options->Losses,
                    "the kept table of what each fault takes away (Markdown): the sweep fails "
                    "when it no longer matches (a sweep of every point only)");
  sweep->add_flag("--update-losses", options->UpdateLosses,
                  "write this sweep's table to the --losses file instead of comparing");
  sweep->add_option("--merge", options->Merge,
                    "merge the reports of shards (files, or folders of *.json) into the report "
                    "of one run instead of sweeping")
      ->expected(1, -1);
  return sweep;
}

int main(int argc, char** argv) {
  // LeakSanitizer cannot run in a process that a debugger traces (it fails the exit): a boot
  // whose DXE half is to be debugged starts again with leak detection off.
  if (std::find_if(argv, argv + argc,
                   [](const char* a) {
                     return std::string(a) == "--debug" || std::string(a) == "--debug=dxe";
                   }) != argv + argc &&
      std::getenv("BOARDSIM_DEBUG_RESTARTED") == nullptr) {
    const char* outer = std::getenv("ASAN_OPTIONS");
    // Options already in the environment are kept, with detect_leaks=0 appended after them.
    const std::string options =
        (outer && *outer ? std::string(outer) + ":" : "") + "detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    setenv("BOARDSIM_DEBUG_RESTARTED", "1", 1);
    // execv replaces the process and returns only when it fails.
    execv("/proc/self/exe", argv);  // on failure, go on as started
  }
  CLI::App app{"Boots the virtual board through every firmware module and reports what it did",
               "boardsim"};
  // Exactly one top-level command. setup and nvram each require one of their own below.
  app.require_subcommand(1);

  BootCommand boot;
  CLI::App* bootCommand = app.add_subcommand("boot",
                                             "boot a board (the built-in default board "
                                             "when --board is not given)");
  bootCommand->add_option(
      "--board", boot.Options.Board,
      "machine description (JSON): a file, or a name that boardsim boards lists "
      "(s3-resume)");
  bootCommand->add_option("--nvram", boot.Options.Nvram,
                          "NVRAM store: read at the start when it exists, written at the end");
  bootCommand->add_option("--state", boot.Options.State,
                          "the board's persistent state (CMOS, RTC, power state): read at the "
                          "start when it exists, written at the end");
  bootCommand->add_option("--trace", boot.Options.Trace,
                          "keep and list the board accesses that match: all, io, mem, cfg, msr, "
                          "writes, io:A[-B], mmio:A[-B], pci:BB:DD.F[:O[-P]], msr:A[-B] "
                          "(comma-separated; a register as the record names it: "
                          "pci:00:1f.0:0x0a4)");
  bootCommand->add_option(
      "--images", boot.Options.Images,
      "folder of the DXE driver images <Module>.so (default: " BOARDSIM_IMAGES_FOLDER
      "/ beside the folder of boardsim)");
  bootCommand->add_option("--setup", boot.Setup,
                          "edit \"Setup\" before PEI: NAME=VALUE, NAME[i]=VALUE or @OFFSET=VALUE "
                          "(repeatable; created from the factory image when absent)");
  bootCommand->add_option("--scenario", boot.Scenario,
                          "boot a scenario and check its expectations: a name that boardsim "
                          "scenarios lists, or a scenario file of one's own");
  bootCommand->add_option("--call", boot.Calls,
                          "call a PPI or protocol function: [STEP:]NAME[ARGS] with ARGS a JSON "
                          "array, or a JSON object {\"call\", \"args\", \"after\"}; after STEP, "
                          "else at the end of its phase (repeatable; tools/boardsim/README.md "
                          "lists the functions)");
  bootCommand->add_option("--timeline", boot.Timeline,
                          "draw the boot's virtual time by step as an SVG picture");
  bootCommand->add_option("--chrome-trace", boot.ChromeTrace,
                          "write the steps and the firmware routines inside them as a trace "
                          "(Trace Event Format: chrome://tracing, Perfetto)");
  // The help text shows the road this build was configured for.
  bootCommand->add_option("--pei-road", boot.Options.PeiRoad,
                          std::string("how the 32-bit PEI half runs: native or emulated "
                                      "(through qemu-i386); this build: ") +
                              boardsim::ToString(boardsim::ConfiguredPeiRoad()));
  bootCommand->add_flag("--json", boot.Json, "print the record of both phases as JSON");
  bootCommand->add_option("--diff-against", boot.DiffAgainst,
                          "print what differs from this record (a file, or a kept record's "
                          "name: default, scenarios/s3) instead of the report; exit status 1 "
                          "when anything does");
  bootCommand->add_flag("--images-emulated", boot.Options.Emulated,
                        "run the PEI modules' PE32 images under the emulator instead of their "
                        "host build");
  bootCommand->add_option("--debug", boot.Options.Debug,
                          "pei or dxe: start that half stopped, waiting for GDB, and print the "
                          "command that attaches it (docs/debugging.md)");
  bootCommand->add_option("--break-on", boot.Options.BreakOn,
                          "with --debug: board accesses that match this filter (the --trace "
                          "terms) call host::board::BreakOnAccess, for a breakpoint");
  // Accepted only so that it can be refused after parsing, with the reason.
  bool debugImages = false;
  bootCommand->add_flag("--debug-images", debugImages,
                        "debug the firmware images on the emulator road (not offered: says why)");
  bootCommand->add_option("--firmware", boot.Options.Firmware,
                          "folder of the firmware images <Module>.efi (default: firmware/ "
                          "beside the folder of boardsim)");

  CheckCommand check;
  CLI::App* checkCommand =
      app.add_subcommand("check",
                         "boot a board or a scenario through the host build and through the "
                         "images under the emulator, and compare what they did");
  checkCommand->add_option("--board", check.Options.Board, "machine description (JSON)");
  checkCommand->add_option("--scenario", check.Scenario,
                           "a scenario of boards/scenarios (its boots before, variables and "
                           "Setup edits on each road)");
  checkCommand->add_option("--nvram", check.Options.Nvram, "NVRAM store both roads start from");
  checkCommand->add_option("--state", check.Options.State, "board state both roads start from");
  checkCommand->add_option("--images", check.Options.Images, "folder of the DXE driver images");
  checkCommand->add_option("--firmware", check.Options.Firmware, "folder of the firmware images");
  checkCommand->add_option("--pei-road", check.Options.PeiRoad,
                           "how the host build's 32-bit PEI half runs: native or emulated");
  checkCommand->add_option("--kept", check.Kept,
                           "also compare the host build's boot with this kept record "
                           "(boards/records/...)");

  std::vector<std::string> diffFiles;
  CLI::App* diffCommand = app.add_subcommand(
      "diff", "print what differs between two boots' records, in the record's words");
  // Exactly two positional arguments, both required.
  diffCommand->add_option("records", diffFiles,
                          "two records: files, or kept records by name (default, scenarios/s3)")
      ->expected(2)
      ->required();

  bool writeRecords = false;
  boardsim::BootOptions recordsBase;
  CLI::App* recordsCommand = app.add_subcommand(
      "records",
      "boot every board and scenario and compare each record with the one kept in "
      "boards/records, or rewrite them (make records)");
  recordsCommand->add_flag("--write", writeRecords,
                           "rewrite the kept records after an intended change");
  recordsCommand->add_option("--pei-road", recordsBase.PeiRoad, "native or emulated");

  ScenariosCommand scenarios;
  CLI::App* scenariosCommand = app.add_subcommand("scenarios", "run every scenario, one line each");
  // The help shows the default folder.
  scenariosCommand->add_option("--dir", scenarios.Dir, "folder of scenarios")->capture_default_str();
  scenariosCommand->add_option("--images", scenarios.Base.Images, "folder of the DXE driver images");
  scenariosCommand->add_option("--pei-road", scenarios.Base.PeiRoad, "native or emulated");
  scenariosCommand->add_option("--records", scenarios.Records,
                               "write each scenario's JSON record to <folder>/<name>.json");
  scenariosCommand->add_option("--shard", scenarios.Shard,
                               "I/N: run only the k-th scenario in name order (from 0) when "
                               "k % N == I - 1; default: $BOARDSIM_SHARD, else every scenario");
  scenariosCommand->add_option("--report", scenarios.Report, "write the report as JSON to this file");
  scenariosCommand->add_option("--junit", scenarios.Junit,
                               "write the results as JUnit XML to this file");
  scenariosCommand->add_option("--merge", scenarios.Merge,
                               "merge the reports of shards (files, or folders of *.json) into "
                               "the report of one run instead of running")
      ->expected(1, -1);

  std::string setupFile;
  std::vector<std::string> setupEdits;
  CLI::App* setupCommand = app.add_subcommand("setup", "show or edit \"Setup\" in an NVRAM file");
  setupCommand->require_subcommand(1);
  CLI::App* setupShow = setupCommand->add_subcommand("show", "the named fields of \"Setup\"");
  // One path field serves show and set, because only one of them runs.
  setupShow->add_option("--nvram", setupFile, "NVRAM file")
      ->required();
  CLI::App* setupSet = setupCommand->add_subcommand("set", "edit fields and save the file");
  setupSet->add_option("--nvram", setupFile, "NVRAM file (missing: a new, empty store)")
      ->required();
  setupSet->add_option("edits", setupEdits, "NAME=VALUE, NAME[i]=VALUE or @OFFSET=VALUE");

  NvramCommand nvram;
  CLI::App* nvramCommand = app.add_subcommand("nvram", "list, read, write or delete variables");
  nvramCommand->require_subcommand(1);
  CLI::App* nvramList = nvramCommand->add_subcommand("list", "every variable of the file");
  nvramList->add_option("file", nvram.File, "NVRAM file")->required();
  CLI::App* nvramGet = nvramCommand->add_subcommand("get", "a variable's data (hex)");
  CLI::App* nvramSet = nvramCommand->add_subcommand("set", "create or replace a variable");
  CLI::App* nvramDelete = nvramCommand->add_subcommand("delete", "remove a variable");
  // get, set and delete share the file, name and --guid options and write them into the same
  // fields. Only the help for set mentions that a missing file is created.
  for (CLI::App* c : {nvramGet, nvramSet, nvramDelete}) {
    c->add_option("file", nvram.File,
                  c == nvramSet ? "NVRAM file (missing: a new, empty store)" : "NVRAM file")
        ->required();
    c->add_option("name", nvram.Name, "variable name")->required();
    c->add_option("--guid", nvram.Guid, "vendor GUID, by name or XXXXXXXX-XXXX-...")
        ->capture_default_str();
  }
  nvramGet->add_option("--out", nvram.Out, "write the data to this file instead");
  nvramSet->add_option("--data", nvram.Data, "the data as hex");
  nvramSet->add_option("--data-file", nvram.DataFile, "the data from a file");
  nvramSet->add_option("--attributes", nvram.Attributes,
                       "a number or NV+BS+RT (default: as stored, else NV+BS+RT)");

  // Filled with the default folder before parsing; --dir replaces it.
  std::string boardsDir = boardsim::BoardsDirectory();
  CLI::App* boardsCommand = app.add_subcommand("boards", "list the machine descriptions");
  boardsCommand->add_option("--dir", boardsDir, "folder of descriptions")->capture_default_str();

  boardsim::BenchOptions bench;
  CLI::App* benchCommand = AddBenchCommand(app, &bench);

  boardsim::SweepOptions sweep;
  CLI::App* sweepCommand = AddSweepCommand(app, &sweep);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version also end here: the library prints them and returns 0, which is kept.
    // Every real parse error maps to kRefused instead of the library's own code.
    const int status = app.exit(e);
    return status == 0 ? 0 : kRefused;
  }
  // Runs after parsing, because the option values exist only then.
  if (const std::string empty = CheckNoEmptyValues(app); !empty.empty())
    return Fail(kRefused, empty);
  // A board may be named as `boardsim boards` lists it.
  for (std::string* board : {&boot.Options.Board, &check.Options.Board, &bench.Board, &sweep.Board})
    if (std::string error; !boardsim::ResolveBoard(*board, board, &error))
      return Fail(kRefused, "--board " + error);
  // The images road runs the images in a library emulator (Unicorn), which has no GDB stub.
  if (*bootCommand && (debugImages || (boot.Options.Emulated && !boot.Options.Debug.empty())))
    return Fail(kRefused,
                "the firmware images cannot be stepped through in a debugger: the images road "
                "runs them in Unicorn, an emulator library that offers no GDB stub. Step "
                "through the same sources in the host build (boot --debug pei|dxe), and check "
                "that both roads agree with boardsim check");
  // At most one branch matches. With one top-level command required and setup and nvram requiring
  // their own, the only command left for the last line is boards.
  const auto run = [&] {
    if (*bootCommand) return Boot(boot);
    if (*scenariosCommand) return Scenarios(scenarios);
    if (*setupShow) return SetupShow(setupFile);
    if (*setupSet) return SetupSet(setupFile, setupEdits);
    if (*nvramList) return NvramList(nvram);
    if (*nvramGet) return NvramGet(nvram);
    if (*nvramSet) return NvramSet(nvram);
    if (*nvramDelete) return NvramDelete(nvram);
    if (*benchCommand) return boardsim::RunBench(bench);
    if (*sweepCommand) return boardsim::RunSweep(sweep);
    if (*checkCommand) return Check(check);
    if (*recordsCommand) return boardsim::KeptRecordsCommand(writeRecords, recordsBase);
    if (*diffCommand) return Diff(diffFiles[0], diffFiles[1]);
    return ListBoards(boardsDir);
  };
  // An interrupt ends the running PEI child; the command then stops, its scratch folders are
  // removed on the way out, and the process ends by the same signal.
  boardsim::InstallInterruptHandlers();
  // What runs killed outright (SIGKILL, a power cut) left behind.
  {
    // Leftovers are cleared before the command runs. If no temporary folder can be found, the
    // cleanup is skipped.
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) boardsim::RemoveAbandonedScratchFolders(tmp.string());
  }
  const int status = run();
  // An interrupted command ends by the signal rather than with its status.
  if (boardsim::InterruptSignal()) boardsim::EndAsInterrupted();
  // What was printed must have reached the standard output: a write that failed there (a full
  // disk, /dev/full) makes the command fail, as a failed write of any file does.
  errno = 0;
  std::cout.flush();
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed || std::ferror(stdout) || !std::cout) {
    std::fprintf(stderr, "boardsim: the standard output could not be written%s%s\n",
                 errno != 0 ? ": " : "", errno != 0 ? std::strerror(errno) : "");
    // Success and failed expectations both become kFailed, since output was lost; any other
    // failure keeps its own status.
    return status == 0 || status == 1 ? kFailed : status;  // 1: an expectation failed
  }
  return status;
}
