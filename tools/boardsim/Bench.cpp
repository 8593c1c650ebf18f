#include "Bench.h"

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

#include "Backend.h"
#include "Board.h"
#include "Boot.h"
#include "ChildProcess.h"
#include "DxePhase.h"
#include "FirmwareStack.h"
#include "HwPrimitives.h"
#include "PeiRoad.h"
#include "Scenarios.h"
#include "ScratchDirectory.h"
#include "SetupFields.h"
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

// ---- The board model's own cost, natively ----
// The PEI half runs under an emulator where the host cannot execute i386 programs, so its
// figures say little about the model itself. These loops make the accesses that fill a boot
// (PM-timer reads of the stalls, configuration reads through 0xCF8/0xCFC, chipset memory
// reads) from firmware-side code on the measured firmware stack, through the same hardware
// primitives as the firmware, and each pays what it pays in a boot: a PM-timer poll that extends
// the trace's run of timer reads is answered by the primitive itself; every other access pays
// the switch to the host stack, the decode, the model and the trace.
constexpr UINT16 kPmTimerPort = 0x1808;            // PMBASE 0x1800 as PEI finds it, timer at +8
constexpr UINTN kSpiStatus = 0xFED1C000 + 0x3804;  // RCBA as PEI finds it

UINT64 EFIAPI PmTimerReads(UINT64 n) {
  UINT64 sum = 0;
  for (UINT64 i = 0; i < n; ++i) sum += HwIoRead32(kPmTimerPort);
  return sum;
}

UINT64 EFIAPI ConfigReads(UINT64 n) {
  UINT64 sum = 0;
  for (UINT64 i = 0; i < n / 2; ++i) {
    HwIoWrite32(0xCF8, 0x8000F800u | (i & 1 ? 0x08u : 0x00u));  // LPC: ids, then class
    sum += HwIoRead32(0xCFC);
  }
  return sum;
}

UINT64 EFIAPI MemoryReads(UINT64 n) {
  UINT64 sum = 0;
  for (UINT64 i = 0; i < n; ++i) sum += HwMemRead32(kSpiStatus);
  return sum;
}

struct ModelFigure {
  const char* Name;
  double AccessesPerSecond;
};

std::vector<ModelFigure> MeasureBoardModel() {
  constexpr UINT64 kAccesses = 200000;
  const struct {
    const char* Name;
    UINT64(EFIAPI* Loop)(UINT64);
  } loops[] = {
      {"pmTimerRead", PmTimerReads}, {"configRead", ConfigReads}, {"memoryRead", MemoryReads}};
  // In runs of ten thousand accesses, the trace emptied between runs (keeping its room): a boot's
  // trace holds hundreds of records, not the hundreds of thousands that these loops would add.
  // (Each run also pays one call into firmware on the measured stack, as a boot step does.)
  constexpr UINT64 kRun = 10000;
  std::vector<ModelFigure> figures;
  host::stack::FirmwareStack stack;
  host::stack::StackInUse use(&stack);
  for (const auto& loop : loops) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {  // the best of three: the machine is shared
      host::board::Board board;
      host::board::AttachBoard(&board);
      double us = 0;
      for (UINT64 done = 0; done < kAccesses; done += kRun) {
        const Clock::time_point start = Clock::now();
        host::stack::CallFirmware(loop.Name, loop.Loop, kRun);
        us += MicrosecondsSince(start);
        board.GetTrace().Clear();
        stack.TakeUses();
      }
      host::board::AttachBoard(nullptr);
      best = std::max(best, kAccesses / (us / 1e6));
    }
    figures.push_back({loop.Name, best});
  }
  return figures;
}

}  // namespace

int RunBench(const BenchOptions& given) {
  BenchOptions options = given;
  std::string error;
  if (!options.Scenario.empty() && !options.Board.empty())
    return Fail(kRefused, "--scenario brings its own board");
  if (!options.Board.empty() && !LoadBoard(options.Board, &error))
    return Fail(kRefused, error);
  if (std::error_code ec; !options.Images.empty() && !fs::is_directory(options.Images, ec))
    return Fail(kRefused, "--images " + options.Images + ": no such folder");
  const std::string here = ExecutableDirectory();
  const std::string runner = here + "/boardsim-pei";
  if (here.empty() || !fs::exists(runner)) return Fail(kFailed, "the PEI runner is missing");
  if (const std::string missing = CheckPeiRoad(ConfiguredPeiRoad()); !missing.empty())
    return Fail(kFailed, missing);
  const ScratchDirectory scratchDirectory("boardsim-bench");
  if (!scratchDirectory.Ok()) return Fail(kFailed, "cannot create a scratch directory");
  const std::string& scratch = scratchDirectory.Path();
  const std::string record = scratch + "/pei.json", state = scratch + "/state.json",
                    nvramFile = scratch + "/nvram.bin";

  // A scenario: its board, and the NVRAM store and board state its boot starts from (after the
  // boots before it, with its Setup edits applied), the same for every benchmarked boot.
  std::string nvramIn, stateIn;
  if (!options.Scenario.empty()) {
    BootOptions base;
    base.Images = options.Images;
    ScenarioInputs prepared;
    if (const int status =
            PrepareScenarioInputs(options.Scenario, base, scratch, &prepared, &error);
        status != 0)
      return Fail(status, error);
    options.Board = prepared.Board;
    nvramIn = prepared.Nvram;
    stateIn = prepared.State;
  }

  // PEI: one process boots N times and times the boots itself. A process that boots once,
  // timed from outside less its own boot time, gives the start-up a `boardsim boot` pays.
  std::vector<std::string> args = {"--record", record,        "--state-out",
                                   state,      "--nvram-out", nvramFile};
  if (!options.Board.empty()) args.insert(args.end(), {"--board", options.Board});
  if (!nvramIn.empty()) args.insert(args.end(), {"--nvram-in", nvramIn});
  if (!stateIn.empty()) args.insert(args.end(), {"--state-in", stateIn});
  args.insert(args.end(), {"--boots", "1"});  // last: the timed run changes the count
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
  // Only the last boot builds the record: its cost is reported apart, once.
  const double peiRecordUs = pei["run"].value("recordMicroseconds", 0.0);
  const double peiPerBootUs =
      (pei["run"]["hostMicroseconds"].get<double>() - peiRecordUs) / options.Boots;
  const uint64_t peiAccesses = pei["run"]["boardAccesses"].get<uint64_t>();
  const uint64_t peiVirtualUs = pei["virtualMicroseconds"].get<uint64_t>();

  // DXE: in this process, every boot from PEI's outputs with a fresh board, store and core.
  const std::string images =
      options.Images.empty()
          ? fs::weakly_canonical(fs::path(here) / ".." / BOARDSIM_IMAGES_FOLDER).string()
          : options.Images;
  // As a boot runs it: DXE follows a PEI phase that returned, except on an S3 resume, which
  // hands over to the operating system's waking vector.
  const std::string peiBootMode = pei.value("bootMode", "");
  const bool dxeRuns = pei["end"]["kind"] == "returned" && peiBootMode != "0x11";
  uint64_t dxeAccesses = 0, dxeVirtualUs = 0;
  json dxeRecord = json::object();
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
      const json dxe = RunDxePhase(inputs);
      if (boot == 0) {
        dxeRecord = dxe;
        dxeAccesses = Accesses(*board);
        dxeVirtualUs = board->NowMicroseconds();
      }
    }
    dxeUs = MicrosecondsSince(dxeStart) / options.Boots;
  }

  // The deepest stack use of each DXE routine in the first boot: driver entry points, the
  // notifications and SMM handlers the stand-ins reach, the defaults protocol.
  json dxeStack = json::object();
  for (const char* part : {"drivers", "components", "defaults"})
    if (dxeRecord.contains(part) && dxeRecord[part].is_array())
      for (const json& step : dxeRecord[part])
        for (const json& use : step.value("stack", json::array())) {
          const std::string routine = use["routine"];
          dxeStack[routine] =
              std::max(dxeStack.value(routine, size_t(0)), use["bytes"].get<size_t>());
        }

  // The deepest stack use of each PEI routine in the last boot.
  json stack = json::object();
  for (const json& step : pei["steps"])
    for (const json& use : step.value("stack", json::array())) {
      const std::string routine = use["routine"];
      stack[routine] = std::max(stack.value(routine, size_t(0)), use["bytes"].get<size_t>());
    }

  const std::vector<ModelFigure> model = MeasureBoardModel();
  json modelJson = json::object();
  for (const ModelFigure& f : model) modelJson[f.Name] = f.AccessesPerSecond;

  const double bootUs = peiPerBootUs + dxeUs;
  const double virtualUs = double(peiVirtualUs + dxeVirtualUs);
  json figures = {
      {"board", pei["board"]},
      {"scenario", options.Scenario.empty() ? json(nullptr) : json(options.Scenario)},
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
      {"peiRecordMicroseconds", peiRecordUs},
      {"boardModelNativeAccessesPerSecond", modelJson},
      {"peiEnd", pei["end"]["text"]},
      {"peiBootMode", peiBootMode},
      {"peiStackBytes", stack},
      {"peiStackBuild", pei["stackRegion"]["build"]},
      {"dxeStackBytes", dxeStack},
      {"dxeStackBuild",
       dxeRecord.contains("stackRegion") ? dxeRecord["stackRegion"]["build"] : json(nullptr)},
  };
  if (options.Json) {
    std::cout << figures.dump(2) << "\n";
    return 0;
  }
  std::cout << (options.Scenario.empty() ? "" : "scenario " + options.Scenario + ", ") << "board "
            << pei["board"].get<std::string>() << ", " << options.Boots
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
            << "  PEI record             " << Fixed(peiRecordUs / 1000, 3)
            << " ms (built once, for the last boot)\n"
            << "  board model, native    ";
  for (size_t i = 0; i < model.size(); ++i)
    std::cout << (i ? ", " : "") << model[i].Name << " " << Fixed(model[i].AccessesPerSecond, 0)
              << "/s";
  std::cout << " (x86-64, each access from firmware code through its primitive)\n"
            << "  PEI stack, deepest use (" << pei["stackRegion"]["build"].get<std::string>()
            << "):\n";
  const auto list = [](const json& figures) {
    for (const auto& [routine, bytes] : figures.items())
      std::cout << "    " << routine
                << std::string(routine.size() < 30 ? 30 - routine.size() : 1, ' ')
                << bytes.get<size_t>() << " bytes\n";
  };
  list(stack);
  if (!dxeStack.empty()) {
    std::cout << "  DXE stack, deepest use ("
              << dxeRecord["stackRegion"]["build"].get<std::string>() << "):\n";
    list(dxeStack);
  }
  return 0;
}

}  // namespace boardsim
