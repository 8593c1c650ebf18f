// BuildPchPolicy on the virtual board through the PEI foundation: defaults per PCH generation,
// the "Setup" overlay with its two special rules, variables of the wrong size, and the
// soft-strap read through the flash descriptor observability registers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "ChipsetAccess.h"
#include "Guids.h"
#include "PchPolicy.h"
#include "PeiFoundation.h"
#include "SetupData.h"
#include "VariableStore.h"

namespace {

using host::board::AccessKind;
using host::board::MachineDescription;

// The two Lynx Point ids pick the generation: per kGenerations, kLptLpId defaults GenerationValue
// to 1 and reads Setup byte 135, while kLptHId and any other id default to 0 and read byte 134.
constexpr uint16_t kLptHId = 0x8C44;
constexpr uint16_t kLptLpId = 0x9C43;
constexpr uint16_t kOtherPchId = 0x8C43;  // next to LptH ids, but not one of them

constexpr uint64_t kRcba = 0xFED1C000;
// The SPI registers sit at fixed offsets from RCBA. The soft-strap read reaches them in this
// order: 16-bit status (kHsfs), control (kFdoc), then data (kFdod), which SpiAccesses checks
// access by access.
constexpr uint64_t kHsfs = kRcba + 0x3804;
constexpr uint64_t kFdoc = kRcba + 0x38B0;
constexpr uint64_t kFdod = kRcba + 0x38B4;
// SoftStrapFlag is 1 only when this bit of strap dword 15 is clear and the descriptor is valid.
constexpr uint32_t kStrap15Bit14 = 1u << 14;

constexpr UINT32 kSetupAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Starts from the default machine and grows pchStraps to at least 16 entries so that index 15
// exists. strap15 is the dword that the data register returns after the soft-strap selection.
MachineDescription Machine(uint16_t pchDeviceId, bool descriptorValid = true,
                           uint32_t strap15 = 0) {
  MachineDescription m = host::board::DefaultMachine();
  m.pchDeviceId = pchDeviceId;
  m.descriptorValid = descriptorValid;
  if (m.pchStraps.size() < 16) m.pchStraps.resize(16, 0);
  m.pchStraps[15] = strap15;
  return m;
}

// A board as the firmware before PEI leaves it (RCBA decoded), a variable store and the PEI
// foundation in front of it.
class PolicyRig {
 public:
  explicit PolicyRig(const MachineDescription& machine,
                     const host::pei::PeiFoundationOptions& options = {})
      : board_(machine), pei_(&nvram_, options) {
    // Chipset accesses made by the code under test go to the attached board, so the destructor
    // detaches it before board_ is destroyed.
    host::board::AttachBoard(&board_);
    // Strict mode plus this handler turns each board violation into a test failure without
    // stopping the test.
    board_.SetStrict(true);
    board_.SetViolationHandler(
        [](const host::board::Violation& v) { ADD_FAILURE() << "board: " << v.message; });
  }
  ~PolicyRig() { host::board::AttachBoard(nullptr); }

  // The size of bytes becomes the variable's size, so callers can store short, empty or oversized
  // "Setup" variables.
  void PutSetup(std::vector<UINT8> bytes) {
    nvram_.Put(u"Setup", SetupVariableGuid, kSetupAttributes, std::move(bytes));
  }

  // The policy is poisoned first, so a field that BuildPchPolicy never writes shows.
  PchPolicy Build() {
    PchPolicy policy;
    std::memset(&policy, 0xA5, sizeof policy);
    BuildPchPolicy(pei_.Services(), &policy);
    return policy;
  }

  host::board::Board& Board() { return board_; }
  host::pei::PeiFoundation& Pei() { return pei_; }

 private:
  // Declaration order matters: nvram_ is constructed before pei_, which is handed its address in
  // the constructor.
  host::board::Board board_;
  host::nvram::VariableStore nvram_;
  host::pei::PeiFoundation pei_;
};

// Comparing raw bytes checks every field at once, so any byte BuildPchPolicy left with Build's
// 0xA5 poison fails the comparison.
std::vector<UINT8> Bytes(const PchPolicy& p) {
  const auto* b = reinterpret_cast<const UINT8*>(&p);
  return {b, b + sizeof p};
}

// The policy expected when no usable "Setup" exists: all zero except the fields set here.
// generationValue follows the PCH id and softStrapFlag follows the strap read.
PchPolicy Defaults(UINT8 generationValue, UINT8 softStrapFlag) {
  PchPolicy p = {};
  p.StrapGatedFlag = 1;
  for (UINT8& e : p.RootPortEnable) e = 1;
  p.StateAfterG3 = 2;
  p.UsbMode = 3;
  p.UsbEnableA = 1;
  p.UsbEnableB = 1;
  for (UINT8& e : p.Usb2PortEnable) e = 1;
  p.UsbModeBit2 = 1;
  p.UsbModeBit5 = 1;
  p.Usb2PortByteMode = 1;
  p.Usb3PortByteMode = 1;
  p.GenerationValue = generationValue;
  p.SoftStrapFlag = softStrapFlag;
  return p;
}

// Where each policy field comes from in "Setup": first byte and entry count.
struct FieldSource {
  std::size_t PolicyOffset;
  std::size_t SetupByte;
  std::size_t Count;
};

// Each entry maps Count consecutive policy bytes onto Count consecutive Setup bytes; for example,
// RootPortEnable's 8 entries come from bytes 307 to 314. GenerationValue, SoftStrapFlag and the
// byte-1104 rule are handled apart in Overlaid.
const FieldSource kFieldSources[] = {
    {offsetof(PchPolicy, StrapGatedFlag), 281, 1},
    {offsetof(PchPolicy, RootPortEnable), 307, 8},
    {offsetof(PchPolicy, RootPortSpeed), 419, 8},
    {offsetof(PchPolicy, RootPortProbe), 427, 8},
    {offsetof(PchPolicy, StateAfterG3), 501, 1},
    {offsetof(PchPolicy, InfoSelector), 502, 1},
    {offsetof(PchPolicy, UsbConfigure), 503, 1},
    {offsetof(PchPolicy, UsbMode), 504, 1},
    {offsetof(PchPolicy, UsbEnableA), 506, 1},
    {offsetof(PchPolicy, UsbEnableB), 507, 1},
    {offsetof(PchPolicy, UsbPerPortControl), 508, 1},
    {offsetof(PchPolicy, Usb2PortEnable), 510, 14},
    {offsetof(PchPolicy, UsbModeBit2), 524, 1},
    {offsetof(PchPolicy, UsbModeBit5), 525, 1},
    {offsetof(PchPolicy, UsbModeBit6), 526, 1},
    {offsetof(PchPolicy, Usb2PortByteMode), 527, 1},
    {offsetof(PchPolicy, Usb2PortByte), 528, 14},
    {offsetof(PchPolicy, Usb3PortByteMode), 542, 1},
    {offsetof(PchPolicy, Usb3PortByte), 543, 6},
};

// The policy expected from a "Setup" whose first `size` bytes are setup[0..size): every field
// whose source byte was returned takes it, the others keep their defaults.
PchPolicy Overlaid(PchPolicy base, const std::vector<UINT8>& setup, std::size_t size,
                   std::size_t generationByte) {
  auto* p = reinterpret_cast<UINT8*>(&base);
  for (const FieldSource& f : kFieldSources)
    for (std::size_t k = 0; k < f.Count; ++k)
      if (f.SetupByte + k < size) p[f.PolicyOffset + k] = setup[f.SetupByte + k];
  // This runs after the copy, so a returned, nonzero byte 1104 wins over whatever byte 281 put
  // into StrapGatedFlag.
  if (1104 < size && setup[1104] != 0) base.StrapGatedFlag = 0;
  // Only the generation's own byte counts. A variable that ends before it leaves the default 0 or
  // 1.
  if (generationByte < size) base.GenerationValue = setup[generationByte];
  return base;
}

// Every byte different from its neighbours and from the defaults' values where it matters;
// byte 1104 is left 0 so that StrapGatedFlag is copied, not forced.
std::vector<UINT8> PatternSetup(std::size_t size = SetupDataSize) {
  std::vector<UINT8> s(size);
  // The value wraps modulo 256 (byte 20 is 267 mod 256 = 11), and since 13 is odd, neighbouring
  // bytes always differ.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<UINT8>(i * 13 + 7);
  // The guard lets sizes of 1104 or less be built without indexing past the vector.
  if (size > 1104) s[1104] = 0;
  return s;
}

// ---- Defaults ----

struct GenerationCase {
  const char* Name;
  uint16_t DeviceId;
  UINT8 DefaultGenerationValue;
  // GenerationByte is the Setup byte that supplies GenerationValue for DeviceId.
  std::size_t GenerationByte;
};

const GenerationCase kGenerations[] = {
    {"LptH", kLptHId, 0, 134},
    {"LptLp", kLptLpId, 1, 135},
    {"OtherPch", kOtherPchId, 0, 134},
};

TEST(PchPolicyDefaults, WithoutSetupVariableEachGenerationGetsItsDefaults) {
  for (const GenerationCase& g : kGenerations) {
    SCOPED_TRACE(g.Name);
    PolicyRig rig(Machine(g.DeviceId));
    // Machine leaves strap 15 at 0 with a valid descriptor, so every generation expects
    // SoftStrapFlag 1.
    EXPECT_EQ(Bytes(rig.Build()), Bytes(Defaults(g.DefaultGenerationValue, 1)));
  }
}

TEST(PchPolicyDefaults, UnreadableSetupLeavesEveryDefault) {
  struct Case {
    const char* Name;
    std::size_t VariableSize;  // 0: no variable
    bool HideVariablePpi;
    bool FailGetVariable;
  };
  // Oversized variables are rejected whole, even one byte over, whereas short ones are overlaid as
  // far as they reach.
  const Case cases[] = {
      {"no variable", 0, false, false},
      {"no variable PPI", SetupDataSize, true, false},
      {"GetVariable fails", SetupDataSize, false, true},
      {"one byte too large", SetupDataSize + 1, false, false},
      {"much too large", 4096, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PolicyRig rig(Machine(kLptLpId));
    if (c.VariableSize != 0) rig.PutSetup(PatternSetup(c.VariableSize));
    if (c.HideVariablePpi) rig.Pei().HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
    if (c.FailGetVariable) rig.Pei().FailService("GetVariable", EFI_DEVICE_ERROR);
    // Every case runs on LptLp, so the expected generation default is 1.
    EXPECT_EQ(Bytes(rig.Build()), Bytes(Defaults(1, 1)));
  }
}

// ---- The Setup overlay ----

TEST(PchPolicySetup, FullSetupOverlaysEveryField) {
  for (const GenerationCase& g : kGenerations) {
    SCOPED_TRACE(g.Name);
    PolicyRig rig(Machine(g.DeviceId));
    const std::vector<UINT8> setup = PatternSetup();
    rig.PutSetup(setup);
    const PchPolicy expected =
        Overlaid(Defaults(g.DefaultGenerationValue, 1), setup, SetupDataSize, g.GenerationByte);
    EXPECT_EQ(Bytes(rig.Build()), Bytes(expected));
  }
}

TEST(PchPolicySetup, GenerationValueComesFromTheGenerationsOwnByte) {
  for (const GenerationCase& g : kGenerations) {
    SCOPED_TRACE(g.Name);
    PolicyRig rig(Machine(g.DeviceId));
    std::vector<UINT8> setup(SetupDataSize, 0);
    // The two candidate bytes hold different values, so reading the other generation's byte shows
    // up as a wrong value.
    setup[134] = 0x11;
    setup[135] = 0x22;
    rig.PutSetup(setup);
    EXPECT_EQ(rig.Build().GenerationValue, g.GenerationByte == 134 ? 0x11 : 0x22);
  }
}

TEST(PchPolicySetup, StrapGateOverrideForcesStrapGatedFlagToZero) {
  struct Case {
    UINT8 Byte281, Byte1104, Expected;
  };
  // {1, 0x80, 0} shows that any nonzero byte 1104 forces 0, not only bit 0. {0xFE, 0, 0xFE} shows
  // that byte 281 is copied as is, not reduced to 0 or 1.
  const Case cases[] = {
      {1, 0, 1}, {1, 1, 0}, {1, 0x80, 0}, {0, 0, 0}, {0, 1, 0}, {0xFE, 0, 0xFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "byte 281 = " << int(c.Byte281) << ", byte 1104 = " << int(c.Byte1104));
    PolicyRig rig(Machine(kLptHId));
    std::vector<UINT8> setup(SetupDataSize, 0);
    setup[281] = c.Byte281;
    setup[1104] = c.Byte1104;
    rig.PutSetup(setup);
    EXPECT_EQ(rig.Build().StrapGatedFlag, c.Expected);
  }
}

TEST(PchPolicySetup, ShortSetupKeepsTheDefaultsOfFieldsBeyondItsEnd) {
  struct Case {
    const char* Name;
    uint16_t DeviceId;
    std::size_t Size;
  };
  const Case cases[] = {
      // A variable that exists with no data at all: every field keeps its default.
      {"empty", kLptHId, 0},
      {"empty on LptLp", kLptLpId, 0},
      {"one byte", kLptHId, 1},
      {"ends after byte 134 on LptH", kLptHId, 135},
      {"ends after byte 134 on LptLp", kLptLpId, 135},
      {"ends after StrapGatedFlag", kLptHId, 282},
      {"ends inside Usb2PortEnable", kLptHId, 520},
      {"ends inside Usb3PortByte", kLptLpId, 546},
      {"ends before StrapGateOverride", kLptHId, 1104},
      {"one byte short", kLptHId, SetupDataSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PolicyRig rig(Machine(c.DeviceId));
    // Byte 1104 set in the part that is not returned: it must not force StrapGatedFlag.
    std::vector<UINT8> full = PatternSetup();
    full[1104] = 1;
    // The stored variable is only the first c.Size bytes of full, so the set byte 1104 is returned
    // only in the full-size case.
    rig.PutSetup(std::vector<UINT8>(full.begin(), full.begin() + c.Size));
    const bool lp = c.DeviceId == kLptLpId;
    // Overlaid is given all of full but only c.Size as the size, which mirrors what the variable
    // holds.
    const PchPolicy expected = Overlaid(Defaults(lp ? 1 : 0, 1), full, c.Size, lp ? 135 : 134);
    EXPECT_EQ(Bytes(rig.Build()), Bytes(expected));
  }
}

// A variable service that reports fewer bytes than it wrote: nothing past the reported size
// reaches the policy.
struct OverwritingVariablePpi {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;
  UINTN ReportedSize;

  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16*,
                                       const EFI_GUID*, UINT32*, UINTN* DataSize, void* Data) {
    // Ppi is the first member, so the PPI pointer handed to GetVariable is also the address of the
    // whole struct.
    const auto* self = reinterpret_cast<const OverwritingVariablePpi*>(This);
    // The whole buffer the caller offered is filled with 0x07, but only ReportedSize bytes are
    // claimed.
    std::memset(Data, 0x07, *DataSize);
    *DataSize = self->ReportedSize;
    return EFI_SUCCESS;
  }
};

TEST(PchPolicySetup, BytesBeyondTheReturnedSizeAreNeverUsed) {
  host::pei::PeiFoundationOptions options;
  // Without the foundation's own variable PPI, the only one LocatePpi can find is the one
  // installed below.
  options.InstallVariablePpi = false;
  PolicyRig rig(Machine(kLptHId), options);
  OverwritingVariablePpi variable = {{OverwritingVariablePpi::GetVariable, nullptr}, 300};
  const EFI_PEI_PPI_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, &variable};
  ASSERT_EQ(rig.Pei().InstallPpi(&descriptor), EFI_SUCCESS);

  // Byte 281 lies inside the reported size, bytes 501 and 1104 beyond it.
  const PchPolicy expected =
      Overlaid(Defaults(0, 1), std::vector<UINT8>(SetupDataSize, 0x07), 300, 134);
  // Byte 281 is below 300 and so takes 7, while StateAfterG3 (byte 501) keeps its default of 2;
  // these checks pin down what expected means.
  EXPECT_EQ(expected.StrapGatedFlag, 7);
  EXPECT_EQ(expected.StateAfterG3, 2);
  EXPECT_EQ(Bytes(rig.Build()), Bytes(expected));
}

TEST(PchPolicyHooks, ListHoldsTheSetupOverlayThenTheEnd) {
  EXPECT_EQ(PchPolicyHookList[0], &ApplySetupToPchPolicy);
  EXPECT_EQ(PchPolicyHookList[1], nullptr);
}

TEST(PchPolicyHooks, ApplyWithoutSetupLeavesThePolicyAlone) {
  PolicyRig rig(Machine(kLptHId));
  PchPolicy policy;
  std::memset(&policy, 0x5A, sizeof policy);
  const std::vector<UINT8> before = Bytes(policy);
  ApplySetupToPchPolicy(rig.Pei().Services(), &policy, nullptr, 1);
  EXPECT_EQ(Bytes(policy), before);
  // No "Setup" variable exists, and the hook must not touch the board either.
  EXPECT_TRUE(rig.Board().GetTrace().Records().empty());
}

// ---- Soft strap ----

struct MemAccess {
  AccessKind Kind;
  unsigned Width;
  uint64_t Address;
  uint64_t Value;
  bool operator==(const MemAccess&) const = default;
};

// Lets gtest print mismatched accesses in hex, and switches the stream back to decimal afterwards.
std::ostream& operator<<(std::ostream& os, const MemAccess& a) {
  return os << host::board::ToString(a.Kind) << " w" << a.Width << " 0x" << std::hex << a.Address
            << " = 0x" << a.Value << std::dec;
}

// The accesses to the SPI controller's registers, in order.
std::vector<MemAccess> SpiAccesses(const host::board::Board& board) {
  std::vector<MemAccess> out;
  // The range covers the SPI registers from RCBA+0x3800 to RCBA+0x38FF. A record with count n
  // becomes n equal entries, so repeated reads are each visible.
  for (const auto& r :
       board.GetTrace().Select(host::board::TraceFilter::Memory(kRcba + 0x3800, kRcba + 0x38FF)))
    for (uint32_t i = 0; i < r.count; ++i) out.push_back({r.kind, r.width, r.address, r.value});
  return out;
}

TEST(PchPolicySoftStrap, FlagIsTheInverseOfStrap15Bit14) {
  struct Case {
    const char* Name;
    uint32_t Strap15;
    uint32_t ControlBefore;  // bits outside 14..2 must survive the selection
    UINT8 Expected;
  };
  const Case cases[] = {
      {"bit 14 clear", 0x00000000, 0x00000000, 1},
      {"bit 14 set", kStrap15Bit14, 0x00000000, 0},
      {"every bit but 14 set", ~kStrap15Bit14, 0x00001234, 1},
      {"every other control bit set", kStrap15Bit14, 0xFFFF8003 | (2u << 12) | (7u << 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PolicyRig rig(Machine(kLptHId, true, c.Strap15));
    // The control register is preset and the trace cleared afterwards, so only Build's accesses
    // are compared.
    rig.Board().SetRcbaRegister(0x38B0, 4, c.ControlBefore);
    rig.Board().GetTrace().Clear();

    EXPECT_EQ(rig.Build().SoftStrapFlag, c.Expected);

    // 4 << 12 is 0x4000 and 15 << 2 is 0x3C. In the last case, 0xFFFF8003 | 0x2000 | 0x1C becomes
    // 0xFFFFC03F, replacing the old field values 2 and 7.
    const uint32_t selected = (c.ControlBefore & 0xFFFF8003) | (4u << 12) | (15u << 2);
    const std::vector<MemAccess> expected = {
        {AccessKind::MemRead, 2, kHsfs, rig.Board().RcbaRegister(0x3804, 2)},
        {AccessKind::MemRead, 4, kFdoc, c.ControlBefore},
        {AccessKind::MemWrite, 4, kFdoc, selected},
        {AccessKind::MemRead, 4, kFdod, c.Strap15},
    };
    EXPECT_EQ(SpiAccesses(rig.Board()), expected);
    // Section 4, dword 15 selected; the register's other bits as they were.
    EXPECT_EQ(rig.Board().RcbaRegister(0x38B0, 4) & 0x7FFC, 0x403Cu);
    EXPECT_EQ(rig.Board().RcbaRegister(0x38B0, 4) & ~0x7FFCu, c.ControlBefore & ~0x7FFCu);
  }
}

TEST(PchPolicySoftStrap, InvalidDescriptorGivesZeroAndLeavesTheObservabilityRegisters) {
  // Strap bit 14 clear would give 1 if the descriptor were read.
  PolicyRig rig(Machine(kLptHId, false, 0));
  // A distinctive control value makes any write to it show in the final check.
  rig.Board().SetRcbaRegister(0x38B0, 4, 0x00001234);
  rig.Board().GetTrace().Clear();

  EXPECT_EQ(rig.Build().SoftStrapFlag, 0);

  const std::vector<MemAccess> expected = {
      {AccessKind::MemRead, 2, kHsfs, rig.Board().RcbaRegister(0x3804, 2)}};
  EXPECT_EQ(SpiAccesses(rig.Board()), expected);
  EXPECT_EQ(rig.Board().RcbaRegister(0x38B0, 4), 0x00001234u);
}

TEST(PchPolicySoftStrap, UndecodedSpiRegistersAreNotWritten) {
  // RCBA not enabled: the status read returns all ones, which no SPI controller returns.
  PolicyRig rig(Machine(kLptHId, true, 0));
  // Zeroing this LPC configuration dword leaves RCBA undecoded, so the SPI register reads return
  // all ones.
  rig.Board().SetConfig(0, 31, 0, 0xF0, 4, 0);
  // Strict mode is turned off so that the undecoded access does not reach the handler PolicyRig
  // installed, which would fail the test.
  rig.Board().SetStrict(false);
  rig.Board().GetTrace().Clear();

  EXPECT_EQ(rig.Build().SoftStrapFlag, 0);

  // The all-ones status read stops the sequence: neither the control nor the data register is
  // accessed, and the flag is 0.
  const std::vector<MemAccess> expected = {{AccessKind::MemRead, 2, kHsfs, 0xFFFF}};
  EXPECT_EQ(SpiAccesses(rig.Board()), expected);
}

}  // namespace
