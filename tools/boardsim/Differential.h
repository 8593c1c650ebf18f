// The differential check of the two roads: the same boot through the host build of the
// firmware and through its images under the emulator must give the same board accesses, the
// same published records (PEI memory as bytes: the HOB list with the pool records, the pages),
// HOBs, variables, status codes, PPIs and service calls. The first difference is reported with
// the step (module or notification point) it appeared in and, for the board, the first access
// at which the roads part.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace boardsim {

struct Divergence {
  std::string Step;    // "PchEarlyInit", "EFI_PEI_END_OF_PEI_PHASE_PPI", "" (whole phase)
  std::string What;    // "trace", "calls", "hobs", "PEI memory", "NVRAM", ...
  std::string Where;   // "access 123", "call 4", "byte 0x1F0 (HOB 7, type 0x7)"
  std::string Host;    // the host build's side
  std::string Images;  // the images' side
};

// Compares the two boot records (boardsim boot --json --trace all): empty when equal.
std::vector<Divergence> CompareBoots(const nlohmann::json& host, const nlohmann::json& images);

// Compares two files byte for byte; a divergence names the first differing byte.
std::vector<Divergence> CompareFiles(const std::string& what, const std::string& hostFile,
                                     const std::string& imagesFile);

std::string FormatDivergence(const Divergence& d);

// Service-call arguments that hold addresses of the caller's buffers, which differ between the
// roads by nature, with the address replaced: "Destination=<address>".
std::string MaskAddresses(const std::string& arguments);

}  // namespace boardsim
