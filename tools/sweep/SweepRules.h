// The rules of the fault sweeps that are judgements about one point, apart from the programs
// that run the boots, so that they can be tested on their own.
#pragma once

#include <cstdint>
#include <string>

namespace sweep {

// What a failed DXE service call may add to the phase's publications ("variable <arguments of
// the write>", "protocol ..."): a variable read that fails with EFI_NOT_FOUND is a variable
// that is absent, and creating it (with its default) is the answer. Any other failure of the
// read (a device error, a buffer too small) says nothing about whether the variable exists:
// writing it then would overwrite what is stored.
inline bool DxeMayPublishAfter(const std::string& failedService, const std::string& failedArguments,
                               uint64_t injectedStatus, const std::string& item) {
  constexpr uint64_t kNotFound = 0x800000000000000Eull;
  return injectedStatus == kNotFound && failedService.ends_with("GetVariable") &&
         item.starts_with("variable " + failedArguments + ",");
}

}  // namespace sweep
