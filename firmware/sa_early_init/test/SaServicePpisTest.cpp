// The service PPIs as the silicon code meets them: located through the PEI foundation and called
// through their interfaces. Graphics memory size from the host bridge's graphics control and the
// policy's graphics choice; memory-type information from its variables, by boot mode, with its
// HOB; memory-error codes turned into status codes.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Guids.h"
#include "PeiHarness.h"
#include "SaBoardFixture.h"
#include "SaEarlyInit.h"
#include "SaServicePpis.h"

namespace sa_test {
namespace {

// Attributes given to every variable this file puts into nvram: non-volatile, boot-services and
// runtime access together.
constexpr UINT32 kVariableAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// 64 MiB (0x4000000 = 67108864 bytes), the base that every BuildMemoryTypeInfo total starts from
// before any page counts are added.
constexpr UINT64 k64Mb = 0x4000000;

// Runs each PPI call against the fixture's PEI foundation (pei), board and nvram. InPhase clears
// the logs first, so call and trace checks see only one call.
class SaServicePpisTest : public SaBoardFixture {
 protected:
  // The module's PPI list, as the entry installs it.
  void InstallServicePpis() { ASSERT_EQ(pei.InstallPpi(SaServicePpiList), EFI_SUCCESS); }

  // Locates instance 0 of the PPI and casts its interface to the PPI type. The check uses EXPECT
  // rather than ASSERT because gtest's ASSERT macros only compile in void functions, so callers
  // must ASSERT_NE on the returned pointer themselves.
  template <typename Ppi>
  const Ppi* Locate(const EFI_GUID& guid) {
    void* ppi = nullptr;
    EXPECT_EQ(pei.LocatePpi(&guid, 0, nullptr, &ppi), EFI_SUCCESS);
    return static_cast<const Ppi*>(ppi);
  }

  EFI_STATUS InPhase(const std::function<EFI_STATUS()>& body) {
    // The call log and the board trace are cleared before the body runs. CallsOf,
    // TopLevelServices, StatusCodes-based counts and trace selections that follow then reflect
    // only this body. HOBs and status codes are not cleared here.
    pei.ClearLog();
    board.GetTrace().Clear();
    const host::pei::PhaseOutcome outcome = host::pei::RunInPhase(board, pei, body);
    // A body that did not return normally fails the test and prints the outcome. The status is
    // still handed back so the caller can compare it.
    EXPECT_TRUE(outcome.Returned()) << host::pei::ToString(outcome);
    return outcome.Status;
  }
};

// ---- GetGraphicsMemoryInfo ----

// A memory-initialisation policy record as the outside code receives it: 30 bytes, the 32-bit
// address of the 13-byte graphics record at byte 5; the graphics choice is that record's byte 5.
struct PolicyStandIn {
  // Policy is the record whose address goes into the descriptor, and Graphics is the record it
  // points to. Both live inside this object and are referenced by raw pointers, so an instance
  // must not be copied or moved once installed.
  std::array<UINT8, 30> Policy{};
  std::array<UINT8, 13> Graphics{};
  EFI_PEI_PPI_DESCRIPTOR Descriptor{};

  explicit PolicyStandIn(UINT8 choice) {
    // Every other graphics byte is set to 0xEE so that only byte 5 carries the case's choice.
    Graphics.fill(0xEE);
    Graphics[5] = choice;
    Policy[0] = 15;
    // The record holds the address in 32 bits, in host byte order, at Policy bytes 5..8. Tests
    // zero exactly these four bytes to unlink the graphics record.
    const auto address = static_cast<UINT32>(reinterpret_cast<uintptr_t>(Graphics.data()));
    std::memcpy(&Policy[5], &address, 4);
    // A one-entry PPI list whose interface is the policy bytes themselves.
    Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                  &SaMemoryInitPolicyPpiGuid, Policy.data()};
  }
};

TEST_F(SaServicePpisTest, GraphicsMemorySizeFollowsGraphicsControlAndChoice) {
  // Control is the 16-bit graphics-control value at bus 0, device 0, function 0, offset 0x50. Out3
  // is the expected third output. By the case names it counts in 512 KB units: 64 per 32 MB, 4 for
  // a 2 MB table, 2 for a 1 MB table.
  struct Case {
    const char* Name;
    UINT16 Control;
    std::optional<UINT8> Choice;  // none: no policy PPI
    UINT32 Out3;
  };
  // Read from the values: bits 3..7 select the size (0x0208 gives select 1, so 64), bits 8..9 give
  // the table size (2 adds 4, 1 adds 2, 3 adds 0), and bit 1 is VGA disabled. Select 0x11 in
  // 0x0188 is expected as 0x20 units, so 1024 MB is 2048 + 2.
  const Case cases[] = {
      {"nothing pre-allocated", 0x0000, 2, 0},
      {"32 MB and a 2 MB table", 0x0208, 2, 64 + 4},
      {"1024 MB and a 1 MB table", 0x0188, 2, 0x20 * 64 + 2},
      {"power-on value: 160 MB, 2 MB table", 0x0228, std::nullopt, 5 * 64 + 4},
      {"reserved table size adds nothing", 0x0308, 2, 64},
      {"largest select is taken as it is", 0x00F8, 2, 0x1F * 64},
      {"VGA disabled, choice 2", 0x000A, 2, 0},
      {"VGA disabled, no policy PPI", 0x020A, std::nullopt, 0},
      {"VGA disabled, choice 0", 0x000A, 0, 0},
      {"VGA disabled, choice 1 sizes anyway", 0x000A, 1, 64},
      {"VGA disabled, choice 1, 1024 MB and 2 MB", 0x028A, 1, 0x20 * 64 + 4},
  };
  // The interface is taken from the fixture's foundation but called with each case's local
  // services. Any policy lookup the call makes therefore goes to the local foundation that the
  // case set up.
  InstallServicePpis();
  const auto* ppi = Locate<SaGraphicsMemoryInfoPpi>(SaGraphicsMemoryInfoPpiGuid);
  ASSERT_NE(ppi, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh foundation per case, sharing nvram, so a policy PPI installed for an earlier case
    // cannot be found by a later one.
    host::pei::PeiFoundation local(&nvram);
    ASSERT_EQ(local.InstallPpi(SaServicePpiList), EFI_SUCCESS);
    // emplace builds the policy in place inside the optional. This keeps the descriptor's pointers
    // valid until the end of the iteration.
    std::optional<PolicyStandIn> policy;
    if (c.Choice) {
      policy.emplace(*c.Choice);
      ASSERT_EQ(local.InstallPpi(&policy->Descriptor), EFI_SUCCESS);
    }
    // Seeds the register the call must read. The value sets both the size fields and the
    // VGA-disabled bit for the case.
    board.SetConfig(0, 0, 0, 0x50, 2, c.Control);
    // Clearing after the seed leaves only the accesses made by the call itself in the trace.
    board.GetTrace().Clear();

    std::array<UINT32, 4> out;
    // The 0xA5A5A5A5 fill makes any output the call leaves unwritten fail the comparison below.
    out.fill(0xA5A5A5A5);
    const auto outcome = host::pei::RunInPhase(board, local, [&] {
      return ppi->GetGraphicsMemoryInfo(local.Services(), ppi, &out[0], &out[1], &out[2], &out[3]);
    });
    ASSERT_TRUE(outcome.Returned());
    EXPECT_EQ(outcome.Status, EFI_SUCCESS);
    // Only the third output depends on the case. The other three are expected to be the same fixed
    // values in every row.
    EXPECT_EQ(out, (std::array<UINT32, 4>{0, 0x80050080, c.Out3, 0}));

    // One 16-bit read of the host bridge's graphics control; no configuration write.
    const auto reads = board.GetTrace().Select(host::board::TraceFilter::Config(0, 0, 0, 0x50));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].kind, host::board::AccessKind::CfgRead);
    EXPECT_EQ(reads[0].width, 2u);
    // An empty filter apart from the kind selects configuration writes to any register, not just
    // offset 0x50.
    host::board::TraceFilter writes;
    writes.kinds = {host::board::AccessKind::CfgWrite};
    EXPECT_TRUE(board.GetTrace().Select(writes).empty());
  }
}

// A policy whose graphics-record pointer is 0, or a policy PPI installed without an interface,
// says nothing about the graphics choice: it counts as no policy (choice 2), and nothing is
// read through the 0 pointer.
TEST_F(SaServicePpisTest, PolicyWithoutItsGraphicsRecordCountsAsNoPolicy) {
  struct Case {
    const char* Name;
    bool NoInterface;
    UINT16 Control;
    UINT32 Out3;
  };
  // The second row gives 64 + 4, the same as the "32 MB and a 2 MB table" row with choice 2,
  // showing the unlinked policy is treated as choice 2.
  const Case cases[] = {
      {"graphics pointer 0, VGA disabled", false, 0x000A, 0},
      {"graphics pointer 0, VGA enabled", false, 0x0208, 64 + 4},
      {"no interface, VGA disabled", true, 0x000A, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    host::pei::PeiFoundation local(&nvram);
    ASSERT_EQ(local.InstallPpi(SaServicePpiList), EFI_SUCCESS);
    // Choice 1 in the record would size the memory with VGA disabled; the record is not linked.
    PolicyStandIn policy(1);
    // Zeroing the 32-bit address leaves choice 1 in the graphics record, but nothing points at it.
    // Had it been read, the VGA-disabled rows would give 64 instead of 0.
    std::memset(&policy.Policy[5], 0, 4);
    // A descriptor with a null interface still installs, so the PPI is found but has nothing
    // behind it.
    if (c.NoInterface) policy.Descriptor.Ppi = nullptr;
    ASSERT_EQ(local.InstallPpi(&policy.Descriptor), EFI_SUCCESS);
    board.SetConfig(0, 0, 0, 0x50, 2, c.Control);

    std::array<UINT32, 4> out;
    out.fill(0xA5A5A5A5);
    const auto outcome = host::pei::RunInPhase(board, local, [&] {
      // Calls the module's SaGraphicsMemoryInfo object directly, passing its own address as the
      // PPI argument.
      return SaGraphicsMemoryInfo.GetGraphicsMemoryInfo(local.Services(), &SaGraphicsMemoryInfo,
                                                        &out[0], &out[1], &out[2], &out[3]);
    });
    ASSERT_TRUE(outcome.Returned());
    EXPECT_EQ(outcome.Status, EFI_SUCCESS);
    EXPECT_EQ(out, (std::array<UINT32, 4>{0, 0x80050080, c.Out3, 0}));
  }
}

// ---- BuildMemoryTypeInfo ----

std::vector<UINT8> Entries(std::initializer_list<std::pair<UINT32, UINT32>> entries) {
  // Encodes each (type, pages) pair as two little-endian 32-bit words, 8 bytes per entry. For
  // example, {9, 5} becomes 09 00 00 00 05 00 00 00.
  std::vector<UINT8> bytes;
  for (const auto& [type, pages] : entries)
    for (UINT32 word : {type, pages})
      for (int b = 0; b < 4; ++b) bytes.push_back(UINT8(word >> (8 * b)));
  return bytes;
}

// The total expected from a table: 64 MiB plus 4096 bytes per page of each whole 8-byte entry. A
// trailing partial entry is ignored by the at + 8 <= size bound. The sum is 64-bit so huge page
// counts do not wrap. For kCurrent, 0x140 pages give 67108864 + 1310720 = 68419584.
UINT64 RequiredFor(const std::vector<UINT8>& data) {
  UINT64 total = k64Mb;
  for (size_t at = 0; at + 8 <= data.size(); at += 8) {
    UINT32 pages;
    std::memcpy(&pages, &data[at + 4], 4);
    total += UINT64(pages) * 4096;
  }
  return total;
}

// The default table, written out as the next phases read it.
const std::vector<UINT8> kDefaultTable =
    Entries({{9, 5}, {10, 0x280}, {0, 0x500}, {6, 0x2A}, {5, 0x3A}, {3, 0x1000}, {14, 0}});
// Three entries, 24 bytes; its HOB length rounds 24 + 24 = 48.
const std::vector<UINT8> kCurrent = Entries({{10, 0x100}, {6, 0x40}, {14, 0}});
// Five entries, 40 bytes, with types that differ from kCurrent so a HOB shows which variable was
// used.
const std::vector<UINT8> kPrevious = Entries({{9, 0x11}, {0, 0x22}, {5, 0x33}, {3, 0x44}, {14, 0}});

class MemoryTypeInfoTest : public SaServicePpisTest {
 protected:
  // Every test of this fixture starts with the module's PPIs installed in the fixture's
  // foundation.
  MemoryTypeInfoTest() { InstallServicePpis(); }

  void PutCurrent(std::vector<UINT8> data) {
    nvram.Put(u"MemoryTypeInformation", MemoryTypeInformationGuid, kVariableAttributes,
              std::move(data));
  }
  void PutPrevious(std::vector<UINT8> data) {
    nvram.Put(u"PreviousMemoryTypeInformation", MemoryTypeInformationGuid, kVariableAttributes,
              std::move(data));
  }

  // Locates the PPI on each call, then runs it in phase. This means each Build starts with cleared
  // logs.
  EFI_STATUS Build(UINT64* required) {
    const auto* ppi = Locate<SaMemoryTypeInfoPpi>(SaMemoryTypeInfoPpiGuid);
    return InPhase([&] { return ppi->BuildMemoryTypeInfo(Services(), ppi, required); });
  }

  // The memory-type HOBs, each as the bytes its creator asked for (header, name, data).
  std::vector<std::vector<UINT8>> TypeHobs() const {
    std::vector<std::vector<UINT8>> out;
    for (EFI_HOB_GUID_TYPE* hob : pei.GuidHobs(MemoryTypeInformationGuid)) {
      const auto* bytes = reinterpret_cast<const UINT8*>(hob);
      // Copies HobLength bytes, so the copy includes any padding up to the 8-byte boundary.
      out.emplace_back(bytes, bytes + hob->Header.HobLength);
    }
    return out;
  }

  // Header (type 4, rounded length, reserved 0), name, data, padding to 8 bytes left out.
  static std::vector<UINT8> ExpectedHob(const std::vector<UINT8>& data) {
    // 24 is the 8-byte header plus the 16-byte GUID, rounded up to 8. For example, kDefaultTable's
    // 56 bytes give 80, and 12 bytes give 36, rounded to 40.
    const UINT16 length = UINT16((24 + data.size() + 7) & ~size_t(7));
    // Type and length are little-endian 16-bit values, followed by four reserved zero bytes.
    std::vector<UINT8> bytes = {4, 0, UINT8(length), UINT8(length >> 8), 0, 0, 0, 0};
    const auto* name = reinterpret_cast<const UINT8*>(&MemoryTypeInformationGuid);
    bytes.insert(bytes.end(), name, name + 16);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  }

  // The variable names read, in order.
  std::vector<std::string> NamesRead() const {
    std::vector<std::string> names;
    for (const auto& c : pei.CallsOf("GetVariable")) {
      // Takes the text after "Name=" up to the next space in the logged arguments.
      const auto at = c.Arguments.find("Name=") + 5;
      names.push_back(c.Arguments.substr(at, c.Arguments.find(' ', at) - at));
      // Each read must offer a 120-byte buffer, room for 15 entries of 8 bytes.
      EXPECT_NE(c.Arguments.find("Guid=MemoryTypeInformationGuid DataSize=120"), std::string::npos)
          << c.Arguments;
    }
    return names;
  }
};

TEST_F(MemoryTypeInfoTest, BootModeChoosesTheVariableOrTheDefaults) {
  struct Case {
    const char* Name;
    EFI_BOOT_MODE BootMode;
    bool Current, Previous;
    const char* Read;
    const std::vector<UINT8>* Published;  // nullptr: no HOB
  };
  const Case cases[] = {
      {"full configuration", 0x00, true, true, "MemoryTypeInformation", &kCurrent},
      {"default settings", 0x04, true, true, "MemoryTypeInformation", &kCurrent},
      {"S3 resume", 0x11, true, true, "MemoryTypeInformation", &kCurrent},
      {"S4 resume reads the previous boot's", 0x05, true, true, "PreviousMemoryTypeInformation",
       &kPrevious},
      {"S4 resume without the previous boot's", 0x05, true, false, "PreviousMemoryTypeInformation",
       &kDefaultTable},
      {"no variable", 0x00, false, true, "MemoryTypeInformation", &kDefaultTable},
      {"flash update does not trust the variable", 0x12, true, true, "MemoryTypeInformation",
       &kDefaultTable},
      {"flash update without variable", 0x12, false, false, "MemoryTypeInformation",
       &kDefaultTable},
      {"recovery uses a readable variable", 0x20, true, true, "MemoryTypeInformation", &kCurrent},
      {"recovery without variable publishes nothing", 0x20, false, true, "MemoryTypeInformation",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The fixture's foundation keeps its HOBs across cases. Only nvram is reset here, which is why
    // hobsBefore is counted.
    nvram.Clear();
    if (c.Current) PutCurrent(kCurrent);
    if (c.Previous) PutPrevious(kPrevious);
    pei.SetBootModeDirect(c.BootMode);
    const size_t hobsBefore = TypeHobs().size();

    UINT64 required = 0;
    EXPECT_EQ(Build(&required), EFI_SUCCESS);
    EXPECT_EQ(NamesRead(), std::vector<std::string>{c.Read});

    const auto hobs = TypeHobs();
    // Recovery with no readable variable publishes no HOB and makes no CreateHob call. The total
    // is then just the 64 MiB base.
    if (c.Published == nullptr) {
      EXPECT_EQ(required, k64Mb);
      EXPECT_EQ(hobs.size(), hobsBefore);
      EXPECT_TRUE(pei.CallsOf("CreateHob").empty());
      continue;
    }
    EXPECT_EQ(required, RequiredFor(*c.Published));
    ASSERT_EQ(hobs.size(), hobsBefore + 1);
    const auto expected = ExpectedHob(*c.Published);
    // Compares only the unpadded prefix of the newest HOB, because padding bytes are not
    // specified.
    EXPECT_EQ(std::vector<UINT8>(hobs.back().begin(), hobs.back().begin() + expected.size()),
              expected);
    const auto creates = pei.CallsOf("CreateHob");
    ASSERT_EQ(creates.size(), 1u);
    // The length asked of CreateHob is the unrounded 24 + data size, for example 48 for kCurrent.
    // The header of the created HOB carries the rounded length.
    EXPECT_EQ(creates[0].Arguments, "Type=4 Length=" + std::to_string(24 + c.Published->size()));
  }
}

TEST_F(MemoryTypeInfoTest, DefaultTableAccountsFor92180480Bytes) {
  // Checks that the module's default table holds the same bytes as kDefaultTable, and then that it
  // has the same size.
  EXPECT_EQ(std::memcmp(DefaultMemoryTypeInfo, kDefaultTable.data(), kDefaultTable.size()), 0);
  ASSERT_EQ(sizeof(DefaultMemoryTypeInfo), kDefaultTable.size());

  UINT64 required = 0;
  ASSERT_EQ(Build(&required), EFI_SUCCESS);
  // 5 + 0x280 + 0x500 + 0x2A + 0x3A + 0x1000 + 0 = 6121 pages. That is 6121 × 4096 = 25071616
  // bytes, plus 67108864 gives 92180480.
  EXPECT_EQ(required, 92180480u);
  // Every call stands alone: a second one publishes a second HOB.
  ASSERT_EQ(Build(&required), EFI_SUCCESS);
  EXPECT_EQ(required, 92180480u);
  const auto hobs = TypeHobs();
  ASSERT_EQ(hobs.size(), 2u);
  EXPECT_EQ(hobs[0], hobs[1]);
  // Lists the second Build's services only, because InPhase cleared the log before it ran.
  EXPECT_EQ(TopLevelServices(), (std::vector<std::string>{"LocatePpi", "GetBootMode", "GetVariable",
                                                          "CopyMem", "CreateHob", "CopyMem"}));
}

TEST_F(MemoryTypeInfoTest, VariableSizesAndReadFailures) {
  std::vector<UINT8> fifteen;
  // Types 0..13 with 0x100 + i pages, then the {14, 0} entry: 15 entries, exactly 120 bytes.
  for (UINT32 i = 0; i < 14; ++i) {
    const auto e = Entries({{i, 0x100 + i}});
    fifteen.insert(fifteen.end(), e.begin(), e.end());
  }
  const auto end = Entries({{14, 0}});
  fifteen.insert(fifteen.end(), end.begin(), end.end());
  // One extra entry in front makes 128 bytes, more than the 120-byte buffer. The expected result
  // falls back to the defaults.
  std::vector<UINT8> sixteen = Entries({{0, 1}});
  sixteen.insert(sixteen.end(), fifteen.begin(), fifteen.end());
  // Page counts whose bytes overflow 32 bits: the total is kept in 64 bits.
  const auto huge = Entries({{4, 0xFFFFFFFF}, {3, 0x80000000}, {14, 0}});
  // A variable that ends inside an entry: the whole entries count, the bytes go out as read.
  const auto ragged = Entries({{9, 0x10}, {10, 0x20}});
  // 12 bytes: the whole {9, 0x10} entry plus the type word of the next one. The total counts 0x10
  // pages, while the HOB carries all 12 bytes with a requested length of 36.
  const std::vector<UINT8> ragged12(ragged.begin(), ragged.begin() + 12);

  // The variable service as the PEI core offers it.
  enum class Service { Present, Hidden, WithoutInterface };
  struct Case {
    const char* Name;
    std::optional<std::vector<UINT8>> Variable;
    Service VariablePpi;
    bool FailRead;
    std::vector<UINT8> Published;
    UINT64 Required;
  };
  // Every failure row expects the default table and its 92180480 total, never an error status.
  const Case cases[] = {
      {"three entries", kCurrent, Service::Present, false, kCurrent,
       k64Mb + (0x100 + 0x40) * 4096ull},
      {"fifteen entries (the most accepted)", fifteen, Service::Present, false, fifteen,
       RequiredFor(fifteen)},
      {"sixteen entries are too many", sixteen, Service::Present, false, kDefaultTable, 92180480},
      {"page counts beyond 32 bits of bytes", huge, Service::Present, false, huge,
       k64Mb + 0xFFFFFFFFull * 4096 + 0x80000000ull * 4096},
      {"one and a half entries", ragged12, Service::Present, false, ragged12,
       k64Mb + 0x10 * 4096},
      {"no variable PPI", kCurrent, Service::Hidden, false, kDefaultTable, 92180480},
      {"variable PPI without an interface", kCurrent, Service::WithoutInterface, false,
       kDefaultTable, 92180480},
      {"the read fails", kCurrent, Service::Present, true, kDefaultTable, 92180480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    nvram.Clear();
    if (c.Variable) PutCurrent(*c.Variable);
    host::pei::PeiFoundationOptions options;
    // Only the WithoutInterface case drops the foundation's own variable PPI, so that the empty
    // descriptor below is the one found.
    options.InstallVariablePpi = c.VariablePpi != Service::WithoutInterface;
    host::pei::PeiFoundation local(&nvram, options);
    // Static, so the descriptor outlives the local foundation that refers to it.
    static constexpr EFI_PEI_PPI_DESCRIPTOR kEmptyVariablePpi = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
        &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID, nullptr};
    if (c.VariablePpi == Service::WithoutInterface) local.InstallPpi(&kEmptyVariablePpi);
    // Hidden keeps the PPI installed but makes lookups for its GUID fail.
    if (c.VariablePpi == Service::Hidden) local.HidePpi(EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
    // Each GetVariable through the local foundation returns EFI_DEVICE_ERROR.
    if (c.FailRead) local.FailService("GetVariable", EFI_DEVICE_ERROR);
    ASSERT_EQ(local.InstallPpi(SaServicePpiList), EFI_SUCCESS);

    UINT64 required = 0;
    const auto outcome = host::pei::RunInPhase(board, local, [&] {
      return SaMemoryTypeInfo.BuildMemoryTypeInfo(local.Services(), &SaMemoryTypeInfo, &required);
    });
    ASSERT_TRUE(outcome.Returned());
    EXPECT_EQ(outcome.Status, EFI_SUCCESS);
    EXPECT_EQ(required, c.Required);

    const auto hobs = local.GuidHobs(MemoryTypeInformationGuid);
    ASSERT_EQ(hobs.size(), 1u);
    const auto expected = ExpectedHob(c.Published);
    const auto* bytes = reinterpret_cast<const UINT8*>(hobs[0]);
    EXPECT_EQ(std::vector<UINT8>(bytes, bytes + expected.size()), expected);
    const auto creates = local.CallsOf("CreateHob");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].Arguments, "Type=4 Length=" + std::to_string(24 + c.Published.size()));
  }
}

// A variable service that reports success with more data than the 120 bytes it was given room
// for (it fills only those). The size it reports is not trusted.
struct OverstatingVariables {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;
  UINTN ReportedSize;
};
// Must point at the case's object while the call runs. It is reset to null right after.
OverstatingVariables* gOverstating = nullptr;
EFI_STATUS EFIAPI OverstatingGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI*, const CHAR16*,
                                         const EFI_GUID*, UINT32*, UINTN* dataSize, void* data) {
  const auto entries = Entries({{10, 0x100}, {6, 0x40}});
  // Zeroes all the room offered (120 bytes), then writes the two 8-byte entries. The size it hands
  // back is the case's, not what it wrote.
  std::memset(data, 0, *dataSize);
  std::memcpy(data, entries.data(), std::min(entries.size(), size_t(*dataSize)));
  *dataSize = gOverstating->ReportedSize;
  return EFI_SUCCESS;
}

TEST_F(MemoryTypeInfoTest, ReadReportingMoreThanTheBufferCountsAsFailed) {
  // Reporting exactly 120 bytes is accepted. The HOB then carries the 16 entry bytes followed by
  // 104 zeros, and the zero entries add nothing to the total.
  const auto exact = Entries({{10, 0x100}, {6, 0x40}});
  std::vector<UINT8> full(120, 0);
  std::copy(exact.begin(), exact.end(), full.begin());
  struct Case {
    const char* Name;
    UINTN Reported;
    std::vector<UINT8> Published;
  };
  // 24 + 0x10008 = 0x10020, which truncated to 16 bits would be 0x20 = 32. The row checks that
  // such a size still falls back to the defaults.
  const Case cases[] = {
      {"120 bytes: the whole buffer", 120, full},
      {"121 bytes", 121, kDefaultTable},
      {"200 bytes", 200, kDefaultTable},
      {"a size whose HOB length would wrap to 32", 0x10000 + 8, kDefaultTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    host::pei::PeiFoundationOptions options;
    options.InstallVariablePpi = false;
    host::pei::PeiFoundation local(&nvram, options);
    OverstatingVariables variables = {{OverstatingGetVariable, nullptr}, c.Reported};
    gOverstating = &variables;
    const EFI_PEI_PPI_DESCRIPTOR descriptor = {0x80000010, &EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID,
                                               &variables.Ppi};
    ASSERT_EQ(local.InstallPpi(&descriptor), EFI_SUCCESS);

    UINT64 required = 0;
    const auto outcome = host::pei::RunInPhase(board, local, [&] {
      return SaMemoryTypeInfo.BuildMemoryTypeInfo(local.Services(), &SaMemoryTypeInfo, &required);
    });
    // Reset before the assertions, so a failed ASSERT does not leave the pointer aimed at the
    // ended case's object.
    gOverstating = nullptr;
    ASSERT_TRUE(outcome.Returned());
    EXPECT_EQ(outcome.Status, EFI_SUCCESS);
    EXPECT_EQ(required, RequiredFor(c.Published));
    const auto hobs = local.GuidHobs(MemoryTypeInformationGuid);
    ASSERT_EQ(hobs.size(), 1u);
    const auto expected = ExpectedHob(c.Published);
    const auto* bytes = reinterpret_cast<const UINT8*>(hobs[0]);
    EXPECT_EQ(std::vector<UINT8>(bytes, bytes + expected.size()), expected);
  }
}

TEST_F(MemoryTypeInfoTest, FailedHobReturnsItsErrorWithTheTotal) {
  struct Case {
    const char* Name;
    bool Variable;
    UINT64 Required;
  };
  // With a failing HOB, the call still computes the total. For kCurrent this is 68419584, and for
  // the defaults 92180480.
  for (const Case& c :
       {Case{"variable", true, RequiredFor(kCurrent)}, Case{"defaults", false, 92180480}}) {
    SCOPED_TRACE(c.Name);
    nvram.Clear();
    if (c.Variable) PutCurrent(kCurrent);
    // The fixture's CreateHob fails with EFI_OUT_OF_RESOURCES. The call must return that status.
    pei.FailService("CreateHob", EFI_OUT_OF_RESOURCES, 1);

    UINT64 required = 0;
    EXPECT_EQ(Build(&required), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(required, c.Required);
    // No memory-type HOB is left in the fixture's foundation after either case.
    EXPECT_TRUE(TypeHobs().empty());
    EXPECT_EQ(pei.CallsOf("CreateHob").size(), 1u);
  }
}

// ---- MapMemoryError and ReportMemoryError ----

struct ErrorGroup {
  // The status value reported for every code in Codes.
  UINT32 Value;
  std::vector<UINT32> Codes;
};
// 1 + 10 + 2 + 11 + 6 + 1 + 4 + 1 + 7 = 43 mapped codes. 0xD5 is the only one below 0xDD00.
const std::vector<ErrorGroup> kErrorGroups = {
    {0x00051000, {0xDDA6}},
    {0x00051001, {0xDDA5, 0xDDA7, 0xDDA8, 0xDDA9, 0xDDAB, 0xDDAC, 0xDDAE, 0xDDAF, 0xDDB8, 0xDDB9}},
    {0x00051003, {0xDDA3, 0xDDA4}},
    {0x00051004,
     {0xDDA0, 0xDDB0, 0xDDB2, 0xDDB3, 0xDDB5, 0xDDB6, 0xDDB7, 0xDDC1, 0xDDC5, 0xDDC6, 0xDDC9}},
    {0x00051006, {0xD5, 0xDDC0, 0xDDC2, 0xDDC3, 0xDDC4, 0xDDDF}},
    {0x00051009, {0xDDFE}},
    {0x0005100A, {0xDDBB, 0xDDBC, 0xDDBE, 0xDDBF}},
    {0x00050000, {0xDDDC}},
    {0x030F8002, {0xDDBD, 0xDDD0, 0xDDDB, 0xDDDD, 0xDDE9, 0xDDF0, 0xDDF1}},
};

std::optional<UINT32> ExpectedValue(UINT32 code) {
  // Returns the value of the first group listing the code, comparing all 32 bits.
  for (const ErrorGroup& g : kErrorGroups)
    for (UINT32 c : g.Codes)
      if (c == code) return g.Value;
  return std::nullopt;
}

TEST_F(SaServicePpisTest, MapMemoryErrorReportsEveryMappedCodeAndNothingElse) {
  InstallServicePpis();
  const auto* ppi = Locate<MemoryErrorStatusPpi>(MemoryErrorStatusPpiGuid);
  ASSERT_NE(ppi, nullptr);

  size_t mapped = 0;
  for (const ErrorGroup& g : kErrorGroups) mapped += g.Codes.size();
  EXPECT_EQ(mapped, 43u);

  // Both byte ranges the codes live in, and the same codes with higher bits set.
  std::vector<UINT32> codes;
  // The whole 0x00..0xFF and 0xDD00..0xDDFF ranges, 512 codes, so every mapped code is tried once
  // and every other code in those bytes is checked to report nothing.
  for (UINT32 c = 0; c <= 0xFF; ++c) codes.push_back(c);
  for (UINT32 c = 0xDD00; c <= 0xDDFF; ++c) codes.push_back(c);
  // Mapped low 16 bits with higher bits set, such as 0x1DDA6, must not report. ExpectedValue
  // compares the full value and returns none for them.
  for (UINT32 c : {0x1DDA6u, 0x100D5u, 0xFFFFDDFEu, 0x8000DDDCu, 0xD500u, 0x1234u})
    codes.push_back(c);

  size_t reported = 0;
  for (UINT32 code : codes) {
    SCOPED_TRACE(host::pei::Hex(code));
    const size_t before = pei.StatusCodes().size();
    // MapMemoryError returns EFI_SUCCESS whether or not the code is mapped.
    EXPECT_EQ(InPhase([&] { return ppi->MapMemoryError(Services(), ppi, code); }), EFI_SUCCESS);
    const auto expected = ExpectedValue(code);
    if (!expected) {
      EXPECT_EQ(pei.StatusCodes().size(), before);
      continue;
    }
    ++reported;
    ASSERT_EQ(pei.StatusCodes().size(), before + 1);
    const auto& s = pei.StatusCodes().back();
    // Each report has the same type, instance 0, no caller ID and no extra data; only the value
    // varies by group.
    EXPECT_EQ(s.Type, 0x80000002u);
    EXPECT_EQ(s.Value, *expected);
    EXPECT_EQ(s.Instance, 0u);
    EXPECT_FALSE(s.HasCallerId);
    EXPECT_TRUE(s.Data.empty());
  }
  // Together with the count of 43 above, this shows each mapped code was reported exactly once in
  // the sweep.
  EXPECT_EQ(reported, 43u);
}

// A stand-in for the status PPI: ReportMemoryError must call whatever is installed.
struct StatusCall {
  const EFI_PEI_SERVICES** Services;
  const MemoryErrorStatusPpi* This;
  UINT32 ErrorCode;
};
std::vector<StatusCall>* gStatusCalls = nullptr;
EFI_STATUS EFIAPI RecordMapMemoryError(const EFI_PEI_SERVICES** services,
                                       const MemoryErrorStatusPpi* self, UINT32 code) {
  // Records exactly what ReportMemoryError passed. It returns EFI_DEVICE_ERROR to show that this
  // status is not what ReportMemoryError returns.
  gStatusCalls->push_back({services, self, code});
  return EFI_DEVICE_ERROR;
}

TEST_F(SaServicePpisTest, ReportMemoryErrorPassesTheCodeToTheStatusPpi) {
  InstallServicePpis();
  const auto* report = Locate<MemoryErrorReportPpi>(MemoryErrorReportPpiGuid);
  ASSERT_NE(report, nullptr);

  struct Case {
    UINT32 Code;
    std::optional<UINT32> Value;
  };
  // Two mapped codes and one unmapped code. In every case the code itself is what comes back.
  for (const Case& c : {Case{0xDDFE, 0x00051009}, Case{0xD5, 0x00051006}, Case{0x1234, {}}}) {
    SCOPED_TRACE(host::pei::Hex(c.Code));
    const size_t before = pei.StatusCodes().size();
    UINT32 returned = 0;
    InPhase([&] {
      returned = report->ReportMemoryError(Services(), report, c.Code);
      return EFI_SUCCESS;
    });
    // The result is the code passed in, not a status.
    EXPECT_EQ(returned, c.Code);
    ASSERT_EQ(pei.StatusCodes().size(), before + (c.Value ? 1 : 0));
    if (c.Value) {
      EXPECT_EQ(pei.StatusCodes().back().Value, *c.Value);
    }
  }
}

TEST_F(SaServicePpisTest, ReportMemoryErrorCallsTheInstalledStatusPpiOrNothing) {
  std::vector<StatusCall> calls;
  // Must stay set while RecordMapMemoryError can be called.
  gStatusCalls = &calls;
  const MemoryErrorStatusPpi standIn = {RecordMapMemoryError};
  const EFI_PEI_PPI_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MemoryErrorStatusPpiGuid,
      const_cast<MemoryErrorStatusPpi*>(&standIn)};
  // The module's own PPIs are not installed here, so the status PPI that ReportMemoryError locates
  // is this one.
  ASSERT_EQ(pei.InstallPpi(&descriptor), EFI_SUCCESS);

  UINT32 returned = 0;
  InPhase([&] {
    returned = SaMemoryErrorReport.ReportMemoryError(Services(), &SaMemoryErrorReport, 0xDDA6);
    return EFI_SUCCESS;
  });
  // The stand-in's error does not change what is returned.
  EXPECT_EQ(returned, 0xDDA6u);
  ASSERT_EQ(calls.size(), 1u);
  // The services pointer and the located interface are passed through unchanged.
  EXPECT_EQ(calls[0].Services, Services());
  EXPECT_EQ(calls[0].This, &standIn);
  EXPECT_EQ(calls[0].ErrorCode, 0xDDA6u);
  EXPECT_TRUE(pei.StatusCodes().empty());

  // Without the status PPI the code is only handed back.
  calls.clear();
  // With the status PPI hidden, the single lookup fails and nothing else is called.
  pei.HidePpi(MemoryErrorStatusPpiGuid);
  InPhase([&] {
    returned = SaMemoryErrorReport.ReportMemoryError(Services(), &SaMemoryErrorReport, 0xDDA6);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(returned, 0xDDA6u);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(pei.StatusCodes().empty());
  // InPhase cleared the log before this call, so the list shows this call's services only.
  EXPECT_EQ(TopLevelServices(), std::vector<std::string>{"LocatePpi"});
  // Cleared so later tests see no stale calls vector.
  gStatusCalls = nullptr;
}

// A status PPI installed without an interface has no function to call: the error is not
// reported and the code still comes back.
TEST_F(SaServicePpisTest, ReportMemoryErrorTreatsAStatusPpiWithoutInterfaceAsAbsent) {
  const EFI_PEI_PPI_DESCRIPTOR empty = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MemoryErrorStatusPpiGuid,
      nullptr};
  // A null interface under the status PPI's GUID, found by lookup but with no function behind it.
  ASSERT_EQ(pei.InstallPpi(&empty), EFI_SUCCESS);
  UINT32 returned = 0;
  const auto outcome = InPhase([&] {
    returned = SaMemoryErrorReport.ReportMemoryError(Services(), &SaMemoryErrorReport, 0xDDA6);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(outcome, EFI_SUCCESS);
  EXPECT_EQ(returned, 0xDDA6u);
  // No status code is recorded, and the outcome above shows the call returned normally.
  EXPECT_TRUE(pei.StatusCodes().empty());
}

}  // namespace
}  // namespace sa_test
