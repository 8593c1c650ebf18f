#include "PolicyCapture.h"

#include "FirmwareStack.h"
#include "PchPlatformInfo.h"
#include "PchPolicy.h"

namespace boardsim {

namespace {
std::optional<std::vector<uint8_t>> g_used;
}  // namespace

void ForgetPchPolicy() {
  g_used.reset();
}

const std::optional<std::vector<uint8_t>>& PchPolicyAsUsed() {
  return g_used;
}

}  // namespace boardsim

// The wrapped BuildPchPlatformInfo (C++ symbol of
// EFI_STATUS BuildPchPlatformInfo(const EFI_PEI_SERVICES**, const PchPolicy*)).
extern "C" EFI_STATUS __real__Z20BuildPchPlatformInfoPPK16EFI_PEI_SERVICESPK9PchPolicy(
    const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy);

extern "C" EFI_STATUS __wrap__Z20BuildPchPlatformInfoPPK16EFI_PEI_SERVICESPK9PchPolicy(
    const EFI_PEI_SERVICES** PeiServices, const PchPolicy* Policy) {
  // Called from the module, on its stack: the copy is host work, on the host stack.
  if (Policy != nullptr)
    host::stack::OnHostStack([Policy] {
      const auto* bytes = reinterpret_cast<const uint8_t*>(Policy);
      boardsim::g_used.emplace(bytes, bytes + sizeof(PchPolicy));
    });
  return __real__Z20BuildPchPlatformInfoPPK16EFI_PEI_SERVICESPK9PchPolicy(PeiServices, Policy);
}
