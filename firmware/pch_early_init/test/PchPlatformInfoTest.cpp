// BuildPchPlatformInfo on the virtual board through the PEI foundation: the published records
// byte for byte on both PCH generations, root-port probing with each link-training behaviour,
// the policy fields and boot modes that steer each block, "MeBiosExtensionSetup", the
// embedded-controller probe, and failing pool and installation services.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Backend.h"
#include "Board.h"
#include "ChipsetAccess.h"
#include "Guids.h"
#include "PchEarlyInit.h"
#include "PchPlatformInfo.h"
#include "PchPolicy.h"
#include "PeiFoundation.h"
#include "PeiHarness.h"
#include "SetupData.h"
#include "VariableStore.h"

namespace {

using host::board::AccessKind;
using host::board::CardDescription;
using host::board::LinkTraining;
using host::board::MachineDescription;
using host::board::Slot;
using Bytes = std::vector<UINT8>;

// The device ID picks the generation and the USB tuning group that the tests expect. kOtherPch is
// the ID that the tests expect to get no root ports, no USB 2.0 port records and no root-port
// probing.
constexpr uint16_t kLptHGroupA = 0x8C44;
constexpr uint16_t kLptHGroupB = 0x8C41;
constexpr uint16_t kLptLp = 0x9C43;  // group B
constexpr uint16_t kOtherPch = 0x8C43;

// Address whose memory writes the strap test counts; with an invalid descriptor the build is
// expected to make none.
constexpr uint64_t kFdoc = 0xFED1F8B0;

// Attributes for the variables the tests seed; the "Setup" variable in the entry test adds runtime
// access on top of these.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The policy that BuildPchPolicy gives without "Setup" on LptH.
PchPolicy DefaultPolicy() {
  // Zero-initialised, so every field not set below is 0. Tests change only the fields they
  // exercise, and their expected bytes rely on these values: UsbMode 3 with bits 2 and 5 gives the
  // mode byte 0x07 | 0x20 = 0x27.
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
  return p;
}

// Little-endian encoders for the expected byte images, e.g. Le16(0x1800) gives {0x00, 0x18} and
// Le32(7) gives {7, 0, 0, 0}.
Bytes Le16(uint16_t v) {
  return {UINT8(v), UINT8(v >> 8)};
}
Bytes Le32(uint32_t v) {
  return {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)};
}
// Plain memcpy with no bounds check: the caller keeps offset + v.size() within b.
void Put(Bytes& b, size_t offset, const Bytes& v) {
  std::memcpy(b.data() + offset, v.data(), v.size());
}

// A board as the firmware before PEI leaves it, a variable store and the PEI foundation.
class PlatformInfoTest : public ::testing::Test {
 protected:
  // Every test starts on the default machine; a test that needs another PCH or board rebuilds it
  // through UseMachine or UsePch.
  PlatformInfoTest() { UseMachine(host::board::DefaultMachine()); }
  // Detaching in the destructor body matters: the unique_ptr member is destroyed only after this
  // body runs, so the global board pointer is cleared before the board it names goes away.
  ~PlatformInfoTest() override { host::board::AttachBoard(nullptr); }

  void UseMachine(const MachineDescription& m) {
    // Detach before replacing the board, so the global never points at the board that the
    // make_unique assignment destroys.
    host::board::AttachBoard(nullptr);
    board = std::make_unique<host::board::Board>(m);
    host::board::AttachBoard(board.get());
    // Strict mode plus this handler turns each violation the board reports into a non-fatal gtest
    // failure carrying the board's message, so the test continues and reports every violation.
    board->SetStrict(true);
    board->SetViolationHandler(
        [](const host::board::Violation& v) { ADD_FAILURE() << "board: " << v.message; });
  }
  // Keeps the default machine but swaps the PCH device ID and the embedded-controller presence;
  // without the second argument no controller is fitted.
  void UsePch(uint16_t deviceId, bool ec = false) {
    MachineDescription m = host::board::DefaultMachine();
    m.pchDeviceId = deviceId;
    m.embeddedController = ec;
    UseMachine(m);
  }

  // Clears the foundation's call log and the board trace first, so that CallsOf, CfgWrites and
  // CountAccesses see only this build. It uses the fixture's shared foundation, so repeated builds
  // accumulate installed PPIs, which is why Published takes the last one.
  EFI_STATUS Build(const PchPolicy& policy) {
    pei.ClearLog();
    board->GetTrace().Clear();
    start = board->Now();
    return BuildPchPlatformInfo(pei.Services(), &policy);
  }

  // The record installed under the GUID (the last instance), or null.
  const PchPlatformInfo* Published(const EFI_GUID& guid = PchPlatformInfoPpiGuid) const {
    // FindPpis returns every instance installed under the GUID; back() picks the most recent one.
    const auto found = pei.FindPpis(guid);
    return found.empty() ? nullptr : static_cast<const PchPlatformInfo*>(found.back());
  }
  // Copies n raw bytes for comparison with the expected vectors; n must not exceed the object's
  // size.
  static Bytes Of(const void* p, size_t n) {
    const auto* b = static_cast<const UINT8*>(p);
    return {b, b + n};
  }
  // Dereferences Published() unchecked, so it is only meaningful after a build that installed the
  // record.
  const UsbBlock& Usb() const { return *Published()->UsbBlock; }

  // The configuration writes to one function, as (offset, value) in order.
  std::vector<std::pair<unsigned, uint64_t>> CfgWrites(unsigned bus, unsigned dev,
                                                       unsigned fn) const {
    // Keeps the writes whose address, with the low 12 bits masked off, equals the function's
    // offset-0 address. The low 12 bits are returned as the offset: a write of 0x10 at offset 0x50
    // of 0/28/2 becomes (0x50, 0x10).
    std::vector<std::pair<unsigned, uint64_t>> out;
    for (const auto& r : board->GetTrace().Records()) {
      if (r.kind != AccessKind::CfgWrite) continue;
      if ((r.address & ~0xFFFull) != host::board::CfgAddress(bus, dev, fn, 0)) continue;
      out.emplace_back(unsigned(r.address & 0xFFF), r.value);
    }
    return out;
  }
  // Sums r.count, so one trace record that stands for repeated accesses counts each of them. Only
  // exact address matches count.
  size_t CountAccesses(AccessKind kind, uint64_t address) const {
    size_t n = 0;
    for (const auto& r : board->GetTrace().Records())
      if (r.kind == kind && r.address == address) n += r.count;
    return n;
  }
  // True on any read or write of the port, whatever its width or value.
  bool TouchedPort(uint16_t port) const {
    return CountAccesses(AccessKind::IoRead, port) + CountAccesses(AccessKind::IoWrite, port) > 0;
  }

  // Seeds the store that the fixture's foundation reads, so a later Build sees the variable.
  void PutMeBiosExtension(Bytes bytes) {
    nvram.Put(u"MeBiosExtensionSetup", MeBiosExtensionSetupGuid, kVariableAttributes,
              std::move(bytes));
  }

  // Declaration order matters: nvram is declared before pei, so pei{&nvram} receives an already
  // constructed store.
  std::unique_ptr<host::board::Board> board;
  host::nvram::VariableStore nvram;
  host::pei::PeiFoundation pei{&nvram};
  // Set by Build to the board clock at the start of a build.
  uint64_t start = 0;
};

// ---- The published records ----

struct GenerationCase {
  const char* Name;
  // RootPorts, Usb2Ports and Usb3Ports are how many entries the record fills for the generation;
  // Lp selects the LptLp tuning expectations.
  uint16_t DeviceId;
  unsigned RootPorts, Usb2Ports, Usb3Ports;
  bool Lp;
};

// What the board table and the tuning rules give per USB 2.0 port.
struct PortExpect {
  // The length is 16-bit and lands little-endian in two bytes of the port record. TuneA and TuneB
  // are the group A values, which the LptLp expectations replace.
  uint16_t Length;
  UINT8 Location, OverCurrent, TuneA, TuneB;
};
// Indexed by USB 2.0 port; LptLp uses only the first 8 entries. Entry 9, the only one at location
// 0, is also the only one tuned 4/3 in group A.
constexpr PortExpect kGroupAPorts[14] = {
    {320, 1, 0, 3, 2}, {260, 1, 0, 3, 2}, {96, 1, 1, 3, 2},  {84, 2, 8, 3, 2},  {83, 1, 8, 3, 2},
    {100, 1, 2, 3, 2}, {57, 1, 3, 3, 2},  {53, 1, 3, 3, 2},  {258, 1, 4, 3, 2}, {128, 0, 4, 4, 3},
    {52, 1, 5, 3, 2},  {51, 1, 5, 3, 2},  {307, 1, 6, 3, 2}, {305, 1, 6, 3, 2},
};

// A policy with a distinct value in every field that reaches the record.
PchPolicy RichPolicy() {
  // Every value is distinct so that a byte landing at the wrong offset shows up. Ports 1, 4, 7, 10
  // and 13 are disabled by the j % 3 pattern. Byte mode 0 makes the record copy the policy's
  // per-port bytes (0x10 + j and 0x20 + j here).
  PchPolicy p = DefaultPolicy();
  p.InfoSelector = 0x5A;
  p.GenerationValue = 0x07;
  p.SoftStrapFlag = 1;
  const UINT8 speeds[8] = {2, 1, 3, 2, 1, 3, 2, 1};
  std::memcpy(p.RootPortSpeed, speeds, 8);
  p.UsbConfigure = 2;
  p.UsbPerPortControl = 1;
  for (int j = 0; j < 14; ++j) p.Usb2PortEnable[j] = j % 3 == 1 ? 0 : 1;
  p.Usb2PortByteMode = 0;
  for (int j = 0; j < 14; ++j) p.Usb2PortByte[j] = UINT8(0x10 + j);
  p.Usb3PortByteMode = 0;
  for (int j = 0; j < 6; ++j) p.Usb3PortByte[j] = UINT8(0x20 + j);
  return p;
}

// Each generation is built on a fresh foundation, so exactly one record exists. The header and
// every sub-block it points to are compared byte for byte.
TEST_F(PlatformInfoTest, PublishesEveryRecordByteForByte) {
  const GenerationCase cases[] = {
      {"LptH", kLptHGroupA, 8, 14, 6, false},
      {"LptLp", kLptLp, 6, 8, 4, true},
  };
  for (const GenerationCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(c.DeviceId);
    // A fresh foundation on the shared store keeps records from earlier iterations out of
    // FindPpis.
    host::pei::PeiFoundation fresh(&nvram);
    const PchPolicy policy = RichPolicy();
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const auto found = fresh.FindPpis(PchPlatformInfoPpiGuid);
    ASSERT_EQ(found.size(), 1u);
    const auto* info = static_cast<const PchPlatformInfo*>(found[0]);

    // The 48-byte header holds byte 0 = 4, three fixed values, and at 0x18 the policy's
    // InfoSelector 0x5A. The pointer fields are compared as the low 32 bits of the addresses the
    // pool returned.
    Bytes header(48, 0);
    header[0] = 4;
    Put(header, 0x04, Le32(0xFED1C000));
    Put(header, 0x08, Le16(0x1800));
    Put(header, 0x0A, Le16(0x1C00));
    Put(header, 0x0C, Le32(uint32_t(uintptr_t(info->StrapGatedFlag))));
    Put(header, 0x10, Le32(uint32_t(uintptr_t(info->IndirectFlags))));
    Put(header, 0x14, Le32(uint32_t(uintptr_t(info->HpetBlock))));
    Put(header, 0x18, Le32(0x5A));
    Put(header, 0x1C, Le32(uint32_t(uintptr_t(info->GenerationBlock))));
    Put(header, 0x20, Le32(uint32_t(uintptr_t(info->RootPortTable))));
    Put(header, 0x24, Le32(uint32_t(uintptr_t(info->ConstantTriple))));
    Put(header, 0x28, Le32(uint32_t(uintptr_t(info->PlatformDataBlock))));
    Put(header, 0x2C, Le32(uint32_t(uintptr_t(info->UsbBlock))));
    EXPECT_EQ(Of(info, 48), header);

    EXPECT_EQ(Of(info->StrapGatedFlag, 1), Bytes{1});
    const FlagsTriple* flags = info->IndirectFlags->FlagsTriple;
    EXPECT_EQ(Of(flags, 3), (Bytes{1, 7, 3}));
    // The first dword is 1 and the second reads 0xFED00000 in little-endian order.
    EXPECT_EQ(Of(info->HpetBlock, 8), (Bytes{1, 0, 0, 0, 0x00, 0x00, 0xD0, 0xFE}));
    // The generation block is the policy's GenerationValue 7, followed by the 32-bit pointer to
    // the 52-byte fixed block.
    Bytes generation = Le32(7);
    const Bytes fixedPointer = Le32(uint32_t(uintptr_t(info->GenerationBlock->FixedSettingsBlock)));
    generation.insert(generation.end(), fixedPointer.begin(), fixedPointer.end());
    EXPECT_EQ(Of(info->GenerationBlock, 8), generation);
    // The fixed block is all zero except the same six bytes repeated at 0x1C, 0x28 and 0x2E.
    Bytes fixed(52, 0);
    for (size_t at : {0x1C, 0x28, 0x2E}) Put(fixed, at, {4, 1, 3, 1, 9, 1});
    EXPECT_EQ(Of(info->GenerationBlock->FixedSettingsBlock, 52), fixed);

    // One dword per root port, with the policy speed in the low byte. It is filled only below the
    // generation's port count, so on LptLp entries 6 and 7 stay 0 although the policy holds 2 and
    // 1 for them.
    Bytes rootPorts(32, 0);
    const UINT8 speeds[8] = {2, 1, 3, 2, 1, 3, 2, 1};
    for (unsigned i = 0; i < c.RootPorts; ++i) rootPorts[4 * i] = speeds[i];
    EXPECT_EQ(Of(info->RootPortTable, 32), rootPorts);
    EXPECT_EQ(Of(info->ConstantTriple, 3), (Bytes{2, 0, 1}));
    // Flags 0 because UsePch fits no embedded controller by default; the second dword is
    // 0xFEFF0000.
    EXPECT_EQ(Of(info->PlatformDataBlock, 8), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0xFF, 0xFE}));

    // USB block layout: six-byte port records from offset 2 (enabled, location, length low and
    // high, tuning A and B), USB 2.0 port bytes at 0x59, over-current dwords at 0x70, USB 3.0
    // bytes at 0x67 with their dwords at 0xA8, and UsbConfigure at 0xC0. Port 0 on group A gives
    // {1, 1, 0x40, 0x01, 3, 2}, since 320 = 0x140.
    Bytes usb(200, 0);
    usb[0x00] = 0x01;  // per-port control; no ME BIOS extension variable
    for (unsigned j = 0; j < c.Usb2Ports; ++j) {
      const PortExpect& e = kGroupAPorts[j];
      // LptLp tunes every processed port 5/2, except port 3 (location 2): 4/2.
      const UINT8 a = c.Lp ? (j == 3 ? 4 : 5) : e.TuneA;
      const UINT8 b = c.Lp ? 2 : e.TuneB;
      Put(usb, 2 + 6 * j,
          {UINT8(j % 3 == 1 ? 0 : 1), e.Location, UINT8(e.Length), UINT8(e.Length >> 8), a, b});
      usb[0x59 + j] = UINT8(0x10 + j);
      Put(usb, 0x70 + 4 * j, Le32(e.OverCurrent));
    }
    // Both controller enables are on in the policy: LptH keeps both, while LptLp clears B because
    // A is on.
    usb[0x56] = 1;
    usb[0x57] = c.Lp ? 0 : 1;
    usb[0x58] = 0x27;  // mode 11b, bit 2 (mode 3), bit 5
    const UINT8 usb3Pins[6] = {0, 0, 1, 1, 2, 2};
    for (unsigned j = 0; j < c.Usb3Ports; ++j) {
      usb[0x67 + j] = UINT8(0x20 + j);
      Put(usb, 0xA8 + 4 * j, Le32(usb3Pins[j]));
    }
    usb[0xC0] = 2;
    EXPECT_EQ(Of(info->UsbBlock, 200), usb);
  }
}

// Expects the SMBus policy to be installed before the two record GUIDs, each from its own
// descriptor.
TEST_F(PlatformInfoTest, SmbusPolicyFirstThenBothGuidsFromTheirOwnDescriptors) {
  ASSERT_EQ(Build(DefaultPolicy()), EFI_SUCCESS);

  const auto& installed = pei.InstalledPpis();
  ASSERT_GE(installed.size(), 3u);
  // The build's last three installations, in order: SMBus policy, primary GUID, alternate GUID.
  const auto* smbus = installed[installed.size() - 3];
  const auto* primary = installed[installed.size() - 2];
  const auto* alt = installed.back();
  EXPECT_EQ(smbus, &PchSmbusPolicyPpiDescriptor);
  EXPECT_EQ(smbus->Flags, 0x80000010u);
  EXPECT_EQ(*smbus->Guid, PchSmbusPolicyPpiGuid);
  EXPECT_EQ(Of(smbus->Ppi, 12), (Bytes{0x80, 0x05, 0, 0, 0x00, 0x03, 0x1F, 0x00, 4, 0, 0, 0}));
  EXPECT_EQ(Of(PchSmbusPolicyPpi.ReservedAddresses, 4), (Bytes{0xA0, 0xA2, 0xA4, 0xA6}));

  // Two pool descriptors, unchanged after installation: both GUIDs stay locatable.
  EXPECT_NE(primary, alt);
  EXPECT_EQ(primary->Flags, 0x80000010u);
  EXPECT_EQ(alt->Flags, 0x80000010u);
  EXPECT_EQ(*primary->Guid, PchPlatformInfoPpiGuid);
  EXPECT_EQ(*alt->Guid, PchPlatformInfoAltPpiGuid);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(pei.LocatePpi(&PchPlatformInfoPpiGuid, 0, nullptr, &a), EFI_SUCCESS);
  ASSERT_EQ(pei.LocatePpi(&PchPlatformInfoAltPpiGuid, 0, nullptr, &b), EFI_SUCCESS);
  // Both GUIDs locate the very same record pointer, so consumers of either see one record.
  EXPECT_EQ(a, b);

  // Every record its own pool allocation, cleared right away.
  std::vector<std::string> sizes;
  // Thirteen allocations of these sizes in this order; the failing-allocation test walks the same
  // count. Each allocation is cleared, so the SetMem count equals the allocation count.
  for (const auto& c : pei.CallsOf("AllocatePool")) sizes.push_back(c.Arguments);
  const std::vector<std::string> expected = {"Size=12", "Size=48",  "Size=8",  "Size=4", "Size=3",
                                             "Size=3",  "Size=8",   "Size=52", "Size=1", "Size=32",
                                             "Size=8",  "Size=200", "Size=12"};
  EXPECT_EQ(sizes, expected);
  EXPECT_EQ(pei.CallsOf("SetMem").size(), expected.size());
}

// ---- Root ports ----

struct TrainingCase {
  const char* Name;
  bool Card;
  LinkTraining Training;
  UINT32 Entry;
  // The configuration writes to the port after the bus numbers: retrain, speed limit, retrain.
  std::vector<std::pair<unsigned, uint64_t>> Steps;
};

// Plugs a card behind root port 2 (device 28, function 2) with each training behaviour and checks
// the exact probe sequence, the table entry and the time spent waiting.
TEST_F(PlatformInfoTest, RootPortProbeFollowsLinkTraining) {
  // A retrain is two writes to 0x50, 0x10 then 0x20; the speed limit is one write of 1 to 0x70.
  const std::vector<std::pair<unsigned, uint64_t>> retrain = {{0x50, 0x10}, {0x50, 0x20}};
  auto join = [](std::initializer_list<std::vector<std::pair<unsigned, uint64_t>>> parts) {
    std::vector<std::pair<unsigned, uint64_t>> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::pair<unsigned, uint64_t>> limit = {{0x70, 0x01}};
  // When the link trains at once, only bus numbering happens. Each failure to train adds a step,
  // and the entry becomes 1 only when the link comes up after the speed limit. "never" and "no
  // card" run the full sequence and leave 0.
  const TrainingCase cases[] = {
      {"immediate", true, LinkTraining::Immediate, 0, {}},
      {"after-retrain", true, LinkTraining::AfterRetrain, 0, retrain},
      {"gen1-only", true, LinkTraining::Gen1Only, 1, join({retrain, limit})},
      {"gen1-after-retrain", true, LinkTraining::Gen1AfterRetrain, 1,
       join({retrain, limit, retrain})},
      {"never", true, LinkTraining::Never, 0, join({retrain, limit, retrain})},
      {"no card", false, LinkTraining::Immediate, 0, join({retrain, limit, retrain})},
  };
  for (const TrainingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(kLptHGroupA);
    if (c.Card) {
      CardDescription card;
      card.slot = Slot::RootPort2;
      card.training = c.Training;
      board->PlugCard(card);
    }
    host::pei::PeiFoundation fresh(&nvram);
    PchPolicy policy = DefaultPolicy();
    // Only port 2 is asked to probe; DefaultPolicy leaves its speed at 0, which the gates test
    // shows the probe requires.
    policy.RootPortProbe[2] = 1;
    board->GetTrace().Clear();
    const uint64_t t0 = board->Now();
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const uint64_t elapsed = board->Now() - t0;
    const auto* info =
        static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0]);

    for (unsigned i = 0; i < 8; ++i)
      EXPECT_EQ(info->RootPortTable->Entry[i], i == 2 ? c.Entry : 0u) << i;
    // Bus numbers 1 are written to 0x19 and 0x1A before the steps, and 0x18 is written 0xFF000000
    // last, after which 0x19 reads back 0.
    const auto expected = join({{{0x19, 1}, {0x1A, 1}}, c.Steps, {{0x18, 0xFF000000}}});
    EXPECT_EQ(CfgWrites(0, 28, 2), expected);
    // Exactly one configuration write reaches bus 1, device 0, function 0, even when no card is
    // plugged.
    EXPECT_EQ(CfgWrites(1, 0, 0), (std::vector<std::pair<unsigned, uint64_t>>{{0x00, 0x12345678}}));
    // The port no longer forwards to bus 1.
    EXPECT_EQ(board->PeekConfig(0, 28, 2, 0x19, 2), 0u);
    // The waits: 500 us + 400 ms per retrain, 200 ms after the speed limit.
    uint64_t waited = 0;
    // Worked total for "gen1-after-retrain": 2 × (500 + 400000) + 200000 = 1001000 us; elapsed
    // must fall in [that, that + 1000 us).
    for (const auto& [offset, value] : c.Steps) {
      if (offset == 0x50 && value == 0x10) waited += 500;
      if (offset == 0x50 && value == 0x20) waited += 400000;
      if (offset == 0x70) waited += 200000;
    }
    EXPECT_GE(elapsed, host::board::Board::MicrosecondsToTicks(waited));
    EXPECT_LT(elapsed, host::board::Board::MicrosecondsToTicks(waited + 1000));
    // No other port was touched.
    for (unsigned fn = 0; fn < 8; ++fn) {
      if (fn != 2) {
        EXPECT_TRUE(CfgWrites(0, 28, fn).empty()) << fn;
      }
    }
  }
}

// Each gate alone stops the probe of port 2 even with a card that would train at Gen1.
TEST_F(PlatformInfoTest, RootPortProbeGates) {
  struct Case {
    const char* Name;
    UINT8 Enable0, Enable2, Probe2, Speed2;
    bool Probed;
    UINT32 Entry;
  };
  // "speed already set" publishes the policy speed 3 without probing. Disabling port 0 prevents
  // port 2's probe and leaves its entry 0.
  const Case cases[] = {
      {"requested", 1, 1, 1, 0, true, 1},
      {"port 0 disabled gates every port", 0, 1, 1, 0, false, 0},
      {"port itself disabled", 1, 0, 1, 0, false, 0},
      {"probe byte not 1", 1, 1, 2, 0, false, 0},
      {"speed already set", 1, 1, 1, 3, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(kLptHGroupA);
    CardDescription card;
    card.slot = Slot::RootPort2;
    card.training = LinkTraining::Gen1Only;
    board->PlugCard(card);
    host::pei::PeiFoundation fresh(&nvram);
    PchPolicy policy = DefaultPolicy();
    policy.RootPortEnable[0] = c.Enable0;
    policy.RootPortEnable[2] = c.Enable2;
    policy.RootPortProbe[2] = c.Probe2;
    policy.RootPortSpeed[2] = c.Speed2;
    board->GetTrace().Clear();
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const auto* info =
        static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0]);
    EXPECT_EQ(info->RootPortTable->Entry[2], c.Entry);
    EXPECT_EQ(!CfgWrites(0, 28, 2).empty(), c.Probed);
  }
}

// All eight ports are asked to probe on LptLp, which has six: functions 6 and 7 see no writes and
// their entries stay 0 despite speed 2, while ports 0–5 run the full no-card sequence. On
// kOtherPch no port is probed.
TEST_F(PlatformInfoTest, RootPortsBeyondTheGenerationAreNeitherProbedNorFilled) {
  UsePch(kLptLp);
  PchPolicy policy = DefaultPolicy();
  for (UINT8& p : policy.RootPortProbe) p = 1;
  for (UINT8& s : policy.RootPortSpeed) s = 0;
  policy.RootPortSpeed[6] = policy.RootPortSpeed[7] = 2;
  ASSERT_EQ(Build(policy), EFI_SUCCESS);
  EXPECT_EQ(Published()->RootPortTable->Entry[6], 0u);
  EXPECT_EQ(Published()->RootPortTable->Entry[7], 0u);
  for (unsigned fn = 0; fn < 8; ++fn) EXPECT_EQ(CfgWrites(0, 28, fn).empty(), fn >= 6) << fn;

  UsePch(kOtherPch);
  ASSERT_EQ(Build(policy), EFI_SUCCESS);
  for (unsigned fn = 0; fn < 8; ++fn) EXPECT_TRUE(CfgWrites(0, 28, fn).empty()) << fn;
}

// A caller's port number at or above the generation's root-port count is refused: nothing is
// written, not the port function that does not exist nor the device the number would spill
// into (port 8 would address device 29, the EHCI controller), and neither the table nor the
// policy is read past its end.
TEST_F(PlatformInfoTest, ProbeRefusesPortsTheGenerationDoesNotHave) {
  // Calls the probe directly with out-of-range ports; the zeroed table and the board trace reveal
  // any write or fill.
  const struct {
    const char* Name;
    uint16_t DeviceId;
    UINT8 Port;
  } cases[] = {
      {"LptHPort8", kLptHGroupA, 8},
      {"LptHPort255", kLptHGroupA, 255},
      {"LptLpPort6", kLptLp, 6},
      {"OtherPchPort0", kOtherPch, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(c.DeviceId);
    PchPolicy policy = DefaultPolicy();
    for (UINT8& e : policy.RootPortEnable) e = 1;
    RootPortTable table{};
    board->GetTrace().Clear();

    // The returned status is not checked; only the side effects are.
    ProbePcieRootPort(pei.Services(), c.Port, &table, &policy);

    for (const auto& r : board->GetTrace().Records())
      EXPECT_NE(r.kind, AccessKind::CfgWrite) << std::hex << r.address;
    for (UINT32 entry : table.Entry) EXPECT_EQ(entry, 0u);
  }
}

// ---- Boot mode ----

TEST_F(PlatformInfoTest, BootModeDecidesUsbAndGenerationValue) {
  struct Case {
    EFI_BOOT_MODE Mode;
    UINT8 UsbConfigure;
    bool UsbFilled;
    UINT32 GenerationValue;
  };
  // In these cases S4 resume and recovery leave the USB block zero with UsbConfigure 1, but
  // UsbConfigure 2 fills it in recovery and 3 fills it on S4. UsbConfigure 0 never fills it, and
  // recovery alone zeroes GenerationValue.
  const Case cases[] = {
      {BOOT_WITH_FULL_CONFIGURATION, 1, true, 9},
      {BOOT_ON_S3_RESUME, 1, true, 9},
      {BOOT_WITH_DEFAULT_SETTINGS, 1, true, 9},
      {BOOT_ON_S4_RESUME, 1, false, 9},
      {BOOT_IN_RECOVERY_MODE, 1, false, 0},
      {BOOT_IN_RECOVERY_MODE, 2, true, 0},
      {BOOT_ON_S4_RESUME, 3, true, 9},
      {BOOT_WITH_FULL_CONFIGURATION, 0, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.Mode << " UsbConfigure " << int(c.UsbConfigure));
    host::pei::PeiFoundation fresh(&nvram);
    // Set directly in the foundation, so the code under test learns the boot mode only through
    // GetBootMode.
    fresh.SetBootModeDirect(c.Mode);
    PchPolicy policy = DefaultPolicy();
    policy.GenerationValue = 9;
    policy.UsbConfigure = c.UsbConfigure;
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const auto* info =
        static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0]);
    EXPECT_EQ(info->GenerationBlock->GenerationValue, c.GenerationValue);
    const Bytes usb = Of(info->UsbBlock, 200);
    if (c.UsbFilled) {
      EXPECT_EQ(usb[0xC0], c.UsbConfigure);
      EXPECT_EQ(usb[0x58], 0x27);
      // Byte 4 of port 0's record is the low byte of length 320, i.e. 0x40.
      EXPECT_EQ(usb[2 + 6 * 0 + 2], 320 & 0xFF);
    } else {
      EXPECT_EQ(usb, Bytes(200, 0));
    }
    // The boot mode is read, never changed.
    EXPECT_EQ(fresh.BootMode(), c.Mode);
  }
}

// With GetBootMode failing, the results match full configuration: GenerationValue 9 kept and USB
// filled.
TEST_F(PlatformInfoTest, FailedBootModeReadCountsAsFullConfiguration) {
  pei.FailService("GetBootMode", EFI_DEVICE_ERROR);
  PchPolicy policy = DefaultPolicy();
  policy.GenerationValue = 9;
  policy.UsbConfigure = 1;
  ASSERT_EQ(Build(policy), EFI_SUCCESS);
  EXPECT_EQ(Published()->GenerationBlock->GenerationValue, 9u);
  EXPECT_EQ(Usb().UsbConfigure, 1);
  EXPECT_EQ(Usb().UsbModeByte, 0x27);
}

// Through the entry point: the record follows the boot mode that the entry has just decided.
TEST_F(PlatformInfoTest, EntryPublishesForTheBootModeItDecided) {
  // Runs the real entry point on a board and store prepared per case, then reads the record it
  // published.
  struct Case {
    const char* Name;
    unsigned SleepType;  // 0: a plain power-on
    bool CarriedRecovery;
    bool UsbFilled;
    UINT32 GenerationValue;
  };
  const Case cases[] = {
      {"power-on", 0, false, true, 6},
      {"S4 resume", 6, false, false, 6},
      {"recovery carried over", 0, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(kLptHGroupA);
    if (c.SleepType) board->SleptIn(c.SleepType);
    host::nvram::VariableStore store;
    // The "Setup" variable is zero except UsbConfigure 1 and PchGenerationValueH 6, so
    // GenerationValue 6 in the record shows that the entry carried the Setup value into the
    // policy.
    Bytes setup(sizeof(SetupData), 0);
    setup[offsetof(SetupData, UsbConfigure)] = 1;
    setup[offsetof(SetupData, PchGenerationValueH)] = 6;
    store.Put(u"Setup", SetupVariableGuid, kVariableAttributes | EFI_VARIABLE_RUNTIME_ACCESS,
              setup);
    host::pei::PeiFoundation fresh(&store);
    // Recovery is set before the entry runs, so it counts as carried over from an earlier phase.
    if (c.CarriedRecovery) fresh.SetBootModeDirect(BOOT_IN_RECOVERY_MODE);

    const host::pei::PhaseOutcome outcome = host::pei::RunPeim(*board, fresh, PchEarlyInitEntry);
    ASSERT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);

    // Read through the alternate GUID, which the installation test shows shares the primary's
    // record.
    const auto found = fresh.FindPpis(PchPlatformInfoAltPpiGuid);
    ASSERT_EQ(found.size(), 1u);
    const auto* info = static_cast<const PchPlatformInfo*>(found[0]);
    EXPECT_EQ(info->GenerationBlock->GenerationValue, c.GenerationValue);
    EXPECT_EQ(info->UsbBlock->UsbConfigure, c.UsbFilled ? 1 : 0);
    EXPECT_EQ(info->UsbBlock->Usb2Ports[0].PortLength, c.UsbFilled ? 320 : 0);
    EXPECT_EQ(fresh.FindPpis(PchSmbusPolicyPpiGuid).size(), 1u);
  }
}

// ---- USB policy ----

TEST_F(PlatformInfoTest, UsbControllerEnablesAndModeByte) {
  struct Case {
    const char* Name;
    uint16_t DeviceId;
    UINT8 EnableA, EnableB, Mode, Bit2, Bit5, Bit6;
    UINT8 Expect56, Expect57, ExpectMode;
  };
  // Traced mode bytes: mode 4 gives 0x12, plus 0x04 for bit 2 and 0x20 for bit 5 = 0x36. Mode 3
  // gives 0x03 with bit 2 forced, so 0x27 with bit 5. Mode 1 with bits 2 and 5 gives 0x25. Mode 7
  // keeps only 0x03. For the flags and enables only bit 0 counts, so 2 means off; if both enables
  // end off, LptH turns A on.
  const Case cases[] = {
      {"LptLp, A off: both on", kLptLp, 0, 1, 3, 1, 1, 0, 1, 1, 0x27},
      {"LptLp, A on: B off", kLptLp, 1, 1, 3, 1, 1, 0, 1, 0, 0x27},
      {"LptH, both off: A on", kLptHGroupA, 0, 0, 3, 1, 1, 0, 1, 0, 0x27},
      {"LptH, B only", kLptHGroupA, 0, 1, 3, 1, 1, 0, 0, 1, 0x27},
      {"LptH mode 1 clears both", kLptHGroupA, 1, 1, 1, 1, 1, 0, 0, 0, 0x25},
      {"LptLp mode 1 clears A only", kLptLp, 0, 0, 1, 0, 1, 0, 0, 1, 0x21},
      {"mode 4", kLptHGroupA, 1, 1, 4, 1, 1, 0, 1, 1, 0x36},
      {"mode 4 without bit 2", kLptHGroupA, 1, 1, 4, 0, 0, 0, 1, 1, 0x12},
      {"mode 3 sets bit 2 regardless", kLptHGroupA, 1, 1, 3, 0, 1, 0, 1, 1, 0x27},
      {"mode 2", kLptHGroupA, 1, 1, 2, 1, 1, 0, 1, 1, 0x26},
      {"mode 0, bit 6 only", kLptHGroupA, 1, 1, 0, 0, 0, 1, 1, 1, 0x40},
      {"mode 7 keeps two bits", kLptHGroupA, 1, 1, 7, 0, 0, 0, 1, 1, 0x03},
      {"only bit 0 of the flags", kLptHGroupA, 2, 2, 0, 2, 2, 2, 1, 0, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(c.DeviceId);
    host::pei::PeiFoundation fresh(&nvram);
    PchPolicy policy = DefaultPolicy();
    policy.UsbConfigure = 1;
    policy.UsbEnableA = c.EnableA;
    policy.UsbEnableB = c.EnableB;
    policy.UsbMode = c.Mode;
    policy.UsbModeBit2 = c.Bit2;
    policy.UsbModeBit5 = c.Bit5;
    policy.UsbModeBit6 = c.Bit6;
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const auto* info =
        static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0]);
    EXPECT_EQ(info->UsbBlock->UsbEnableA, c.Expect56);
    EXPECT_EQ(info->UsbBlock->UsbEnableB, c.Expect57);
    EXPECT_EQ(info->UsbBlock->UsbModeByte, c.ExpectMode);
  }
}

TEST_F(PlatformInfoTest, UsbPortEnablesAndPortBytes) {
  struct Case {
    const char* Name;
    UINT8 PerPort, Usb2Mode, Usb3Mode;
    bool EnablesFromPolicy;
    int Usb2Byte, Usb3Byte;  // -1: the policy's bytes
  };
  // Without per-port control every port is enabled. Byte mode 1 gives 0, mode 2 gives 1, and mode
  // 0 (USB 2.0) or 3 (USB 3.0) copies the policy bytes. An enable value of 3 is stored as 1, and
  // per-port control 2 still takes the enables from the policy though Flags bit 0 stays clear.
  const Case cases[] = {
      {"no per-port control: all enabled", 0, 1, 1, false, 0, 0},
      {"per-port control", 1, 2, 2, true, 1, 1},
      {"per-port control byte 2 counts as on", 2, 0, 3, true, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    host::pei::PeiFoundation fresh(&nvram);
    PchPolicy policy = DefaultPolicy();
    policy.UsbConfigure = 1;
    policy.UsbPerPortControl = c.PerPort;
    for (int j = 0; j < 14; ++j) policy.Usb2PortEnable[j] = UINT8(j & 1 ? 0 : 3);
    policy.Usb2PortByteMode = c.Usb2Mode;
    policy.Usb3PortByteMode = c.Usb3Mode;
    for (int j = 0; j < 14; ++j) policy.Usb2PortByte[j] = UINT8(0x40 + j);
    for (int j = 0; j < 6; ++j) policy.Usb3PortByte[j] = UINT8(0x60 + j);
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const UsbBlock& usb =
        *static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0])->UsbBlock;
    EXPECT_EQ(usb.Flags & 1, c.PerPort & 1);
    for (int j = 0; j < 14; ++j) {
      EXPECT_EQ(usb.Usb2Ports[j].Enabled, c.EnablesFromPolicy ? (j & 1 ? 0 : 1) : 1) << j;
      EXPECT_EQ(usb.Usb2PortByte[j], c.Usb2Byte < 0 ? 0x40 + j : c.Usb2Byte) << j;
    }
    for (int j = 0; j < 6; ++j)
      EXPECT_EQ(usb.Usb3PortByte[j], c.Usb3Byte < 0 ? 0x60 + j : c.Usb3Byte) << j;
  }
}

TEST_F(PlatformInfoTest, UsbTuningPerDeviceGroup) {
  struct Case {
    const char* Name;
    uint16_t DeviceId;
    std::vector<std::pair<UINT8, UINT8>> Tuning;  // per processed USB 2.0 port
  };
  // Group A is 3/2 except port 9 at 4/3. Group B mixes 6/3 and 5/2 with ports 3 and 9 special. Any
  // other LptH ID leaves every tuning byte 0, and LptLp tunes only its eight ports.
  const std::pair<UINT8, UINT8> a{3, 2}, b6{6, 3}, b5{5, 2}, lp{5, 2};
  const Case cases[] = {
      {"LptH group A", kLptHGroupA, {a, a, a, a, a, a, a, a, a, {4, 3}, a, a, a, a}},
      {"LptH group B",
       kLptHGroupB,
       {b6, b6, b5, {4, 2}, b5, b5, b5, b5, b6, {6, 2}, b5, b5, b6, b6}},
      {"LptH other id", 0x8C52, std::vector<std::pair<UINT8, UINT8>>(14, {0, 0})},
      {"LptLp", kLptLp, {lp, lp, lp, {4, 2}, lp, lp, lp, lp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(c.DeviceId);
    host::pei::PeiFoundation fresh(&nvram);
    PchPolicy policy = DefaultPolicy();
    policy.UsbConfigure = 1;
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const UsbBlock& usb =
        *static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0])->UsbBlock;
    for (size_t j = 0; j < 14; ++j) {
      const auto expected = j < c.Tuning.size() ? c.Tuning[j] : std::pair<UINT8, UINT8>{0, 0};
      EXPECT_EQ(usb.Usb2Ports[j].TuningA, expected.first) << j;
      EXPECT_EQ(usb.Usb2Ports[j].TuningB, expected.second) << j;
    }
  }
}

// With no USB 2.0 or 3.0 port records on this PCH, only the controller enables, the mode byte and
// UsbConfigure appear in the block.
TEST_F(PlatformInfoTest, NoUsbPortsOnOtherPch) {
  UsePch(kOtherPch);
  PchPolicy policy = DefaultPolicy();
  policy.UsbConfigure = 1;
  ASSERT_EQ(Build(policy), EFI_SUCCESS);
  Bytes expected(200, 0);
  expected[0x56] = 1;
  expected[0x57] = 1;
  expected[0x58] = 0x27;
  expected[0xC0] = 1;
  EXPECT_EQ(Of(&Usb(), 200), expected);
}

// ---- "MeBiosExtensionSetup" ----

TEST_F(PlatformInfoTest, MeBiosExtensionSetupSetsUsbFlagBits) {
  struct Case {
    const char* Name;
    bool Put;
    size_t Size;
    UINT8 Byte14;
    bool HideVariablePpi;
    UINT8 Expected;  // UsbBlock byte 0 with per-port control off
  };
  // Byte 14 bit 0 sets Flags to 0x06 when the variable is 15 to 26 bytes long. The 14-byte case
  // puts 1 in byte 13 to show that the neighbouring byte does not count. Larger sizes, an absent
  // variable or a hidden variable PPI leave 0.
  const Case cases[] = {
      {"bit set", true, 26, 0x01, false, 0x06},
      {"only bit 0 counts", true, 26, 0xFE, false, 0x00},
      {"shorter record holding byte 14", true, 15, 0x01, false, 0x06},
      {"too short to hold byte 14", true, 14, 0x01, false, 0x00},
      {"larger than 26 bytes", true, 27, 0x01, false, 0x00},
      {"absent", false, 0, 0, false, 0x00},
      {"no variable PPI", true, 26, 0x01, true, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    host::nvram::VariableStore store;
    if (c.Put) {
      Bytes value(c.Size, 0xFF);
      value[0] = 0;
      if (c.Size > 14) value[14] = c.Byte14;
      if (c.Size == 14) value[13] = 0x01;
      store.Put(u"MeBiosExtensionSetup", MeBiosExtensionSetupGuid, kVariableAttributes, value);
    }
    host::pei::PeiFoundation fresh(&store);
    if (c.HideVariablePpi) fresh.HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
    PchPolicy policy = DefaultPolicy();
    policy.UsbConfigure = 1;
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const UsbBlock& usb =
        *static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0])->UsbBlock;
    EXPECT_EQ(usb.Flags, c.Expected);
  }
}

// Without USB configuration the variable is never read, even though its contents would set the
// flag bits.
TEST_F(PlatformInfoTest, MeBiosExtensionSetupNotReadWithoutUsb) {
  PutMeBiosExtension(Bytes(26, 0xFF));
  PchPolicy policy = DefaultPolicy();
  policy.UsbConfigure = 0;
  ASSERT_EQ(Build(policy), EFI_SUCCESS);
  EXPECT_TRUE(pei.CallsOf("GetVariable").empty());
  EXPECT_EQ(Usb().Flags, 0);
}

// ---- Embedded controller ----

TEST_F(PlatformInfoTest, EmbeddedControllerProbe) {
  struct Case {
    const char* Name;
    uint16_t DeviceId;
    bool Ec;
    uint16_t Enables;  // LPC I/O enables before the probe
    bool Probed;
    UINT8 Expected;
  };
  // LptLp and group B read port 0x66 once and never touch 0x62; group A is not probed. If bit
  // 0x0800 of the enables at 0x82 is clear, it is opened and then restored. If it is already set,
  // a single write puts the same value back.
  const Case cases[] = {
      {"LptLp with EC", kLptLp, true, 0x0000, true, 1},
      {"LptLp without EC", kLptLp, false, 0x0000, true, 0},
      {"LptH group B, decode already on", kLptHGroupB, true, 0x0C00, true, 1},
      {"LptH group A is not probed", kLptHGroupA, true, 0x0000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    UsePch(c.DeviceId, c.Ec);
    // Sets the LPC enables before the build, so the probe starts from this value.
    board->SetConfig(0, 31, 0, 0x82, 2, c.Enables);
    host::pei::PeiFoundation fresh(&nvram);
    const PchPolicy policy = DefaultPolicy();
    board->GetTrace().Clear();
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const auto* info =
        static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0]);
    EXPECT_EQ(info->PlatformDataBlock->Flags, c.Expected);
    EXPECT_EQ(info->PlatformDataBlock->Base, 0xFEFF0000u);
    EXPECT_EQ(CountAccesses(AccessKind::IoRead, 0x66), c.Probed ? 1u : 0u);
    EXPECT_FALSE(TouchedPort(0x62));
    // The enables end as they were; decode is opened only when it was off.
    EXPECT_EQ(board->PeekConfig(0, 31, 0, 0x82, 2), c.Enables);
    // Collects every write to 0x82 in order, to check the open-then-restore pair.
    std::vector<uint64_t> enableWrites;
    for (const auto& [offset, value] : CfgWrites(0, 31, 0))
      if (offset == 0x82) enableWrites.push_back(value);
    if (!c.Probed)
      EXPECT_TRUE(enableWrites.empty());
    else if (c.Enables & 0x0800)
      EXPECT_EQ(enableWrites, std::vector<uint64_t>{c.Enables});
    else
      EXPECT_EQ(enableWrites, (std::vector<uint64_t>{c.Enables | 0x0800u, c.Enables}));
  }
}

// ---- Strap-gated flag ----

TEST_F(PlatformInfoTest, StrapGatedFlagFollowsPolicyAndSoftStrap9) {
  struct Case {
    const char* Name;
    bool DescriptorValid;
    uint32_t Strap9;
    UINT8 Policy;
    UINT8 Expected;
  };
  const Case cases[] = {
      {"strap bit 11 set", true, 0x00000800, 1, 1},
      {"strap bit 11 clear", true, 0xFFFFF7FF, 1, 0},
      {"policy off", true, 0x00000800, 0, 0},
      {"policy bit 0 only", true, 0x00000800, 2, 0},
      {"descriptor not valid: policy only", false, 0x00000000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MachineDescription m = host::board::DefaultMachine();
    m.descriptorValid = c.DescriptorValid;
    // Makes sure the strap list has an index 9 before setting it.
    if (m.pchStraps.size() < 10) m.pchStraps.resize(10, 0);
    m.pchStraps[9] = c.Strap9;
    UseMachine(m);
    // The preset bits 0x8003 are still set in the expected 0xC027, so the build changes only its
    // own fields of the register.
    board->SetRcbaRegister(0x38B0, 4, 0x00008003);  // bits outside section and index
    host::pei::PeiFoundation fresh(&nvram);
    PchPolicy policy = DefaultPolicy();
    policy.StrapGatedFlag = c.Policy;
    board->GetTrace().Clear();
    ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
    const auto* info =
        static_cast<const PchPlatformInfo*>(fresh.FindPpis(PchPlatformInfoPpiGuid)[0]);
    EXPECT_EQ(*info->StrapGatedFlag, c.Expected);
    if (c.DescriptorValid) {
      EXPECT_EQ(board->RcbaRegister(0x38B0, 4), 0x0000C027u);  // section 4, dword 9
    } else {
      // With no valid descriptor the flag comes from the policy alone, and nothing is written at
      // kFdoc.
      EXPECT_EQ(CountAccesses(AccessKind::MemWrite, kFdoc), 0u);
    }
  }
}

// ---- Failing services ----

TEST_F(PlatformInfoTest, FailedAllocationPublishesNothingButTheSmbusPolicy) {
  // Fails each of the 13 allocations in turn. Failure is reported as EFI_OUT_OF_RESOURCES, and no
  // allocation is attempted after the failing one. The SMBus policy is already installed, but
  // neither record GUID is. Even when the 13th allocation fails there is no probe, LPC write or EC
  // read, so all board access follows the allocations.
  for (unsigned nth = 1; nth <= 13; ++nth) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth);
    UsePch(kLptLp, true);
    CardDescription card;
    card.slot = Slot::RootPort1;
    card.training = LinkTraining::Gen1Only;
    board->PlugCard(card);
    host::pei::PeiFoundation fresh(&nvram);
    fresh.FailService("AllocatePool", EFI_OUT_OF_RESOURCES, nth);
    PchPolicy policy = DefaultPolicy();
    policy.RootPortProbe[1] = 1;
    policy.UsbConfigure = 1;
    board->GetTrace().Clear();
    EXPECT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fresh.FindPpis(PchSmbusPolicyPpiGuid).size(), 1u);
    EXPECT_TRUE(fresh.FindPpis(PchPlatformInfoPpiGuid).empty());
    EXPECT_TRUE(fresh.FindPpis(PchPlatformInfoAltPpiGuid).empty());
    EXPECT_EQ(fresh.CallsOf("AllocatePool").size(), nth);
    // Nothing probed or changed on the board.
    EXPECT_TRUE(CfgWrites(0, 28, 1).empty());
    EXPECT_TRUE(CfgWrites(0, 31, 0).empty());
    EXPECT_FALSE(TouchedPort(0x66));
  }
}

// InstallPpi failures do not change the returned status. Call 1 is the SMBus policy and call 2 the
// primary GUID; the later installations still happen.
TEST_F(PlatformInfoTest, FailedInstallationsAreIgnored) {
  // The SMBus policy's installation fails: the record is still built and installed.
  pei.FailService("InstallPpi", EFI_OUT_OF_RESOURCES, 1);
  ASSERT_EQ(Build(DefaultPolicy()), EFI_SUCCESS);
  EXPECT_TRUE(pei.FindPpis(PchSmbusPolicyPpiGuid).empty());
  EXPECT_EQ(pei.FindPpis(PchPlatformInfoPpiGuid).size(), 1u);
  EXPECT_EQ(pei.FindPpis(PchPlatformInfoAltPpiGuid).size(), 1u);

  // The first GUID's installation fails: the second still goes in.
  host::pei::PeiFoundation fresh(&nvram);
  fresh.FailService("InstallPpi", EFI_OUT_OF_RESOURCES, 2);
  const PchPolicy policy = DefaultPolicy();
  ASSERT_EQ(BuildPchPlatformInfo(fresh.Services(), &policy), EFI_SUCCESS);
  EXPECT_TRUE(fresh.FindPpis(PchPlatformInfoPpiGuid).empty());
  EXPECT_EQ(fresh.FindPpis(PchPlatformInfoAltPpiGuid).size(), 1u);
}

}  // namespace
