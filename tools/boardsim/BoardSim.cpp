// boardsim: boots the virtual board through every module and reports what the firmware did.
//
//   boardsim boot [--board <json>] [--nvram <file>] [--state <file>] [--trace <filter>]
//                 [--images <folder>] [--images-emulated [--firmware <folder>]] [--json]
//   boardsim check [--board <json>] [--nvram <file>] [--state <file>] [--firmware <folder>]
//   boardsim boards [--dir <folder>]
//   boardsim bench [--board <json>] [--boots N] [--images <folder>] [--json]   (Bench.h)
//
// --images-emulated runs the PEI modules' PE32 images under the emulator (boardsim-pei-images,
// 64-bit) instead of their host build; check boots both ways and compares them (Differential.h).
//
// The PEI modules are 32-bit code and the DXE drivers 64-bit code, so one process cannot hold
// both: this program (64-bit) runs the PEI phase in boardsim-pei, found beside it, reads its
// record, and then runs the DXE drivers itself on the NVRAM store and the board state that PEI
// left behind.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Bench.h"
#include "Board.h"
#include "BoardInfo.h"
#include "ChildProcess.h"
#include "Differential.h"
#include "DxePhase.h"
#include "PeiRoad.h"
#include "Report.h"
#include "TraceSpec.h"
#include "VariableStore.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Exit statuses.
constexpr int kRefused = 2;  // bad arguments or input: nothing was booted
constexpr int kFailed = 3;   // the simulator itself failed (runner missing, files unwritable)

struct BootOptions {
  std::string Board;
  std::string Nvram;
  std::string State;  // the board's persistent state across boots
  std::string Trace;
  std::string Images;   // folder of DXE driver images; empty: images/ beside bin/
  std::string PeiRoad;  // native | emulated; empty: as the build was configured
  bool Json = false;
  bool Emulated = false;  // the PEI modules' images under the emulator
  std::string Firmware;   // folder of the PE images; empty: firmware/ beside bin/
};

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "boardsim: %s\n", message.c_str());
  return status;
}

// A private scratch directory for the files the phases hand each other; removed on exit.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "boardsim.XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<host::board::Board> MakeBoard(const std::string& path, std::string* error) {
  return path.empty() ? std::make_unique<host::board::Board>()
                      : host::board::Board::FromFile(path, error);
}

// Boots as the options say; the record of both phases goes to *boot. Returns the exit status.
int BootRecord(const BootOptions& options, json* bootOut, const std::string& nvramOut = "") {
  std::string error;
  boardsim::PeiRoad road = boardsim::ConfiguredPeiRoad();
  if (!options.PeiRoad.empty()) {
    const std::optional<boardsim::PeiRoad> chosen = boardsim::ParsePeiRoad(options.PeiRoad);
    if (!chosen)
      return Fail(kRefused, "--pei-road: '" + options.PeiRoad + "' is not native or emulated");
    road = *chosen;
  }
  // Whether the PEI half can run at all is known before anything is read or booted.
  if (const std::string missing = boardsim::CheckPeiRoad(road);
      !options.Emulated && !missing.empty())
    return Fail(kFailed, missing);
  // Refuse a bad description before anything runs, with the board's own message.
  if (!options.Board.empty()) {
    const std::unique_ptr<host::board::Board> probe = MakeBoard(options.Board, &error);
    if (!probe) return Fail(kRefused, error);
    const boardsim::BoardInfoService boardInfo(probe->Machine().smbios);
    if (!boardInfo.Error().empty()) return Fail(kRefused, options.Board + ": " + boardInfo.Error());
  }
  std::optional<host::board::TraceFilter> trace;
  if (!options.Trace.empty()) {
    trace = boardsim::ParseTraceFilter(options.Trace, &error);
    if (!trace) return Fail(kRefused, error);
  }
  if (!options.Nvram.empty() && fs::exists(options.Nvram)) {
    host::nvram::VariableStore probe;
    if (probe.LoadFile(options.Nvram, &error) != EFI_SUCCESS)
      return Fail(kRefused, options.Nvram + ": " + error);
  }

  if (!options.State.empty() && fs::exists(options.State)) {
    host::board::Board probe;
    if (!probe.LoadPersistent(options.State, &error)) return Fail(kRefused, error);
  }

  const std::string here = boardsim::ExecutableDirectory();
  const std::string runner = here + (options.Emulated ? "/boardsim-pei-images" : "/boardsim-pei");
  if (here.empty() || !fs::exists(runner))
    return Fail(kFailed, "the PEI runner " + runner + " is missing (build it with boardsim)");
  ScratchDirectory scratch;
  if (scratch.Path().empty()) return Fail(kFailed, "cannot create a scratch directory");

  const std::string record = scratch.File("pei.json");
  const std::string state = scratch.File("state.json");
  const std::string peiNvram = scratch.File("nvram.bin");
  std::vector<std::string> args = {"--record", record,        "--state-out",
                                   state,      "--nvram-out", peiNvram};
  if (!options.Board.empty()) args.insert(args.end(), {"--board", options.Board});
  if (!options.Nvram.empty()) args.insert(args.end(), {"--nvram-in", options.Nvram});
  if (!options.State.empty() && fs::exists(options.State))
    args.insert(args.end(), {"--state-in", options.State});
  if (!options.Trace.empty()) args.insert(args.end(), {"--trace", options.Trace});
  if (options.Emulated)
    args.insert(args.end(), {"--firmware",
                             options.Firmware.empty()
                                 ? fs::weakly_canonical(fs::path(here) / ".." / "firmware").string()
                                 : options.Firmware});
  // The images road runs in a 64-bit runner of its own; the host build in the 32-bit one.
  const boardsim::ChildResult child = options.Emulated ? boardsim::RunChild(runner, args)
                                                       : boardsim::RunPeiRunner(road, runner, args);
  if (!child.Exited()) return Fail(kFailed, "PEI phase: " + child.Error);
  if (child.ExitStatus != 0)
    return Fail(child.ExitStatus == kRefused ? kRefused : kFailed,
                "PEI phase: " + runner + " exited with status " + std::to_string(child.ExitStatus));

  json boot;
  {
    std::ifstream in(record);
    boot["pei"] = json::parse(in, nullptr, false);
  }
  if (boot["pei"].is_discarded() || !boot["pei"].contains("end"))
    return Fail(kFailed, "PEI phase: its record " + record + " is not readable");

  host::nvram::VariableStore nvram;
  if (nvram.LoadFile(peiNvram, &error) != EFI_SUCCESS)
    return Fail(kFailed, "PEI phase: its NVRAM store: " + error);

  // DXE follows only a PEI phase that ran to its end; a reset, sleep or power-off ends the boot.
  boot["dxe"] = nullptr;
  if (boot["pei"]["end"]["kind"] == "returned") {
    std::unique_ptr<host::board::Board> board = MakeBoard(options.Board, &error);
    if (!board) return Fail(kRefused, error);
    if (!board->LoadPersistent(state, &error))
      return Fail(kFailed, "PEI phase: its board state: " + error);
    boardsim::DxeInputs inputs;
    inputs.ImageDirectory = options.Images.empty()
                                ? fs::weakly_canonical(fs::path(here) / ".." / "images").string()
                                : options.Images;
    inputs.Board = board.get();
    inputs.Variables = &nvram;
    inputs.Trace = trace;
    inputs.Emulated = options.Emulated;
    inputs.FirmwareDirectory =
        options.Firmware.empty() ? fs::weakly_canonical(fs::path(here) / ".." / "firmware").string()
                                 : options.Firmware;
    boot["dxe"] = boardsim::RunDxePhase(inputs);
    if (!options.State.empty() && !board->SavePersistent(options.State, &error))
      return Fail(kFailed, error);
  } else if (!options.State.empty()) {
    // The boot ended in PEI: the state is what PEI left.
    std::error_code ec;
    fs::copy_file(state, options.State, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(kFailed, options.State + ": " + ec.message());
  }
  if (!options.State.empty()) boot["state"] = options.State;

  boot["nvram"] = {{"variables", nvram.List().size()}};
  if (!options.Nvram.empty()) {
    if (nvram.SaveFile(options.Nvram, &error) != EFI_SUCCESS)
      return Fail(kFailed, options.Nvram + ": " + error);
    boot["nvram"]["file"] = options.Nvram;
  }
  if (!nvramOut.empty() && nvram.SaveFile(nvramOut, &error) != EFI_SUCCESS)
    return Fail(kFailed, nvramOut + ": " + error);
  boot["summary"] = boardsim::SummaryLine(boot);
  if (options.Emulated) boot["road"] = "images under the emulator";
  *bootOut = std::move(boot);
  return 0;
}

int Boot(const BootOptions& options) {
  json boot;
  const int status = BootRecord(options, &boot);
  if (status != 0) return status;
  if (options.Json)
    std::cout << boot.dump(2) << "\n";
  else
    std::cout << boardsim::FormatReport(boot);
  return 0;
}

// Boots the same board from the same start both ways, with every access traced, and compares.
// Exit status 0 when the roads agree, 1 when they differ (each difference is listed).
int Check(const BootOptions& options) {
  ScratchDirectory scratch;
  if (scratch.Path().empty()) return Fail(kFailed, "cannot create a scratch directory");
  json records[2];
  std::string nvrams[2], states[2];
  for (int road = 0; road < 2; ++road) {
    BootOptions o = options;
    o.Emulated = road == 1;
    o.Trace = "all";
    o.Json = true;
    nvrams[road] = scratch.File(road ? "images.nvram" : "host.nvram");
    states[road] = scratch.File(road ? "images.state" : "host.state");
    std::error_code ec;
    // Each road starts from its own copy of the given files and leaves them untouched.
    o.Nvram.clear();
    o.State = states[road];
    if (!options.State.empty() && fs::exists(options.State))
      fs::copy_file(options.State, states[road], fs::copy_options::overwrite_existing, ec);
    if (!options.Nvram.empty() && fs::exists(options.Nvram)) {
      o.Nvram = scratch.File(road ? "images.in.nvram" : "host.in.nvram");
      fs::copy_file(options.Nvram, o.Nvram, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return Fail(kFailed, ec.message());
    const int status = BootRecord(o, &records[road], nvrams[road]);
    if (status != 0) return status;
  }
  std::vector<boardsim::Divergence> found = boardsim::CompareBoots(records[0], records[1]);
  for (const auto& d : boardsim::CompareFiles("NVRAM store", nvrams[0], nvrams[1]))
    found.push_back(d);
  for (const auto& d : boardsim::CompareFiles("board state", states[0], states[1]))
    found.push_back(d);
  const std::string board = options.Board.empty() ? "default board" : options.Board;
  size_t accesses = 0, instructions = 0;
  json parts = records[1]["pei"]["steps"];
  if (records[1]["dxe"].is_object())
    for (const json& driver : records[1]["dxe"]["drivers"]) parts.push_back(driver);
  for (const json& part : parts) {
    accesses += part.value("trace", json::array()).size();
    if (part.contains("emulator")) instructions += part["emulator"]["instructions"].get<size_t>();
  }
  if (found.empty()) {
    std::cout << "same on both roads: " << board << " (" << records[0]["pei"]["steps"].size()
              << " PEI steps, "
              << (records[1]["dxe"].is_object() ? records[1]["dxe"]["drivers"].size() : 0)
              << " DXE drivers, " << accesses << " board accesses, " << instructions
              << " instructions emulated)\n";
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
    return 0;
  }
  std::cout << "the roads differ: " << board << "\n";
  for (const auto& d : found) std::cout << "  " << boardsim::FormatDivergence(d) << "\n";
  return 1;
}

int ListBoards(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boots the virtual board through every firmware module and reports what it did",
               "boardsim"};
  app.require_subcommand(1);

  BootOptions boot;
  CLI::App* bootCommand = app.add_subcommand("boot",
                                             "boot a board (the built-in default board "
                                             "when --board is not given)");
  bootCommand->add_option("--board", boot.Board,
                          "machine description (JSON), e.g. boards/s3-resume.json");
  bootCommand->add_option("--nvram", boot.Nvram,
                          "NVRAM store: read at the start when it exists, written at the end");
  bootCommand->add_option("--state", boot.State,
                          "the board's persistent state (CMOS, RTC, power state): read at the "
                          "start when it exists, written at the end");
  bootCommand->add_option("--trace", boot.Trace,
                          "list the board accesses that match: all, io, mem, cfg, msr, writes, "
                          "port:A[-B], mem:A[-B], pci:B:D.F (comma-separated)");
  bootCommand->add_option("--images", boot.Images,
                          "folder of the DXE driver images <Module>.so (default: images/ "
                          "beside the folder of boardsim)");
  bootCommand->add_option("--pei-road", boot.PeiRoad,
                          std::string("how the 32-bit PEI half runs: native or emulated "
                                      "(through qemu-i386); this build: ") +
                              boardsim::ToString(boardsim::ConfiguredPeiRoad()));
  bootCommand->add_flag("--json", boot.Json, "print the record of both phases as JSON");
  bootCommand->add_flag("--images-emulated", boot.Emulated,
                        "run the PEI modules' PE32 images under the emulator instead of their "
                        "host build");
  bootCommand->add_option("--firmware", boot.Firmware,
                          "folder of the firmware images <Module>.efi (default: firmware/ "
                          "beside the folder of boardsim)");

  BootOptions check;
  CLI::App* checkCommand =
      app.add_subcommand("check",
                         "boot a board through the host build and through the images under the "
                         "emulator, and compare what they did");
  checkCommand->add_option("--board", check.Board, "machine description (JSON)");
  checkCommand->add_option("--nvram", check.Nvram, "NVRAM store both roads start from");
  checkCommand->add_option("--state", check.State, "board state both roads start from");
  checkCommand->add_option("--images", check.Images, "folder of the DXE driver images");
  checkCommand->add_option("--firmware", check.Firmware, "folder of the firmware images");

  std::string boardsDir = BOARDSIM_BOARDS_DIR;
  CLI::App* boardsCommand = app.add_subcommand("boards", "list the machine descriptions");
  boardsCommand->add_option("--dir", boardsDir, "folder of descriptions")->capture_default_str();

  boardsim::BenchOptions bench;
  CLI::App* benchCommand = boardsim::AddBenchCommand(app, &bench);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kRefused;
  }
  if (*bootCommand) return Boot(boot);
  if (*benchCommand) return boardsim::RunBench(bench);
  if (*checkCommand) return Check(check);
  return ListBoards(boardsDir);
}
