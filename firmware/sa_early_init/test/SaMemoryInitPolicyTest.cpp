// The memory-initialisation policy as the memory code receives it: the published records byte
// for byte, the decisions taken on the way (profile and watchdog, ceiling and MMIO size, device
// ids, graphics-port mode, dual graphics), the saved variables attached by pointer, and what
// happens when pool runs out.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BoardTestSupport.h"
#include "Guids.h"
#include "PeiHarness.h"
#include "SaDefaultImage.h"
#include "SaMemoryInitPolicy.h"
#include "SaPolicy.h"
#include "VariableStore.h"
#include "WatchdogTimerPpi.h"

namespace sa_test {
namespace {

using host::board::AccessKind;
using host::board::Board;
using host::board::TraceFilter;

// Attributes for every variable a Rig stores: non-volatile and boot-service access, without the
// runtime access that the Setup variable of SaBoardFixture carries.
constexpr UINT32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// ---- A watchdog that answers what the case says and remembers what it was asked ----

struct WatchdogLog {
  // The answer each check returns, set by InstallWatchdog before the PPI is installed so that the
  // first check of a build already sees it.
  UINT8 Status = WatchdogStatusNothingPending;
  // Counts check calls; the profile cases expect exactly 1 per build when a watchdog is installed
  // and 0 when none is.
  unsigned Checks = 0;
  // Each value passed to the start function, in call order; the cases that pass on a custom or
  // other profile expect {10}, the rest an empty list.
  std::vector<UINT32> Starts;
};
// The PPI entries are plain functions with no context argument, so they reach the case's log
// through this pointer; each Rig sets it in its constructor and clears it in its destructor, so it
// belongs to whichever Rig was built last.
WatchdogLog* gWatchdog = nullptr;

// Logs the requested start value and reports success, so the build always goes on as though the
// watchdog were armed.
EFI_STATUS EFIAPI StandInStart(UINT32 value) {
  gWatchdog->Starts.push_back(value);
  return EFI_SUCCESS;
}
// Counts the query and answers with the status the current case chose.
UINT8 EFIAPI StandInCheck() {
  ++gWatchdog->Checks;
  return gWatchdog->Status;
}
// Fills the interface's last two slots; both do nothing and report success.
EFI_STATUS EFIAPI StandInNothing() {
  return EFI_SUCCESS;
}
// One static interface serves every case; cases differ only through the WatchdogLog that gWatchdog
// points at.
const WatchdogTimerPpi kStandInWatchdog = {StandInStart, StandInCheck, StandInNothing,
                                           StandInNothing};
// The TERMINATE_LIST flag makes InstallPpi treat this as a one-entry list; the const_cast is
// needed because the descriptor's Ppi field is a non-const pointer.
const EFI_PEI_PPI_DESCRIPTOR kStandInWatchdogDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &WatchdogTimerPpiGuid,
    const_cast<WatchdogTimerPpi*>(&kStandInWatchdog)};

// ---- One board, variable store and PEI foundation per case ----

class Rig {
 public:
  // machine: a board description, or empty for the default board (LptH 0x8C44, host bridge
  // 0x0C00, three graphics-port functions, no cards).
  explicit Rig(const std::string& machine = "") {
    // Filled by FromJson with the reason a description could not be parsed; it is printed with the
    // failure.
    std::string error;
    // An empty string gives the default board; any other string is parsed as a JSON board
    // description, as in LowPowerBoardHasNoPortToDisable.
    board_ = machine.empty() ? std::make_unique<Board>() : Board::FromJson(machine, &error);
    EXPECT_TRUE(board_) << error;
    // From here on, the hardware primitives used by the code under test reach this board; the
    // destructor detaches it again.
    host::board::AttachBoard(board_.get());
    host::board::testing::MakeStrict(*board_);
    // Created in the body, after nvram_ is constructed (it is declared earlier), so the
    // foundation's variable service reads this rig's store.
    pei_ = std::make_unique<host::pei::PeiFoundation>(&nvram_);
    gWatchdog = &watchdog_;
  }
  // Detaching keeps the board pointer from outliving board_, which is destroyed right after this
  // body.
  ~Rig() {
    host::board::AttachBoard(nullptr);
    gWatchdog = nullptr;
  }

  Board& board() { return *board_; }
  host::pei::PeiFoundation& pei() { return *pei_; }
  host::nvram::VariableStore& nvram() { return nvram_; }
  WatchdogLog& watchdog() { return watchdog_; }
  // EFI_NOT_STARTED until Build has run once.
  EFI_STATUS LastStatus() const { return lastStatus_; }

  // Status is stored first because the build may check the watchdog as soon as it finds it;
  // ASSERT_EQ here returns only from this method, not from the test.
  void InstallWatchdog(UINT8 status) {
    watchdog_.Status = status;
    ASSERT_EQ(pei_->InstallPpi(&kStandInWatchdogDescriptor), EFI_SUCCESS);
  }
  // Stored with kVariableAttributes, replacing whatever the store's Put does with an earlier value
  // under the same name and GUID.
  void PutVariable(const char16_t* name, const EFI_GUID& guid, std::vector<UINT8> data) {
    nvram_.Put(name, guid, kVariableAttributes, std::move(data));
  }
  // Makes the PCH read as the low-power form (the LPC bridge's device id).
  void UseLptLpId() { board_->SetConfig(0, 31, 0, 0x02, 2, 0x9C43); }

  // Runs the build on policy; returns the interface published under the PPI's GUID, or
  // nullptr when none was. LastStatus() is what the build returned.
  const SaMemoryInitPolicy* Build(SaPolicy& policy) {
    // Both logs are cleared, so later queries see only this build's calls: the watchdog's
    // InstallPpi, for example, no longer shows in CallsOf("InstallPpi").
    pei_->ClearLog();
    board_->GetTrace().Clear();
    // RunInPhase runs the build inside the PEI phase on this board and foundation; the outcome
    // says whether it returned and with which status.
    const host::pei::PhaseOutcome outcome = host::pei::RunInPhase(
        *board_, *pei_, [&] { return BuildSaMemoryInitPolicy(pei_->Services(), &policy); });
    // A build that stops without returning is reported with the outcome's text instead of silently
    // yielding a status.
    EXPECT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);
    lastStatus_ = outcome.Status;
    // Looks up every PPI installed under the policy GUID; a single build is expected to publish at
    // most one, and the last is returned.
    const auto ppis = pei_->FindPpis(SaMemoryInitPolicyPpiGuid);
    EXPECT_LE(ppis.size(), 1u);
    return ppis.empty() ? nullptr : static_cast<const SaMemoryInitPolicy*>(ppis.back());
  }

  // The variables read, as "Name Guid DataSize" in order.
  std::vector<std::string> VariableReads() const {
    std::vector<std::string> reads;
    // Arguments are logged as text such as "Name=MemCeil. Guid=MemCeilGuid DataSize=4", in call
    // order.
    for (const auto& c : pei_->CallsOf("GetVariable")) reads.push_back(c.Arguments);
    return reads;
  }

  // Configuration writes to one function, as (offset, width, value).
  std::vector<std::array<uint64_t, 3>> ConfigWrites(unsigned device, unsigned function) const {
    // Limits the trace to bus 0, the given device and function, and to configuration writes only.
    TraceFilter filter = TraceFilter::Function(0, device, function);
    filter.kinds = {AccessKind::CfgWrite};
    std::vector<std::array<uint64_t, 3>> out;
    for (const auto& r : board_->GetTrace().Select(filter))
      out.push_back({host::board::CfgOffset(uint32_t(r.address)), r.width, r.value});
    return out;
  }

 private:
  // Held by pointer because Board::FromJson hands back a unique_ptr.
  std::unique_ptr<Board> board_;
  host::nvram::VariableStore nvram_;
  std::unique_ptr<host::pei::PeiFoundation> pei_;
  WatchdogLog watchdog_;
  EFI_STATUS lastStatus_ = EFI_NOT_STARTED;
};

SaPolicy DefaultPolicy() {
  SaPolicy policy;
  // Every field starts from the default image; cases then change only the fields they test.
  std::memcpy(&policy, kSaDefaultImage.data(), SaPolicySize);
  return policy;
}

template <typename T>
std::vector<UINT8> Bytes(const T* record) {
  // Copies sizeof(T) bytes, so comparing with a fixed table also checks the record's declared
  // size: kPatternMemory has 200 entries, which SaMemoryConfig must match.
  const auto* bytes = reinterpret_cast<const UINT8*>(record);
  return std::vector<UINT8>(bytes, bytes + sizeof(T));
}

// Fields of the records by byte offset, as the memory code reads them.
UINT32 Read(const void* record, size_t offset, size_t width) {
  // Starts at zero so that widths below 4 are zero-extended, as Read(memory, 87, 1) expects.
  UINT32 value = 0;
  // memcpy because the records are packed and fields sit at odd offsets such as 1, 5 and 9; the
  // little-endian host makes the low byte come first.
  std::memcpy(&value, static_cast<const UINT8*>(record) + offset, width);
  return value;
}
const void* PointerAt(const void* record, size_t offset) {
  // Pointer fields in these records take 4 bytes, so 4 bytes are read and widened to a host
  // pointer.
  return reinterpret_cast<const void*>(uintptr_t(Read(record, offset, 4)));
}

// ---- The records of the default board ----

// SaPlatformData for the default policy on the default board: SPD addresses, MCHBAR, DMIBAR,
// EPBAR, configuration window, SMBus I/O, 0xFED84000, 0x01000000, host-bridge type 1, policy
// byte 225, 0xFED80000, platform word 0x00FF, no dual graphics, 0x00400000.
const std::vector<UINT8> kDefaultPlatform = {
    0xA0, 0xA2, 0xA4, 0xA6, 0x00, 0x00, 0xD1, 0xFE, 0x00, 0x80, 0xD1, 0xFE, 0x00, 0x90, 0xD1, 0xFE,
    0x00, 0x00, 0x00, 0xF8, 0x80, 0x05, 0x00, 0x00, 0x00, 0x40, 0xD8, 0xFE, 0x00, 0x00, 0x00, 0x01,
    0x01, 0x01, 0x00, 0x00, 0xD8, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
};
// SaGraphicsConfig: MMIO 1024 MB, policy byte 81 widened, 193, 219 (graphics choice 2), 214
// (display mode 3), 82, 0xFE800000, 1.
const std::vector<UINT8> kDefaultGraphics = {
    0x00, 0x04, 0x02, 0x00, 0x02, 0x02, 0x03, 0x02, 0x00, 0x00, 0x80, 0xFE, 0x01,
};
// SaMemoryConfig: option 1 (policy byte 224 for the LPC id 0x8C44), automatic data rate,
// ceiling code 0, default profile, no timings, then the copies; 7 at 98, the 100 MHz base clock
// at 100, 1 at 197 and 199.
const std::vector<UINT8> kDefaultMemory = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01,
    0x04, 0x0C, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0x84,
    0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x06, 0x80, 0x01,
    0x01, 0x01, 0x07, 0x00, 0x00, 0xE1, 0xF5, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xCE, 0x30,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x0A,
    0x00, 0xDE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x0A, 0x06, 0x06, 0xAC, 0xAC, 0xD4, 0xD4,
    0xDD, 0xDD, 0x0A, 0x0A, 0x06, 0x06, 0xAC, 0xAC, 0xD4, 0xD4, 0xDD, 0xDD, 0x01, 0x00, 0x02, 0x01,
    0x30, 0x00, 0x00, 0x06, 0x06, 0x06, 0x06, 0x06, 0x03, 0x03, 0x03, 0x03, 0x06, 0x03, 0x03, 0x03,
    0x03, 0x06, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01,
};
// SaPegConfig with its pointers (68: preset search data, 76: signal record) left 0 here; they
// are checked by what they point to.
const std::vector<UINT8> kDefaultPeg = {
    0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07,
    0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x00, 0xE8, 0x03, 0x02, 0x0F,
    0x00, 0x02, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0xFF, 0xFF, 0xFF, 0x00,
};

// Zeroes the 4-byte pointer at offset, for example bytes 76 to 79, because an allocated address
// differs from run to run and would break a byte-for-byte comparison.
std::vector<UINT8> WithoutPointer(std::vector<UINT8> bytes, size_t offset) {
  for (size_t k = 0; k < 4; ++k) bytes[offset + k] = 0;
  return bytes;
}

TEST(SaMemoryInitPolicyTest, DefaultBoardPublishesTheDocumentedRecords) {
  Rig rig;
  rig.InstallWatchdog(WatchdogStatusNothingPending);
  SaPolicy policy = DefaultPolicy();
  const SaMemoryInitPolicy* published = rig.Build(policy);
  ASSERT_NE(published, nullptr);

  // The descriptor: PPI, last of its list, the GUID, the interface.
  const EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  // Scans every installed descriptor and keeps the last whose GUID is the policy's.
  for (const EFI_PEI_PPI_DESCRIPTOR* d : rig.pei().InstalledPpis())
    if (*d->Guid == SaMemoryInitPolicyPpiGuid) descriptor = d;
  ASSERT_NE(descriptor, nullptr);
  // 0x80000010 is EFI_PEI_PPI_DESCRIPTOR_PPI (0x10) combined with
  // EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST (0x80000000).
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(descriptor->Ppi, published);

  // The interface: revision 15, six record pointers, no S3 data, 0x80.
  const void* platform = PointerAt(published, 1);
  // Layout of the interface: a revision byte at 0, 4-byte pointers at 1, 5, 9, 13 and 17, a 4-byte
  // field at 21, a byte at 25 and the last pointer at 26, so 26 + 4 = 30 bytes, the size of the
  // first allocation.
  const void* graphics = PointerAt(published, 5);
  const void* memory = PointerAt(published, 9);
  const void* peg = PointerAt(published, 13);
  const void* aux = PointerAt(published, 17);
  const void* gpu = PointerAt(published, 26);
  EXPECT_EQ(Read(published, 0, 1), 15u);
  EXPECT_EQ(Read(published, 21, 4), 0u);
  EXPECT_EQ(Read(published, 25, 1), 0x80u);
  // A set of six entries shows the six pointers are distinct; the count of nullptr shows none is
  // missing.
  const std::set<const void*> records = {platform, graphics, memory, peg, aux, gpu};
  EXPECT_EQ(records.size(), 6u);
  EXPECT_EQ(records.count(nullptr), 0u);

  // Each record is compared over exactly the size it is allocated with below: 48, 13, 200, 96 and
  // 16 bytes.
  EXPECT_EQ(std::vector<UINT8>(static_cast<const UINT8*>(platform),
                               static_cast<const UINT8*>(platform) + 48),
            kDefaultPlatform);
  EXPECT_EQ(std::vector<UINT8>(static_cast<const UINT8*>(graphics),
                               static_cast<const UINT8*>(graphics) + 13),
            kDefaultGraphics);
  EXPECT_EQ(std::vector<UINT8>(static_cast<const UINT8*>(memory),
                               static_cast<const UINT8*>(memory) + 200),
            kDefaultMemory);
  // Only the signal-record pointer at 76 is masked; the preset pointer at 68 is compared as 0
  // because no preset variable is stored on this rig.
  EXPECT_EQ(WithoutPointer(std::vector<UINT8>(static_cast<const UINT8*>(peg),
                                              static_cast<const UINT8*>(peg) + 96),
                           76),
            kDefaultPeg);
  EXPECT_EQ(std::vector<UINT8>(static_cast<const UINT8*>(aux), static_cast<const UINT8*>(aux) + 16),
            std::vector<UINT8>(16, 0))
      << "AuxConfigEnable is 0";

  // The graphics-port signal: enabled, pin 0x32 active low.
  const void* pegSignal = PointerAt(peg, 76);
  // The signal record is an enable byte followed by a descriptor pointer at 1, which makes the 5
  // bytes allocated for it.
  ASSERT_NE(pegSignal, nullptr);
  EXPECT_EQ(Read(pegSignal, 0, 1), 1u);
  const void* pegDescriptor = PointerAt(pegSignal, 1);
  ASSERT_NE(pegDescriptor, nullptr);
  // A 2-byte descriptor read little-endian: the low byte is the pin and the high byte the level,
  // so 0x0032 is pin 0x32, level 0.
  EXPECT_EQ(Read(pegDescriptor, 0, 2), 0x0032u);

  // The dual-graphics signals: off, four separate descriptors of 0, 0.
  EXPECT_EQ(Read(gpu, 0, 1), 0u);
  // Starting the set with the graphics-port descriptor means 5 entries prove that the four
  // dual-graphics descriptors are distinct from it and from each other.
  std::set<const void*> signals = {pegDescriptor};
  for (size_t i = 0; i < 4; ++i) {
    // The dual-graphics record is an enable byte and four pointers at 1, 5, 9 and 13, 17 bytes in
    // all.
    const void* signal = PointerAt(gpu, 1 + 4 * i);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(Read(signal, 0, 2), 0u);
    signals.insert(signal);
  }
  EXPECT_EQ(signals.size(), 5u);

  // Allocated in the documented order, each record cleared right after its allocation, then
  // the preset search data's buffer; the descriptor installed last.
  std::vector<std::string> order;
  // Only top-level calls count, so services the foundation makes internally cannot shift the
  // order; the install is kept without its arguments.
  for (const auto& c : rig.pei().Log())
    if (c.Depth == 0 &&
        (c.Service == "AllocatePool" || c.Service == "SetMem" || c.Service == "InstallPpi"))
      order.push_back(c.Service == "InstallPpi" ? "InstallPpi" : c.Service + " " + c.Arguments);
  // Builds the text the log gives a clearing SetMem, with the record's address formatted by
  // host::pei::Hex, so each record's clear is tied to its own pointer.
  const auto clear = [](const void* record, size_t size) {
    return "SetMem Buffer=" + host::pei::Hex(uintptr_t(record)) + " Size=" + std::to_string(size) +
           " Value=0x0";
  };
  // Fourteen allocations, each cleared at once, then a 32-byte buffer that is not cleared before
  // InstallPpi; with no S3 variable stored, no S3 buffer is allocated.
  const std::vector<std::string> expected = {
      "AllocatePool Size=30",  clear(published, 30),
      "AllocatePool Size=12",  clear(descriptor, 12),
      "AllocatePool Size=48",  clear(platform, 48),
      "AllocatePool Size=13",  clear(graphics, 13),
      "AllocatePool Size=200", clear(memory, 200),
      "AllocatePool Size=96",  clear(peg, 96),
      "AllocatePool Size=5",   clear(pegSignal, 5),
      "AllocatePool Size=16",  clear(aux, 16),
      "AllocatePool Size=17",  clear(gpu, 17),
      "AllocatePool Size=2",   clear(pegDescriptor, 2),
      "AllocatePool Size=2",   clear(PointerAt(gpu, 1), 2),
      "AllocatePool Size=2",   clear(PointerAt(gpu, 5), 2),
      "AllocatePool Size=2",   clear(PointerAt(gpu, 9), 2),
      "AllocatePool Size=2",   clear(PointerAt(gpu, 13), 2),
      "AllocatePool Size=32",  "InstallPpi",
  };
  EXPECT_EQ(order, expected);

  // Nothing written to the hardware: device-id reads only.
  TraceFilter writes;
  // A filter with no location set selects configuration and memory writes anywhere on the board.
  writes.kinds = {AccessKind::CfgWrite, AccessKind::MemWrite};
  EXPECT_TRUE(rig.board().GetTrace().Select(writes).empty());
  // The host bridge's device-id register at 0x02 is accessed exactly once, and since no write
  // happened that access is a read.
  EXPECT_EQ(rig.board().GetTrace().Select(TraceFilter::Config(0, 0, 0, 0x02)).size(), 1u);
}

// A policy whose every byte differs from its neighbours lands where the layout says, so a copy
// from the wrong offset or in the wrong order shows. The rules' inputs are fixed: auxiliary
// configuration and graphics-port signal on, port mode 1, display mode 3, ceiling code 5, data
// rate code 9, default profile.
const std::vector<UINT8> kPatternPlatform = {
    0xA0, 0xA2, 0xA4, 0xA6, 0x00, 0x00, 0xD1, 0xFE, 0x00, 0x80, 0xD1, 0xFE, 0x00, 0x90, 0xD1, 0xFE,
    0x00, 0x00, 0x00, 0xF8, 0x80, 0x05, 0x00, 0x00, 0x00, 0x40, 0xD8, 0xFE, 0x00, 0x00, 0x00, 0x01,
    0x01, 0x28, 0x00, 0x00, 0xD8, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00,
};
// Expected SaGraphicsConfig for PatternPolicy with PlatformWordSelect 0.
const std::vector<UINT8> kPatternGraphics = {
    0x00, 0x0A, 0x38, 0x00, 0x48, 0xFE, 0x03, 0x3F, 0x00, 0x00, 0x80, 0xFE, 0x01,
};
// Expected SaMemoryConfig for PatternPolicy on the default LptH board, where the low-power copies
// stay 0.
const std::vector<UINT8> kPatternMemory = {
    0x21, 0x4B, 0x07, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x2B, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x8D, 0xA9, 0xB0, 0xB7, 0xBE, 0x2F, 0x3D, 0x44, 0x36, 0x00, 0x63, 0x01,
    0x08, 0x0F, 0x1D, 0x24, 0x2B, 0x32, 0x39, 0x40, 0x47, 0x4E, 0x55, 0x5C, 0x63, 0x00, 0x6A, 0x71,
    0x78, 0x7F, 0x86, 0x94, 0x9B, 0x00, 0x00, 0xA2, 0xA9, 0xB0, 0x39, 0xB7, 0x00, 0x00, 0x08, 0x0F,
    0x16, 0x1D, 0x9C, 0x00, 0x00, 0x00, 0x28, 0x00, 0xBE, 0xC5, 0xCC, 0x00, 0x8D, 0x47, 0x55, 0x71,
    0x6A, 0x5C, 0x07, 0x00, 0x00, 0xE1, 0xF5, 0x05, 0x00, 0x00, 0xD3, 0x16, 0x04, 0xC5, 0xCC, 0xD3,
    0xDA, 0xE8, 0xEF, 0xF6, 0xFD, 0x00, 0x0B, 0x12, 0x19, 0x20, 0x27, 0x2E, 0x35, 0x3C, 0x43, 0x4A,
    0x51, 0x58, 0x5F, 0x66, 0x6D, 0x74, 0x7B, 0x82, 0x89, 0x90, 0x97, 0x9E, 0xA5, 0xAC, 0xB3, 0xBA,
    0xC1, 0xC8, 0xCF, 0xD6, 0xDD, 0xE4, 0xEB, 0xF2, 0xF9, 0x00, 0x07, 0x0E, 0x15, 0x1C, 0x23, 0x2A,
    0x31, 0x38, 0x3F, 0x46, 0x4D, 0x54, 0x5B, 0x62, 0x69, 0x70, 0x77, 0x7E, 0x85, 0x8C, 0x93, 0x9A,
    0xA1, 0x00, 0x00, 0x4B, 0x52, 0x59, 0x60, 0x67, 0x6E, 0x75, 0x7C, 0x83, 0x8A, 0x91, 0x98, 0x9F,
    0xA6, 0xAD, 0xB4, 0xBB, 0xC2, 0x01, 0x00, 0x01,
};
// Expected SaPegConfig for PatternPolicy, with its signal-record pointer at 76 zeroed.
const std::vector<UINT8> kPatternPeg = {
    0xA3, 0xAA, 0xB1, 0xB8, 0x01, 0x78, 0x7F, 0x86, 0xA1, 0x0A, 0x11, 0x18, 0x1F, 0x26, 0x2D, 0x34,
    0x3B, 0x42, 0x49, 0x50, 0x57, 0x5E, 0x65, 0x6C, 0x73, 0x7A, 0x81, 0x88, 0x8F, 0x96, 0x9D, 0xA4,
    0xAB, 0xB2, 0xB9, 0xC0, 0xC7, 0xCE, 0xD5, 0xDC, 0xE3, 0xEA, 0xF1, 0xF8, 0xFF, 0x06, 0x0D, 0x14,
    0x1B, 0x22, 0x29, 0x30, 0x37, 0x3E, 0x45, 0x4C, 0x53, 0x8C, 0xA8, 0xAF, 0xBD, 0xC4, 0xCB, 0xD2,
    0x93, 0xD9, 0xE0, 0xE7, 0x00, 0x00, 0x00, 0x00, 0xB6, 0x92, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00,
    0xEE, 0xF5, 0xFC, 0x03, 0x5A, 0x61, 0x68, 0x6F, 0x76, 0x7D, 0x84, 0x8B, 0x2C, 0x33, 0x3A, 0x9A,
};
// Policy bytes 57..66, 67, the enable byte, 68..71.
const std::vector<UINT8> kPatternAux = {
    0x90, 0x97, 0x9E, 0xA5, 0xAC, 0xB3, 0xBA, 0xC1, 0xC8, 0xCF, 0xD6, 0x01, 0xDD, 0xE4, 0xEB, 0xF2,
};

SaPolicy PatternPolicy() {
  SaPolicy policy;
  auto* bytes = reinterpret_cast<UINT8*>(&policy);
  // Byte i holds i * 7 + 1 modulo 256, so neighbours always differ: byte 57 becomes 400 mod 256 =
  // 0x90, the first byte of kPatternAux, and bytes 169 and 170 become 0xA0 and 0xA7.
  for (size_t i = 0; i < SaPolicySize; ++i) bytes[i] = UINT8(i * 7 + 1);
  // The fields that steer the build are set after the fill, so each case takes known branches
  // while every copied byte keeps its pattern value.
  policy.AuxConfigEnable = 1;
  policy.PegPortMode = 1;
  policy.PegSignalEnable = 1;
  policy.DisplayMode = 3;
  policy.PegCardDetect = 0;
  policy.MemoryCeilingCode = 5;
  policy.DdrFrequencyCode = 9;
  policy.MemoryProfile = 0;
  policy.PlatformWordSelect = 0;
  return policy;
}

// The platform word (bytes 38 and 39) is 0x00FF only while the policy selects it.
TEST(SaMemoryInitPolicyTest, EveryPolicyByteLandsInItsPlace) {
  // Both selections run on fresh rigs; only byte 38 of the platform record may differ between
  // them.
  for (const UINT8 select : {0, 1}) {
    SCOPED_TRACE(int(select));
    Rig rig;
    rig.InstallWatchdog(WatchdogStatusNothingPending);
    SaPolicy policy = PatternPolicy();
    policy.PlatformWordSelect = select;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);
    std::vector<UINT8> platform = kPatternPlatform;
    // With the selection on, the low byte of the platform word becomes 0; byte 39 is 0 in both
    // forms.
    if (select != 0) platform[38] = 0;
    EXPECT_EQ(Bytes(published->PlatformData), platform);
    EXPECT_EQ(Bytes(published->GraphicsConfig), kPatternGraphics);
    EXPECT_EQ(Bytes(published->MemoryConfig), kPatternMemory);
    EXPECT_EQ(WithoutPointer(Bytes(published->PegConfig), 76), kPatternPeg);
    EXPECT_EQ(Bytes(published->AuxConfig), kPatternAux);
    // Policy bytes 169 and 170 land in the descriptor's two bytes: 169 * 7 + 1 = 1184, which is
    // 0xA0 modulo 256.
    EXPECT_EQ(Bytes(published->PegConfig->PegSignalConfig->Signal),
              (std::vector<UINT8>{0xA0, 0xA7}))
        << "policy bytes 169, 170";
  }
}

// The copies that only the low-power PCH receives, and the two records that follow their
// enables.
TEST(SaMemoryInitPolicyTest, ConditionalCopies) {
  // One case per combination of PCH form and the two enables that decide whether the auxiliary and
  // signal records are filled.
  struct Case {
    const char* Name;
    bool LptLp;
    UINT8 AuxEnable, PegSignalEnable;
    std::array<UINT8, 4> LptLpBytes;  // SaMemoryConfig 87, 117, 177, 178
    bool AuxFilled, PegSignalFilled;
  };
  const Case cases[] = {
      {"LptH: the low-power copies stay 0", false, 1, 1, {0, 0, 0, 0}, true, true},
      {"LptLp: policy 288, 355, 353, 354", true, 1, 1, {0xE1, 0xB6, 0xA8, 0xAF}, true, true},
      {"enables off", false, 0, 0, {0, 0, 0, 0}, false, false},
      {"LptLp, enables off", true, 0, 0, {0xE1, 0xB6, 0xA8, 0xAF}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    // The LPC bridge id is switched before the build, which is when the PCH form is read.
    if (c.LptLp) rig.UseLptLpId();
    rig.InstallWatchdog(WatchdogStatusNothingPending);
    SaPolicy policy = PatternPolicy();
    policy.AuxConfigEnable = c.AuxEnable;
    policy.PegSignalEnable = c.PegSignalEnable;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);

    const SaMemoryConfig* memory = published->MemoryConfig;
    EXPECT_EQ((std::array<UINT8, 4>{UINT8(Read(memory, 87, 1)), UINT8(Read(memory, 117, 1)),
                                    UINT8(Read(memory, 177, 1)), UINT8(Read(memory, 178, 1))}),
              c.LptLpBytes);
    // Every other byte of the memory record is the same on both PCHs.
    std::vector<UINT8> rest = Bytes(memory);
    // The four PCH-dependent bytes are 0 in kPatternMemory, so zeroing them here reduces both
    // forms to the same table.
    for (size_t at : {87, 117, 177, 178}) rest[at] = 0;
    EXPECT_EQ(rest, kPatternMemory);

    // With the enable off the auxiliary record stays as cleared after its allocation: 16 zero
    // bytes.
    EXPECT_EQ(Bytes(published->AuxConfig), c.AuxFilled ? kPatternAux : std::vector<UINT8>(16, 0));
    const SaPegSignalConfig* signal = published->PegConfig->PegSignalConfig;
    // The enable byte is copied from the policy whether or not the descriptor is filled.
    EXPECT_EQ(signal->Enable, c.PegSignalEnable);
    const std::vector<UINT8> descriptor =
        c.PegSignalFilled ? std::vector<UINT8>{0xA0, 0xA7} : std::vector<UINT8>{0, 0};
    EXPECT_EQ(Bytes(signal->Signal), descriptor);
  }
}

// ---- Data rate, profile and watchdog ----

TEST(SaMemoryInitPolicyTest, DataRateOfEveryCode) {
  // Odd codes from 3 to 15 map to a rate, for example code 7 to 1600; every even code and the
  // out-of-range codes 16 and 0xFF give 0, the automatic rate.
  const std::vector<std::pair<UINT8, UINT16>> rates = {
      {0, 0},  {1, 0},     {2, 0},  {3, 1067},  {4, 0},  {5, 1333},
      {6, 0},  {7, 1600},  {8, 0},  {9, 1867},  {10, 0}, {11, 2133},
      {12, 0}, {13, 2400}, {14, 0}, {15, 2667}, {16, 0}, {0xFF, 0},
  };
  for (const auto& [code, rate] : rates) {
    SCOPED_TRACE(::testing::Message() << "code " << int(code));
    Rig rig;
    rig.InstallWatchdog(WatchdogStatusNothingPending);
    SaPolicy policy = DefaultPolicy();
    policy.DdrFrequencyCode = code;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(UINT16(published->MemoryConfig->DdrFrequency), rate);
    EXPECT_EQ(UINT32(published->MemoryConfig->MemoryProfile), 0u);
    // The default image's profile is the default one, so the watchdog is never started in this
    // test.
    EXPECT_TRUE(rig.watchdog().Starts.empty());
  }
}

TEST(SaMemoryInitPolicyTest, ProfileIsPassedOnOnlyUnderTheWatchdog) {
  // The thirteen timing words expected when a custom profile is passed on; zero in every other
  // case.
  constexpr std::array<UINT16, 13> kTimings = {4, 3, 3, 9, 5, 15, 4, 3, 4, 1, 10, 5, 1};
  constexpr std::array<UINT16, 13> kNoTimings = {};
  struct Case {
    const char* Name;
    std::optional<UINT8> Status;  // none: no watchdog PPI
    UINT8 Profile;
    UINT16 Override;
    UINT8 Code;
    UINT16 Rate;
    UINT32 PublishedProfile;
    UINT8 Ratio;
    bool Timings;
    bool Started;
  };
  // A watchdog answering 0 lets the profile through: custom takes the override when nonzero, else
  // the code's rate, and its timings; other profiles keep their number but get rate 0. Status 1,
  // or no watchdog, clears everything; statuses 2 and 0xFF keep the policy's profile and code rate
  // without starting the watchdog.
  const Case cases[] = {
      {"no watchdog, default profile", std::nullopt, 0, 0, 7, 0, 0, 0, false, false},
      {"no watchdog, custom profile", std::nullopt, 1, 0, 7, 0, 0, 0, false, false},
      {"no watchdog, other profile", std::nullopt, 2, 0, 7, 0, 0, 0, false, false},
      {"status 0, default profile", 0, 0, 2133, 7, 1600, 0, 0, false, false},
      {"status 0, custom, rate from the code", 0, 1, 0, 7, 1600, 1, 6, true, true},
      {"status 0, custom, rate override", 0, 1, 2133, 7, 2133, 1, 8, true, true},
      {"status 0, custom, override without a code", 0, 1, 2667, 0, 2667, 1, 10, true, true},
      {"status 0, custom, automatic rate", 0, 1, 0, 0, 0, 1, 0, true, true},
      {"status 0, other profile", 0, 2, 2133, 9, 0, 2, 0, false, true},
      {"status 0, profile 200", 0, 200, 0, 9, 0, 200, 0, false, true},
      {"status 1, default profile", 1, 0, 0, 7, 0, 0, 0, false, false},
      {"status 1, custom profile", 1, 1, 2133, 7, 0, 0, 0, false, false},
      {"status 1, other profile", 1, 2, 0, 7, 0, 0, 0, false, false},
      {"status 2: left as the policy says", 2, 0, 0, 7, 1600, 0, 0, false, false},
      {"status 2, custom profile", 2, 1, 2133, 7, 1600, 1, 0, false, false},
      {"status 0xFF, other profile", 0xFF, 2, 0, 9, 1867, 2, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    // Only cases with a status get a watchdog PPI at all; the others build with none installed.
    if (c.Status) rig.InstallWatchdog(*c.Status);
    SaPolicy policy = DefaultPolicy();
    policy.MemoryProfile = c.Profile;
    policy.DdrFrequencyOverride = c.Override;
    policy.DdrFrequencyCode = c.Code;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);

    const SaMemoryConfig* memory = published->MemoryConfig;
    EXPECT_EQ(UINT16(memory->DdrFrequency), c.Rate);
    EXPECT_EQ(UINT32(memory->MemoryProfile), c.PublishedProfile);
    EXPECT_EQ(memory->MemoryClockRatio, c.Ratio);
    // The timings sit in two runs: four words at byte 8 and nine words at byte 18, joined here
    // into one array of thirteen.
    std::array<UINT16, 13> timings;
    std::memcpy(timings.data(), reinterpret_cast<const UINT8*>(memory) + 8, 8);
    std::memcpy(timings.data() + 4, reinterpret_cast<const UINT8*>(memory) + 18, 18);
    EXPECT_EQ(timings, c.Timings ? kTimings : kNoTimings);
    // The word at 16, between the runs, must keep its policy value in every case, showing the
    // timing copies stop at their bounds.
    EXPECT_EQ(Read(memory, 16, 2), 0x0100u) << "policy bytes 262..263 sit between the timings";
    // The watchdog is checked exactly once per build when installed, whatever profile is
    // requested.
    EXPECT_EQ(rig.watchdog().Checks, c.Status ? 1u : 0u);
    EXPECT_EQ(rig.watchdog().Starts, c.Started ? std::vector<UINT32>{10} : std::vector<UINT32>{});
  }
}

// A watchdog PPI installed without an interface guards nothing: as if there were none.
TEST(SaMemoryInitPolicyTest, WatchdogWithoutInterfaceCountsAsAbsent) {
  Rig rig;
  const EFI_PEI_PPI_DESCRIPTOR empty = {0x80000010, &WatchdogTimerPpiGuid, nullptr};
  ASSERT_EQ(rig.pei().InstallPpi(&empty), EFI_SUCCESS);
  SaPolicy policy = DefaultPolicy();
  policy.MemoryProfile = 1;
  policy.DdrFrequencyCode = 7;
  const SaMemoryInitPolicy* published = rig.Build(policy);
  ASSERT_NE(published, nullptr);
  // Same result as "no watchdog, custom profile": rate 0 and profile 0, even with code 7 and a
  // custom profile requested.
  EXPECT_EQ(UINT16(published->MemoryConfig->DdrFrequency), 0);
  EXPECT_EQ(UINT32(published->MemoryConfig->MemoryProfile), 0u);
}

TEST(SaMemoryInitPolicyTest, MemoryFrequencyToRatio) {
  struct Case {
    UINT32 Rate;
    UINT8 RefIs100;
    UINT32 BaseClockHz;
    UINT32 Ratio;
  };
  // At reference 0 and a 100 MHz base clock the ratio is rate * 3 / 800 rounded to nearest: 1600
  // gives 6 and 2667 gives 10.0 rounded; at reference 1 it is rate / 200, so 2133 gives 10.665,
  // rounded to 11. Reference 2 behaves like 0, and a base clock of 0 gives the same result as 100
  // MHz.
  const Case cases[] = {
      {1067, 0, 100000000, 4},  {1333, 0, 100000000, 5}, {1600, 0, 100000000, 6},
      {1867, 0, 100000000, 7},  {2133, 0, 100000000, 8}, {2400, 0, 100000000, 9},
      {2667, 0, 100000000, 10}, {1600, 1, 100000000, 8}, {2133, 1, 100000000, 11},
      {1600, 0, 0, 6},          {1600, 2, 100000000, 6}, {0, 0, 100000000, 0},
      {1600, 0, 200000000, 3},  {1600, 0, 133333333, 5}, {65535, 0, 100000000, 246},
      {1600, 0, 99999, 0},      // a base clock below 100 kHz divides by 0
      {1733, 0, 100000000, 6},  // 6.4988 rounds down
      {1734, 0, 100000000, 7},  // 6.5025 rounds up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.Rate << ", " << int(c.RefIs100) << ", " << c.BaseClockHz);
    // Through the chipset library's 64-bit helpers, as the firmware runs it.
    volatile UINT32 rate = c.Rate;
    EXPECT_EQ(MemoryFrequencyToRatio(rate, c.RefIs100, c.BaseClockHz), c.Ratio);
  }
}

// ---- Memory ceiling and MMIO size ----

std::vector<UINT8> Le32(UINT32 value) {
  // Little-endian bytes, as a 4-byte variable read on this host: 0xC0000000 becomes {0x00, 0x00,
  // 0x00, 0xC0}.
  return {UINT8(value), UINT8(value >> 8), UINT8(value >> 16), UINT8(value >> 24)};
}

TEST(SaMemoryInitPolicyTest, CeilingVariableAtEveryThreshold) {
  struct Case {
    UINT32 Ceiling;
    UINT8 Code;
    UINT16 MmioMb;
  };
  // The code is the ceiling's top hex digit minus 1, held between 1 and 13: 0xAFFFFFFF gives 0xA -
  // 1 = 9, 0xFFFFFFFF would give 14 and is held at 13, and the MMIO size is (15 - code) * 256 MB,
  // so code 9 gives 1536.
  const Case cases[] = {
      {0xFFFFFFFF, 13, 512},
      {0xE0000000, 13, 512},
      {0xDFFFFFFF, 12, 768},
      {0xD8000000, 12, 768},
      {0xD0000000, 12, 768},
      {0xCFFFFFFF, 11, 1024},
      {0xC0000000, 11, 1024},
      {0xB0000000, 10, 1280},
      {0xAFFFFFFF, 9, 1536},
      {0xA0000000, 9, 1536},
      {0x90000000, 8, 1792},
      {0x80000000, 7, 2048},
      {0x7FFFFFFF, 6, 2304},
      {0x70000000, 6, 2304},
      {0x60000000, 5, 2560},
      {0x50000000, 4, 2816},
      {0x40000000, 3, 3072},
      {0x30000000, 2, 3328},
      // Between the two lowest steps: the lowest code, like every lower ceiling.
      {0x2FFFFFFF, 1, 3584},
      {0x28000000, 1, 3584},
      {0x20000001, 1, 3584},
      {0x20000000, 1, 3584},
      {0x10000000, 1, 3584},
      {0, 1, 3584},
  };
  // Every threshold is checked under each GUID, since a value stored only as a global variable is
  // also accepted.
  for (const EFI_GUID* guid : {&MemCeilGuid, &EFI_GLOBAL_VARIABLE}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << host::pei::FormatGuid(*guid) << " " << std::hex << c.Ceiling);
      Rig rig;
      rig.InstallWatchdog(WatchdogStatusNothingPending);
      rig.PutVariable(u"MemCeil.", *guid, Le32(c.Ceiling));
      SaPolicy policy = DefaultPolicy();
      const SaMemoryInitPolicy* published = rig.Build(policy);
      ASSERT_NE(published, nullptr);
      EXPECT_EQ(published->MemoryConfig->MemoryCeilingCode, c.Code);
      EXPECT_EQ(UINT16(published->GraphicsConfig->MmioSizeMb), c.MmioMb);
      // The computed code is written back into the caller's policy as well as the published memory
      // record.
      EXPECT_EQ(policy.MemoryCeilingCode, c.Code);
    }
  }
}

TEST(SaMemoryInitPolicyTest, CeilingVariableReads) {
  const std::string own = "Name=MemCeil. Guid=MemCeilGuid DataSize=4";
  const std::string global = "Name=MemCeil. Guid=EFI_GLOBAL_VARIABLE DataSize=4";
  struct Case {
    const char* Name;
    UINT8 SetupCode;
    std::optional<std::vector<UINT8>> Own, Global;
    bool HideVariablePpi;
    std::vector<std::string> Reads;
    UINT8 Code;
    UINT16 MmioMb;
  };
  // The variable is looked up only when Setup's code is 0 and the variable PPI exists; a global
  // variable is tried only when none exists under the own GUID, and a wrong-sized value counts as
  // no ceiling without the fallback.
  const Case cases[] = {
      {"under its own GUID", 0, Le32(0xC0000000), std::nullopt, false, {own}, 11, 1024},
      {"only as a global variable",
       0,
       std::nullopt,
       Le32(0xD8000000),
       false,
       {own, global},
       12,
       768},
      {"its own GUID first", 0, Le32(0x80000000), Le32(0xFFFFFFFF), false, {own}, 7, 2048},
      {"nowhere", 0, std::nullopt, std::nullopt, false, {own, global}, 0, 1024},
      {"too long: not a ceiling",
       0,
       std::vector<UINT8>(8, 0x10),
       Le32(0xE0000000),
       false,
       {own},
       0,
       1024},
      {"too short: not a ceiling",
       0,
       std::vector<UINT8>{0x00, 0x00},
       Le32(0xE0000000),
       false,
       {own},
       0,
       1024},
      {"short global variable",
       0,
       std::nullopt,
       std::vector<UINT8>{0x00, 0x00, 0xE0},
       false,
       {own, global},
       0,
       1024},
      {"code from Setup: not read", 5, Le32(0xFFFFFFFF), std::nullopt, false, {}, 5, 2560},
      {"code 14 from Setup", 14, Le32(0xFFFFFFFF), std::nullopt, false, {}, 14, 1024},
      {"no variable PPI", 0, Le32(0xFFFFFFFF), std::nullopt, true, {}, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    rig.InstallWatchdog(WatchdogStatusNothingPending);
    if (c.Own) rig.PutVariable(u"MemCeil.", MemCeilGuid, *c.Own);
    if (c.Global) rig.PutVariable(u"MemCeil.", EFI_GLOBAL_VARIABLE, *c.Global);
    // Hiding the read-only variable PPI makes the build find no variable service, so the lookup
    // cannot be made at all.
    if (c.HideVariablePpi) rig.pei().HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
    SaPolicy policy = DefaultPolicy();
    policy.MemoryCeilingCode = c.SetupCode;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);

    std::vector<std::string> reads;
    // Other variables are read by the same build; only the ceiling's reads are kept for
    // comparison.
    for (const std::string& r : rig.VariableReads())
      if (r.find("MemCeil.") != std::string::npos) reads.push_back(r);
    EXPECT_EQ(reads, c.Reads);
    EXPECT_EQ(published->MemoryConfig->MemoryCeilingCode, c.Code);
    // Codes 0 and 14 fall outside the 1 to 13 table and give 1024 MB, as in
    // MmioSizeOfEveryCeilingCode.
    EXPECT_EQ(UINT16(published->GraphicsConfig->MmioSizeMb), c.MmioMb);
  }
}

TEST(SaMemoryInitPolicyTest, MmioSizeOfEveryCeilingCode) {
  for (unsigned code = 0; code <= 16; ++code) {
    SCOPED_TRACE(::testing::Message() << "code " << code);
    Rig rig;
    SaPolicy policy = DefaultPolicy();
    policy.MemoryCeilingCode = UINT8(code);
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);
    // For example code 1 gives 14 * 256 = 3584 MB and code 13 gives 512 MB; codes 0, 14, 15 and 16
    // give 1024 MB.
    const UINT16 expected = code >= 1 && code <= 13 ? UINT16((15 - code) * 256) : 1024;
    EXPECT_EQ(UINT16(published->GraphicsConfig->MmioSizeMb), expected);
    // The code itself passes through unchanged; no watchdog is installed here, which does not
    // affect the ceiling.
    EXPECT_EQ(published->MemoryConfig->MemoryCeilingCode, code);
  }
}

// ---- Device ids ----

TEST(SaMemoryInitPolicyTest, HostBridgeAndLpcDeviceIds) {
  struct Case {
    UINT16 HostId, LpcId;
    UINT8 Policy224;
    UINT8 HostBridgeType, MemoryOption;
  };
  // Type 5 marks the LPC ids the build counts as low-power (0x9C43, 0x9C41, 0x9C47 here); 0x9C40
  // and 0x9C48 fall outside and give type 1, as any unlisted id does.
  const Case cases[] = {
      // Host-bridge type: 0 for four ids whatever the PCH, else by the PCH.
      {0x0C04, 0x8C44, 1, 0, 1},
      {0x0A04, 0x9C43, 1, 0, 1},
      {0x0D04, 0x8C44, 1, 0, 1},
      {0x0A0C, 0x9C43, 1, 0, 1},
      {0x0C00, 0x8C44, 1, 1, 1},
      {0x0C00, 0x9C43, 1, 5, 1},
      {0x0C00, 0x1234, 1, 1, 1},  // another PCH
      {0x0C05, 0x8C44, 1, 1, 1},
      // Memory option: 1 on two host bridges, the policy's on the listed PCHs, else 1.
      {0x0C08, 0x8C4A, 0, 1, 1},
      {0x0D08, 0x9C41, 7, 5, 1},
      {0x0C00, 0x8C4A, 0, 1, 0},
      {0x0C00, 0x8C41, 7, 1, 7},
      {0x0C00, 0x8C5C, 7, 1, 7},
      {0x0C00, 0x9C47, 7, 5, 7},
      {0x0C00, 0x8C52, 7, 1, 1},  // LptH server and workstation ids are not listed
      {0x0C00, 0x8C54, 7, 1, 1},
      {0x0C00, 0x8C56, 7, 1, 1},
      {0x0C00, 0x8C58, 7, 1, 1},
      {0x0C00, 0x8C43, 7, 1, 1},
      {0x0C00, 0x9C40, 7, 1, 1},  // ids outside the generation lists: another PCH
      {0x0C00, 0x9C48, 7, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "host " << c.HostId << " LPC " << c.LpcId);
    Rig rig;
    // Both device ids are set before the build, which reads each once at register 0x02.
    rig.board().SetConfig(0, 0, 0, 0x02, 2, c.HostId);
    rig.board().SetConfig(0, 31, 0, 0x02, 2, c.LpcId);
    SaPolicy policy = DefaultPolicy();
    policy.MemoryControllerOption = c.Policy224;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->PlatformData->HostBridgeType, c.HostBridgeType);
    EXPECT_EQ(published->MemoryConfig->MemoryControllerOption, c.MemoryOption);
  }
}

// ---- Graphics ports ----

// The writes that take one graphics-port function down, in order: link disable, then the
// port's two disable bits (the board keeps 0xD10 and 0xD20 as plain storage, reset 0).
const std::vector<std::array<uint64_t, 3>> kPortDown = {
    {0xB0, 1, 0x10},
    {0xD10, 1, 0x01},
    {0xD20, 4, 0x40000000},
};

TEST(SaMemoryInitPolicyTest, GraphicsPortMode) {
  struct Case {
    const char* Name;
    bool LptLp;
    UINT8 Mode;
    UINT8 CardDetect;
    UINT8 DisplayMode;
    std::array<bool, 3> Present;  // graphics-port functions 0, 1, 2 visible
    bool Disabled;                // the disable writes happen
    UINT8 PortByte;               // SaPegConfig byte 4 at the end
  };
  // Mode 2 takes the ports down and the low-power PCH always does with port byte 2; mode 3 is
  // ignored; card detection gives byte 1 except in mode 2; dual graphics gives byte 0 unless card
  // detection is on.
  const Case cases[] = {
      {"mode 0", false, 0, 0, 3, {true, true, true}, false, 0},
      {"mode 1", false, 1, 0, 3, {true, true, true}, false, 1},
      {"mode 2: every function off", false, 2, 0, 3, {true, true, true}, true, 0},
      {"mode 2, function 1 absent", false, 2, 0, 3, {true, false, true}, true, 0},
      {"mode 2, no function", false, 2, 0, 3, {false, false, false}, true, 0},
      {"mode 3 does nothing", false, 3, 0, 3, {true, true, true}, false, 0},
      {"mode 0, card detection", false, 0, 1, 3, {true, true, true}, false, 1},
      {"mode 1, card detection", false, 1, 1, 3, {true, true, true}, false, 1},
      {"mode 3, card detection", false, 3, 1, 3, {true, true, true}, false, 1},
      {"mode 2, card detection stays off", false, 2, 1, 3, {true, true, true}, true, 0},
      {"dual graphics", false, 1, 0, 4, {true, true, true}, false, 0},
      {"card detection after dual graphics", false, 0, 1, 4, {true, true, true}, false, 1},
      {"LptLp, mode 0", true, 0, 0, 3, {true, true, true}, true, 2},
      {"LptLp, mode 1, card detection, dual graphics", true, 1, 1, 4, {true, true, true}, true, 2},
      {"LptLp, function 0 absent", true, 3, 0, 3, {false, true, true}, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    if (c.LptLp) rig.UseLptLpId();
    // Register 0x54 of the host bridge: function fn is visible through bit 3 - fn, so all three
    // give 0x1F and function 1 absent gives 0x11 | 0x08 | 0x02 = 0x1B.
    UINT32 deviceEnable = 0x11;  // host bridge and integrated graphics
    for (unsigned fn = 0; fn < 3; ++fn)
      if (c.Present[fn]) deviceEnable |= 1u << (3 - fn);
    // Set before the build so it sees exactly the functions the case makes present.
    rig.board().SetConfig(0, 0, 0, 0x54, 4, deviceEnable);
    SaPolicy policy = DefaultPolicy();
    policy.PegPortMode = c.Mode;
    policy.PegCardDetect = c.CardDetect;
    policy.DisplayMode = c.DisplayMode;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);

    EXPECT_EQ(published->PegConfig->PortMode, c.PortByte);
    for (unsigned fn = 0; fn < 3; ++fn) {
      SCOPED_TRACE(::testing::Message() << "function " << fn);
      // Hidden functions receive no writes; only present ones get the three disable writes.
      const bool down = c.Disabled && c.Present[fn];
      EXPECT_EQ(rig.ConfigWrites(1, fn), down ? kPortDown : decltype(kPortDown){});
    }
    const auto hostWrites = rig.ConfigWrites(0, 0);
    if (c.Disabled) {
      // Bits 1..3 cleared, every other bit kept, in one 16-bit write.
      ASSERT_EQ(hostWrites.size(), 1u);
      // The single 16-bit write leaves 0x11: from 0x1F, bits 1 to 3 are cleared and the
      // host-bridge and graphics bits stay.
      EXPECT_EQ(hostWrites[0], (std::array<uint64_t, 3>{0x54, 2, 0x11}));
      // The 4-byte read shows the upper half of the register untouched by the 16-bit write.
      EXPECT_EQ(rig.board().PeekConfig(0, 0, 0, 0x54, 4), 0x11u);
    } else {
      EXPECT_TRUE(hostWrites.empty());
      EXPECT_EQ(rig.board().PeekConfig(0, 0, 0, 0x54, 4), deviceEnable);
    }
    if (c.LptLp) {
      // The build writes the forced mode back into the caller's policy, not only into the
      // published record.
      EXPECT_EQ(policy.PegPortMode, 2) << "the override is kept in the policy";
    }
  }
}

// The ports that go down keep every other bit of the registers they are written through.
TEST(SaMemoryInitPolicyTest, PortDisableSetsBitsWithoutClearingOthers) {
  Rig rig;
  // Each register starts with bits of its own, so the results show whether the disable writes
  // merged with them or replaced them.
  rig.board().SetConfig(0, 1, 0, 0xB0, 2, 0x0043);
  rig.board().SetConfig(0, 1, 0, 0xD10, 1, 0x80);
  rig.board().SetConfig(0, 1, 0, 0xD20, 4, 0x12345678);
  SaPolicy policy = DefaultPolicy();
  policy.PegPortMode = 2;
  ASSERT_NE(rig.Build(policy), nullptr);
  // The function is hidden now; turned back on, it shows what was written.
  rig.board().SetConfig(0, 0, 0, 0x54, 4, 0x1F);
  // 0x0043 | 0x10 = 0x0053, 0x80 | 0x01 = 0x81, and 0x12345678 | 0x40000000 = 0x52345678.
  EXPECT_EQ(rig.board().PeekConfig(0, 1, 0, 0xB0, 2), 0x0053u);
  EXPECT_EQ(rig.board().PeekConfig(0, 1, 0, 0xD10, 1), 0x81u);
  EXPECT_EQ(rig.board().PeekConfig(0, 1, 0, 0xD20, 4), 0x52345678u);
}

// The real low-power board: no graphics port at all, so only the host bridge is written.
TEST(SaMemoryInitPolicyTest, LowPowerBoardHasNoPortToDisable) {
  // Low-power LPC id and host bridge 0x0A04 with all three graphics-port functions absent.
  Rig rig(R"({"pch": {"deviceId": "0x9C43"}, "hostBridge": {"deviceId": "0x0A04"},
              "graphicsPort": {"functions": [false, false, false]}})");
  SaPolicy policy = DefaultPolicy();
  const SaMemoryInitPolicy* published = rig.Build(policy);
  ASSERT_NE(published, nullptr);
  // The low-power PCH forces port byte 2, and host bridge 0x0A04 gives type 0, as in
  // HostBridgeAndLpcDeviceIds.
  EXPECT_EQ(published->PegConfig->PortMode, 2);
  EXPECT_EQ(published->PlatformData->HostBridgeType, 0);
  // No function is present, so none is written, yet the host bridge's 0x54 still gets its one
  // 16-bit write of 0x11.
  for (unsigned fn = 0; fn < 3; ++fn) EXPECT_TRUE(rig.ConfigWrites(1, fn).empty());
  EXPECT_EQ(rig.ConfigWrites(0, 0), (std::vector<std::array<uint64_t, 3>>{{0x54, 2, 0x11}}));
  EXPECT_TRUE(rig.board().Violations().empty());
}

TEST(SaMemoryInitPolicyTest, DualGraphicsSignalsPerGeneration) {
  struct Case {
    const char* Name;
    bool LptLp;
    UINT8 DisplayMode;
    std::vector<UINT8> Signals;  // the four descriptors, pin and level each
  };
  // Pin and level pairs for the four descriptors; with display mode other than 4 they stay as
  // cleared after allocation.
  const Case cases[] = {
      {"LptH", false, 4, {0x11, 1, 0x32, 0, 0x36, 1, 0x02, 1}},
      {"LptLp", true, 4, {0x11, 1, 0x30, 0, 0x54, 0, 0x43, 0}},
      {"not dual graphics", false, 3, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"LptLp, not dual graphics", true, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    if (c.LptLp) rig.UseLptLpId();
    SaPolicy policy = DefaultPolicy();
    policy.DisplayMode = c.DisplayMode;
    // Port mode 1 without card detection, so the published port byte shows only the effect of dual
    // graphics and of the PCH.
    policy.PegPortMode = 1;
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);

    const bool dual = c.DisplayMode == 4;
    std::vector<UINT8> signals;
    for (UINTN i = 0; i < SaGpuSignalCount; ++i) {
      const SaSignalDescriptor* s = published->GpuSignalConfig->Signal[i];
      signals.push_back(s->Pin);
      signals.push_back(s->ActiveLevel);
    }
    EXPECT_EQ(signals, c.Signals);
    EXPECT_EQ(published->GpuSignalConfig->Enable, dual ? 1 : 0);
    // In dual-graphics mode the published display mode becomes 0; otherwise the policy's mode
    // passes through.
    EXPECT_EQ(published->GraphicsConfig->DisplayMode, dual ? 0 : c.DisplayMode);
    // Platform bytes 40 to 42 read little-endian: dual graphics puts 0x02, 0x12 and 0x21 there,
    // otherwise all three stay 0.
    EXPECT_EQ(Read(published->PlatformData, 40, 3), dual ? 0x211202u : 0u);
    // Port byte: 2 on the low-power PCH whatever the mode, else 0 for dual graphics, else the
    // policy's 1.
    EXPECT_EQ(published->PegConfig->PortMode, c.LptLp ? 2 : dual ? 0 : 1);
  }
}

// ---- Saved variables ----

TEST(SaMemoryInitPolicyTest, SavedVariablesAreAttachedByPointer) {
  std::vector<UINT8> large(5000);
  // A 5000-byte value with a repeating pattern checks that large S3 data is attached whole, not
  // cut short.
  for (size_t i = 0; i < large.size(); ++i) large[i] = UINT8(i * 13);
  std::vector<UINT8> preset(32);
  for (size_t i = 0; i < preset.size(); ++i) preset[i] = UINT8(0x40 + i);

  // The S3 variable is first queried with DataSize 0 to learn its size, then read into a buffer of
  // exactly that size.
  const std::string s3Query = "Name=MrcS3Resume Guid=MrcS3ResumeGuid DataSize=0";
  const std::string presetRead =
      "Name=PegGen3PresetSearchData Guid=PegGen3PresetSearchDataGuid DataSize=32";
  struct Case {
    const char* Name;
    std::optional<std::vector<UINT8>> S3, Preset;
    std::vector<std::string> Reads;  // the saved variables' reads
    std::vector<size_t> Pools;       // the sizes allocated for them
    bool S3Attached, PresetAttached;
    unsigned FailedRead = 0;  // this read of a saved variable fails (counted from 1); 0: none
  };
  // The 32-byte preset buffer is allocated in every case, even when the variable is absent or the
  // wrong size, and the preset pointer stays 0 unless exactly 32 bytes were read.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, {s3Query, presetRead}, {32}, false, false},
      {"small S3 data, preset data",
       std::vector<UINT8>{1, 2, 3},
       preset,
       {s3Query, "Name=MrcS3Resume Guid=MrcS3ResumeGuid DataSize=3", presetRead},
       {3, 32},
       true,
       true},
      {"large S3 data",
       large,
       std::nullopt,
       {s3Query, "Name=MrcS3Resume Guid=MrcS3ResumeGuid DataSize=5000", presetRead},
       {5000, 32},
       true,
       false},
      {"S3 data whose read fails after its size was given",
       std::vector<UINT8>{1, 2, 3},
       std::nullopt,
       {s3Query, "Name=MrcS3Resume Guid=MrcS3ResumeGuid DataSize=3", presetRead},
       {3, 32},
       false,
       false,
       2},
      {"oversized preset data",
       std::nullopt,
       std::vector<UINT8>(40, 0x77),
       {s3Query, presetRead},
       {32},
       false,
       false},
      {"short preset data is not 32 bytes of data",
       std::nullopt,
       std::vector<UINT8>(16, 0x77),
       {s3Query, presetRead},
       {32},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    if (c.S3) rig.PutVariable(u"MrcS3Resume", MrcS3ResumeGuid, *c.S3);
    if (c.Preset)
      rig.PutVariable(u"PegGen3PresetSearchData", PegGen3PresetSearchDataGuid, *c.Preset);
    SaPolicy policy = DefaultPolicy();
    policy.MemoryCeilingCode = 3;  // keeps "MemCeil." out of the reads
    // The nth GetVariable call fails with EFI_DEVICE_ERROR; 2 hits the S3 read that follows the
    // size query.
    if (c.FailedRead != 0) rig.pei().FailService("GetVariable", EFI_DEVICE_ERROR, c.FailedRead);
    const SaMemoryInitPolicy* published = rig.Build(policy);
    ASSERT_NE(published, nullptr);

    EXPECT_EQ(rig.VariableReads(), c.Reads);
    std::vector<size_t> pools;
    const auto allocations = rig.pei().CallsOf("AllocatePool");
    // The first fourteen allocations are the interface, the descriptor and the records, as in the
    // default-board order; from the fifteenth on they are the variable buffers, and substr(5)
    // drops "Size=".
    for (size_t i = 14; i < allocations.size(); ++i)
      pools.push_back(std::stoul(allocations[i].Arguments.substr(5)));
    EXPECT_EQ(pools, c.Pools);

    const auto* s3 = static_cast<const UINT8*>(published->S3ResumeData);
    if (c.S3Attached) {
      ASSERT_NE(s3, nullptr);
      // Only as many bytes as the variable holds are compared; the buffer was allocated to that
      // size.
      EXPECT_EQ(std::vector<UINT8>(s3, s3 + c.S3->size()), *c.S3);
    } else {
      EXPECT_EQ(s3, nullptr);
    }
    const UINT8* attached = published->PegConfig->PresetSearchData;
    if (c.PresetAttached) {
      ASSERT_NE(attached, nullptr);
      EXPECT_EQ(std::vector<UINT8>(attached, attached + 32), *c.Preset);
    } else {
      EXPECT_EQ(attached, nullptr);
    }
  }
}

TEST(SaMemoryInitPolicyTest, WithoutTheVariablePpiNothingIsRead) {
  Rig rig;
  rig.PutVariable(u"MrcS3Resume", MrcS3ResumeGuid, {1, 2, 3});
  rig.PutVariable(u"PegGen3PresetSearchData", PegGen3PresetSearchDataGuid, std::vector<UINT8>(32));
  // A ceiling variable is stored too, so the empty read list shows that even the ceiling lookup is
  // skipped.
  rig.PutVariable(u"MemCeil.", MemCeilGuid, Le32(0xE0000000));
  rig.pei().HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
  SaPolicy policy = DefaultPolicy();
  const SaMemoryInitPolicy* published = rig.Build(policy);
  ASSERT_NE(published, nullptr);
  EXPECT_TRUE(rig.VariableReads().empty());
  EXPECT_EQ(published->S3ResumeData == nullptr, true);
  EXPECT_EQ(published->PegConfig->PresetSearchData == nullptr, true);
  // With no variable service the ceiling code stays at the default image's 0.
  EXPECT_EQ(published->MemoryConfig->MemoryCeilingCode, 0);
  // Fourteen allocations, the records alone: without the PPI no preset buffer is allocated either.
  EXPECT_EQ(rig.pei().CallsOf("AllocatePool").size(), 14u) << "no variable buffer";
}

// ---- Pool running out ----

// The k-th allocation fails: nothing is written through the missing record, the others are
// published as usual, and the interface says which record is missing by a pointer of 0.
// The memory code follows every pointer of the policy: a record that could not be allocated
// keeps the whole policy unpublished, and the failure is reported. The saved variables are
// optional and only leave their pointer at 0. The rules still run, hardware work included.
TEST(SaMemoryInitPolicyTest, FailedAllocationPublishesNothing) {
  // Allocation indices in the order of the default-board test, plus the S3 buffer before the
  // preset buffer: kGpuSignal3 is 13, kS3Data 14 and kPresetData 15.
  enum Missing {
    kInterface,
    kDescriptor,
    kPlatform,
    kGraphics,
    kMemory,
    kPeg,
    kPegSignalConfig,
    kAux,
    kGpuSignalConfig,
    kPegSignal,
    kGpuSignal0,
    kGpuSignal3 = kGpuSignal0 + 3,
    kS3Data,
    kPresetData,
  };
  // nth counts calls from 1 while the enum counts from 0, so nth runs from 1 to 16 and missing is
  // nth - 1.
  for (unsigned nth = 1; nth <= kPresetData + 1; ++nth) {
    const int missing = int(nth) - 1;
    SCOPED_TRACE(::testing::Message() << "allocation " << nth);
    Rig rig;
    rig.InstallWatchdog(WatchdogStatusNothingPending);
    // Both saved variables are stored, so both buffers are allocated and a failure can hit either
    // of them.
    rig.PutVariable(u"MrcS3Resume", MrcS3ResumeGuid, {1, 2, 3});
    rig.PutVariable(u"PegGen3PresetSearchData", PegGen3PresetSearchDataGuid,
                    std::vector<UINT8>(32, 0x55));
    // Only the nth AllocatePool call fails; earlier and later calls succeed.
    rig.pei().FailService("AllocatePool", EFI_OUT_OF_RESOURCES, nth);
    SaPolicy policy = DefaultPolicy();
    policy.DisplayMode = 4;  // every record gets written
    policy.MemoryProfile = 1;
    policy.AuxConfigEnable = 1;
    policy.MemoryCeilingCode = 3;  // keeps "MemCeil." out of the reads
    const SaMemoryInitPolicy* published = rig.Build(policy);

    // The memory profile is guarded whether or not the policy is published.
    EXPECT_EQ(rig.watchdog().Starts, std::vector<UINT32>{10});
    // Any record allocation failing leads to no install, EFI_OUT_OF_RESOURCES and exactly one
    // status code.
    if (missing < kS3Data) {
      EXPECT_EQ(published, nullptr);
      EXPECT_TRUE(rig.pei().CallsOf("InstallPpi").empty());
      EXPECT_EQ(rig.LastStatus(), EFI_OUT_OF_RESOURCES);
      ASSERT_EQ(rig.pei().StatusCodes().size(), 1u);
      EXPECT_EQ(rig.pei().StatusCodes()[0].Type, 0x80000002u);
      EXPECT_EQ(rig.pei().StatusCodes()[0].Value, 0x03030005u);
      continue;
    }
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(rig.LastStatus(), EFI_SUCCESS);
    EXPECT_TRUE(rig.pei().StatusCodes().empty());
    EXPECT_EQ(published->S3ResumeData == nullptr, missing == kS3Data);
    EXPECT_EQ(published->PegConfig->PresetSearchData == nullptr, missing == kPresetData);
    EXPECT_EQ(UINT32(published->MemoryConfig->MemoryProfile), 1u);
    // Ceiling code 3 gives (15 - 3) * 256 = 3072 MB, showing the ceiling rule still ran.
    EXPECT_EQ(UINT16(published->GraphicsConfig->MmioSizeMb), 3072);
    EXPECT_EQ(published->PlatformData->DualGraphicsMode, 2);
    // Without a buffer the S3 data is not read into nothing.
    if (missing == kS3Data) {
      // The S3 read is skipped when its buffer could not be allocated, leaving only its size query
      // and the preset read.
      EXPECT_EQ(rig.VariableReads().size(), 2u) << "the size query and the preset data";
    }
  }
}

// A signal record that could not be allocated takes no descriptors with it (and the policy is
// not published).
TEST(SaMemoryInitPolicyTest, SignalDescriptorsFollowTheirRecords) {
  // Nth is the failing allocation; Allocations is how many AllocatePool calls the build then makes
  // in all.
  struct Case {
    const char* Name;
    unsigned Nth;
    size_t Allocations;
  };
  for (const Case& c :
       {Case{"graphics-port signal record", 7, 13}, Case{"dual-graphics signal record", 9, 10}}) {
    SCOPED_TRACE(c.Name);
    Rig rig;
    // Hiding the variable PPI removes the variable buffers, so the counts hold the record
    // allocations only.
    rig.pei().HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
    rig.pei().FailService("AllocatePool", EFI_OUT_OF_RESOURCES, c.Nth);
    SaPolicy policy = DefaultPolicy();
    EXPECT_EQ(rig.Build(policy), nullptr);
    EXPECT_EQ(rig.pei().CallsOf("AllocatePool").size(), c.Allocations);
  }
}

}  // namespace
}  // namespace sa_test
