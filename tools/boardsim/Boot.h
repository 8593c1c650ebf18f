// One simulated boot, as the boot command and the scenarios run it: both phases, and the
// record of what happened ("schema": 2; tools/boardsim/README.md lists every field).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Board.h"
#include "SetupFields.h"

// The folder beside bin/ whose DXE driver images a boot loads unless told otherwise:
// boardsim-stack, built optimised and without sanitizers, loads the images built the same way.
#ifndef BOARDSIM_IMAGES_FOLDER
#define BOARDSIM_IMAGES_FOLDER "images"
#endif

namespace boardsim {

// Exit statuses.
inline constexpr int kRefused = 2;  // bad arguments or input: nothing was booted
inline constexpr int kFailed = 3;  // the simulator itself failed (runner missing, files unwritable)

struct BootOptions {
  std::string Board;
  std::string Nvram;
  std::string State;  // the board's persistent state across boots
  std::string Trace;
  std::string Images;            // folder of DXE driver images; empty: BOARDSIM_IMAGES_FOLDER
  std::string PeiRoad;           // native | emulated; empty: as the build was configured
  std::vector<SetupEdit> Setup;  // edits of "Setup" before PEI
  bool Emulated = false;         // the modules' PE images under the emulator (both phases)
  std::string Firmware;          // folder of the PE images; empty: firmware/ beside bin/
  std::string Debug;             // "pei" or "dxe": that half starts stopped, waiting for GDB
  std::string BreakOn;           // a trace filter: matching accesses call BreakOnAccess
  // PPI and protocol functions to call (InterfaceCalls.h), as written: --call and a scenario's
  // "calls". The record's "calls" says what each did, in this order.
  std::vector<nlohmann::json> Calls;
};

struct BootResult {
  int Status = 0;     // 0, kRefused or kFailed
  std::string Error;  // when Status is not 0
  nlohmann::json Record;
};

// Runs one boot. The NVRAM and state files are read when they exist and written at the end.
BootResult RunBoot(const BootOptions& options);

// A description file as every command reads it: the board's own rules, and what it changes in
// the boot (modules left out, volumes added) checked for both phases. Null with the reason
// otherwise; an empty path is the default board.
std::unique_ptr<host::board::Board> LoadBoard(const std::string& path, std::string* error);

// The folder of the machine descriptions given at build time.
std::string BoardsDirectory();

}  // namespace boardsim
