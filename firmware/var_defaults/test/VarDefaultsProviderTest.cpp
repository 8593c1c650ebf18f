/*
 * Loads the VarDefaultsProvider driver on the host DXE core through the VarDefaultsTest fixture
 * and checks what it exposes. The checks cover the entry point's installation result, the
 * descriptors and lists it publishes, the exact bytes of each factory default, size negotiation,
 * matching of names by prefix, independence from the vendor GUID, and refusal of missing
 * arguments. The fixture's Get prefills the caller's buffer with kUntouched, so every test can see
 * exactly which bytes the driver wrote.
 */
#include <cstring>
#include <string>
#include <vector>

#include "SetupDefaultImage.h"
#include "VarDefaultsFixture.h"

namespace {

std::vector<UINT8> SetupImage() {
  return std::vector<UINT8>(SetupDefaultImage, SetupDefaultImage + SetupDataSize);
}

std::vector<UINT8> Zeros(size_t n) {
  return std::vector<UINT8>(n, 0);
}

// ---- Entry point and interface ----

TEST_F(VarDefaultsTest, EntryInstallsTheInterfaceOnItsImageHandle) {
  VarDefaultsProtocol* p = Load();
  ASSERT_NE(p, nullptr);
  // The published interface must carry null Reserved slots and exactly one descriptor, and the
  // driver must install it with a single successful call.
  for (VOID* reserved : p->Reserved) EXPECT_EQ(reserved, nullptr);
  EXPECT_EQ(p->DescriptorCount, 1u);
  EXPECT_NE(p->Descriptors, nullptr);
  EXPECT_NE(p->GetVariableDefault, nullptr);
  ASSERT_EQ(core_.CountCalls("InstallProtocolInterface"), 1u);
  EXPECT_EQ(core_.CallsOf("InstallProtocolInterface")[0].Status, EFI_SUCCESS);
}

TEST_F(VarDefaultsTest, InstallationErrorIsTheEntryResult) {
  // The entry point returns the InstallProtocolInterface failure unchanged, and no interface is
  // left behind afterwards.
  core_.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  EFI_HANDLE image = nullptr;
  EXPECT_EQ(core_.RunDriver(VAR_DEFAULTS_PROVIDER_IMAGE, &image), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_.FindProtocol(VarDefaultsProtocolGuid), nullptr);
}

TEST_F(VarDefaultsTest, DescriptorsAndListsHoldTheirBytes) {
  VarDefaultsProtocol* p = Load();
  ASSERT_NE(p, nullptr);
  const BoardDescriptor* d = p->Descriptors;
  // The second descriptor lies directly behind the published one.
  const UINT8* raw = reinterpret_cast<const UINT8*>(d);
  // The second descriptor is read at a fixed 32-byte stride behind the first, and each
  // descriptor's first 8 bytes are copied out with memcpy, so the check makes no alignment
  // assumption about the raw address.
  const BoardDescriptor* second = reinterpret_cast<const BoardDescriptor*>(raw + 32);

  UINT64 reserved[2];
  std::memcpy(&reserved[0], raw, 8);
  std::memcpy(&reserved[1], raw + 32, 8);
  EXPECT_EQ(reserved[0], 0u);
  EXPECT_EQ(reserved[1], 0u);
  EXPECT_TRUE(d->Guid == BoardInfoProtocolGuid);
  EXPECT_TRUE(second->Guid == VarDefaultsProtocolGuid);

  const std::vector<UINT8> listA = {
      0x8C, 0, 0xFF, 0, 0x04, 0, 1, 0x8D, 0, 0xFF, 0, 0xFF, 0, 1, 0x8F, 0, 0xFF, 0, 0x02, 0, 1,
      0x91, 0, 0x06, 0, 0xFF, 0, 1, 0x81, 0, 0x02, 0, 0x04, 0, 1, 0x85, 0, 0x00, 0, 0xFF, 0, 3,
      0x82, 0, 0x03, 0, 0x02, 0, 1, 0x83, 0, 0x06, 0, 0xFF, 0, 1, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
  const std::vector<UINT8> listB = {0x8C, 0, 0xFF, 0, 0x04, 0, 1,   0x8D, 0, 0xFF, 0, 0xFF, 0, 1,
                                    0x91, 0, 0x06, 0, 0xFF, 0, 1,   0x81, 0, 0x02, 0, 0x04, 0, 1,
                                    0x85, 0, 0x00, 0, 0xFF, 0, 3,   0x83, 0, 0x06, 0, 0xFF, 0, 1,
                                    0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF};
  // Each list is compared only over the length of its expected table; bytes past it are not
  // checked.
  const UINT8* a = reinterpret_cast<const UINT8*>(d->List);
  const UINT8* b = reinterpret_cast<const UINT8*>(second->List);
  EXPECT_EQ(std::vector<UINT8>(a, a + listA.size()), listA);
  EXPECT_EQ(std::vector<UINT8>(b, b + listB.size()), listB);
}

// ---- The factory images ----

// Without BoardInfoProtocol the board hooks leave every default alone, and the default board's
// temperature target of 100 rewrites byte 213 with the value it already holds.
TEST_F(VarDefaultsTest, EveryDefaultIsHandedOutByteForByte) {
  // KOVRINSetup's default is 49 zero bytes with byte 40 set to 1. UsbSupport's is 32 zero bytes
  // with the listed positions set.
  std::vector<UINT8> kovrin = Zeros(49);
  kovrin[40] = 1;
  std::vector<UINT8> usb = Zeros(32);
  for (auto [at, v] : {std::pair{0, 1}, {8, 1}, {9, 0x14}, {26, 1}, {27, 1}, {29, 5}, {31, 1}}) {
    usb[at] = static_cast<UINT8>(v);
  }
  struct Case {
    std::u16string Name;
    std::vector<UINT8> Expected;
  };
  const Case cases[] = {
      {u"Setup", SetupImage()},
      {u"PlatformLang", {0x65, 0x6E, 0x2D, 0x55, 0x53, 0x00}},
      {u"Timeout", {0x01, 0x00}},
      {u"KOVRINSetup", kovrin},
      {u"UsbSupport", usb},
      {u"IccAdvancedSetupDataVar", Zeros(74)},
      {u"NetworkStackVar", {0x00, 0x01, 0x01, 0x00}},
      {u"SecureBootSetup", {0, 0, 0, 0, 4, 4, 4}},
  };
  ASSERT_NE(Load(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name.begin(), c.Name.end()));
    // Every default is requested under SetupVariableGuid. The 4096-byte buffer exceeds the largest
    // default of 1126, so the byte just past each default must still hold kUntouched, which shows
    // that nothing was written beyond the reported size.
    Result r = Get(c.Name, SetupVariableGuid);
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Size, c.Expected.size());
    EXPECT_EQ(std::vector<UINT8>(r.Buffer.begin(), r.Buffer.begin() + c.Expected.size()),
              c.Expected);
    // Nothing beyond the default is written.
    EXPECT_EQ(r.Buffer[c.Expected.size()], kUntouched);
  }
}

// ---- Sizes ----

TEST_F(VarDefaultsTest, BufferTooSmallReportsTheSizeAndLeavesTheBuffer) {
  ASSERT_NE(Load(), nullptr);
  struct Case {
    std::u16string Name;
    UINTN BufferSize;
    UINTN Needed;
  };
  const Case cases[] = {
      {u"Setup", 1125, 1126}, {u"Setup", 1, 1126}, {u"PlatformLang", 5, 6}, {u"Timeout", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.BufferSize);
    Result r = Get(c.Name, SetupVariableGuid, c.BufferSize);
    EXPECT_EQ(r.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.Size, c.Needed);
    EXPECT_EQ(r.Buffer, std::vector<UINT8>(c.BufferSize, kUntouched));
  }
  // A size query with no buffer at all.
  UINTN size = 0;
  // A null data pointer is accepted here only because the size is too small; with a large enough
  // size the same call is refused, as MissingArgumentsAreRefusedAndNothingIsWritten shows.
  EXPECT_EQ(protocol_->GetVariableDefault(core_.SystemTable(), const_cast<CHAR16*>(u"Setup"),
                                          nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1126u);
  // No hook ran: nothing was asked of the processor or the board.
  EXPECT_TRUE(board().GetTrace().Select({{host::board::AccessKind::MsrRead}}).empty());
  EXPECT_EQ(core_.CountCalls("LocateProtocol"), 0u);
}

TEST_F(VarDefaultsTest, ExactAndLargerBuffersReceiveTheDefaultsSize) {
  ASSERT_NE(Load(), nullptr);
  // Both an exact buffer and a larger one succeed, and Size is rewritten to the default's 1126 in
  // each case.
  for (UINTN bufferSize : {UINTN{1126}, UINTN{4096}}) {
    Result r = Get(u"Setup", SetupVariableGuid, bufferSize);
    EXPECT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(r.Size, 1126u);
    EXPECT_TRUE(std::equal(r.Buffer.begin(), r.Buffer.begin() + 1126, SetupDefaultImage));
  }
}

// ---- Names ----

TEST_F(VarDefaultsTest, NameMatchesTheFirstDefaultItBegins) {
  ASSERT_NE(Load(), nullptr);
  struct Case {
    std::u16string Name;
    UINTN Size;  // 0: not found
  };
  // A query matches when it is a prefix of a default's name. "", "S" and "Set" all give Setup's
  // 1126, so Setup is met before SecureBootSetup, while "Sec" is not a prefix of "Setup" and
  // reaches SecureBootSetup's 7. Names longer than any default, names that differ only by case,
  // and names that are not a prefix ("Lang") are not found.
  const Case cases[] = {
      {u"Setup", 1126},
      {u"Set", 1126},
      {u"", 1126},
      {u"S", 1126},
      {u"Sec", 7},
      {u"SecureBootSetup", 7},
      {u"PlatformLa", 6},
      {u"Timeout", 2},
      {u"K", 49},
      {u"UsbSupport", 32},
      {u"IccAdvancedSetupDataVar", 74},
      {u"NetworkStackVar", 4},
      {u"SetupX", 0},
      {u"Setup ", 0},
      {u"Lang", 0},
      {u"TimeoutX", 0},
      {u"setup", 0},
      {u"SecureBootSetupData", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Name.begin(), c.Name.end()));
    Result r = Get(c.Name, OtherVendorGuid);
    if (c.Size == 0) {
      EXPECT_EQ(r.Status, EFI_NOT_FOUND);
      // A miss leaves both the caller's size and the buffer exactly as they were given.
      EXPECT_EQ(r.Size, 4096u);  // the size is left as the caller gave it
      EXPECT_EQ(r.Buffer, std::vector<UINT8>(4096, kUntouched));
    } else {
      EXPECT_EQ(r.Status, EFI_SUCCESS);
      EXPECT_EQ(r.Size, c.Size);
    }
  }
}

TEST_F(VarDefaultsTest, VendorGuidDoesNotSelectTheDefault) {
  ASSERT_NE(Load(), nullptr);
  // The same bytes come back under any GUID. A null vendor pointer is also accepted, and it
  // reports the size of 2.
  for (const EFI_GUID& guid : {SetupVariableGuid, NetworkStackVarGuid, OtherVendorGuid}) {
    EXPECT_EQ(Default(u"Timeout", guid), (std::vector<UINT8>{0x01, 0x00}));
  }
  UINTN size = 16;
  UINT8 buffer[16] = {};
  EXPECT_EQ(protocol_->GetVariableDefault(core_.SystemTable(), const_cast<CHAR16*>(u"Timeout"),
                                          nullptr, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 1);
}

// ---- Missing arguments ----

TEST_F(VarDefaultsTest, MissingArgumentsAreRefusedAndNothingIsWritten) {
  ASSERT_NE(Load(), nullptr);
  CHAR16 name[] = u"Setup";
  EFI_GUID guid = SetupVariableGuid;
  std::vector<UINT8> buffer(2048, kUntouched);
  struct Case {
    const char* What;
    bool System, Name, Size, Data;
  };
  // Each case drops exactly one argument. Because size is 2048, which is at least Setup's 1126, a
  // null data pointer counts as missing rather than as a size query.
  const Case cases[] = {
      {"system table", false, true, true, true},
      {"name", true, false, true, true},
      {"size", true, true, false, true},
      {"data with a size large enough", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    UINTN size = 2048;
    EFI_STATUS status = protocol_->GetVariableDefault(
        c.System ? core_.SystemTable() : nullptr, c.Name ? name : nullptr, &guid,
        c.Size ? &size : nullptr, c.Data ? buffer.data() : nullptr);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    // A refused call changes neither the caller's size nor any byte of the buffer.
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(buffer, std::vector<UINT8>(2048, kUntouched));
  }
}

}  // namespace
