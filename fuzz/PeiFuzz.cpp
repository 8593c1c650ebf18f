// The PEI modules against outside inputs, in the 32-bit world they are built for (run through
// qemu-i386 where the host does not execute i386 programs):
//   pei_setup         the "Setup" variable, any content and size, into BuildPchPolicy, the SA
//                     policy and the memory-initialisation policy
//   pei_variables     every variable read in PEI, any content, size and vendor GUID, through a
//                     whole PEI phase
//   pei_hardware      hardware that answers anything: every register read of a whole PEI phase
//                     answered from the input
//   pci_capability    a capability list made of the input into FindPciCapability
// A read budget turns a loop that never ends into a finding.
#include <cstdint>
#include <functional>
#include <memory>

#include "Backend.h"
#include "Board.h"
#include "ChipsetAccess.h"
#include "FuzzInput.h"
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

// Reads answered from the input while it lasts, then by the board; too many reads in one run is
// a loop that does not end.
class FuzzReads : public board::ReadSource {
 public:
  FuzzReads(FuzzInput* input, uint64_t budget) : input_(input), budget_(budget) {}
  uint64_t Answer(uint64_t boardValue, unsigned width) override {
    if (++reads_ > budget_) __builtin_trap();  // a hang, found
    if (input_->Empty()) return boardValue;
    return input_->Int(width);
  }

 private:
  FuzzInput* input_;
  uint64_t budget_;
  uint64_t reads_ = 0;
};

struct ReadSourceScope {
  explicit ReadSourceScope(board::ReadSource* s) { board::SetReadSource(s); }
  ~ReadSourceScope() { board::SetReadSource(nullptr); }
};

using simulator_pei::RunSteps;

// A whole PEI phase as the simulator runs it: both modules, then the later points.
void RunPhase(board::Board& b, host::nvram::VariableStore& store) {
  pei::PeiFoundation foundation(&store);
  host::components::Watchdog watchdog;
  watchdog.Install(foundation.Services());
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
  pei::PeiFoundation foundation(&store);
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

int PciCapability(FuzzInput& in) {
  // One board for every run: the routine only reads, and every read is answered from the input
  // (a fresh board and foundation per run would fill the 32-bit address space under the
  // emulator long before the fuzzer found anything).
  static board::Board* b = new board::Board();
  const uint8_t id = in.Byte();
  FuzzReads reads(&in, 1000);  // 48 steps of a few reads each at most
  ReadSourceScope scope(&reads);
  board::AttachBoard(b);
  FindPciCapability(0xF80E0000ull, id);  // 0:28.0 through the configuration window
  board::AttachBoard(nullptr);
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
#elif defined(FUZZ_PCI_CAPABILITY)
  return PciCapability(in);
#endif
}
