// The readable report of a simulated boot, from the record of both phases:
//   {"board": ..., "pei": <boardsim-pei record>, "dxe": <RunDxePhase record> or null,
//    "nvram": {...}}
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace boardsim {

// A boot mode with its name: "0x11 (S3 resume)".
std::string DescribeBootMode(const std::string& hexText);

// With trace: each step's and driver's accesses from the record's trace (--trace).
std::string FormatReport(const nlohmann::json& boot, bool trace = false);

// The one-line summary that ends the report.
std::string SummaryLine(const nlohmann::json& boot);

}  // namespace boardsim
