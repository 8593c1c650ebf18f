// The PEI modules against outside inputs, in the 32-bit world they are built for (run through
// qemu-i386 where the host does not execute i386 programs):
//   pei_setup         the "Setup" variable, any content and size, into BuildPchPolicy, the SA
//                     policy and the memory-initialisation policy
//   pei_variables     every variable read in PEI, any content, size and vendor GUID, through a
//                     whole PEI phase
//   pei_hardware      hardware that answers anything: every register read of a whole PEI phase
//                     answered from the input
// A read budget turns a loop that never ends into a finding.
#include <cstdint>
#include <functional>
#include <memory>

#include "Backend.h"
#include "Board.h"
#include "FuzzInput.h"
#include "FuzzReads.h"
#include "Guids.h"
#include "MemoryInit.h"
#include "PchEarlyDecode.h"
#include "PchEarlyInit.h"
#include "PchPlatformInfo.h"
#include "PchPolicy.h"
#include "PchSilicon.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "PeiServicePpis.h"
#include "SaEarlyInit.h"
#include "SaMemoryInitPolicy.h"
#include "SaPolicy.h"
#include "SaServicePpis.h"
#include "SetupData.h"
#include "SimulatorPeiSteps.h"
#include "VariableStore.h"
#include "Watchdog.h"

namespace {

namespace board = host::board;
namespace pei = host::pei;
using fuzz::FuzzInput;

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

using fuzz::FuzzReads;
using fuzz::ReadSourceScope;

using simulator_pei::RunSteps;

// PEI memory, one block for every run. A fresh 256 KiB block per run is a large mapping each
// time, and under the emulator the 32-bit address space it shares with qemu runs out of room
// for them within minutes.
pei::PeiFoundationOptions FoundationOptions() {
  alignas(8) static UINT8 memory[256 * 1024];
  pei::PeiFoundationOptions options;
  options.MemoryBytes = sizeof memory;
  options.Memory = memory;
  return options;
}

// A whole PEI phase as the simulator runs it: both modules, then the later points.
void RunPhase(board::Board& b, host::nvram::VariableStore& store) {
  pei::PeiFoundation foundation(&store, FoundationOptions());
  host::components::Watchdog watchdog;
  simulator_pei::InstallPlatformParts(b, foundation, watchdog);
  RunSteps(b, foundation);
}

// The board a run starts from: cold boot, S3 resume, or S4 resume (sleep types 5, 6).
std::unique_ptr<board::Board> StartingBoard(uint8_t choice) {
  board::MachineDescription m = board::DefaultMachine();
  const unsigned sleep[] = {0, 5, 6, 7};
  m.power.sleepType = sleep[choice & 3];
  m.power.wakeStatus = m.power.sleepType != 0;
  m.cmosGood = (choice & 4) == 0;
  return std::make_unique<board::Board>(m);
}

int PeiSetup(FuzzInput& in) {
  const uint8_t choice = in.Byte();
  std::vector<uint8_t> setup = in.Piece(2 * sizeof(SetupData));
  host::nvram::VariableStore store;
  if (!setup.empty()) store.Put(SetupVariableName, SetupVariableGuid, kNvBsRt, setup);
  std::unique_ptr<board::Board> b = StartingBoard(choice);
  pei::PeiFoundation foundation(&store, FoundationOptions());
  pei::RunInPhase(*b, foundation, [&] {
    PchPolicy pch;
    BuildPchPolicy(foundation.Services(), &pch);
    SaPolicy sa;
    BuildSaPolicy(foundation.Services(), &sa, 1);
    BuildSaMemoryInitPolicy(foundation.Services(), &sa);
    return EFI_SUCCESS;
  });
  return 0;
}

int PeiVariables(FuzzInput& in) {
  static const CHAR16* const kNames[] = {SetupVariableName,
                                         SbWarmResetVarName,
                                         SbAslBufferPtrVarName,
                                         MeBiosExtensionSetupName,
                                         MemCeilVariableName,
                                         MrcS3ResumeVariableName,
                                         PegGen3PresetSearchDataVariableName,
                                         MemoryTypeInformationVariableName,
                                         PreviousMemoryTypeInformationVariableName};
  constexpr size_t kGuids = sizeof(KnownGuidNames) / sizeof(KnownGuidNames[0]);
  const uint8_t choice = in.Byte();
  host::nvram::VariableStore store;
  for (const CHAR16* name : kNames) {
    const uint8_t guid = in.Byte();
    std::vector<uint8_t> data = in.Piece(4096);
    if (data.empty()) continue;
    std::u16string n;
    for (const CHAR16* c = name; *c; ++c) n.push_back(*c);
    store.Put(n, *KnownGuidNames[guid % kGuids].Guid, kNvBsRt, std::move(data));
  }
  std::unique_ptr<board::Board> b = StartingBoard(choice);
  FuzzReads budget(&in, 4000000);  // the input is spent: only counts the reads
  ReadSourceScope scope(&budget);
  RunPhase(*b, store);
  return 0;
}

int PeiHardware(FuzzInput& in) {
  const uint8_t choice = in.Byte();
  std::unique_ptr<board::Board> b = StartingBoard(choice);
  host::nvram::VariableStore store;
  FuzzReads reads(&in, 4000000);
  ReadSourceScope scope(&reads);
  RunPhase(*b, store);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
#if defined(FUZZ_PEI_SETUP)
  return PeiSetup(in);
#elif defined(FUZZ_PEI_VARIABLES)
  return PeiVariables(in);
#elif defined(FUZZ_PEI_HARDWARE)
  return PeiHardware(in);
#endif
}
