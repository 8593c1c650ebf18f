// boardsim bench: boots the same board many times and reports what a boot costs on the host.
#pragma once

#include <string>

namespace boardsim {

struct BenchOptions {
  std::string Board;     // machine description; empty: the built-in default board
  std::string Scenario;  // a scenario of boards/scenarios instead of Board
  std::string Images;    // folder of the DXE driver images; empty: images/ beside bin/
  unsigned Boots = 100;
  bool Json = false;
};

// Runs the benchmark and prints its figures; returns the exit status.
int RunBench(const BenchOptions& options);

}  // namespace boardsim
