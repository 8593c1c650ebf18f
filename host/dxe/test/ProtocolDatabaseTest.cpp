/*
 * Tests the protocol database behind the boot services table. Installs place interfaces on handles
 * that the core gives out, and lookups by GUID or by handle return them. Multiple installs are
 * all-or-nothing. Injected faults and hidden protocols change lookup results. Each call is logged
 * with its nesting depth and status. Also covered: every function slot in the service tables is
 * filled, and the dispatcher orders drivers by dependency expressions evaluated against this
 * database.
 */
#include <gtest/gtest.h>

#include "DxeCore.h"
#include "FfsFormat.h"
#include "Guids.h"

namespace host::dxe {
namespace {

// Casts away const so constant GUID objects fit the boot services' EFI_GUID* parameters.
EFI_GUID* G(const EFI_GUID& guid) {
  return const_cast<EFI_GUID*>(&guid);
}

class ProtocolDatabaseTest : public ::testing::Test {
 protected:
  host::nvram::VariableStore store_;
  DxeCore core_{store_};
  EFI_BOOT_SERVICES* bs_ = core_.BootServices();
  // Distinct objects whose addresses act as interfaces that the tests can tell apart.
  int a_ = 1, b_ = 2, c_ = 3;
};

TEST_F(ProtocolDatabaseTest, InstalledProtocolsAreFoundByGuidAndHandle) {
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, G(UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &a_),
            EFI_SUCCESS);
  ASSERT_NE(h1, nullptr);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h2, G(UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &b_),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallProtocolInterface(&h1, G(BoardInfoProtocolGuid), EFI_NATIVE_INTERFACE, &c_),
            EFI_SUCCESS);
  EXPECT_NE(h1, h2);

  VOID* found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(G(UsbStackProtocolGuid), nullptr, &found), EFI_SUCCESS);
  // Two handles carry UsbStack. LocateProtocol without a registration returns a_, the one
  // installed first.
  EXPECT_EQ(found, &a_);  // the first installed instance
  EXPECT_EQ(bs_->HandleProtocol(h2, G(UsbStackProtocolGuid), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b_);
  EXPECT_EQ(bs_->HandleProtocol(h1, G(BoardInfoProtocolGuid), &found), EFI_SUCCESS);
  EXPECT_EQ(found, &c_);

  // Preset, so the next lines show that failed lookups leave the out value unchanged.
  found = &a_;
  EXPECT_EQ(bs_->HandleProtocol(h2, G(BoardInfoProtocolGuid), &found), EFI_UNSUPPORTED);
  EXPECT_EQ(bs_->LocateProtocol(G(VarDefaultsProtocolGuid), nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, &a_);
}

TEST_F(ProtocolDatabaseTest, BadRequestsAreRefused) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&h, G(UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &a_),
            EFI_SUCCESS);
  // A second instance of the same protocol on one handle.
  EXPECT_EQ(bs_->InstallProtocolInterface(&h, G(UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &b_),
            EFI_INVALID_PARAMETER);
  // A handle the core never gave out.
  EFI_HANDLE bogus = &c_;
  VOID* found = nullptr;
  // The address of c_ is used as a handle the core never created.
  EXPECT_EQ(
      bs_->InstallProtocolInterface(&bogus, G(BoardInfoProtocolGuid), EFI_NATIVE_INTERFACE, &a_),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->HandleProtocol(bogus, G(UsbStackProtocolGuid), &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      bs_->InstallProtocolInterface(nullptr, G(UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &a_),
      EFI_INVALID_PARAMETER);
  // A missing out pointer is refused even though the protocol exists.
  EXPECT_EQ(bs_->LocateProtocol(G(UsbStackProtocolGuid), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolDatabaseTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&h, G(UsbStackProtocolGuid), &a_,
                                                   G(BoardInfoProtocolGuid), &b_, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(core_.FindProtocolOn(h, BoardInfoProtocolGuid), &b_);

  // The second pair repeats a protocol the handle has: the first pair must not stay behind.
  EFI_HANDLE same = h;
  // VarDefaults is new to h, but UsbStack is already there. The whole call fails, and VarDefaults
  // must not stay installed from the first pair.
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&same, G(VarDefaultsProtocolGuid), &c_,
                                                   G(UsbStackProtocolGuid), &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(core_.FindProtocol(VarDefaultsProtocolGuid), nullptr);
  EXPECT_EQ(core_.FindProtocolOn(h, UsbStackProtocolGuid), &a_);

  // On a new handle, a failure leaves no handle behind.
  const size_t handles = core_.HandleCount();
  // Null asks for a new handle. The repeated VarDefaults fails the call, and the handle must not
  // be created.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, G(VarDefaultsProtocolGuid), &c_,
                                                   G(VarDefaultsProtocolGuid), &a_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(core_.FindProtocol(VarDefaultsProtocolGuid), nullptr);
  // The failed call left the handle count as it was.
  EXPECT_EQ(core_.HandleCount(), handles);
}

TEST_F(ProtocolDatabaseTest, FaultsHitTheChosenCallOrEveryCall) {
  EFI_HANDLE h = nullptr;
  core_.InstallProtocol(&h, UsbStackProtocolGuid, &a_);
  VOID* found = nullptr;

  // With a count, only that call fails: here the second of the three lookups.
  core_.FailService("LocateProtocol", EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(bs_->LocateProtocol(G(UsbStackProtocolGuid), nullptr, &found), EFI_SUCCESS);
  found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(G(UsbStackProtocolGuid), nullptr, &found), EFI_DEVICE_ERROR);
  EXPECT_EQ(found, nullptr);  // a failed call changes nothing
  EXPECT_EQ(bs_->LocateProtocol(G(UsbStackProtocolGuid), nullptr, &found), EFI_SUCCESS);

  // Without a count, every call fails until ClearFaults.
  core_.FailService("HandleProtocol", EFI_ACCESS_DENIED);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bs_->HandleProtocol(h, G(UsbStackProtocolGuid), &found), EFI_ACCESS_DENIED);
  core_.ClearFaults();
  EXPECT_EQ(bs_->HandleProtocol(h, G(UsbStackProtocolGuid), &found), EFI_SUCCESS);

  // The interface stays installed but becomes invisible: LocateProtocol gives EFI_NOT_FOUND and
  // HandleProtocol gives EFI_UNSUPPORTED.
  core_.HideProtocol(UsbStackProtocolGuid);
  EXPECT_EQ(bs_->LocateProtocol(G(UsbStackProtocolGuid), nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->HandleProtocol(h, G(UsbStackProtocolGuid), &found), EFI_UNSUPPORTED);
}

// A notify function that makes a call of its own, so the log shows a call nested inside the
// notification.
VOID EFIAPI LocateInside(EFI_EVENT, VOID* Context) {
  auto* bs = static_cast<EFI_BOOT_SERVICES*>(Context);
  VOID* found = nullptr;
  bs->LocateProtocol(G(BoardInfoProtocolGuid), nullptr, &found);
}

TEST_F(ProtocolDatabaseTest, CallsAreLoggedInOrderWithTheirDepthAndResults) {
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LocateInside, bs_, &event);
  bs_->RegisterProtocolNotify(G(UsbStackProtocolGuid), event, &registration);
  // Cleared so the expected log starts at the install and leaves out CreateEvent and
  // RegisterProtocolNotify.
  core_.ClearLog();

  EFI_HANDLE h = nullptr;
  bs_->InstallProtocolInterface(&h, G(UsbStackProtocolGuid), EFI_NATIVE_INTERFACE, &a_);
  // A count of 1 fails only the next HandleProtocol call.
  core_.FailService("HandleProtocol", EFI_DEVICE_ERROR, 1);
  VOID* found = nullptr;
  bs_->HandleProtocol(h, G(UsbStackProtocolGuid), &found);
  bs_->Stall(10);  // present in the table, not provided

  // Each nesting level adds two spaces of indent. The notification runs inside the install, and
  // its LocateProtocol runs inside the notification.
  EXPECT_EQ(FormatLog(core_.Log()),
            "  InstallProtocolInterface(UsbStackProtocolGuid) -> EFI_SUCCESS\n"
            "    Notify(TPL 8) -> EFI_SUCCESS\n"
            "      LocateProtocol(BoardInfoProtocolGuid) -> EFI_NOT_FOUND\n"
            "  HandleProtocol(UsbStackProtocolGuid) -> EFI_DEVICE_ERROR (injected)\n"
            "  Stall() -> EFI_UNSUPPORTED\n");
  // CallsOf also finds the nested call.
  EXPECT_EQ(core_.CallsOf("LocateProtocol").size(), 1u);
}

TEST_F(ProtocolDatabaseTest, EveryTableSlotIsFilled) {
  // A NULL slot would crash the first driver that calls it instead of failing cleanly.
  auto filled = [](const auto& table, size_t from) {
    // The table is read as an array of pointer-sized slots. The header slots are skipped through
    // the from argument.
    const auto* slots = reinterpret_cast<const VOID* const*>(&table);
    for (size_t i = from; i < sizeof(table) / sizeof(VOID*); ++i)
      if (slots[i] == nullptr) return i;
    return size_t(0);
  };
  // The number of pointer-sized slots taken by the table header.
  const size_t header = sizeof(EFI_TABLE_HEADER) / sizeof(VOID*);
  EFI_BOOT_SERVICES bs = *core_.BootServices();
  // A copy is checked, so the core's table stays untouched. Reserved gets a non-null value so the
  // scan does not report it.
  bs.Reserved = &bs;  // the one slot that is NULL by definition
  EXPECT_EQ(filled(bs, header), 0u);
  EXPECT_EQ(filled(*core_.RuntimeServices(), header), 0u);
  EXPECT_EQ(filled(*core_.SmmRuntimeServices(), header), 0u);
  EXPECT_EQ(filled(*core_.SmmBase(), 0), 0u);
  EXPECT_EQ(core_.SystemTable()->BootServices, core_.BootServices());
  EXPECT_EQ(core_.SystemTable()->RuntimeServices, core_.RuntimeServices());
}

// The dispatcher over the protocol database: the SMM base protocol is there from the start, a
// driver waits for what another installs, AFTER runs next to its file, a hidden protocol does not
// satisfy an expression.
TEST_F(ProtocolDatabaseTest, DispatchFollowsTheProtocolDatabase) {
  namespace fv = formats::fv;
  // Encodes a list of opcodes into a dependency expression.
  const auto depex = [](std::initializer_list<fv::DepexOp> ops) {
    return fv::EncodeDepex(std::vector<fv::DepexOp>(ops));
  };
  const fv::DepexOp end{fv::EFI_DEP_END, {}};
  // The file GUID of entry "A", which the AFTER opcode of "AfterA" names.
  const EFI_GUID fileA = {0xF11E, 0, 0, {0xA}};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(core_.InstallProtocol(&h, BoardInfoProtocolGuid, &c_), EFI_SUCCESS);
  // Installed and then hidden, so the protocol exists but must not satisfy NeedsHiddenBoardInfo.
  core_.HideProtocol(BoardInfoProtocolGuid);
  const std::vector<fv::DispatchEntry> entries = {
      {"NeedsUsb", {}, depex({{fv::EFI_DEP_PUSH, UsbStackProtocolGuid}, end})},
      {"AfterA", {}, depex({{fv::EFI_DEP_AFTER, fileA}, end})},
      {"A", fileA, depex({{fv::EFI_DEP_PUSH, EFI_SMM_BASE_PROTOCOL_GUID}, end})},
      {"InstallsUsb", {}, depex({{fv::EFI_DEP_TRUE, {}}, end})},
      {"NeedsHiddenBoardInfo", {}, depex({{fv::EFI_DEP_PUSH, BoardInfoProtocolGuid}, end})},
  };
  std::vector<std::string> ran;
  // The callback receives the index of the entry to run. It installs UsbStack when InstallsUsb
  // runs and reports success.
  const fv::DispatchReport report = core_.Dispatch(entries, [&](size_t i, const fv::DispatchReason&) {
    ran.push_back(entries[i].Name);
    EFI_HANDLE usb = nullptr;
    if (entries[i].Name == "InstallsUsb") core_.InstallProtocol(&usb, UsbStackProtocolGuid, &a_);
    return true;
  });
  // A runs first because the SMM base protocol is there from the start, and AfterA follows it
  // right away. InstallsUsb runs because its expression is TRUE. NeedsUsb, listed first, runs only
  // after UsbStack has been installed.
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "AfterA", "InstallsUsb", "NeedsUsb"}));
  // Left holds the entries never dispatched: only the one waiting on the hidden protocol.
  ASSERT_EQ(report.Left.size(), 1u);
  EXPECT_EQ(entries[report.Left[0].Entry].Name, "NeedsHiddenBoardInfo");
}

}  // namespace
}  // namespace host::dxe
