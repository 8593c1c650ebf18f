#include "Bench.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Board.h"
#include "ChildProcess.h"
#include "DxePhase.h"
#include "PeiRoad.h"
#include "VariableStore.h"

namespace boardsim {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "boardsim bench: %s\n", message.c_str());
  return status;
}

uint64_t Accesses(const host::board::Board& board) {
  uint64_t n = 0;
  for (const host::board::TraceRecord& r : board.GetTrace().Records()) n += r.count;
  return n;
}

// The PEI runner on the road this build was configured for (natively, or under qemu-i386).
ChildResult RunPei(const std::string& runner, const std::vector<std::string>& args,
                   bool* emulated) {
  const PeiRoad road = ConfiguredPeiRoad();
  *emulated = road == PeiRoad::Emulated;
  return RunPeiRunner(road, runner, args);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

CLI::App* AddBenchCommand(CLI::App& app, BenchOptions* options) {
  CLI::App* bench = app.add_subcommand(
      "bench",
      "boot a board many times (the PEI runner started once for all of them, every boot from "
      "a fresh board, foundation and core) and report the cost of a boot");
  bench->add_option("--board", options->Board,
                    "machine description (JSON); default board otherwise");
  bench->add_option("--boots", options->Boots, "number of boots")
      ->check(CLI::Range(1u, 1000000u))
      ->capture_default_str();
  bench->add_option("--images", options->Images,
                    "folder of the DXE driver images (default: images/ beside bin/)");
  bench->add_flag("--json", options->Json, "print the figures as JSON");
  return bench;
}

int RunBench(const BenchOptions& options) {
  constexpr int kRefused = 2, kFailed = 3;
  std::string error;
  if (!options.Board.empty() && !host::board::Board::FromFile(options.Board, &error))
    return Fail(kRefused, error);
  const std::string here = ExecutableDirectory();
  const std::string runner = here + "/boardsim-pei";
  if (here.empty() || !fs::exists(runner)) return Fail(kFailed, "the PEI runner is missing");
  if (const std::string missing = CheckPeiRoad(ConfiguredPeiRoad()); !missing.empty())
    return Fail(kFailed, missing);
  std::string scratch = (fs::temp_directory_path() / "boardsim-bench.XXXXXX").string();
  if (!mkdtemp(scratch.data())) return Fail(kFailed, "cannot create a scratch directory");
  struct Cleanup {
    std::string Dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(Dir, ec);
    }
  } cleanup{scratch};
  const std::string record = scratch + "/pei.json", state = scratch + "/state.json",
                    nvramFile = scratch + "/nvram.bin";

  // PEI: one process boots N times and times the boots itself. A process that boots once,
  // timed from outside less its own boot time, gives the start-up a `boardsim boot` pays.
  std::vector<std::string> args = {"--record",    record,    "--state-out", state,
                                   "--nvram-out", nvramFile, "--boots",     "1"};
  if (!options.Board.empty()) args.insert(args.end(), {"--board", options.Board});
  bool emulated = false;
  const auto readRecord = [&](json* out) {
    std::ifstream in(record);
    *out = json::parse(in, nullptr, false);
    return !out->is_discarded() && out->contains("run");
  };
  json pei;
  const Clock::time_point singleStart = Clock::now();
  ChildResult child = RunPei(runner, args, &emulated);
  const double singleProcessUs = MicrosecondsSince(singleStart);
  if (!child.Exited() || child.ExitStatus != 0 || !readRecord(&pei))
    return Fail(kFailed, "PEI runner: " + (child.Error.empty()
                                               ? "exit status " + std::to_string(child.ExitStatus)
                                               : child.Error));
  const double startupUs = singleProcessUs - pei["run"]["hostMicroseconds"].get<double>();
  args.back() = std::to_string(options.Boots);
  child = RunPei(runner, args, &emulated);
  if (!child.Exited() || child.ExitStatus != 0 || !readRecord(&pei))
    return Fail(kFailed, "PEI runner: " + (child.Error.empty()
                                               ? "exit status " + std::to_string(child.ExitStatus)
                                               : child.Error));
  const double peiPerBootUs = pei["run"]["hostMicroseconds"].get<double>() / options.Boots;
  const uint64_t peiAccesses = pei["run"]["boardAccesses"].get<uint64_t>();
  const uint64_t peiVirtualUs = pei["virtualMicroseconds"].get<uint64_t>();

  // DXE: in this process, every boot from PEI's outputs with a fresh board, store and core.
  const std::string images = options.Images.empty()
                                 ? fs::weakly_canonical(fs::path(here) / ".." / "images").string()
                                 : options.Images;
  const bool dxeRuns = pei["end"]["kind"] == "returned";
  uint64_t dxeAccesses = 0, dxeVirtualUs = 0;
  double dxeUs = 0;
  if (dxeRuns) {
    const Clock::time_point dxeStart = Clock::now();
    for (unsigned boot = 0; boot < options.Boots; ++boot) {
      std::unique_ptr<host::board::Board> board =
          options.Board.empty() ? std::make_unique<host::board::Board>()
                                : host::board::Board::FromFile(options.Board, &error);
      host::nvram::VariableStore nvram;
      if (!board || !board->LoadPersistent(state, &error) ||
          nvram.LoadFile(nvramFile, &error) != EFI_SUCCESS)
        return Fail(kFailed, "DXE inputs: " + error);
      DxeInputs inputs;
      inputs.ImageDirectory = images;
      inputs.Board = board.get();
      inputs.Variables = &nvram;
      RunDxePhase(inputs);
      if (boot == 0) {
        dxeAccesses = Accesses(*board);
        dxeVirtualUs = board->NowMicroseconds();
      }
    }
    dxeUs = MicrosecondsSince(dxeStart) / options.Boots;
  }

  // The deepest stack use of each PEI routine in the last boot.
  json stack = json::object();
  for (const json& step : pei["steps"])
    for (const json& use : step.value("stack", json::array())) {
      const std::string routine = use["routine"];
      stack[routine] = std::max(stack.value(routine, size_t(0)), use["bytes"].get<size_t>());
    }

  const double bootUs = peiPerBootUs + dxeUs;
  const double virtualUs = double(peiVirtualUs + dxeVirtualUs);
  json figures = {
      {"board", pei["board"]},
      {"boots", options.Boots},
      {"peiEmulated", emulated},
      {"bootsPerSecond", 1e6 / bootUs},
      {"hostMicrosecondsPerBoot", {{"pei", peiPerBootUs}, {"dxe", dxeUs}, {"total", bootUs}}},
      {"processStartMicroseconds", startupUs},
      {"virtualMicrosecondsPerBoot", virtualUs},
      {"virtualToHost", virtualUs / bootUs},
      {"boardAccessesPerBoot", {{"pei", peiAccesses}, {"dxe", dxeAccesses}}},
      {"boardAccessesPerSecond",
       {{"pei", peiAccesses / (peiPerBootUs / 1e6)},
        {"dxe", dxeUs > 0 ? dxeAccesses / (dxeUs / 1e6) : 0.0},
        {"total", (peiAccesses + dxeAccesses) / (bootUs / 1e6)}}},
      {"peiEnd", pei["end"]["text"]},
      {"peiStackBytes", stack},
      {"peiStackBuild", pei["stackRegion"]["build"]},
  };
  if (options.Json) {
    std::cout << figures.dump(2) << "\n";
    return 0;
  }
  std::cout << "board " << pei["board"].get<std::string>() << ", " << options.Boots
            << " boots (PEI runner started once for all" << (emulated ? ", run by qemu-i386" : "")
            << ")\n"
            << "  boots per second       " << Fixed(1e6 / bootUs, 1) << "\n"
            << "  host time per boot     " << Fixed(bootUs / 1000, 3) << " ms: PEI "
            << Fixed(peiPerBootUs / 1000, 3) << " ms, DXE " << Fixed(dxeUs / 1000, 3) << " ms\n"
            << "  process start-up       " << Fixed(startupUs / 1000, 3)
            << " ms (once per `boardsim boot`, not per benchmarked boot)\n"
            << "  virtual time per boot  " << Fixed(virtualUs / 1000, 3) << " ms\n"
            << "  virtual / host time    " << Fixed(virtualUs / bootUs, 1) << "x\n"
            << "  board accesses         " << peiAccesses + dxeAccesses << " per boot, "
            << Fixed((peiAccesses + dxeAccesses) / (bootUs / 1e6), 0) << " per second (PEI "
            << Fixed(peiAccesses / (peiPerBootUs / 1e6), 0) << "/s, DXE "
            << Fixed(dxeUs > 0 ? dxeAccesses / (dxeUs / 1e6) : 0.0, 0) << "/s)\n"
            << "  PEI stack, deepest use (" << pei["stackRegion"]["build"].get<std::string>()
            << "):\n";
  for (const auto& [routine, bytes] : stack.items())
    std::cout << "    " << routine
              << std::string(routine.size() < 30 ? 30 - routine.size() : 1, ' ')
              << bytes.get<size_t>() << " bytes\n";
  return 0;
}

}  // namespace boardsim
