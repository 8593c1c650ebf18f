// The common fixture of the SaEarlyInit tests: the default virtual board attached to the
// hardware primitives, a variable store and the PEI foundation in front of it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "BoardTestSupport.h"
#include "Guids.h"
#include "PeiFoundation.h"
#include "SetupData.h"
#include "VariableStore.h"

namespace sa_test {

inline constexpr UINT32 kSetupAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class SaBoardFixture : public ::testing::Test {
 protected:
  SaBoardFixture() {
    host::board::AttachBoard(&board);
    host::board::testing::MakeStrict(board);
  }
  ~SaBoardFixture() override { host::board::AttachBoard(nullptr); }

  const EFI_PEI_SERVICES** Services() { return pei.Services(); }

  void PutSetup(std::vector<UINT8> bytes) {
    nvram.Put(u"Setup", SetupVariableGuid, kSetupAttributes, std::move(bytes));
  }

  // The services called directly by the code under test (not from inside another call), in
  // order.
  std::vector<std::string> TopLevelServices() const {
    std::vector<std::string> names;
    for (const auto& c : pei.Log())
      if (c.Depth == 0) names.push_back(c.Service);
    return names;
  }

  host::board::Board board;
  host::nvram::VariableStore nvram;
  host::pei::PeiFoundation pei{&nvram};
};

}  // namespace sa_test
