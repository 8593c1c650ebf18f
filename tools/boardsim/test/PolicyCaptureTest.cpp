// The record's PchPolicy is the module's own: read from PchEarlyInit's stack when its entry
// point hands the policy to BuildPchPlatformInfo, not built again beside the boot. A change made
// to the module's record after BuildPchPolicy filled it, and before that use, shows in the
// record, and the module's own behaviour (the power state after a power loss, written from the
// policy's StateAfterG3 at the end of the entry) shows that the module used those bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "Board.h"
#include "PchEarlyInit.h"
#include "PchPolicy.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PolicyCapture.h"
#include "VariableStore.h"

namespace {

std::vector<uint8_t> g_built;                  // the policy as BuildPchPolicy left it
std::function<void(PchPolicy*)> g_afterBuild;  // then changes the module's copy, when set

}  // namespace

extern "C" void __real__Z14BuildPchPolicyPPK16EFI_PEI_SERVICESP9PchPolicy(
    const EFI_PEI_SERVICES** PeiServices, PchPolicy* Policy);

extern "C" void __wrap__Z14BuildPchPolicyPPK16EFI_PEI_SERVICESP9PchPolicy(
    const EFI_PEI_SERVICES** PeiServices, PchPolicy* Policy) {
  __real__Z14BuildPchPolicyPPK16EFI_PEI_SERVICESP9PchPolicy(PeiServices, Policy);
  const auto* bytes = reinterpret_cast<const uint8_t*>(Policy);
  g_built.assign(bytes, bytes + sizeof(PchPolicy));
  if (g_afterBuild) g_afterBuild(Policy);
}

namespace {

constexpr uint8_t kAfterG3Off = 0x01;  // general PM configuration 3 bit 0: stay off after G3

class PolicyCaptureTest : public ::testing::Test {
 protected:
  ~PolicyCaptureTest() override { g_afterBuild = nullptr; }

  // Runs PchEarlyInit's entry on a fresh default board; returns general PM configuration 3 as
  // the entry left it.
  uint16_t RunEntry() {
    boardsim::ForgetPchPolicy();
    g_built.clear();
    host::board::Board board;
    host::nvram::VariableStore store;
    host::pei::PeiFoundation pei(&store);
    EXPECT_TRUE(host::pei::RunPeim(board, pei, PchEarlyInitEntry).Returned());
    return static_cast<uint16_t>(board.PeekConfig(0, 31, 0, 0xA4, 2));
  }
};

TEST_F(PolicyCaptureTest, RecordIsThePolicyTheModuleBuilt) {
  RunEntry();
  ASSERT_TRUE(boardsim::PchPolicyAsUsed().has_value());
  ASSERT_EQ(g_built.size(), sizeof(PchPolicy));
  EXPECT_EQ(*boardsim::PchPolicyAsUsed(), g_built);
}

TEST_F(PolicyCaptureTest, AChangeInTheModulesMemoryAfterTheBuildShowsInTheRecord) {
  // Both ways: a policy that keeps the board off after a power loss, and one that powers it on.
  for (const uint8_t stateAfterG3 : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(stateAfterG3));
    g_afterBuild = [&](PchPolicy* p) { p->StateAfterG3 = stateAfterG3; };
    const uint16_t genPmCon3 = RunEntry();
    ASSERT_TRUE(boardsim::PchPolicyAsUsed().has_value());
    const std::vector<uint8_t>& used = *boardsim::PchPolicyAsUsed();
    ASSERT_EQ(used.size(), sizeof(PchPolicy));
    // The change, and nothing else, differs from what BuildPchPolicy left.
    std::vector<uint8_t> expected = g_built;
    expected[offsetof(PchPolicy, StateAfterG3)] = stateAfterG3;
    EXPECT_EQ(used, expected);
    // The module acted on the bytes of the record.
    EXPECT_EQ((genPmCon3 & kAfterG3Off) != 0, stateAfterG3 == 0);
  }
}

}  // namespace
