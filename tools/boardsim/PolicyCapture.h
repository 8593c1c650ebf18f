// PchPolicy as PchEarlyInit used it. The policy lives on the module's stack and never leaves
// it, so the runner reads it from there at the moment the entry point hands it on: the call of
// BuildPchPlatformInfo, the policy's first use (ApplyStateAfterG3 later reads the same bytes),
// is wrapped at link time (-Wl,--wrap on that function's symbol, tools/boardsim/CMakeLists.txt),
// and the wrapper copies the record it receives before it calls the module's function.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace boardsim {

// Where and when the record's bytes were read, as the record says it (pei.recordSources).
inline constexpr const char* kPchPolicySource =
    "PchEarlyInit's stack, when its entry point hands the policy to BuildPchPlatformInfo";

// Before a boot: nothing captured.
void ForgetPchPolicy();
// The bytes of the last policy handed to BuildPchPlatformInfo since ForgetPchPolicy.
const std::optional<std::vector<uint8_t>>& PchPolicyAsUsed();

}  // namespace boardsim
