// boardsim sweep: the fault-injection sweep of one boot, both phases. Every PEI service call of
// the boot is failed in turn (one run per call, in the 32-bit world: fault_sweep), then every
// DXE service call (dxe_fault_sweep, from what the PEI phase without a fault left).
#pragma once

#include <string>
#include <vector>

namespace boardsim {

struct SweepOptions {
  std::string Board;     // machine description; empty: the built-in default board
  std::string Scenario;  // a scenario of boards/scenarios instead of Board
  std::string Images;    // folder of the DXE driver images; empty: images/ beside bin/
  std::string Shard;     // "I/N": the points p with p % N == I - 1 of each phase (RunReports.h)
  std::string Report;    // write the report (JSON) here
  std::string Junit;     // write the results as JUnit XML here
  std::vector<std::string> Merge;  // reports to merge instead of sweeping
  std::string Losses;              // the kept per-point table (Markdown) to compare or write
  bool UpdateLosses = false;       // write the table to Losses instead of comparing
};

// Runs both sweeps (the shard's points of each) and prints what they tried, or merges the
// reports of shards; returns 0 when every rule held, 1 when one was broken, kRefused or kFailed.
int RunSweep(const SweepOptions& options);

}  // namespace boardsim
